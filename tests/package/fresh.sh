#!/usr/bin/env bash
# The project on a machine that has only what the listing's build needs: in a
# mount namespace of its own, empty folders stand over the headers and CMake
# packages of CLI11, nlohmann-json, Boost, GoogleTest, Google Benchmark and
# libbpf and over the test tools, clang and bpftool, and dpkg-query.
# There, in a copy of the tree,
#   `make run`, the README's first command, builds the listing, says that
#   iphelper-stat and the kernel iterators are left out and which Debian
#   packages they need, and lists a known listener;
#   a plain `cmake -S . -B build` leaves the tests out and says why, while
#   the release preset, which `make test` takes, stops;
#   a project that adds iphelper with add_subdirectory builds its `all`
#   without the commands or their dependencies.
# Then, with everything in view again, `make deps` and `make run` in the same
# copy build iphelper-stat and its server beside the listing (the first
# configure's cache notwithstanding), which lists the listener with its owner
# and serves it.
# Usage: tests/package/fresh.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# The tree as it is checked out, without its builds.
mkdir "$work/tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf - --ignore-failed-read) |
  tar xf - -C "$work/tree"

multiarch=$(gcc -dumpmachine)
hidden=(/usr/include/CLI /usr/include/nlohmann /usr/include/boost /usr/include/gtest /usr/include/gmock
        /usr/include/benchmark /usr/src/googletest /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json
        "/usr/lib/$multiarch/cmake/Boost-1.74.0" "/usr/lib/$multiarch/cmake/boost_headers-1.74.0"
        "/usr/lib/$multiarch/cmake/GTest" "/usr/lib/$multiarch/cmake/benchmark" /usr/include/bpf)
tools=(pkg-config lintian wine clang clang++ clang-format-14 run-clang-tidy-14 x86_64-w64-mingw32-g++-posix
       dpkg-query bpftool)

# hidden_run SCRIPT: runs the bash SCRIPT where the optional files are hidden,
# in a network namespace of its own with one listener on 127.0.0.1, whose port
# and pid are $port and $pid there; $work is the work folder.
cat >"$work/hide.sh" <<'END'
set -euo pipefail
for folder in $HIDDEN; do
  [[ ! -d $folder ]] || mount -t tmpfs -o ro none "$folder"
done
for tool in $TOOLS; do
  path=$(command -v "$tool") || continue
  mount --bind /dev/null "$(realpath "$path")"
done
[[ ! -e /usr/include/CLI/CLI.hpp && ! -e /usr/include/gtest/gtest.h ]] || { echo "not hidden" >&2; exit 1; }
! pkg-config --version >/dev/null 2>&1 || { echo "pkg-config not hidden" >&2; exit 1; }
exec unshare -n bash "$work/listen.sh" "$1"
END
cat >"$work/listen.sh" <<'END'
set -euo pipefail
ip link set lo up
exec 3< <(python3 -c "
import socket, time
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(300)")
read -r port <&3
pid=$(pgrep -f -n "s.listen()")
trap 'kill $pid' EXIT
source "$1"
END
hidden_run() {
  printf '%s\n' "$1" >"$work/inner.sh"
  HIDDEN="${hidden[*]}" TOOLS="${tools[*]}" work=$work unshare -m --propagation private bash "$work/hide.sh" "$work/inner.sh"
}
# scene_run SCRIPT: the same with nothing hidden.
scene_run() {
  printf '%s\n' "$1" >"$work/inner.sh"
  work=$work unshare -n bash "$work/listen.sh" "$work/inner.sh"
}

# make run, timed, its standard error apart.
hidden_run '
start=$(date +%s%N)
make -s -C "$work/tree" run >"$work/run.out" 2>"$work/run.err" || { cat "$work/run.err" >&2; exit 1; }
echo "$(( ($(date +%s%N) - start) / 1000000 ))" >"$work/run.ms"
grep -qx "PID=$pid 127.0.0.1:$port <> <nil>:0" "$work/run.out" ||
  { cat "$work/run.out"; echo "listener $pid on port $port missing" >&2; exit 1; }
' || fail "make run without the optional headers"
head -n 1 "$work/run.out" | grep -qx TCP4 || fail "make run's output does not start with the listing: $(head -n 3 "$work/run.out")"
# CMake folds the warning's lines.
said=$(tr -s ' \n' '  ' <"$work/run.err")
grep -qF 'iphelper-stat is left out: it needs CLI11 (Debian: libcli11-dev), nlohmann_json (Debian: nlohmann-json3-dev), Boost (Debian: libboost-dev).' \
  <<<"$said" ||
  { cat "$work/run.err"; fail "make run does not say that iphelper-stat is left out, and why"; }
grep -qF 'The kernel iterators are left out: they need the Debian packages clang, bpftool, libbpf-dev' <<<"$said" ||
  { cat "$work/run.err"; fail "make run does not say that the kernel iterators are left out, and why"; }
pass "make run builds and runs the listing without the optional headers and tools in $(cat "$work/run.ms") ms, and says what it leaves out"

# A plain configure there leaves the tests out and says why; the release
# preset stops.
hidden_run '
cmake -S "$work/tree" -B "$work/plain" >"$work/plain.log" 2>&1
! cmake -S "$work/tree" --preset release -B "$work/preset" >"$work/preset.log" 2>&1
' || { cat "$work/plain.log" "$work/preset.log"; fail "the plain configure fails, or the release preset does not"; }
said=$(tr -s ' \n' '  ' <"$work/plain.log")
grep -qF 'The tests are left out: they need GoogleTest (Debian: googletest, libgtest-dev, libgmock-dev) and every command (iphelper-stat left out above).' \
  <<<"$said" || { cat "$work/plain.log"; fail "the plain configure does not say that it leaves the tests out"; }
said=$(tr -s ' \n' '  ' <"$work/preset.log")
grep -qF 'CMake Error at CMakeLists.txt' <<<"$said" && grep -qF 'The tests need GoogleTest' <<<"$said" ||
  { cat "$work/preset.log"; fail "the release preset does not stop for the tests' dependencies"; }
pass "a plain configure leaves the tests out and says why; the release preset stops"

# add_subdirectory there: the library alone, with no command in `all`.
hidden_run '
cmake -S "$work/tree/tests/subproject" -B "$work/subproject" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  >"$work/subproject.log" 2>&1
cmake --build "$work/subproject" --parallel 8 >>"$work/subproject.log" 2>&1
out=$("$work/subproject/consumer")
grep -qx -- "TCP4 PID=$pid 127.0.0.1:$port <> <nil>:0" <<<"$out" || { echo "$out"; exit 1; }
' || { cat "$work/subproject.log"; fail "add_subdirectory without the optional headers"; }
built=$(find "$work/subproject" -type f \( -name 'iphelper-list' -o -name 'iphelper-stat' \))
[[ -z $built ]] || fail "add_subdirectory builds the commands in all: $built"
! grep -q 'left out' "$work/subproject.log" || fail "add_subdirectory looks for the commands' dependencies: $(cat "$work/subproject.log")"
pass "a project that adds iphelper with add_subdirectory builds without the commands or their dependencies"

# make deps and make run again, everything in view: iphelper-stat built too,
# though the first configure cached its dependencies as missing.
make -s -C "$work/tree" deps >"$work/deps.log" 2>&1 || { cat "$work/deps.log"; fail "make deps"; }
scene_run '
make -s -C "$work/tree" run >"$work/run.out" 2>"$work/run.err" || { cat "$work/run.err" >&2; exit 1; }
grep -qx "PID=$pid 127.0.0.1:$port <> <nil>:0" "$work/run.out" || { cat "$work/run.out"; exit 1; }
stat=$work/tree/build/plain/process/stat/iphelper-stat
"$stat" -H -tl --sport "$port" >"$work/stat.out"
grep -F "127.0.0.1:$port " "$work/stat.out" | grep -qw "$pid" || { cat "$work/stat.out"; exit 1; }
# Its server, the module that --listen loads, built beside it: one scrape.
"$stat" --listen 127.0.0.1:0 >"$work/serving" 2>&1 &
server=$!
for ((i = 0; i < 100; i++)); do
  grep -q "^serving " "$work/serving" && break
  sleep 0.1
done
url=$(sed -n "s/^serving //p" "$work/serving")
scraped=$(curl -s --max-time 10 "$url" || true)
kill "$server"
wait "$server" || true
grep -q "^iphelper_listener_info{.*port=\"$port\"" <<<"$scraped" || { cat "$work/serving"; exit 1; }
' || { cat "$work/run.err"; fail "make run after make deps"; }
! grep -q 'left out' "$work/run.err" || fail "make run after make deps leaves a command out: $(cat "$work/run.err")"
pass "after make deps, make run builds iphelper-stat and its server too: it lists the listener with its owner, and serves it"

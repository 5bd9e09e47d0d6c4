#!/usr/bin/env bash
# The Linux packages and the library, used as others use them:
#   the two .debs that cpack builds, the same bytes from a second build of
#   the same tree, with their descriptions and copyright files, clean under
#   lintian, installed with dpkg -i into a scratch root (over the single
#   package of 0.1.0 as well), their commands hardened, their manual pages,
#   and the consumer project built against them with find_package, with
#   pkg-config and with no flag at all where they are installed in /usr, and
#   a shared object that takes the static library in; the project added to
#   another with add_subdirectory; then a shared build configured without
#   GoogleTest and Google Benchmark, installed into a temporary prefix, its
#   exported names, its command, and the consumer linked to it.
# Usage: tests/package/linux.sh SOURCE_DIR RELEASE_BUILD_DIR
source "$(dirname "$0")/common.sh"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
commands=$(for page in "$src"/man/*.1.in; do basename "$page" .1.in; done)

# The listing in a network namespace of its own with one known listener:
# the output must hold that listener, with its pid, in the TCP4 section.
# $1 is a command that prints the listing with lines prefixed or not;
# $2 the text that stands before "PID=" on the listener's line.
check_listing() {
  local command=$1 prefix=$2
  unshare -n bash -c '
    set -euo pipefail
    ip link set lo up
    exec 3< <(python3 -c "
import socket, sys, time
s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(60)")
    read -r port <&3
    pid=$(pgrep -f -n "s.listen()")
    trap "kill $pid" EXIT
    out=$('"$command"')
    grep -qx -- "'"$prefix"'PID=$pid 127.0.0.1:$port <> <nil>:0" <<<"$out" || {
      echo "$out"; echo "listener $pid on port $port missing" >&2; exit 1; }
  '
}

# contains DEB FILE...: the .deb holds each FILE.
contains() {
  local deb=$1 contents
  shift
  contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
  for file in "$@"; do
    grep -qx -- "./$file" <<<"$contents" || fail "$(basename "$deb") lacks /$file"
  done
}

# The .debs.
pack
deb=$(ls "$build"/package/iphelper_*_amd64.deb)
dev=$(ls "$build"/package/libiphelper-dev_*_amd64.deb)
[[ $(ls "$build"/package/*.deb | wc -l) == 2 ]] || fail "cpack made other packages than iphelper and libiphelper-dev"
version=$(dpkg-deb --field "$deb" Version)
for command in $commands; do
  contains "$deb" "usr/bin/$command" "usr/share/man/man1/$command.1.gz"
done
server=usr/lib/$multiarch/iphelper/iphelper-stat-server.so
contains "$deb" "$server"
contains "$dev" usr/include/iphelper/iphelper.h usr/include/iphelper/export.h usr/include/iphelper/error.h \
  usr/include/iphelper/owner.h usr/include/iphelper/tcp_state.h \
  "usr/lib/$multiarch/libiphelper.a" "usr/lib/$multiarch/cmake/iphelper/iphelperConfig.cmake" \
  "usr/lib/$multiarch/cmake/iphelper/iphelperConfigVersion.cmake" "usr/lib/$multiarch/pkgconfig/iphelper.pc"
for package in "$deb" "$dev"; do
  name=$(dpkg-deb --field "$package" Package)
  contains "$package" "usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.Debian.gz"
done
dpkg-deb --contents "$deb" | awk '{print $6}' | grep -E '^\./usr/(include|lib)/' |
  grep -vE "^\./usr/lib/(($multiarch/(iphelper/(iphelper-stat-server\.so)?)?)|systemd/(system/(iphelper-stat.*)?)?)?\$" &&
  fail "iphelper holds library files"
contains "$deb" usr/lib/systemd/system/iphelper-stat.service usr/lib/systemd/system/iphelper-stat-textfile.service \
  usr/lib/systemd/system/iphelper-stat-textfile.timer
diff <(cd "$src/include" && find iphelper -type f | sort) \
  <(dpkg-deb --contents "$dev" | awk '{print $6}' | sed -n 's|^\./usr/include/\(.*[^/]\)$|\1|p' | sort) ||
  fail "libiphelper-dev's headers are not the tree's include/iphelper"
dpkg-deb --contents "$dev" | awk '{print $6}' | grep -E '^\./usr/(bin|share/man)/' && fail "libiphelper-dev holds commands"
[[ $(dpkg-deb --field "$dev" Version) == "$version" ]] || fail "the two packages' versions differ"
pass "iphelper holds the commands, iphelper-stat's server module and the manual pages, libiphelper-dev the library, headers and package files"

# A second build of the same tree in another folder, with the tests off,
# packs the same bytes: its time stamps are the commit's.
cmake -S "$src" -B "$work/second" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$work/second.log" 2>&1 &&
  cmake --build "$work/second" --parallel 8 >>"$work/second.log" 2>&1 &&
  cpack --config "$work/second/CPackConfig.cmake" >>"$work/second.log" 2>&1 || { cat "$work/second.log"; fail "the second build"; }
for package in "$deb" "$dev"; do
  first=$(sha256sum <"$package") second=$(sha256sum <"$work/second/package/$(basename "$package")")
  echo "  $(basename "$package"): ${first%% *} and ${second%% *}"
  [[ $first == "$second" ]] || fail "two builds of one tree pack $(basename "$package") differently"
done
pass "two builds of one tree pack the same bytes"

# Two synopses, each package's own, and the commands' description names each.
synopses=$(for package in "$deb" "$dev"; do dpkg-deb --field "$package" Description | head -n 1; done)
[[ $(sort -u <<<"$synopses" | wc -l) == 2 ]] || fail "the packages share a synopsis: $synopses"
for command in $commands; do
  dpkg-deb --field "$deb" Description | tail -n +2 | grep -qw -- "$command" || fail "iphelper's description does not name $command"
  dpkg-deb --field "$dev" Description | tail -n +2 | grep -qw -- "$command" || fail "libiphelper-dev's description does not name $command"
done
pass "each package has its own synopsis; both descriptions name every command"

# The copyright files: the project's licence, and in the commands' package
# each third-party component compiled or linked into the commands with its
# notice's text.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/iphelper/copyright >"$work/copyright.commands"
dpkg-deb --fsys-tarfile "$dev" | tar -xO ./usr/share/doc/libiphelper-dev/copyright >"$work/copyright.development"
notices=$src/notices
# The kernel iterators' programs, where the build has them, in both (their
# MIT choice is the project's own licence text), and their light skeleton
# under libbpf's licence.
iterators=()
if grep -qx 'IPHELPER_HAVE_ITERATORS:INTERNAL=ON' "$build/CMakeCache.txt"; then
  iterators=("platform/linux/bpf/iterators.bpf.c platform/linux/bpf/iterator_records.h platform/linux/bpf/kernel_types.bpf.h|Expat or GPL-2|$src/LICENSE|Permission"
             "iterators.lskel.h|BSD-2-clause or LGPL-2.1|$notices/libbpf.txt|Redistribution")
fi
python3 "$src/tests/package/copyright.py" "$work/copyright.commands" "*|Expat|$src/LICENSE|Permission" \
  "CLI/*|BSD-3-clause|$notices/CLI11.txt|Redistribution" "nlohmann/*|Expat|$notices/nlohmann-json.txt|Permission" \
  "boost/*|BSL-1.0|$notices/boost.txt|Permission" \
  "libstdc++/* libgcc/*|GPL-3+ with GCC-exception|$notices/gcc-runtime.txt|GCC RUNTIME LIBRARY EXCEPTION" \
  "${iterators[@]}" || fail "iphelper's copyright file"
python3 "$src/tests/package/copyright.py" "$work/copyright.development" "*|Expat|$src/LICENSE|Permission" \
  "${iterators[@]}" || fail "libiphelper-dev's copyright file"
pass "the copyright files carry the project's licence and, in iphelper, those of CLI11, nlohmann-json, Boost and the GCC runtime; the kernel iterators' and their skeleton's in both where they are built"

lintian --fail-on error,warning --display-info "$deb" "$dev" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
sed 's/^/  /' "$work/lintian.log"
! grep -E '^[EWI]: .*hardening-' "$work/lintian.log" || fail "lintian finds the commands unhardened"
pass "lintian finds no error, no warning and no hardening tag"

# A scratch root whose package database holds this machine's entries for the
# packages the .debs depend on, so that dpkg checks those dependencies against
# what is really installed.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/available" "$root/var/lib/dpkg/status"
for package in $({ dpkg-deb --field "$deb" Depends; dpkg-deb --field "$dev" Depends; } |
                 sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g' | tr ' ' '\n' | sort -u); do
  dpkg-query --status "$package" >>"$root/var/lib/dpkg/status" || fail "a .deb depends on $package, which is not installed"
  echo >>"$root/var/lib/dpkg/status"
  touch "$root/var/lib/dpkg/info/$package.list" "$root/var/lib/dpkg/info/$package:amd64.list"
done
# 0.1.0 was one package, iphelper, with the headers in it: the new packages
# install over it, libiphelper-dev first, which takes the headers over (and,
# as apt does, lets dpkg deconfigure the old package that it breaks).
old=$work/old
mkdir -p "$old/DEBIAN" "$old/usr/include/iphelper"
printf 'Package: iphelper\nVersion: 0.1.0\nArchitecture: amd64\nMaintainer: x <x@x.org>\nDescription: x\n' \
  >"$old/DEBIAN/control"
cp "$src/include/iphelper/iphelper.h" "$old/usr/include/iphelper/"
dpkg-deb --build "$old" "$work/old.deb" >/dev/null
dpkg --root="$root" --log=/dev/null -i "$work/old.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i 0.1.0"; }
dpkg --root="$root" --log=/dev/null --auto-deconfigure -i "$dev" "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for package in iphelper libiphelper-dev; do
  [[ $(dpkg --root="$root" -s "$package" | grep '^Status:') == 'Status: install ok installed' ]] ||
    fail "$package is not installed"
done
pass "dpkg -i installs both packages, over the single package of 0.1.0 too"

check_listing "$root/usr/bin/iphelper-list" "" || fail "the installed iphelper-list"
pass "the installed iphelper-list lists a listener with its pid"
# The installed iphelper-stat finds its server where the package put it.
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  exec 3< <(exec '"$root"'/usr/bin/iphelper-stat --listen 127.0.0.1:0)
  pid=$!
  trap "kill $pid" EXIT
  read -r serving url <&3
  curl -sf "$url" | grep -q "^iphelper_build_info{"
' || fail "the installed iphelper-stat --listen"
pass "the installed iphelper-stat serves --listen from its server module"

# Each command: relocations read-only before it runs (BIND_NOW), a stack
# protector, and, in iphelper-stat, checked string functions.
for command in $commands iphelper-stat-server.so; do
  binary=$root/usr/bin/$command
  [[ $command != *.so ]] || binary=$root/$server
  dynamic=$(readelf -d "$binary") segments=$(readelf -lW "$binary") symbols=$(nm -D "$binary")
  grep -qE '\(FLAGS\) +BIND_NOW' <<<"$dynamic" || fail "$command is not linked with -z now"
  [[ $command == *.so ]] || grep -qE '\(FLAGS_1\) +Flags: NOW PIE' <<<"$dynamic" ||
    fail "$command is not a PIE linked with -z now"
  grep -q GNU_RELRO <<<"$segments" || fail "$command has no RELRO segment"
  grep -q ' U __stack_chk_fail' <<<"$symbols" || fail "$command has no stack protector"
done
grep -qE ' U __[a-z]+_chk' <<<"$(nm -D "$root/usr/bin/iphelper-stat")" || fail "iphelper-stat calls no checked function"
# A one-shot listing loads none of the server's libraries.
! ldd "$root/usr/bin/iphelper-stat" | grep -E 'libssl|libcrypto|libz\.|yaml|libcrypt\.' ||
  fail "iphelper-stat itself links the server's libraries"
pass "the commands are PIEs with full RELRO and a stack protector, and the server module too"

# Each manual page renders, and names this version in its title line.
for command in $commands; do
  page=$root/usr/share/man/man1/$command.1.gz
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "the manual page of $command: $warnings"
  man -l "$page" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man cannot show the page of $command"
  # The title line read whole first: head's early exit would fail zcat's pipe
  # under pipefail once the page outgrows the pipe's buffer.
  title=$(zcat "$page" | sed -n 1p)
  grep -qE "^\.TH [-A-Z]+ 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"iphelper ${version%-*}\" " <<<"$title" ||
    fail "the manual page of $command does not name version ${version%-*}: $title"
done
pass "the manual pages render without warnings and name version ${version%-*}"

# The consumer sets no C++ standard of its own: the package must carry it.
cmake -S "$src/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
check_listing "$work/consumer/consumer" "TCP4 " || fail "the consumer built with find_package"
pass "the consumer built with find_package(iphelper) lists the listener"

# pkg-config reads the scratch root as a system root: the .pc file names /usr.
pc=$root/usr/lib/$multiarch/pkgconfig
grep -qx 'prefix=/usr' "$pc/iphelper.pc" || fail "the .pc file's prefix: $(grep '^prefix=' "$pc/iphelper.pc")"
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$pc" pkg-config --cflags --libs --static iphelper)
g++ -std=c++20 -O2 -I"$src/tests/consumer/own" "$src/tests/consumer/main.cpp" -o "$work/consumer-pc" $flags
check_listing "$work/consumer-pc" "TCP4 " || fail "the consumer built with pkg-config"
pass "the consumer built with pkg-config lists the listener"

# With the packages' files where dpkg puts them, /usr/include and the
# multiarch library folder (here merged over this machine's in a mount
# namespace of its own), the consumer needs no flag but the library.
unshare -m --propagation private bash -c '
  set -euo pipefail
  for folder in /usr/include /usr/lib/'"$multiarch"'; do
    mount -t overlay overlay -o ro,lowerdir='"$root"'$folder:$folder $folder
  done
  g++ -std=c++20 -I'"$src"'/tests/consumer/own '"$src"'/tests/consumer/main.cpp -o '"$work"'/consumer-plain -liphelper
' || fail "the consumer built with g++ -std=c++20 main.cpp -liphelper"
check_listing "$work/consumer-plain" "TCP4 " || fail "the consumer built with no flag"
pass "with the packages installed, g++ -std=c++20 main.cpp -liphelper builds the consumer, which lists the listener"

# A shared object that takes the static library in, loaded by Python.
g++ -std=c++20 -O2 -shared -fPIC "$src/tests/plugin/plugin.cpp" -o "$work/plugin.so" $flags ||
  fail "the static library does not link into a shared object"
printf 'import ctypes, sys\nsys.exit(ctypes.CDLL(sys.argv[1]).ListTcp4())\n' >"$work/load.py"
check_listing "python3 $work/load.py $work/plugin.so" "TCP4 " ||
  fail "the shared object loaded by Python"
pass "a shared object that takes the static library in, loaded by Python, lists the listener"

# The project inside another, with add_subdirectory: nothing of iphelper is
# installed with it.
cmake -S "$src/tests/subproject" -B "$work/subproject" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/subproject" --parallel 8 --target consumer >/dev/null
check_listing "$work/subproject/consumer" "TCP4 " || fail "the consumer that adds iphelper with add_subdirectory"
cmake --install "$work/subproject" --prefix "$work/subproject-prefix" >/dev/null
[[ ! -e $work/subproject-prefix ]] || fail "add_subdirectory installs: $(find "$work/subproject-prefix" -type f)"
pass "a project that adds iphelper with add_subdirectory builds against it and installs nothing of it"

# A shared build with the tests off, GoogleTest and Google Benchmark out of
# reach: it configures, builds, installs, and exports the public names alone.
cmake -S "$src" -B "$work/shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/shared.log" 2>&1 &&
  cmake --build "$work/shared" --parallel 8 >>"$work/shared.log" 2>&1 &&
  cmake --install "$work/shared" --prefix "$work/prefix" >>"$work/shared.log" 2>&1 ||
  { cat "$work/shared.log"; fail "the build without GoogleTest and Google Benchmark"; }
lib=$work/prefix/lib/$multiarch
[[ -L $lib/libiphelper.so && -f $lib/libiphelper.so.0 ]] || fail "no shared library installed in $lib"
grep -qx "prefix=$work/prefix" "$lib/pkgconfig/iphelper.pc" || fail "the .pc file does not name the install's prefix"
pass "a shared build without GoogleTest and Google Benchmark configures, builds and installs"
"$src/tests/package/symbols.sh" "$lib/libiphelper.so" "$work/prefix/include" || fail "the shared library's exports"
check_listing "$work/prefix/bin/iphelper-list" "" || fail "the installed shared iphelper-list"
rm -rf "$work/consumer"
cmake -S "$src/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
ldd "$work/consumer/consumer" | grep -q "$lib/libiphelper.so.0" || fail "the consumer is not linked to the shared library"
check_listing "$work/consumer/consumer" "TCP4 " || fail "the consumer linked to the shared library"
pass "the shared library's command and the consumer linked to it list the listener"

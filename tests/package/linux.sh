#!/usr/bin/env bash
# The Linux packages and the installed library, used as others use them:
#   the .deb that cpack builds, installed with dpkg -i into a scratch root,
#   its command and manual page, and the consumer project built against it
#   with find_package and with pkg-config; then a shared build installed into
#   a temporary prefix, its command, and the consumer linked to it.
# Usage: tests/package/linux.sh SOURCE_DIR RELEASE_BUILD_DIR
source "$(dirname "$0")/common.sh"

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

# The .deb.
pack
deb=$(ls "$build"/package/iphelper_*_amd64.deb)
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in ./usr/bin/iphelper-list ./usr/share/man/man1/iphelper-list.1.gz ./usr/include/iphelper/iphelper.h \
            ./usr/include/iphelper/platform/error.h ./usr/lib/libiphelper.a ./usr/lib/cmake/iphelper/iphelperConfig.cmake \
            ./usr/lib/cmake/iphelper/iphelperConfigVersion.cmake ./usr/lib/pkgconfig/iphelper.pc; do
  grep -qx -- "$file" <<<"$contents" || fail "$deb lacks $file"
done
pass "the .deb holds the command, its manual page, the library, its header and package files"

# A scratch root whose package database holds this machine's entries for the
# packages the .deb depends on, so that dpkg checks those dependencies against
# what is really installed.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/available"
for package in $(dpkg-deb --field "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g'); do
  dpkg-query --status "$package" >>"$root/var/lib/dpkg/status" || fail "$deb depends on $package, which is not installed"
  echo >>"$root/var/lib/dpkg/status"
  touch "$root/var/lib/dpkg/info/$package.list" "$root/var/lib/dpkg/info/$package:amd64.list"
done
dpkg --root="$root" --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i $deb"; }
dpkg --root="$root" -s iphelper | grep -qx 'Status: install ok installed' || fail "iphelper is not installed"
pass "dpkg -i installs the .deb"

check_listing "$root/usr/bin/iphelper-list" "" || fail "the installed iphelper-list"
pass "the installed iphelper-list lists a listener with its pid"

warnings=$(zcat "$root/usr/share/man/man1/iphelper-list.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
[[ -z $warnings ]] || fail "the manual page: $warnings"
man -l "$root/usr/share/man/man1/iphelper-list.1.gz" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man cannot show the page"
pass "the manual page renders without warnings"

cmake -S "$src/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
check_listing "$work/consumer/consumer" "TCP4 " || fail "the consumer built with find_package"
pass "the consumer built with find_package(iphelper) lists the listener"

# pkg-config with the .pc file of the scratch root, which finds its prefix itself.
flags=$(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --cflags --libs --static iphelper)
g++ -std=c++20 -O2 "$src/tests/consumer/main.cpp" -o "$work/consumer-pc" $flags
check_listing "$work/consumer-pc" "TCP4 " || fail "the consumer built with pkg-config"
pass "the consumer built with pkg-config lists the listener"

# The shared library, installed into a temporary prefix.
cmake -S "$src" -B "$work/shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DIPHELPER_TESTS=OFF >/dev/null
cmake --build "$work/shared" --parallel 8 --target iphelper-list iphelper-man >/dev/null
cmake --install "$work/shared" --prefix "$work/prefix" >/dev/null
[[ -L $work/prefix/lib/libiphelper.so && -f $work/prefix/lib/libiphelper.so.0 ]] || fail "no shared library installed"
check_listing "$work/prefix/bin/iphelper-list" "" || fail "the installed shared iphelper-list"
rm -rf "$work/consumer"
cmake -S "$src/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
ldd "$work/consumer/consumer" | grep -q "$work/prefix/lib/libiphelper.so.0" || fail "the consumer is not linked to the shared library"
check_listing "$work/consumer/consumer" "TCP4 " || fail "the consumer linked to the shared library"
pass "the shared library installs, and its command and the consumer list the listener"

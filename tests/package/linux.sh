#!/usr/bin/env bash
# The Linux packages and the library, used as others use them:
#   the two .debs that cpack builds, clean under lintian, installed with
#   dpkg -i into a scratch root (over the single package of 0.1.0 as well),
#   their commands and manual pages, and the consumer project built against
#   them with find_package and with pkg-config; the project added to another
#   with add_subdirectory; then a shared build configured without GoogleTest
#   and Google Benchmark, installed into a temporary prefix, its exported
#   names, its command, and the consumer linked to it.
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
contains "$dev" usr/include/iphelper/iphelper.h usr/include/iphelper/export.h usr/include/iphelper/error.h \
  usr/include/iphelper/owner.h usr/include/iphelper/tcp_state.h \
  "usr/lib/$multiarch/libiphelper.a" "usr/lib/$multiarch/cmake/iphelper/iphelperConfig.cmake" \
  "usr/lib/$multiarch/cmake/iphelper/iphelperConfigVersion.cmake" "usr/lib/$multiarch/pkgconfig/iphelper.pc"
for package in "$deb" "$dev"; do
  name=$(dpkg-deb --field "$package" Package)
  contains "$package" "usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.Debian.gz"
done
dpkg-deb --contents "$deb" | awk '{print $6}' | grep -E '^\./usr/(include|lib)/' && fail "iphelper holds library files"
diff <(cd "$src/include" && find iphelper -type f | sort) \
  <(dpkg-deb --contents "$dev" | awk '{print $6}' | sed -n 's|^\./usr/include/\(.*[^/]\)$|\1|p' | sort) ||
  fail "libiphelper-dev's headers are not the tree's include/iphelper"
dpkg-deb --contents "$dev" | awk '{print $6}' | grep -E '^\./usr/(bin|share/man)/' && fail "libiphelper-dev holds commands"
[[ $(dpkg-deb --field "$dev" Version) == "$version" ]] || fail "the two packages' versions differ"
pass "iphelper holds the commands and their manual pages, libiphelper-dev the library, headers and package files"

lintian --fail-on error,warning "$deb" "$dev" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
pass "lintian finds no error and no warning"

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

# Each manual page renders, and names this version in its title line.
for command in $commands; do
  page=$root/usr/share/man/man1/$command.1.gz
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $warnings ]] || fail "the manual page of $command: $warnings"
  man -l "$page" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man cannot show the page of $command"
  zcat "$page" | head -n 1 | grep -qE "^\.TH [-A-Z]+ 1 [0-9]{4}-[0-9]{2}-[0-9]{2} \"iphelper ${version%-*}\" " ||
    fail "the manual page of $command does not name version ${version%-*}: $(zcat "$page" | head -n 1)"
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
g++ -std=c++20 -O2 "$src/tests/consumer/main.cpp" -o "$work/consumer-pc" $flags
check_listing "$work/consumer-pc" "TCP4 " || fail "the consumer built with pkg-config"
pass "the consumer built with pkg-config lists the listener"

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

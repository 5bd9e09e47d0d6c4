#!/usr/bin/env bash
# The Windows package, a small SDK: the .zip that cpack builds holds the
# commands, the headers, the static library, its CMake package, the licence,
# the README with its documents and the notices of what it carries, and
# nothing else; its CMake package stops an MSVC project. Unpacked, its
# iphelper-list.exe passes the listing's Wine cases (fixed tables from
# fixture IP Helper libraries, failures, Wine's own library), and a consumer
# project cross-built against it with find_package lists a fixture library's
# tables under Wine.
# Usage: tests/package/windows.sh SOURCE_DIR WINDOWS_BUILD_DIR
source "$(dirname "$0")/common.sh"

pack
zip=$(ls "$build"/package/iphelper-*-win64.zip)
top=$(basename "$zip" .zip)
expected=$(
  for page in "$src"/man/*.1.in; do echo "bin/$(basename "$page" .1.in).exe"; done
  # The public headers: exactly the tree's include/iphelper.
  for header in "$src"/include/iphelper/*.h; do echo "include/iphelper/$(basename "$header")"; done
  printf '%s\n' lib/libiphelper.a lib/cmake/iphelper/iphelperConfig.cmake lib/cmake/iphelper/iphelperConfigVersion.cmake \
    lib/cmake/iphelper/iphelperTargets.cmake lib/cmake/iphelper/iphelperTargets-release.cmake LICENSE README.md
  for doc in "$src"/docs/*.md; do echo "docs/$(basename "$doc")"; done
  # Every notice but those of the Linux library's kernel iterators.
  for notice in "$src"/notices/*.txt; do
    case $(basename "$notice") in kernel-iterators.txt | libbpf.txt) ;; *) echo "notices/$(basename "$notice")" ;; esac
  done)
files=$(unzip -Z1 "$zip" | grep -v '/$')
diff <(sed "s|^|$top/|" <<<"$expected" | sort) <(sort <<<"$files") || fail "$zip holds other files than these"
cmp -s <(unzip -p "$zip" "$top/LICENSE") "$src/LICENSE" || fail "$zip's LICENSE is not the project's"
cmp -s <(unzip -p "$zip" "$top/docs/building.md") "$src/docs/building.md" || fail "$zip's docs are not the project's"
pass "$zip holds the commands, headers, library, CMake package, LICENSE, README and docs"

# The third-party code in the programs, each with its notice: CLI11,
# nlohmann-json, Boost and zlib in iphelper-stat.exe, and in every program the
# GCC runtime (its licence, GPL-3.txt, beside it), winpthreads and mingw-w64's
# runtime.
for notice in CLI11 nlohmann-json boost zlib gcc-runtime GPL-3 winpthreads mingw-w64-runtime; do
  cmp -s <(unzip -p "$zip" "$top/notices/$notice.txt") "$src/notices/$notice.txt" ||
    fail "$zip lacks the notice of $notice"
done
grep -q 'Niels Lohmann' "$src/notices/nlohmann-json.txt" && grep -q 'University of Cincinnati' "$src/notices/CLI11.txt" &&
  grep -q 'Kohlhoff' "$src/notices/boost.txt" && grep -q 'Jean-loup Gailly' "$src/notices/zlib.txt" &&
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$src/notices/gcc-runtime.txt" &&
  grep -q 'mingw-w64 project' "$src/notices/winpthreads.txt" || fail "a notice lacks its copyright holder"
pass "$zip carries the notices of CLI11, nlohmann-json, Boost, zlib, the GCC runtime, winpthreads and mingw-w64's runtime"

# Both programs carry mingw-w64's stack protector, whose report text is in them.
for command in "$src"/man/*.1.in; do
  exe=$(basename "$command" .1.in).exe
  unzip -p "$zip" "$top/bin/$exe" >"$work/$exe"
  grep -qa 'stack smashing detected' "$work/$exe" || fail "$exe has no stack protector"
done
pass "the Windows programs have the stack protector"

(cd "$work" && cmake -E tar xf "$zip")
sdk=$work/$top
bash "$src/tests/process/iphelper/test/wine_listing_test.sh" "$src/cmake/wine-run" "$sdk/bin/iphelper-list.exe" \
  "$build/tests/error-text.exe" "$build/tests/entry-fields.exe" "$build/tests/fixtures" \
  "$build/wineprefix-fixtures" "$build/tests/entry-statistics.exe" ||
  fail "the packaged iphelper-list.exe under Wine"
pass "the packaged iphelper-list.exe runs under Wine"

# An MSVC project, which could not link the library, is stopped when it looks
# for the package, with a message that names the compiler to take: cl's
# identity, and clang-cl's (Clang with MSVC's ABI), as CMake's compiler check
# sets them.
for compiler in "MSVC|" "Clang|MSVC"; do
  rm -rf "$work/msvc" && mkdir "$work/msvc"
  cat >"$work/msvc/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(msvc LANGUAGES NONE)
set(CMAKE_CXX_COMPILER_ID ${compiler%|*})
set(CMAKE_CXX_SIMULATE_ID "${compiler#*|}")
find_package(iphelper 0.1 REQUIRED)
END
  ! cmake -S "$work/msvc" -B "$work/msvc/build" -DCMAKE_PREFIX_PATH="$sdk" >"$work/msvc.log" 2>&1 ||
    fail "a project of compiler $compiler finds the SDK's package"
  tr -s ' \n' '  ' <"$work/msvc.log" | grep -qF "iphelper's library is built with mingw-w64's g++ with posix threads" ||
    { cat "$work/msvc.log"; fail "the SDK's package stops a project of compiler $compiler without naming the toolchain"; }
done
pass "the SDK's CMake package stops an MSVC or clang-cl project, naming mingw-w64's g++"

# The consumer, linked statically like the project's own programs so that it
# needs no MinGW DLLs beside it.
cmake -S "$src/tests/consumer" -B "$work/consumer" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_EXE_LINKER_FLAGS=-static >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "the consumer against the SDK"; }
# Under Wine with the fixture library in place of the system's, in the fixture
# prefix that the listing's cases prepared; Wine's own library is put back.
prefix=$build/wineprefix-fixtures
system32=$prefix/drive_c/windows/system32
cp "$system32/iphlpapi.dll" "$work/wine-iphlpapi.dll"
trap 'cp "$work/wine-iphlpapi.dll" "$system32/iphlpapi.dll"; WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$build/tests/fixtures/fixture-full.dll" "$system32/iphlpapi.dll"
out=$(WINEDLLOVERRIDES="iphlpapi=n;mscoree,mshtml=" "$src/cmake/wine-run" "$prefix" "$work/consumer/consumer.exe") ||
  fail "the consumer under Wine: $out"
want='TCP4 PID=640 192.0.2.10:1030 <> 198.51.100.7:443
TCP4 PID=4 0.0.0.0:445 <> <nil>:0
TCP6 PID=640 fe80::1c2d:3e4f:5a6b:7c8d:139 <> fe80::1:1030
TCP6 PID=4 :::445 <> <nil>:0
UDP4 PID=0 127.0.0.1:53 <> <nil>:0
UDP6 PID=4294967295 ::1:546 <> <nil>:0'
diff <(echo "$want") <(tr -d '\r' <<<"$out") || fail "the consumer built against the SDK lists other tables"
pass "a consumer built against the SDK with find_package lists the fixture's tables under Wine"

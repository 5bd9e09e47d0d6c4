#!/usr/bin/env bash
# The Windows package: the .zip that cpack builds holds iphelper-list.exe
# and nothing else, and that executable, unpacked, passes the listing's Wine
# cases: fixed tables from fixture IP Helper libraries, failures, and Wine's
# own library.
# Usage: tests/package/windows.sh SOURCE_DIR WINDOWS_BUILD_DIR
source "$(dirname "$0")/common.sh"

pack
zip=$(ls "$build"/package/iphelper-*-win64.zip)
top=$(basename "$zip" .zip)
files=$(unzip -Z1 "$zip" | grep -v '/$')
[[ $files == "$top/bin/iphelper-list.exe" ]] || fail "$zip holds: $files"
pass "$zip holds $top/bin/iphelper-list.exe alone"

(cd "$work" && cmake -E tar xf "$zip")
bash "$src/tests/process/iphelper/test/wine_listing_test.sh" "$src/cmake/wine-run" "$work/$top/bin/iphelper-list.exe" \
  "$build/tests/error-text.exe" "$build/tests/fixtures" "$build/wineprefix-fixtures" ||
  fail "the packaged iphelper-list.exe under Wine"
pass "the packaged iphelper-list.exe runs under Wine"

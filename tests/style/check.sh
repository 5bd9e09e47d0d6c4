#!/usr/bin/env bash
# The project's own sources against .clang-format and .clang-tidy: any
# formatting difference or clang-tidy warning fails. clang-tidy reads the
# native release build's compile commands, the Windows build's (with the
# mingw-w64 headers, so that the Windows sources are checked as well) and the
# fuzz build's.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror
echo "ok: the sources follow .clang-format"

tidy() {  # tidy PRESET FILE_REGEX [EXTRA_ARG...]
  local preset=$1 files=$2
  shift 2
  cmake --preset "$preset" >/dev/null
  run-clang-tidy-14 -p "build/$preset" -quiet -j "$jobs" "${@/#/-extra-arg=}" "$files" >"build/tidy-$preset.log" 2>&1 ||
    { sed 's/\x1b\[[0-9;]*m//g' "build/tidy-$preset.log" | grep -E -A3 'warning:|error:'; exit 1; }
  echo "ok: clang-tidy finds nothing in the $preset build's sources"
}
sources="$PWD/(platform|process|tests|bench|fuzz)/"
tidy release "$sources"
mingw=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
tidy windows "$sources" --target=x86_64-w64-mingw32 "-isystem$mingw" "-isystem$mingw/x86_64-w64-mingw32"
tidy fuzz "$PWD/fuzz/"

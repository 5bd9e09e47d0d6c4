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

# The Linux library's includes run one way (platform/linux/README.md): each
# folder includes its own headers and those of the folders below it, never
# one beside or above it.
declare -A below=(
  [kernel]="" [base]="kernel" [bpf]="kernel base" [read]="kernel base bpf"
  [owners]="kernel base bpf" [rows]="kernel base" [library]="kernel base bpf read owners rows"
  [platform]="kernel base library"
)
wrong=0
while IFS= read -r file; do
  folder=$(sed -E 's#^platform/linux/([a-z]+)/.*#\1#; t; s#^platform/[^/]*$#platform#' <<<"$file")
  [[ -v below[$folder] ]] || { echo "$file: a folder the include check does not know"; wrong=1; continue; }
  while IFS= read -r used; do
    [[ $used == "$folder" || " ${below[$folder]} " == *" $used "* ]] ||
      { echo "$file includes platform/linux/$used/, not below its own folder"; wrong=1; }
  done < <(sed -nE 's@^#include "platform/linux/([a-z]+)/.*@\1@p' "$file" | sort -u)
done < <(git ls-files 'platform/*.cpp' 'platform/*.h' | grep -E '^platform/(linux/[a-z]+/|[^/]*$)')
((wrong == 0)) || exit 1
echo "ok: the Linux library's includes run one way"

tidy() {  # tidy PRESET FILE_REGEX [EXTRA_ARG...]
  local preset=$1 files=$2
  shift 2
  cmake --preset "$preset" >/dev/null
  # Headers that the build generates (the kernel iterators' skeleton), which
  # the sources include.
  local targets
  targets=$(cmake --build "build/$preset" --target help)
  if grep -qw iphelper_bpf_skeleton <<<"$targets"; then
    cmake --build "build/$preset" --target iphelper_bpf_skeleton >/dev/null
  fi
  run-clang-tidy-14 -p "build/$preset" -quiet -j "$jobs" "${@/#/-extra-arg=}" "$files" >"build/tidy-$preset.log" 2>&1 ||
    { sed 's/\x1b\[[0-9;]*m//g' "build/tidy-$preset.log" | grep -E -A3 'warning:|error:'; exit 1; }
  echo "ok: clang-tidy finds nothing in the $preset build's sources"
}
sources="$PWD/(platform|process|tests|bench|fuzz)/"
tidy release "$sources"
mingw=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
tidy windows "$sources" --target=x86_64-w64-mingw32 "-isystem$mingw" "-isystem$mingw/x86_64-w64-mingw32"
tidy fuzz "$PWD/fuzz/"

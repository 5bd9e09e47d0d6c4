# What both package checks start with, sourced with SOURCE_DIR BUILD_DIR as
# arguments: the two folders, a work folder removed at exit, the reporting
# helpers, and `pack`, which builds the build's package afresh with cpack.
set -euo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

pack() {
  rm -rf "$build/package"
  cpack --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
}

#!/usr/bin/env bash
# The shared library exports its public interface and nothing else: every
# exported name lies in namespace iphelper, outside iphelper::platform, and
# belongs to a name that the installed headers mark IPHELPER_EXPORT; and each
# marked name is exported.
# Usage: tests/package/symbols.sh LIBRARY INCLUDE_DIR
set -euo pipefail
library=$1 include=$2

symbols=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
[[ -n $symbols ]] || { echo "FAIL: $library exports nothing" >&2; exit 1; }
echo "$library exports:"
sed 's/^/  /' <<<"$symbols"

# The public names: `class IPHELPER_EXPORT Name` and `IPHELPER_EXPORT ... Name(`.
public=$(cat "$include"/iphelper/*.h |
         sed -n '/^[[:space:]]*#/d
                 s/.*\(class\|struct\) IPHELPER_EXPORT \([A-Za-z_][A-Za-z0-9_]*\).*/\2/p
                 t
                 s/.*IPHELPER_EXPORT .*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' | sort -u)
[[ -n $public ]] || { echo "FAIL: no name in $include/iphelper is marked IPHELPER_EXPORT" >&2; exit 1; }

failed=0
while read -r symbol; do
  name=$(sed -E 's/^(typeinfo for|typeinfo name for|vtable for) //' <<<"$symbol")
  if [[ $name != iphelper::* ]]; then
    echo "FAIL: exported outside namespace iphelper: $symbol" >&2; failed=1
  elif [[ $name == iphelper::platform::* ]]; then
    echo "FAIL: exported from the platform layer: $symbol" >&2; failed=1
  else
    first=$(sed -E 's/^iphelper::([A-Za-z_][A-Za-z0-9_]*).*/\1/' <<<"$name")
    grep -qx -- "$first" <<<"$public" || { echo "FAIL: exported but not public: $symbol" >&2; failed=1; }
  fi
done <<<"$symbols"
for name in $public; do
  grep -q "^iphelper::$name[^A-Za-z0-9_]" <<<"$symbols" || { echo "FAIL: $name is public but not exported" >&2; failed=1; }
done
[[ $failed == 0 ]]
echo "ok: the shared library exports the public names alone: $(echo $public)"

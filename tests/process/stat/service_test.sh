#!/usr/bin/env bash
# service_test.sh STAT MANPAGE UNITS: iphelper-stat's systemd units as
# systemd itself reads them, on a machine whose init need not be systemd:
# systemd-analyze verify (with the command and its manual page where the
# units name them, /usr/bin and the manual's folder overlaid in a mount
# namespace of the test's own) and systemd-analyze security --offline=true at
# an exposure of 4.0 or less; and the capabilities that the units give, as an
# unprivileged user, are what a listing needs to name the owner of another
# user's socket, which fewer do not name.
set -euo pipefail
stat=$(realpath "$1") page=$(realpath "$2") units=$(realpath "$3")
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
[ "$(id -u)" = 0 ] || { echo "needs root for namespaces of its own"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 checks=0
ok() { checks=$((checks + 1)); echo "ok   $1"; }
fail() { checks=$((checks + 1)) failures=$((failures + 1)); echo "FAIL $1"; }

mkdir -p "$work/bin" "$work/man1"
cp "$stat" "$work/bin/iphelper-stat"
cp "$page" "$work/man1/iphelper-stat.1.gz"
for unit in iphelper-stat.service iphelper-stat-textfile.service iphelper-stat-textfile.timer; do
  if unshare -m --propagation private bash -c '
       mount -t overlay overlay -o ro,lowerdir='"$work"'/bin:/usr/bin /usr/bin
       mount -t overlay overlay -o ro,lowerdir='"$work"'/man1:/usr/share/man/man1 /usr/share/man/man1
       cd '"$units"' && systemd-analyze verify ./'"$unit"' >'"$work"'/verify 2>&1' &&
     [ ! -s "$work/verify" ]; then
    ok "systemd-analyze verify $unit"
  else
    fail "systemd-analyze verify $unit"
    cat "$work/verify"
  fi
done
for unit in iphelper-stat.service iphelper-stat-textfile.service; do
  (cd "$units" && systemd-analyze security --offline=true "./$unit") >"$work/security" 2>&1 || true
  exposure=$(sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p" "$work/security")
  if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }'; then
    ok "systemd-analyze security: $unit at exposure $exposure"
  else
    fail "systemd-analyze security: $unit at exposure '$exposure', more than 4.0"
    grep '✗' "$work/security" || cat "$work/security"
  fi
done

# The units' capabilities, as setpriv gives them to a user of no privilege:
# a root process's listener with its owner; with one of the two left out,
# without.
caps=$(sed -n 's/^AmbientCapabilities=//p' "$units/iphelper-stat.service" | tr 'A-Z' 'a-z' |
       sed 's/cap_/+/g; s/ /,/g')
as_user() {  # as_user CAPS: the listing's line of port 7777 with CAPS alone
  unshare -n bash -c '
    ip link set lo up
    python3 -c "import socket, time; s = socket.socket(); s.bind((\"127.0.0.1\", 7777)); s.listen(); time.sleep(30)" &
    holder=$!
    for ((i = 0; i < 100; i++)); do grep -q ":1E61 " /proc/net/tcp && break; sleep 0.05; done
    setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps="-all,$1" --ambient-caps="-all,$1" \
      --bounding-set="-all,$1" '"$stat"' -t -l -H | grep ":7777 "
    kill $holder' _ "$1"
}
with=$(as_user "$caps" || true)
without=$(as_user "${caps/+dac_read_search,/}" || true)
if [[ $caps == +dac_read_search,+sys_ptrace* && $with == *python3* && $without != *python3* ]]; then
  ok "the units' capabilities ($caps) name another user's owners, and fewer do not"
else
  fail "the units' capabilities ($caps) name another user's owners, and fewer do not"
  echo "  with: $with"
  echo "  without dac_read_search: $without"
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]

#!/usr/bin/env bash
# wine_stat_test.sh WINE_RUN STAT ERROR_TEXT FIXTURE_DIR PREFIX
# Runs the Windows iphelper-stat under Wine with fixture IP Helper libraries
# in place of Wine's own, in a prefix of its own, and compares what it writes
# byte for byte. The prefix's server starts anew, so that Wine's own process
# ids stay below the fixture's: no fixture pid names a process.
set -euo pipefail
wine_run=$1 stat=$2 error_text=$3 fixtures=$4 prefix=$5
export WINEPREFIX=$prefix
system32=$prefix/drive_c/windows/system32
work=$(mktemp -d)
failures=0 checks=0

"$wine_run" "$prefix" cmd /c exit  # prepares the prefix on first use
wineserver -k 2>/dev/null || true
cp "$system32/iphlpapi.dll" "$work/wine-iphlpapi.dll"
restore() {
  cp "$work/wine-iphlpapi.dll" "$system32/iphlpapi.dll"
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap restore EXIT

# check NAME FIXTURE EXPECTED_STATUS EXPECTED_OUT EXPECTED_ERR ARGS...
check() {
  local name=$1 fixture=$2 status=$3 out=$4 err=$5 got=0
  shift 5
  checks=$((checks + 1))
  cp "$fixtures/$fixture" "$system32/iphlpapi.dll"
  WINEDLLOVERRIDES="iphlpapi=n;mscoree,mshtml=" "$wine_run" "$prefix" "$stat" "$@" \
    >"$work/out" 2>"$work/err" || got=$?
  if [ "$got" != "$status" ] || ! cmp -s "$work/out" <(printf '%s' "$out") ||
     ! cmp -s "$work/err" <(printf '%s' "$err"); then
    echo "FAIL $name: status $got (want $status)"
    diff <(printf '%s' "$out") "$work/out" | head -20 || true
    diff <(printf '%s' "$err") "$work/err" | head -5 || true
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

text127=$("$wine_run" "$prefix" "$error_text" 127)
text87=$("$wine_run" "$prefix" "$error_text" 87)

header='Proto  Local Address                      Peer Address      State               PID  Process'
tcp4='tcp    0.0.0.0:445                        *:*               LISTEN                4  -
tcp    192.0.2.10:1030                    198.51.100.7:443  ESTABLISHED         640  -'
tcp6='tcp6   [::]:445                           *:*               LISTEN                4  -
tcp6   [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1%9]:1030  ESTABLISHED         640  -'
udp='udp    127.0.0.1:53                       *:*               -                     0  -
udp6   [::1%3]:546                        *:*               -            4294967295  -'
check "the table" fixture-full.dll 0 "$header
$tcp4
$tcp6
$udp
" ""

check "JSON" fixture-full.dll 0 '[
{"protocol":"tcp","family":4,"local_address":"0.0.0.0","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,"remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":6,"local_address":"::","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"local_scope_id":0,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d","local_port":139,"remote_address":"fe80::1","remote_port":1030,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"local_scope_id":7,"local_interface":null,"remote_scope_id":9,"remote_interface":null},
{"protocol":"udp","family":4,"local_address":"127.0.0.1","local_port":53,"remote_address":null,"remote_port":null,"state":null,"pid":0,"process":null,"user":null,"path":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"udp","family":6,"local_address":"::1","local_port":546,"remote_address":null,"remote_port":null,"state":null,"pid":4294967295,"process":null,"user":null,"path":null,"local_scope_id":3,"local_interface":null,"remote_scope_id":null,"remote_interface":null}
]
' "" --json

check "listening over IPv6" fixture-full.dll 0 'Proto  Local Address  Peer Address  State          PID  Process
tcp6   [::]:445       *:*           LISTEN           4  -
udp6   [::1%3]:546    *:*           -       4294967295  -
' "" -l6

check "a port on either side" fixture-full.dll 0 '[
{"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,"remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d","local_port":139,"remote_address":"fe80::1","remote_port":1030,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"local_scope_id":7,"local_interface":null,"remote_scope_id":9,"remote_interface":null}
]
' "" --port 1030 --json

check "IPv4 UDP table fails" fixture-udp4-fails.dll 1 "" "iphelper-stat: unexpected error: $text87
"
# The PID column is as wide as its widest number.
check "TCP alone reads no UDP table" fixture-udp4-fails.dll 0 'Proto  Local Address                      Peer Address      State        PID  Process
tcp    0.0.0.0:445                        *:*               LISTEN         4  -
tcp    192.0.2.10:1030                    198.51.100.7:443  ESTABLISHED  640  -
tcp6   [::]:445                           *:*               LISTEN         4  -
tcp6   [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1%9]:1030  ESTABLISHED  640  -
' "" -t
check "missing GetOwnerModuleFromTcp6Entry" fixture-no-tcp6-owner.dll 1 "" \
  "iphelper-stat: could find proc GetOwnerModuleFromTcp6Entry: Failed to find GetOwnerModuleFromTcp6Entry procedure in iphlpapi.dll: $text127
"
# The habits of Windows netstat and PowerShell, the new filters, -H, the summary.
check "netstat -ano and a PowerShell state" fixture-full.dll 0 'tcp   192.0.2.10:1030                    198.51.100.7:443  ESTABLISHED  640  -
tcp6  [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1%9]:1030  ESTABLISHED  640  -
' "" -ano -H --state Established
check "a remote prefix and a local port" fixture-full.dll 0 'tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -
' "" -H --remote 198.51.100.0/24 --sport 1030
check "a link-local prefix" fixture-full.dll 0 'tcp6  [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1%9]:1030  ESTABLISHED  640  -
' "" -H --local fe80::/10
check "the summary" fixture-full.dll 0 'Proto  State        IPv4  IPv6  Total
tcp    LISTEN          1     1      2
tcp    ESTABLISHED     1     1      2
udp    -               1     1      2
all    -               3     3      6
' "" -s
check "the summary as JSON, TIME_WAIT left out" fixture-full.dll 0 '{"total":2,"ipv4":1,"ipv6":1,"rows":[
{"protocol":"tcp","state":"ESTABLISHED","ipv4":1,"ipv6":1,"total":2}
]}
' "" --sum --json --state connected --exclude-state TIME_WAIT
check "a bad letter among good ones" fixture-full.dll 2 "" "iphelper-stat: unknown option '-b'; see 'iphelper-stat --help'
" -anob
check "a bad option" fixture-full.dll 2 "" "iphelper-stat: unknown option '-x'; see 'iphelper-stat --help'
" -tx

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]

#!/usr/bin/env bash
# wine_listing_test.sh WINE_RUN LISTING ERROR_TEXT ENTRY_FIELDS FIXTURE_DIR PREFIX ENTRY_STATISTICS
# Runs the Windows listing under Wine with fixture IP Helper libraries in
# place of Wine's own, in a prefix of its own, and checks what it prints; and
# the extended statistics of the fixtures' connections.
set -euo pipefail
wine_run=$1 listing=$2 error_text=$3 entry_fields=$4 fixtures=$5 prefix=$6 entry_statistics=$7
export WINEPREFIX=$prefix
system32=$prefix/drive_c/windows/system32
work=$(mktemp -d)
failures=0

"$wine_run" "$prefix" cmd /c exit  # prepares the prefix on first use
cp "$system32/iphlpapi.dll" "$work/wine-iphlpapi.dll"
restore() {
  cp "$work/wine-iphlpapi.dll" "$system32/iphlpapi.dll"
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap restore EXIT

# check NAME FIXTURE OVERRIDES PROGRAM EXPECTED_STATUS EXPECTED_OUT EXPECTED_ERR_FIRST_LINE
check() {
  local name=$1 fixture=$2 overrides=$3 program=$4 status=$5 out=$6 err=$7 got=0
  if [ "$fixture" = wine ]; then
    cp "$work/wine-iphlpapi.dll" "$system32/iphlpapi.dll"
  else
    cp "$fixtures/$fixture" "$system32/iphlpapi.dll"
  fi
  WINEDLLOVERRIDES="$overrides;mscoree,mshtml=" "$wine_run" "$prefix" "$program" \
    >"$work/out" 2>"$work/err" || got=$?
  if [ "$got" != "$status" ] || ! cmp -s "$work/out" <(printf '%s' "$out") ||
     [ "$(head -n 1 "$work/err")" != "$err" ]; then
    echo "FAIL $name: status $got (want $status)"
    diff <(printf '%s' "$out") "$work/out" | head -20 || true
    echo "stderr: $(head -n 1 "$work/err")"
    echo "want:   $err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

text127=$("$wine_run" "$prefix" "$error_text" 127)
text87=$("$wine_run" "$prefix" "$error_text" 87)
owner() {
  echo "panic: could find proc $1: Failed to find $1 procedure in iphlpapi.dll: $text127"
}

tcp='TCP4
Connections:
PID=640 192.0.2.10:1030 <> 198.51.100.7:443
Listeners:
PID=4 0.0.0.0:445 <> <nil>:0

TCP6
Connections:
PID=640 fe80::1c2d:3e4f:5a6b:7c8d:139 <> fe80::1:1030
Listeners:
PID=4 :::445 <> <nil>:0
'
full="$tcp
UDP4
PID=0 127.0.0.1:53 <> <nil>:0

UDP6
PID=4294967295 ::1:546 <> <nil>:0
"
udp4fails="$tcp
UDP4
"
big=$(printf 'TCP4\nConnections:\nListeners:\n'
      for i in $(seq 0 299); do echo "PID=7 10.0.$((i / 256)).$((i % 256)):$((i + 1)) <> <nil>:0"; done
      printf '\nTCP6\nConnections:\nListeners:\n\nUDP4\n\nUDP6\n_')
big=${big%_}

fields='tcp pid=640 local=192.0.2.10:1030%0 remote=198.51.100.7:443%0 state=5(ESTABLISHED)
tcp pid=4 local=0.0.0.0:445%0 remote=<nil>:0%0 state=2(LISTEN)
tcp pid=640 local=fe80::1c2d:3e4f:5a6b:7c8d:139%7 remote=fe80::1:1030%9 state=5(ESTABLISHED)
tcp pid=4 local=:::445%0 remote=<nil>:0%0 state=2(LISTEN)
udp pid=0 local=127.0.0.1:53%0 remote=<nil>:0%0 state=0()
udp pid=4294967295 local=::1:546%3 remote=<nil>:0%0 state=0()
'

# The fixture's numbers (tests/support/estats_fixture.h) for each family's
# connection; none for listeners.
numbers='rq=256 sq=3500 unsent=500 accept=-/- bytes=1048576/4096 segs=900/800 retrans=7 rtt=12000/2900 minrtt=11000 cwnd=65536 mss=1460 peerwnd=131072 rate=10000000 busy=- rwnd=25000 sndbuf=-'
none='rq=- sq=- unsent=- accept=-/- bytes=-/- segs=-/- retrans=- rtt=-/- minrtt=- cwnd=- mss=- peerwnd=- rate=- busy=- rwnd=- sndbuf=-'
connection4='PID=640 192.0.2.10:1030 <> 198.51.100.7:443'
listener4='PID=4 0.0.0.0:445 <> <nil>:0'
connection6='PID=640 fe80::1c2d:3e4f:5a6b:7c8d:139 <> fe80::1:1030'
listener6='PID=4 :::445 <> <nil>:0'
statistics="$connection4 $numbers
$listener4 $none
collect $connection4: on
$connection6 $numbers
$listener6 $none
collect $connection6: on
"
no_estats_proc() {
  echo "could find proc $1: Failed to find $1 procedure in iphlpapi.dll: $text127"
}
no_estats="$connection4 $none
$listener4 $none
missing: $(no_estats_proc GetPerTcpConnectionEStats)
collect $connection4: $(no_estats_proc SetPerTcpConnectionEStats)
$connection6 $none
$listener6 $none
missing: $(no_estats_proc GetPerTcp6ConnectionEStats)
collect $connection6: $(no_estats_proc SetPerTcp6ConnectionEStats)
"
text5=$("$wine_run" "$prefix" "$error_text" 5)
refused="$connection4 $none
$listener4 $none
missing: statistics collection is off for 1 of 1 connections
collect $connection4: statistics collection refused: $text5
$connection6 $none
$listener6 $none
missing: statistics collection is off for 1 of 1 connections
collect $connection6: statistics collection refused: $text5
"

check "fixed tables" fixture-full.dll iphlpapi=n "$listing" 0 "$full" ""
check "fields of the fixed tables" fixture-full.dll iphlpapi=n "$entry_fields" 0 "$fields" ""
check "missing GetOwnerModuleFromTcp6Entry" fixture-no-tcp6-owner.dll iphlpapi=n "$listing" 2 "" \
  "$(owner GetOwnerModuleFromTcp6Entry)"
check "IPv4 UDP table fails" fixture-udp4-fails.dll iphlpapi=n "$listing" 2 "$udp4fails" \
  "panic: unexpected error: $text87"
check "table larger than 4096 bytes" fixture-big-tcp.dll iphlpapi=n "$listing" 0 "$big" ""
check "count beyond the rows written" fixture-count-beyond.dll iphlpapi=n "$listing" 2 "TCP4
" "panic: unexpected error: the table announces 1000000 rows, more than its 4096 bytes hold"
check "busy with a larger size" fixture-busy-grows.dll iphlpapi=n "$listing" 0 "$full" ""
check "Wine's own library" wine iphlpapi=b "$listing" 2 "" "$(owner GetOwnerModuleFromTcpEntry)"
check "statistics of each connection" fixture-full.dll iphlpapi=n "$entry_statistics" 0 \
  "$statistics" ""
check "no extended statistics: the tables all the same" fixture-no-estats.dll iphlpapi=n \
  "$entry_statistics" 0 "$no_estats" ""
check "statistics collection off and refused" fixture-estats-refused.dll iphlpapi=n \
  "$entry_statistics" 0 "$refused" ""
check "the listing beside extended statistics that are missing" fixture-no-estats.dll \
  iphlpapi=n "$listing" 0 "$full" ""

# A library beside the program is never loaded in place of the system's.
mkdir "$work/beside"
cp "$listing" "$work/beside/"
cp "$fixtures/fixture-full.dll" "$work/beside/iphlpapi.dll"
check "library beside the program" wine iphlpapi=n,b "$work/beside/$(basename "$listing")" 2 "" \
  "$(owner GetOwnerModuleFromTcpEntry)"

echo "$((13 - failures)) passed, $failures failed"
[ "$failures" = 0 ]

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
text5=$("$wine_run" "$prefix" "$error_text" 5)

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
{"protocol":"tcp","family":4,"local_address":"0.0.0.0","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,"remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":6,"local_address":"::","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":0,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d","local_port":139,"remote_address":"fe80::1","remote_port":1030,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":7,"local_interface":null,"remote_scope_id":9,"remote_interface":null},
{"protocol":"udp","family":4,"local_address":"127.0.0.1","local_port":53,"remote_address":null,"remote_port":null,"state":null,"pid":0,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"udp","family":6,"local_address":"::1","local_port":546,"remote_address":null,"remote_port":null,"state":null,"pid":4294967295,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":3,"local_interface":null,"remote_scope_id":null,"remote_interface":null}
]
' "" --json

check "listening over IPv6" fixture-full.dll 0 'Proto  Local Address  Peer Address  State          PID  Process
tcp6   [::]:445       *:*           LISTEN           4  -
udp6   [::1%3]:546    *:*           -       4294967295  -
' "" -l6

check "a port on either side" fixture-full.dll 0 '[
{"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,"remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null},
{"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d","local_port":139,"remote_address":"fe80::1","remote_port":1030,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":7,"local_interface":null,"remote_scope_id":9,"remote_interface":null}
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
check "cells pasted back, scopes by number" fixture-full.dll 0 'tcp6  [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1%9]:1030  ESTABLISHED         640  -
udp6  [::1%3]:546                        *:*               -            4294967295  -
' "" -H --remote '[fe80::1%9]:1030' --local '[fe80::1c2d:3e4f:5a6b:7c8d%7]:139' --local '[::1%3]:546' --remote '*:*' --local '[::1%3]:546'
check "netstat -ano -p tcp" fixture-full.dll 0 'tcp  0.0.0.0:445      *:*               LISTEN         4  -
tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -
' "" -H -ano -p TCP
check "an ss filter expression" fixture-full.dll 0 'udp6  [::1%3]:546  *:*  -  4294967295  -
' "" -H -6 state closed 'dport = :0'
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
check "a bad letter among good ones" fixture-full.dll 2 "" "iphelper-stat: unknown option '-j'; see 'iphelper-stat --help'
" -anobj
check "a habit not taken, with what to use" fixture-full.dll 2 "" "iphelper-stat: option '-x' is not taken: only TCP and UDP endpoints are listed here (Unix sockets: ss -x); see 'iphelper-stat --help'
" -tx

# Other namespaces: Windows has one table for the machine, which
# --all-namespaces lists as one namespace, and -N cannot name another.
machine="iphelper-stat: warning: --all-namespaces: the system has one table for the whole machine, listed as one namespace, machine
"
check "--all-namespaces: the machine's" fixture-full.dll 0 'machine  tcp  0.0.0.0:445      *:*               LISTEN         4  -  -
machine  tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -  -
' "$machine" -H -t4 --all-namespaces
check "--all-namespaces: the summary" fixture-full.dll 0 'Netns    Proto  State        IPv4  IPv6  Total
machine  tcp    LISTEN          1     0      1
machine  tcp    ESTABLISHED     1     0      1
-        all    -               2     0      2
' "$machine" -s -t4 --all-namespaces
check "--all-namespaces: JSON" fixture-full.dll 0 '[
{"protocol":"tcp","family":4,"local_address":"0.0.0.0","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null,"netns":null,"netns_name":null,"unit":null,"container_id":null,"pod_uid":null}
]
' "$machine" --json -t4 -l --all-namespaces
check "-N names no namespace" fixture-full.dll 2 "" "iphelper-stat: -N: the system has no network namespaces: its one table is the whole machine's; see 'iphelper-stat --help'
" -N 1

# Each connection's numbers (-i): the fixture's statistics where their
# collection is on, none of listeners; "-" and one note where the entry
# points are missing or collection is off; --collect-statistics refused.
check "-i, collection on" fixture-full.dll 0 'tcp   0.0.0.0:445                        *:*               LISTEN         4  -    -     -   -    -   -        -     -    -    -  -         -  -   -  -
tcp   192.0.2.10:1030                    198.51.100.7:443  ESTABLISHED  640  -  256  3500  12  2.9  44  1048576  4096  900  800  7  80000000  -  25  -
tcp6  [::]:445                           *:*               LISTEN         4  -    -     -   -    -   -        -     -    -    -  -         -  -   -  -
tcp6  [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1%9]:1030  ESTABLISHED  640  -  256  3500  12  2.9  44  1048576  4096  900  800  7  80000000  -  25  -
' "" -H -t -i
check "-i as JSON" fixture-full.dll 0 '[
{"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,"remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null,"receive_queue":256,"send_queue":3500,"unsent_bytes":500,"accept_queue":null,"accept_queue_limit":null,"bytes_acked":1048576,"bytes_received":4096,"segments_sent":900,"segments_received":800,"retransmitted_segments":7,"rtt_us":12000,"rtt_variance_us":2900,"min_rtt_us":11000,"cwnd_bytes":65536,"mss":1460,"snd_wnd":131072,"delivery_rate_bps":80000000,"busy_us":null,"rwnd_limited_us":25000,"sndbuf_limited_us":null}
]
' "" -t4 -i --json --sport 1030
check "the summary's bytes" fixture-full.dll 0 '640  -  tcp  ESTABLISHED  1  1  2  2097152  8192
  -  -  all  -            1  1  2  2097152  8192
' "" -H -s -i --by-process --state established
none_shown='tcp  0.0.0.0:445      *:*               LISTEN         4  -  -  -  -  -  -  -  -  -  -  -  -  -  -  -
tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -  -  -  -  -  -  -  -  -  -  -  -  -  -  -
'
check "-i without the statistics' entry points" fixture-no-estats.dll 0 "$none_shown" \
  "iphelper-stat: numbers missing (shown as -): could find proc GetPerTcpConnectionEStats: Failed to find GetPerTcpConnectionEStats procedure in iphlpapi.dll: $text127
" -H -t4 -i
off="iphelper-stat: numbers missing (shown as -): statistics collection is off for 1 of 1 connections; --collect-statistics, as an administrator, switches it on
"
check "-i, collection off" fixture-estats-refused.dll 0 "$none_shown" "$off" -H -t4 -i
check "--collect-statistics refused" fixture-estats-refused.dll 0 "$none_shown" "${off}iphelper-stat: statistics collection refused: $text5
" -H -t4 -i --collect-statistics

# --watch against tables that change from call to call: its JSON lines with
# each time made "T" once it has been checked and each lifetime "L" (the
# seconds since the watch first saw the endpoint, which Wine's pace sets),
# and the table that fails once told on standard error.
check_watch() {
  local name=$1 fixture=$2 status=$3 out=$4 err=$5 got=0
  shift 5
  checks=$((checks + 1))
  cp "$fixtures/$fixture" "$system32/iphlpapi.dll"
  WINEDLLOVERRIDES="iphlpapi=n;mscoree,mshtml=" "$wine_run" "$prefix" "$stat" "$@" \
    >"$work/raw" 2>"$work/err" || got=$?
  local times rfc='[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]\{3\}Z'
  times=$(grep -c "^{\"time\":\"$rfc\",\|^[-+~] $rfc " "$work/raw" || true)
  sed -e 's/^{"time":"[^"]*",/{"time":"T",/' -e 's/"lifetime":[0-9.]*,/"lifetime":L,/' \
    -e 's/^\([-+~]\) [^ ]* /\1 T /' -e 's/ [0-9.]* \([^ ]*\) \([^ ]*\)$/ L \1 \2/' "$work/raw" >"$work/out"
  if [ "$got" != "$status" ] || [ "$times" != "$(wc -l <"$work/raw")" ] ||
     ! cmp -s "$work/out" <(printf '%s' "$out") || ! cmp -s "$work/err" <(printf '%s' "$err"); then
    echo "FAIL $name: status $got (want $status), $times well-formed times"
    diff <(printf '%s' "$out") "$work/out" | head -20 || true
    diff <(printf '%s' "$err") "$work/err" | head -5 || true
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

none='"user":null,"path":null,"cmdline":null'
v4='"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null'
conn4() {  # conn4 PORT STATE PID
  printf '{"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":%s,"remote_address":"198.51.100.7","remote_port":443,"state":"%s","pid":%s,"process":null,%s,%s}' "$1" "$2" "$3" "$none" "$v4"
}
line() {  # line EVENT OBJECT DIRECTION [BEFORE]: the keys that a watch adds after the object's
  local object=${2%\}}
  printf '{"time":"T","event":"%s",%s,"direction":%s,"lifetime":L,"was_pid":null,"was_process":null,"before":%s}\n' \
    "$1" "${object#\{}" "$3" "${4:-null}"
}
listen4='{"protocol":"tcp","family":4,"local_address":"0.0.0.0","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null}'
listen6='{"protocol":"tcp","family":6,"local_address":"::","local_port":445,"remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":0,"local_interface":null,"remote_scope_id":null,"remote_interface":null}'
conn6='{"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d","local_port":139,"remote_address":"fe80::1","remote_port":1030,"state":"ESTABLISHED","pid":640,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":7,"local_interface":null,"remote_scope_id":9,"remote_interface":null}'
udp4='{"protocol":"udp","family":4,"local_address":"127.0.0.1","local_port":53,"remote_address":null,"remote_port":null,"state":null,"pid":0,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,"remote_scope_id":null,"remote_interface":null}'
udp6='{"protocol":"udp","family":6,"local_address":"::1","local_port":546,"remote_address":null,"remote_port":null,"state":null,"pid":4294967295,"process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":3,"local_interface":null,"remote_scope_id":null,"remote_interface":null}'
check_watch "watching tables that change" fixture-changing.dll 1 "$(line opened "$listen4" null)
$(line opened "$(conn4 1030 ESTABLISHED 640)" '"out"')
$(line opened "$listen6" null)
$(line opened "$conn6" '"out"')
$(line opened "$udp4" null)
$(line opened "$udp6" null)
$(line changed "$(conn4 1030 CLOSE_WAIT 640)" '"out"' "$(conn4 1030 ESTABLISHED 640)")
$(line opened "$(conn4 1031 ESTABLISHED 700)" '"out"')
$(line changed "$(conn4 1031 ESTABLISHED 701)" '"out"' "$(conn4 1031 ESTABLISHED 700)")
$(line closed "$(conn4 1030 CLOSE_WAIT 640)" '"out"')
" "iphelper-stat: unexpected error: $text87
" --watch=0.1 --count 3 --json
check_watch "change lines off a terminal, of the tables asked for" fixture-changing.dll 0 "+ T tcp 0.0.0.0:445 *:* LISTEN 4 - - L - -
+ T tcp 192.0.2.10:1030 198.51.100.7:443 ESTABLISHED 640 - out L - -
~ T tcp 192.0.2.10:1030 198.51.100.7:443 ESTABLISHED->CLOSE_WAIT 640 - out L - -
+ T tcp 192.0.2.10:1031 198.51.100.7:443 ESTABLISHED 700 - out L - -
~ T tcp 192.0.2.10:1031 198.51.100.7:443 ESTABLISHED 700->701 - out L - -
- T tcp 192.0.2.10:1030 198.51.100.7:443 CLOSE_WAIT 640 - out L - -
" "" --watch=0.1 --count 3 -t4
check_watch "a bad interval" fixture-full.dll 2 "" "iphelper-stat: --watch: '0' is not a number of seconds (0.1 to 86400); see 'iphelper-stat --help'
" --watch=0

# The exposition of the fixture's tables, but for the times, the version
# and the process's figures. No fixture pid names a process: no process
# label; pid 0 has no pid label. No connection is on a listening port.
endpoints='# HELP iphelper_endpoints TCP and UDP endpoints by protocol, address family and TCP state.
# TYPE iphelper_endpoints gauge
iphelper_endpoints{protocol="tcp",family="ipv4",state="listen"} 1
iphelper_endpoints{protocol="tcp",family="ipv4",state="established"} 1
iphelper_endpoints{protocol="tcp",family="ipv6",state="listen"} 1
iphelper_endpoints{protocol="tcp",family="ipv6",state="established"} 1
iphelper_endpoints{protocol="udp",family="ipv4"} 1
iphelper_endpoints{protocol="udp",family="ipv6"} 1
# HELP iphelper_connections Connections (TCP endpoints not listening, UDP endpoints with a peer) by protocol, address family, TCP state and owning program'"'"'s name.
# TYPE iphelper_connections gauge
iphelper_connections{protocol="tcp",family="ipv4",state="established"} 1
iphelper_connections{protocol="tcp",family="ipv6",state="established"} 1
# HELP iphelper_listener_info 1 for each listening TCP endpoint and bound UDP endpoint, by local address, port and owner.
# TYPE iphelper_listener_info gauge
iphelper_listener_info{protocol="udp",family="ipv4",address="127.0.0.1",port="53"} 1
iphelper_listener_info{protocol="tcp",family="ipv4",address="0.0.0.0",port="445",pid="4"} 1
iphelper_listener_info{protocol="tcp",family="ipv6",address="::",port="445",pid="4"} 1
iphelper_listener_info{protocol="udp",family="ipv6",address="::1%3",port="546",pid="4294967295"} 1
# HELP iphelper_listener_connections TCP connections whose local port is a listening port, by that port and the connection'"'"'s owning program'"'"'s name.
# TYPE iphelper_listener_connections gauge
# HELP iphelper_listener_accept_queue Connections waiting for accept at each listening TCP endpoint, by local address, port and owner (ss'"'"'s Recv-Q of a listener).
# TYPE iphelper_listener_accept_queue gauge
# HELP iphelper_listener_accept_queue_limit The most connections that each listening TCP endpoint queues for accept, its backlog, by local address, port and owner (ss'"'"'s Send-Q of a listener).
# TYPE iphelper_listener_accept_queue_limit gauge
'
durations='# HELP iphelper_scrape_duration_seconds Time the scrape took to read the tables and the owners'"'"' names.
# TYPE iphelper_scrape_duration_seconds gauge
# HELP iphelper_table_read_duration_seconds Time the scrape took to read each table, by protocol and address family.
# TYPE iphelper_table_read_duration_seconds gauge
'
build='# HELP iphelper_build_info 1, with the version of iphelper-stat.
# TYPE iphelper_build_info gauge
'
# One run: this scrape's drops as a gauge, no counters, no process metrics;
# Windows keeps no listener's queue, and one run reads no connection's numbers.
one_run_text="$endpoints$durations"'# HELP iphelper_series_dropped Series left out of this scrape for the bound of --max-series.
# TYPE iphelper_series_dropped gauge
iphelper_series_dropped 0
'"$build"
# A server: counters, and the process's figures that Wine gives (no private
# bytes and no handle count: it answers 0 for both, which are left out).
# The bytes and retransmissions of the fixture's two connections, whose
# owner names no process (no process label).
server_text="$endpoints"'# HELP iphelper_sent_bytes_total Bytes sent and acknowledged by the peer over the TCP connections seen since the server started, closed ones included, by owning program'"'"'s name.
# TYPE iphelper_sent_bytes_total counter
iphelper_sent_bytes_total 2097152
# HELP iphelper_received_bytes_total Bytes received over the TCP connections seen since the server started, closed ones included, by owning program'"'"'s name.
# TYPE iphelper_received_bytes_total counter
iphelper_received_bytes_total 8192
# HELP iphelper_retransmitted_segments_total Segments retransmitted over the TCP connections seen since the server started, closed ones included, by owning program'"'"'s name.
# TYPE iphelper_retransmitted_segments_total counter
iphelper_retransmitted_segments_total 14
'"$durations"'# HELP iphelper_scrape_errors_total Scrapes whose table read failed since the server started.
# TYPE iphelper_scrape_errors_total counter
iphelper_scrape_errors_total 0
# HELP iphelper_series_dropped_total Series left out of scrapes for the bound of --max-series since the server started.
# TYPE iphelper_series_dropped_total counter
iphelper_series_dropped_total 0
'"$build"'# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
'
# same_exposition NAME FILE EXPECTED: FILE is EXPECTED with a scrape time, a
# time for each of the four tables, a version and, where EXPECTED has their
# HELP lines, one number for each process metric; promtool finds it valid.
same_exposition() {
  local number='[0-9][0-9.e+-]*' process=0
  process=$(grep -c '^# HELP process_' <<<"$3" || true)
  checks=$((checks + 1))
  if grep -Eqx "iphelper_scrape_duration_seconds $number" "$2" &&
     [ "$(grep -Ec "^iphelper_table_read_duration_seconds\{protocol=\"(tcp|udp)\",family=\"ipv[46]\"\} $number$" "$2")" = 4 ] &&
     grep -Eqx 'iphelper_build_info\{version="[0-9]+\.[0-9]+\.[0-9]+"\} 1' "$2" &&
     [ "$(grep -Ec "^process_[a-z_]+ $number$" "$2")" = "$process" ] &&
     cmp -s <(grep -Ev '^(iphelper_scrape_duration_seconds|iphelper_table_read_duration_seconds|iphelper_build_info|process_[a-z_]+)[ {]' "$2") \
       <(printf '%s' "$3") &&
     promtool check metrics <"$2" >/dev/null 2>&1; then
    echo "ok   $1"
  else
    echo "FAIL $1"
    diff <(printf '%s' "$3") "$2" | head -20 || true
    failures=$((failures + 1))
  fi
}

cp "$fixtures/fixture-full.dll" "$system32/iphlpapi.dll"
WINEDLLOVERRIDES="iphlpapi=n;mscoree,mshtml=" "$wine_run" "$prefix" "$stat" --prometheus \
  >"$work/exposition" 2>"$work/err" || true
same_exposition "--prometheus" "$work/exposition" "$one_run_text"

mkdir "$work/textfile"
WINEDLLOVERRIDES="iphlpapi=n;mscoree,mshtml=" "$wine_run" "$prefix" "$stat" \
  --prometheus-file "Z:$work/textfile/iphelper.prom" >"$work/out" 2>&1 || true
same_exposition "--prometheus-file" "$work/textfile/iphelper.prom" "$one_run_text"
checks=$((checks + 1))
if [ "$(ls "$work/textfile")" = iphelper.prom ]; then echo "ok   --prometheus-file leaves no temporary"; else
  echo "FAIL --prometheus-file leaves no temporary: $(ls "$work/textfile")"; failures=$((failures + 1)); fi

# The server on a port it picks, scraped twice from Linux; stopped with the
# prefix's server, pass or fail.
WINEDLLOVERRIDES="iphlpapi=n;mscoree,mshtml=" "$wine_run" "$prefix" "$stat" --listen 127.0.0.1:0 \
  >"$work/serving" 2>&1 &
server=$!
for ((i = 0; i < 300; i++)); do
  grep -q '^serving ' "$work/serving" && break
  sleep 0.1
done
url=$(sed -n 's/^serving //p' "$work/serving")
for scrape in 1 2; do
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode())' \
    "$url" >"$work/scraped" 2>&1 || true
  same_exposition "--listen, scrape $scrape" "$work/scraped" "$server_text"
done
curl -s --compressed --max-time 30 "$url" >"$work/scraped" 2>&1 || true
same_exposition "--listen, gzipped (zlib)" "$work/scraped" "$server_text"
kill "$server" 2>/dev/null || true
wineserver -k 2>/dev/null || true
wait "$server" 2>/dev/null || true

# No TLS, no bcrypt, no YAML in mingw-w64: --web-config says so and stops.
printf 'tls_server_config:\n  cert_file: a\n  key_file: b\n' >"$work/web.yml"
check "--web-config is not in the Windows build" fixture-full.dll 1 '' \
  'iphelper-stat: --web-config: not in this build of iphelper-stat: it has no TLS (OpenSSL), no bcrypt (libcrypt) and no YAML parser
' --listen 127.0.0.1:0 --web-config "Z:$work/web.yml"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]

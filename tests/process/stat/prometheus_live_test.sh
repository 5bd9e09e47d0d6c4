#!/usr/bin/env bash
# prometheus_live_test.sh STAT: the real iphelper-stat against Debian's
# Prometheus parts, in a network namespace of its own (loopback only): promtool
# checks its exposition and a check of the test's own finds each series once;
# a Prometheus server with a configuration and storage of the test's own
# scrapes --listen and answers queries through its HTTP API; node_exporter
# with the textfile collector alone reads --prometheus-file, and with the
# tcpstat collector alone counts the states of a scene of every TCP state
# (tcp_states_scene.py, in a namespace of its own) as iphelper-stat does.
# Every process it starts is stopped when it ends, pass or fail.
set -euo pipefail
stat=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${IPHELPER_OWN_NETWORK:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "needs root for a network namespace of its own"
    exit 77
  fi
  exec env IPHELPER_OWN_NETWORK=1 unshare -n bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
started=()
stop() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT
failures=0 checks=0
ok() { checks=$((checks + 1)); echo "ok   $1"; }
fail() { checks=$((checks + 1)) failures=$((failures + 1)); echo "FAIL $1"; }

# until TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds, TRIES
# times at most.
until_ok() {
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A process named NAME that holds a TCP listener, ESTABLISHED connection pairs
# to it and pairs half closed (CLOSE_WAIT and FIN_WAIT2), and a UDP socket. It
# writes "PORT UDP_PORT" to FILE once the kernel shows every state, and holds
# them until it is killed.
# holder NAME ESTABLISHED_PAIRS HALF_CLOSED_PAIRS FILE
holder() {
  python3 - "$@" <<'EOF' &
import os, socket, sys, time
name, established, halfClosed, report = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
port = listener.getsockname()[1]
held = []
for i in range(established + halfClosed):
    c = socket.create_connection(("127.0.0.1", port))
    a, _ = listener.accept()
    held += [c, a]
    if i >= established:
        c.shutdown(socket.SHUT_WR)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
with open("/proc/self/comm", "wb") as f:
    f.write(os.fsencode(name))
def states():
    with open("/proc/self/net/tcp") as f:
        return [line.split()[3] for line in f.readlines()[1:]]
for _ in range(300):
    if states().count("08") == halfClosed and states().count("05") == halfClosed:
        break
    time.sleep(0.01)
with open(report + ".new", "w") as f:
    f.write("%d %d\n" % (port, u.getsockname()[1]))
os.rename(report + ".new", report)
while True:
    time.sleep(3600)
EOF
  started+=($!)
}

# get URL: the body of an HTTP GET, or failure.
get() {
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' "$1"
}

# once FILE: each series of the exposition in FILE comes once.
once() {
  python3 - "$1" <<'EOF'
import collections, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
seen = collections.Counter(l.rsplit(b" ", 1)[0] for l in lines if l and not l.startswith(b"#"))
twice = [k for k, n in seen.items() if n > 1]
for k in twice:
    print("  twice:", k)
sys.exit(1 if twice else 0)
EOF
}

# A name with a quote, a backslash, a line feed and a byte that is not UTF-8;
# two names that differ only in bytes that are not UTF-8, as the kernel's cut
# at 15 bytes leaves two non-ASCII names.
odd=$(printf 'q"b\\\n\xffz')
cut1=$(printf 'x\xc3') cut2=$(printf 'x\xc4') cutLabel=$(printf 'x\xef\xbf\xbd')
holder "$odd" 1 0 "$work/odd"
holder prom-holder 3 2 "$work/ports"
holder "$cut1" 1 0 "$work/cut1"
holder "$cut2" 1 0 "$work/cut2"
for f in odd ports cut1 cut2; do
  until_ok 100 test -e "$work/$f" || { echo "FAIL the holders"; exit 1; }
done
read -r port udpPort <"$work/ports"

# promtool on the exposition, with the odd name in it.
"$stat" --prometheus >"$work/exposition"
if promtool check metrics <"$work/exposition" >"$work/promtool" 2>&1 &&
   grep -q 'process="q\\"b\\\\\\n'$'\xef\xbf\xbd''z"' "$work/exposition"; then
  ok "promtool: the exposition is valid with any process name"
else
  fail "promtool: the exposition is valid with any process name"
  cat "$work/promtool"
  grep process= "$work/exposition" | head -5
fi
if once "$work/exposition" &&
   grep -qx "iphelper_connections{protocol=\"tcp\",family=\"ipv4\",state=\"established\",process=\"$cutLabel\"} 4" "$work/exposition"; then
  ok "--prometheus: each series once, the counts of names that meet added"
else
  fail "--prometheus: each series once, the counts of names that meet added"
  grep "$cutLabel" "$work/exposition" || true
fi
# One run: its drops a gauge, no counter, no process metrics; the bound
# leaves iphelper_endpoints whole (one series: UDP over IPv4) and keeps one
# of the four holders' UDP sockets.
"$stat" --prometheus -u --max-series 1 >"$work/bounded"
if promtool check metrics <"$work/bounded" >/dev/null 2>&1 &&
   grep -qx '# TYPE iphelper_series_dropped gauge' "$work/bounded" &&
   grep -qx 'iphelper_series_dropped 3' "$work/bounded" &&
   [ "$(grep -c '^iphelper_endpoints{' "$work/bounded")" = 1 ] &&
   [ "$(grep -c '^iphelper_listener_info{' "$work/bounded")" = 1 ] &&
   ! grep -q '_total\|process_' "$work/bounded"; then
  ok "--prometheus: a bounded exposition, its drops a gauge, no counters"
else
  fail "--prometheus: a bounded exposition, its drops a gauge, no counters"
  grep -v '^#' "$work/bounded"
fi

# A scoped listener's address label names its interface, as the table does.
ip -6 addr add fe80::1/64 dev lo nodad
if python3 - "$stat" <<'EOF'
import socket, subprocess, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("fe80::1", 0, 0, socket.if_nametoindex("lo")))
port = s.getsockname()[1]
run = lambda *args: subprocess.run([sys.argv[1], *args], check=True, capture_output=True,
                                   text=True).stdout
assert 'address="fe80::1%%lo",port="%d"' % port in run("--prometheus", "-u6")
assert "[fe80::1%%lo]:%d " % port in run("-u6", "-H")
EOF
then
  ok "--prometheus: a scoped address with its interface's name, as the table"
else
  fail "--prometheus: a scoped address with its interface's name, as the table"
fi

# node_exporter's tcpstat collector and iphelper-stat on one scene of every
# TCP state, in a namespace of their own.
if unshare -n python3 "$here/tcp_states_scene.py" "$stat" >"$work/scene" 2>&1; then
  ok "states named and counted as node_exporter's node_tcp_connection_states"
else
  fail "states named and counted as node_exporter's node_tcp_connection_states"
fi
sed 's/^/  /' "$work/scene"

# The server on a port it picks, and Prometheus scraping it every second.
"$stat" --listen 127.0.0.1:0 >"$work/serving" 2>&1 &
started+=($!)
until_ok 100 grep -q '^serving ' "$work/serving" || { echo "FAIL --listen: $(cat "$work/serving")"; exit 1; }
url=$(sed -n 's/^serving //p' "$work/serving")
target=${url#http://}
target=${target%/metrics}
if get "$url" >"$work/scraped" && promtool check metrics <"$work/scraped" >/dev/null 2>&1 &&
   once "$work/scraped" &&
   grep -q "^iphelper_listener_info{protocol=\"tcp\",family=\"ipv4\",address=\"127.0.0.1\",port=\"$port\",process=\"prom-holder\"" "$work/scraped"; then
  ok "--listen: /metrics is a valid exposition with the holder's listener, each series once"
else
  fail "--listen: /metrics is a valid exposition with the holder's listener, each series once"
  tail -40 "$work/serving"
fi
# A server: counters since it started, and its process's metrics.
if grep -qx '# TYPE iphelper_series_dropped_total counter' "$work/scraped" &&
   grep -qx 'iphelper_scrape_errors_total 0' "$work/scraped" &&
   ! grep -q '^iphelper_series_dropped ' "$work/scraped" &&
   grep -qx '# TYPE process_cpu_seconds_total counter' "$work/scraped" &&
   python3 - "$work/scraped" "$(date +%s)" <<'EOF'
import sys
values = {}
for line in open(sys.argv[1]):
    if line.startswith("process_"):
        name, value = line.split()
        values[name] = float(value)
now = float(sys.argv[2])
assert now - 120 < values["process_start_time_seconds"] <= now + 1
assert 0 < values["process_open_fds"] <= values["process_max_fds"]
assert values["process_resident_memory_bytes"] > 1 << 20
assert values["process_virtual_memory_bytes"] >= values["process_resident_memory_bytes"]
assert values["process_cpu_seconds_total"] >= 0
EOF
then
  ok "--listen: counters, and the server's process metrics"
else
  fail "--listen: counters, and the server's process metrics"
  grep -E '_total|^process_' "$work/scraped" || true
fi

# Scrapes at once: each whole and valid.
if python3 - "$url" <<'EOF'
import subprocess, sys, urllib.request
from concurrent.futures import ThreadPoolExecutor
def scrape(_):
    response = urllib.request.urlopen(sys.argv[1], timeout=30)
    body = response.read()
    assert response.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    subprocess.run(["promtool", "check", "metrics"], input=body, check=True, capture_output=True)
    return body.count(b"\niphelper_build_info{")
with ThreadPoolExecutor(8) as pool:
    assert list(pool.map(scrape, range(16))) == [1] * 16
EOF
then
  ok "--listen: sixteen scrapes eight at a time, each whole"
else
  fail "--listen: sixteen scrapes eight at a time, each whole"
fi

# The server locked (--web-config): TLS with a certificate of a CA of the
# test's own, and a user whose bcrypt hash (cost 4) is of "scrape-secret".
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout "$tls/ca.key" \
  -out "$tls/ca.crt" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$tls/server.key" \
  -out "$tls/server.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/san"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/san" -out "$tls/server.crt" >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout "$tls/other.key" \
  -out "$tls/other.crt" >/dev/null 2>&1
cat >"$tls/web.yml" <<'EOF'
# node_exporter's form; paths from this file's folder
tls_server_config:
  cert_file: server.crt
  key_file: server.key
basic_auth_users:
  prometheus: $2y$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi
EOF
"$stat" --listen 127.0.0.1:0 --web-config "$tls/web.yml" >"$work/serving-tls" 2>"$work/serving-tls.err" &
started+=($!)
until_ok 100 grep -q '^serving ' "$work/serving-tls" || { echo "FAIL --web-config: $(cat "$work/serving-tls.err")"; exit 1; }
tlsUrl=$(sed -n 's/^serving //p' "$work/serving-tls")
tlsTarget=${tlsUrl#https://}
tlsTarget=${tlsTarget%/metrics}
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" || true; }
if [[ $tlsUrl == https://127.0.0.1:* ]] &&
   curl -sf --max-time 10 --cacert "$tls/ca.crt" -u prometheus:scrape-secret "$tlsUrl" >"$work/tls-scraped" &&
   promtool check metrics <"$work/tls-scraped" >/dev/null 2>&1 &&
   [ "$(code --cacert "$tls/ca.crt" -u prometheus:scrape-secret "$tlsUrl")" = 200 ] &&
   [ "$(code --cacert "$tls/ca.crt" -u prometheus:scrape-secret --compressed "$tlsUrl")" = 200 ]; then
  ok "--web-config: curl with the CA and the password scrapes over TLS, again from the kept check"
else
  fail "--web-config: curl with the CA and the password scrapes over TLS"
  cat "$work/serving-tls.err"
fi
if [ "$(code --cacert "$tls/ca.crt" -u prometheus:wrong "$tlsUrl")" = 401 ] &&
   [ "$(code --cacert "$tls/ca.crt" -u nobody:scrape-secret "$tlsUrl")" = 401 ] &&
   [ "$(code --cacert "$tls/ca.crt" "$tlsUrl")" = 401 ] &&
   curl -s -D - -o /dev/null --cacert "$tls/ca.crt" "$tlsUrl" | grep -qi '^WWW-Authenticate: Basic'; then
  ok "--web-config: a wrong password, an unknown user and none get 401 with a challenge"
else
  fail "--web-config: a wrong password, an unknown user and none get 401 with a challenge"
fi
plain=$(curl -s --max-time 10 "http://$tlsTarget/metrics" || true)
if [ "$plain" = "Client sent an HTTP request to an HTTPS server." ] &&
   ! curl -s --max-time 10 --cacert "$tls/other.crt" -u prometheus:scrape-secret "$tlsUrl" >/dev/null; then
  ok "--web-config: plain HTTP to the TLS port is told so and closed; a certificate of another CA is refused"
else
  fail "--web-config: plain HTTP to the TLS port is told so and closed; a certificate of another CA is refused"
  echo "  got: $plain"
fi
# A hostile head over TLS, then a scrape as before.
long=$(head -c 20000 /dev/zero | tr '\0' a)
if [ "$(code --cacert "$tls/ca.crt" -u prometheus:scrape-secret -H "X-Long: $long" "$tlsUrl")" = 431 ] &&
   [ "$(code --cacert "$tls/ca.crt" -u prometheus:scrape-secret -X POST -d x "$tlsUrl")" = 405 ] &&
   [ "$(code --cacert "$tls/ca.crt" -u prometheus:scrape-secret "$tlsUrl")" = 200 ]; then
  ok "--web-config: a head past its bound gets 431 and a POST 405 over TLS, and scrapes go on"
else
  fail "--web-config: a head past its bound gets 431 and a POST 405 over TLS, and scrapes go on"
fi
# Files that cannot be used stop the server at once, named.
printf 'tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n' >"$tls/mismatch.yml"
printf 'tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n' >"$tls/missing.yml"
printf 'basic_auth_users:\n  prometheus: scrape-secret\n' >"$tls/plain-password.yml"
if ! timeout 10 "$stat" --listen 127.0.0.1:0 --web-config "$tls/mismatch.yml" >/dev/null 2>"$work/bad1" &&
   grep -q "cannot use key_file $tls/other.key: key values mismatch" "$work/bad1" &&
   ! timeout 10 "$stat" --listen 127.0.0.1:0 --web-config "$tls/missing.yml" >/dev/null 2>"$work/bad2" &&
   grep -q "cannot use cert_file $tls/missing.crt" "$work/bad2" &&
   ! timeout 10 "$stat" --listen 127.0.0.1:0 --web-config "$tls/plain-password.yml" >/dev/null 2>"$work/bad3" &&
   grep -q 'basic_auth_users.prometheus: not a bcrypt hash' "$work/bad3"; then
  ok "--web-config: a key of another certificate, a missing file, a password not hashed: refused at the start"
else
  fail "--web-config: a key of another certificate, a missing file, a password not hashed: refused at the start"
  cat "$work"/bad[123] || true
fi
# Beyond loopback without --web-config: one warning, and none with it.
"$stat" --listen 0.0.0.0:0 >"$work/wide" 2>"$work/wide.err" &
wide=$!
"$stat" --listen 0.0.0.0:0 --web-config "$tls/web.yml" >"$work/wide-tls" 2>"$work/wide-tls.err" &
wideTls=$!
started+=($wide $wideTls)
if until_ok 100 grep -q '^serving ' "$work/wide" && until_ok 100 grep -q '^serving ' "$work/wide-tls" &&
   [ "$(grep -c 'warning: --listen 0.0.0.0:[0-9]* is reached from beyond this machine, without TLS or a password' "$work/wide.err")" = 1 ] &&
   [ ! -s "$work/wide-tls.err" ]; then
  ok "--listen beyond loopback warns once without --web-config, and not with it"
else
  fail "--listen beyond loopback warns once without --web-config, and not with it"
  cat "$work/wide.err" "$work/wide-tls.err"
fi

mkdir -p "$work/prometheus"
cat >"$work/prometheus/config.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: iphelper
    static_configs:
      - targets: ["$target"]
  - job_name: iphelper-tls
    scheme: https
    tls_config:
      ca_file: $tls/ca.crt
    basic_auth:
      username: prometheus
      password: scrape-secret
    static_configs:
      - targets: ["$tlsTarget"]
EOF
prometheus --config.file="$work/prometheus/config.yml" --storage.tsdb.path="$work/prometheus/data" \
  --web.listen-address=127.0.0.1:9090 >"$work/prometheus/log" 2>&1 &
started+=($!)

# query PROMQL: "labels value" lines of the instant query's result, sorted.
query() {
  python3 - "$1" <<'EOF'
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode({"query": sys.argv[1]})
answer = json.load(urllib.request.urlopen(url, timeout=10))
assert answer["status"] == "success"
for r in sorted(answer["data"]["result"], key=lambda r: sorted(r["metric"].items())):
    labels = ",".join("%s=%s" % kv for kv in sorted(r["metric"].items()) if kv[0] != "__name__")
    print(labels, r["value"][1])
EOF
}
scraped() { [ -n "$(query "iphelper_build_info{job=\"iphelper\"}" 2>/dev/null)" ]; }
if until_ok 300 scraped; then
  ok "Prometheus scrapes --listen"
  want="address=127.0.0.1,family=ipv4,instance=$target,job=iphelper,pid=${started[1]},port=$port,process=prom-holder,protocol=tcp 1"
  got=$(query "iphelper_listener_info{job=\"iphelper\",port=\"$port\"}")
  if [ "$got" = "$want" ]; then ok "Prometheus: the listener with its program"; else
    fail "Prometheus: the listener with its program"; echo "  got:  $got"; echo "  want: $want"; fi
  want=$(printf '%s\n' "state=close_wait 2" "state=established 6" "state=fin_wait2 2")
  got=$(query "sum by (state) (iphelper_connections{job=\"iphelper\",process=\"prom-holder\"})")
  if [ "$got" = "$want" ]; then ok "Prometheus: the holder's connections by state"; else
    fail "Prometheus: the holder's connections by state"; echo "  got:  $got"; echo "  want: $want"; fi
  # The holder's accepted connections on its listening port: 3 established
  # and 2 that their peers half closed.
  want="instance=$target,job=iphelper,port=$port,process=prom-holder 5"
  got=$(query "iphelper_listener_connections{job=\"iphelper\",port=\"$port\"}")
  if [ "$got" = "$want" ]; then ok "Prometheus: the connections on the holder's listening port"; else
    fail "Prometheus: the connections on the holder's listening port"; echo "  got:  $got"; echo "  want: $want"; fi
  # (PromQL takes no U+FFFD in a string: a pattern finds it.)
  got=$(query 'count(iphelper_connections{job="iphelper",process=~"x."}) * 10 + sum(iphelper_connections{job="iphelper",process=~"x."})')
  if [ "$got" = " 14" ]; then ok "Prometheus: the cut names' connections, one series of 4"; else
    fail "Prometheus: the cut names' connections, one series of 4"; echo "  got: $got"; fi
  got=$(query "iphelper_listener_info{job=\"iphelper\",protocol=\"udp\",port=\"$udpPort\"}")
  if [[ $got == *,process=prom-holder,protocol=udp\ 1 ]]; then ok "Prometheus: the UDP socket as a listener"; else
    fail "Prometheus: the UDP socket as a listener"; fi
  # iphelper-stat.md's queries: CLOSE_WAIT by program; the listeners new since an
  # hour ago (all of them: the server has just started); the hosts whose
  # listeners changed, a subquery the server must accept.
  got=$(query "sort_desc(sum by (instance, process) (iphelper_connections{job=\"iphelper\",state=\"close_wait\"}))")
  want2=$(query "iphelper_listener_info{job=\"iphelper\"} unless iphelper_listener_info offset 1h" | grep -c "port=$port,")
  if [ "$got" = "instance=$target,process=prom-holder 2" ] && [ "$want2" = 1 ] &&
     query "changes(count by (instance) (iphelper_listener_info)[1h:1m]) > 0" >/dev/null; then
    ok "Prometheus: iphelper-stat.md's queries"
  else
    fail "Prometheus: iphelper-stat.md's queries"; echo "  got: $got, $want2"
  fi
  tlsScraped() { [ "$(query "up{job=\"iphelper-tls\"}")" = "instance=$tlsTarget,job=iphelper-tls 1" ]; }
  if until_ok 100 tlsScraped && [ -n "$(query "iphelper_build_info{job=\"iphelper-tls\"}")" ]; then
    ok "Prometheus scrapes --listen over TLS with basic_auth"
  else
    fail "Prometheus scrapes --listen over TLS with basic_auth"; query 'up'
  fi
else
  fail "Prometheus scrapes --listen"
  tail -5 "$work/prometheus/log"
fi

# node_exporter with the textfile collector alone.
mkdir -p "$work/textfile"
if "$stat" --prometheus-file "$work/textfile/iphelper.prom" -t &&
   [ "$(ls "$work/textfile")" = iphelper.prom ]; then
  ok "--prometheus-file: the file alone, no temporary left"
else
  fail "--prometheus-file: the file alone, no temporary left"
fi
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/textfile" --web.listen-address=127.0.0.1:9100 \
  >"$work/node-exporter.log" 2>&1 &
started+=($!)
node() { get http://127.0.0.1:9100/metrics >"$work/node" 2>/dev/null; }
if until_ok 100 node && grep -qx 'node_textfile_scrape_error 0' "$work/node" &&
   grep -q "^iphelper_listener_info{address=\"127.0.0.1\",family=\"ipv4\",pid=\"${started[1]}\",port=\"$port\",process=\"prom-holder\",protocol=\"tcp\"} 1$" "$work/node" &&
   grep -q '^iphelper_connections{family="ipv4",process="prom-holder",protocol="tcp",state="established"} 6$' "$work/node" &&
   [ "$(grep -c "^iphelper_connections{family=\"ipv4\",process=\"$cutLabel\",protocol=\"tcp\",state=\"established\"} 4$" "$work/node")" = 1 ] &&
   grep -qx 'iphelper_series_dropped 0' "$work/node" &&
   ! grep -q 'protocol="udp"' "$work/node"; then
  ok "node_exporter: the textfile's metrics, as the filter left them"
else
  fail "node_exporter: the textfile's metrics, as the filter left them"
  grep -E 'textfile|prom-holder' "$work/node" | head -10 || true
fi

# A taken port is an error, said at once, not a second server on it.
if ! timeout 10 "$stat" --listen "$target" >/dev/null 2>"$work/taken" &&
   grep -q "^iphelper-stat: cannot listen on $target" "$work/taken"; then
  ok "--listen: a taken port fails with its address"
else
  fail "--listen: a taken port fails with its address"
fi

# A port that the user may not bind: the system's reason, not "taken".
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all)
if "${nobody[@]}" "$stat" --version >/dev/null 2>&1; then
  if ! timeout 10 "${nobody[@]}" "$stat" --listen 127.0.0.1:80 >/dev/null 2>"$work/denied" &&
     grep -qx 'iphelper-stat: cannot listen on 127.0.0.1:80: permission denied (ports below 1024 need root or CAP_NET_BIND_SERVICE)' "$work/denied"; then
    ok "--listen: a port below 1024 as a user fails with permission denied"
  else
    fail "--listen: a port below 1024 as a user fails with permission denied"; cat "$work/denied"
  fi
else
  echo "skip --listen as a user: the build is not reachable by nobody"
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]

#!/usr/bin/env python3
"""iphelper-stat --watch --json on Linux, in a network namespace of the test's
own: a scene opens, changes and closes endpoints while the watch runs, and
every event that it writes is checked, in full and once. A second watch sees
a connection that opened and closed between two refreshes only through the
kernel's socket-destroy reports. Then 4,000 one-use connections a second,
each from an address of its own: each endpoint opened once, before it
closed, and closed once. SIGTERM ends a watch whose output is blocked at
once, with status 0.

Usage: watch_scene_test.py IPHELPER_STAT (as root; exits 77 to be skipped)."""

import fcntl
import json
import os
import pwd
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from watch_support import failures, own_network, report

STAT = sys.argv[1]
DEADLINE = 30  # seconds to wait for an event that must come: generous, never reached
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class Watch:
    """A running watch whose JSON lines a thread reads as they come."""

    def __init__(self, *args):
        self.process = subprocess.Popen([STAT, "--json", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def events(self, n):
        got = []
        while len(got) < n:
            line = self.lines.get(timeout=DEADLINE)
            if line is None:
                break
            got.append(parse(line))
            if os.environ.get("WATCH_DEBUG"): print("event", got[-1])
        return got

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        rest = []
        while (line := self.lines.get(timeout=DEADLINE)) is not None:
            rest.append(parse(line))
        status = self.process.wait(timeout=DEADLINE)
        return status, rest, self.process.stderr.read().decode()


def parse(line):
    assert line.endswith(b"\n"), line
    event = json.loads(line)
    if not TIME.match(event.pop("time")):
        failures.append(f"bad time in {line!r}")
    # The seconds since the watch first saw the endpoint: none for one seen
    # only in a close report, 0 when it opens.
    lifetime = event.pop("lifetime")
    if not (lifetime is None and event["state"] == "CLOSED" or
            isinstance(lifetime, (int, float)) and lifetime >= 0 and
            (lifetime == 0) == (event["event"] == "opened")):
        failures.append(f"bad lifetime in {line!r}")
    return event


def endpoint(proto, family, local, lport, remote=None, rport=None, state=None, pid=0):
    name = user = path = cmdline = None
    if pid:
        name = open(f"/proc/{pid}/comm").read().strip()
        user = pwd.getpwuid(os.stat(f"/proc/{pid}").st_uid).pw_name
        path = os.readlink(f"/proc/{pid}/exe")
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().rstrip(b"\0").replace(b"\0", b" ").decode()
    six = family == 6
    return {"protocol": proto, "family": family, "local_address": local, "local_port": lport,
            "remote_address": remote, "remote_port": rport, "state": state, "pid": pid,
            "process": name, "user": user, "path": path, "cmdline": cmdline,
            "local_scope_id": 0 if six else None, "local_interface": None,
            "remote_scope_id": 0 if six and remote else None, "remote_interface": None}


def event(kind, now, before=None, direction=None, was=None):
    """An event as the watch writes it; `was`: the endpoint whose owner it had."""
    return {"event": kind, **now, "direction": direction,
            "was_pid": was["pid"] if was else None, "was_process": was["process"] if was else None,
            "before": before}


def same(step, got, want):
    key = lambda e: json.dumps(e, sort_keys=True)
    if sorted(got, key=key) != sorted(want, key=key):
        failures.append(f"{step}:\n  got  {got}\n  want {want}")


def unheld(e):
    """The event of an endpoint found held by no one: its owner kept as "was"."""
    return {**e, "pid": 0, "process": None, "user": None, "path": None, "cmdline": None,
            "was_pid": e["pid"], "was_process": e["process"]}


def closing(step, watch, want):
    """The closed events `want`. A close between a refresh's dump and its
    owner scan leaves the endpoint listed once more, held by no one (a change
    to PID 0), and closed at the next refresh: that is the table as the
    refresh read it."""
    got = watch.events(len(want))
    late = [e for e in got if e["event"] == "changed" and e["pid"] == 0 and e["before"]["pid"]]
    got = [e for e in got if e not in late] + (watch.events(len(late)) if late else [])
    where = lambda e: (e["protocol"], e["family"], e["local_address"], e["local_port"],
                       e["remote_address"], e["remote_port"])
    raced = {where(e) for e in late}
    same(step, got, [unheld(w) if where(w) in raced else w for w in want])


def half_closed(step, watch, c, s, me):
    """The changes of a half close: the client's end to FIN_WAIT2, the
    server's to CLOSE_WAIT. A refresh may see the client's end on its way, in
    FIN_WAIT1 until its FIN is acknowledged: that change is read past, and
    the step waits for the state that it expects."""
    passing = event("changed", c("FIN_WAIT1", me), c("ESTABLISHED", me), "out")
    got, passed = [], False
    while len(got) < 2:
        e = watch.events(1)
        if not e:
            break
        if e[0] == passing and not passed:
            passed = True
            continue
        got += e
    before = c("FIN_WAIT1", me) if passed else c("ESTABLISHED", me)
    same(step, got, [event("changed", c("FIN_WAIT2", me), before, "out"),
                     event("changed", s("CLOSE_WAIT", me), s("ESTABLISHED", me), "in")])


def linger_zero(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def scene():
    me = os.getpid()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    watch = Watch("--watch=0.1")
    listening = endpoint("tcp", 4, "127.0.0.1", port, state="LISTEN", pid=me)
    same("the first refresh", watch.events(1), [event("opened", listening)])

    dns = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    dns.bind(("::1", 0))
    dport = dns.getsockname()[1]
    client = socket.create_connection(("127.0.0.1", port))
    server, _ = listener.accept()
    cport = client.getsockname()[1]
    c = lambda state, pid: endpoint("tcp", 4, "127.0.0.1", cport, "127.0.0.1", port, state, pid)
    s = lambda state, pid: endpoint("tcp", 4, "127.0.0.1", port, "127.0.0.1", cport, state, pid)
    same("opened", watch.events(3),
         [event("opened", endpoint("udp", 6, "::1", dport, pid=me)),
          event("opened", c("ESTABLISHED", me), direction="out"),
          event("opened", s("ESTABLISHED", me), direction="in")])

    client.shutdown(socket.SHUT_WR)
    half_closed("a half close changes both states", watch, c, s, me)

    # The server's socket moves to a child: its owner changes.
    go, hold = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(hold)
        for other in (client, dns, listener):
            other.close()
        os.read(go, 1)
        os._exit(0)
    os.close(go)
    server.close()
    same("a new owner", watch.events(1),
         [event("changed", s("CLOSE_WAIT", child), s("CLOSE_WAIT", me), "in")])

    # A reset closes both ends; the child's socket is destroyed only when it exits.
    linger_zero(client)
    client.close()
    dns.close()
    closing("closed", watch,
            [event("closed", c("FIN_WAIT2", me), direction="out"),
             event("closed", s("CLOSE_WAIT", child), direction="in"),
             event("closed", endpoint("udp", 6, "::1", dport, pid=me))])
    os.close(hold)
    os.waitpid(child, 0)
    listener.close()
    closing("the listener closed", watch, [event("closed", listening)])

    status, rest, err = watch.stop()
    same("nothing more, not the child's socket again", rest, [])
    if status != 0 or err:
        failures.append(f"the watch ended with {status}, standard error {err!r}")


def only_through_reports():
    me = os.getpid()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    # A refresh at once and the next ten seconds on: the connection below lives
    # milliseconds between the two, so that polling cannot see it.
    watch = Watch("--watch=10", "--count", "2")
    same("the first refresh", watch.events(1),
         [event("opened", endpoint("tcp", 4, "127.0.0.1", port, state="LISTEN", pid=me))])
    client = socket.create_connection(("127.0.0.1", port))
    server, _ = listener.accept()
    cport = client.getsockname()[1]
    linger_zero(server)  # the server resets: its own report has no peer
    server.close()
    try:
        client.recv(1)
    except ConnectionResetError:
        pass
    client.close()
    got = watch.events(2)
    brief = endpoint("tcp", 4, "127.0.0.1", cport, "127.0.0.1", port, "CLOSED")
    same("the short-lived connection, opened and closed, from the kernel's report", got,
         [event("opened", brief, direction="out"), event("closed", brief, direction="out")])
    if got and got[0]["event"] != "opened":
        failures.append(f"closed before it opened: {got}")
    status = watch.process.wait(timeout=DEADLINE)
    rest = watch.events(1)
    same("nothing more", rest, [])
    if status != 0:
        failures.append(f"the watch ended with {status}")


def churn():
    """One-use connections at a steady rate, each from a 127/8 address of its
    own, so that no two share both ends; the namespace holds all their
    TIME_WAIT sockets. Every endpoint's events: opened, then changes, then
    closed, none twice. Polling alone sees a socket in TIME_WAIT; the close
    reports tell the rest, whatever the order in which they come."""
    seconds = float(os.environ.get("CHURN_SECONDS", "10"))
    rate = 4000
    with open("/proc/sys/net/ipv4/tcp_max_tw_buckets", "w") as limit:
        limit.write(str(int(rate * seconds * 2)))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    port = listener.getsockname()[1]
    watch = subprocess.Popen([STAT, "--watch=0.1", "-t"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    first = watch.stdout.readline()
    if b" LISTEN " not in first:
        failures.append(f"churn: no first refresh: {first!r}")
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(watch.stdout), daemon=True)
    reader.start()
    total = int(rate * seconds)
    start = time.monotonic()
    for n in range(total):
        # Paced: connection n no sooner than n / rate seconds after the start.
        ahead = n / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
        client = socket.socket()
        client.bind((f"127.{1 + (n >> 16)}.{n >> 8 & 255}.{n & 255}", 0))
        client.connect(("127.0.0.1", port))
        server, _ = listener.accept()
        client.close()
        server.close()
    took = time.monotonic() - start
    # A refresh after the last connection: a listener opened now, told by it.
    # Then a second, told by a later refresh: the lines of the first one's
    # refresh, which are many and come after it, are all read by then, and
    # the stop signal cuts none of them.
    end = time.monotonic() + DEADLINE * 4  # a sanitizer's build is slow at 80,000 endpoints
    looked = 0
    marks = []
    for _ in range(2):
        mark = socket.socket()
        mark.bind(("127.0.0.1", 0))
        mark.listen()
        marks.append(mark)
        told = f" 127.0.0.1:{mark.getsockname()[1]} *:* LISTEN ".encode()
        while time.monotonic() < end:
            now = len(lines)
            if any(told in line for line in lines[looked:now]):
                break
            looked = now
            time.sleep(0.1)
        else:
            failures.append(f"churn: no refresh told of the listener {told!r} in time")
            break
    watch.send_signal(signal.SIGTERM)
    status = watch.wait(timeout=DEADLINE)
    reader.join(timeout=DEADLINE)
    err = watch.stderr.read().decode()
    if status != 0:
        failures.append(f"churn: the watch ended with {status}: {err}")
    stories = {}
    for line in lines:
        fields = line.split()
        if len(fields) != 12:
            failures.append(f"churn: a line of {len(fields)} fields: {line!r}")
            continue
        stories.setdefault((fields[3], fields[4]), []).append(fields[0])
    broken = {ends: marks for ends, marks in stories.items()
              if marks[0] != b"+" or marks.count(b"+") != 1 or marks.count(b"-") > 1
              or (b"-" in marks and marks[-1] != b"-")}
    if broken:
        failures.append(f"churn: {len(broken)} of {len(stories)} endpoints out of order, "
                        f"such as {list(broken.items())[:3]}")
    # Each client's end stays in TIME_WAIT: a refresh sees it, whatever else is missed.
    clients = sum(1 for (local, _) in stories if local.startswith(b"127.") and
                  not local.startswith(b"127.0.0.1:"))
    if clients != total:
        failures.append(f"churn: {clients} of {total} clients' ends seen")
    print(f"churn: {total} connections in {took:.1f} s, {len(lines)} lines, "
          f"{len(stories)} endpoints; {err.strip() or 'no report lost'}")


def blocked():
    """A watch whose reader has stopped reading: SIGTERM ends it at once, with 0."""
    sockets = []
    for _ in range(200):  # a first refresh larger than the pipe
        sockets.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        sockets[-1].bind(("127.0.0.1", 0))
    for args in (["--watch=0.1"], ["--watch=0.1", "--json"]):
        read, write = os.pipe()
        fcntl.fcntl(write, 1031, 4096)  # F_SETPIPE_SZ: one page
        watch = subprocess.Popen([STAT, *args], stdout=write, stderr=subprocess.PIPE)
        os.close(write)
        time.sleep(0.5)  # the first refresh fills the pipe and waits
        asked = time.monotonic()
        watch.send_signal(signal.SIGTERM)
        try:
            status = watch.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            watch.kill()
            status = watch.wait()
        took = time.monotonic() - asked
        if status != 0 or took > 1:
            failures.append(f"{args} blocked: ended with {status} after {took:.2f} s, "
                            f"standard error {watch.stderr.read()!r}")
        os.close(read)
    for s in sockets:
        s.close()


own_network()
scene()
only_through_reports()
blocked()
churn()
report()

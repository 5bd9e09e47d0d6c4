"""tcp_states_scene.py STAT: every TCP state that loopback can hold, and
node_exporter's tcpstat collector beside iphelper-stat --prometheus on the
same sockets: their counts by state are equal, state for state, so that the
two join on `state`. Runs in a network namespace of its own (the caller's
`unshare -n`), which it sets up; each process it starts ends with it.
Exit status 0 when the counts agree, 1 when not, 77 without node_exporter.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time

STAT = sys.argv[1]
EXPORTER = shutil.which("prometheus-node-exporter")
PORT = 9100
# /proc/net/tcp's numbers of the states that the scene holds (all but CLOSE,
# a socket only bound, which neither tool lists).
HELD = {"01", "02", "03", "04", "05", "06", "08", "09", "0A", "0B"}

held = []


def pair(listener):
    client = socket.create_connection(listener.getsockname()[:2])
    accepted, _ = listener.accept()
    held.extend([client, accepted])
    return client, accepted


def fill(sender):
    """Sends until the peer's window is shut: a FIN after this waits."""
    sender.setblocking(False)
    try:
        while True:
            sender.send(b"x" * 65536)
    except BlockingIOError:
        pass


def listener(family, address, defer=False):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if defer:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 60)
    s.bind((address, 0))
    s.listen(64)
    held.append(s)
    return s


def scene():
    main = listener(socket.AF_INET, "127.0.0.1")
    pair(main)  # ESTABLISHED on both sides
    client, _ = pair(main)
    client.shutdown(socket.SHUT_WR)  # FIN_WAIT2 and CLOSE_WAIT
    _, accepted = pair(main)
    fill(accepted)
    accepted.shutdown(socket.SHUT_WR)  # FIN_WAIT1, its FIN behind the data
    client, accepted = pair(main)
    fill(accepted)
    accepted.shutdown(socket.SHUT_WR)
    time.sleep(0.05)
    client.shutdown(socket.SHUT_WR)  # CLOSING: a FIN in while its own waits
    client, accepted = pair(main)
    client.shutdown(socket.SHUT_WR)
    time.sleep(0.05)
    fill(accepted)
    accepted.shutdown(socket.SHUT_WR)  # LAST_ACK, its FIN behind the data
    client, accepted = pair(main)
    held.remove(client)
    held.remove(accepted)
    client.close()
    time.sleep(0.05)
    accepted.close()  # TIME_WAIT on the side that closed first
    # SYN_RECV: a listener that waits for data holds the handshake open.
    deferred = listener(socket.AF_INET, "127.0.0.1", defer=True)
    held.append(socket.create_connection(deferred.getsockname()))
    # SYN_SENT: toward a route that leads nowhere.
    s = socket.socket()
    s.setblocking(False)
    held.append(s)
    try:
        s.connect(("10.99.0.2", 9))
    except BlockingIOError:
        pass
    pair(listener(socket.AF_INET6, "::1"))  # IPv6 too


def proc_states():
    """(state, local port) of every socket in /proc/net/tcp and tcp6."""
    found = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                found.append((fields[3], int(fields[1].rsplit(":", 1)[1], 16)))
    return found


def wait_for(condition, what):
    for _ in range(200):
        if condition():
            return
        time.sleep(0.05)
    sys.exit("FAIL waiting for " + what)


def samples(text, metric):
    """{labels text: value} of `metric`'s sample lines."""
    found = {}
    for line in text.splitlines():
        m = re.match(re.escape(metric) + r"\{(.*)\} (\S+)$", line)
        if m:
            found[m.group(1)] = found.get(m.group(1), 0) + float(m.group(2))
    return found


def by_state(found):
    counts = {}
    for labels, value in found.items():
        state = re.search(r'state="([^"]*)"', labels).group(1)
        counts[state] = counts.get(state, 0) + value
    return counts


def main():
    if EXPORTER is None:
        print("prometheus-node-exporter is not installed")
        return 77
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "route", "add", "10.99.0.0/24", "dev", "lo"], check=True)
    scene()
    wait_for(lambda: HELD <= {state for state, _ in proc_states()}, "the scene's states")
    exporter = subprocess.Popen(
        [EXPORTER, "--collector.disable-defaults", "--collector.tcpstat",
         "--web.listen-address=127.0.0.1:%d" % PORT],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: ("0A", PORT) in proc_states(), "node_exporter's port")
        # One connection to node_exporter, made before either tool reads, so
        # that both see the same sockets.
        scraper = socket.create_connection(("127.0.0.1", PORT))
        wait_for(lambda: ("01", PORT) in proc_states(), "node_exporter's connection")
        ours = subprocess.run([STAT, "--prometheus", "-t"], check=True, capture_output=True,
                              text=True).stdout
        scraper.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := scraper.recv(65536):
            answer += chunk
        scraper.close()
    finally:
        exporter.kill()
        exporter.wait()
    theirs = samples(answer.decode(), "node_tcp_connection_states")
    theirs = {labels: value for labels, value in theirs.items()
              if "queued_bytes" not in labels}
    want, got = by_state(theirs), by_state(samples(ours, 'iphelper_endpoints'))
    if want != got or len(got) != len(HELD):
        print("FAIL iphelper_endpoints by state differs from node_tcp_connection_states")
        print("  node_exporter:", sorted(want.items()))
        print("  iphelper-stat:", sorted(got.items()))
        return 1
    print("ok   the states of node_tcp_connection_states, each with its count:",
          " ".join("%s=%d" % kv for kv in sorted(got.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""server_attack_test.py STAT [--sanitized]: iphelper-stat --listen attacked as
the internet would attack it, from this one process with nonblocking
sockets, in a network namespace of its own (loopback only), beside a holder
of 10,000 TCP sockets (2,000 in a sanitized build, whose reads are slower).

The server runs on two cores (taskset). Each attack is a case: 8, 64 and 512
idle, half-sent, dripping and slow-reading clients; an endless request line
and header line; 10,000 headers; 1,000 ranges; a body past its bound;
pipelined requests; 200 clients scraping at once. Beside each, a well-behaved
scrape must take at most 1 s more than the quiet one, whole; the server's
resident set must stay within 64 MB of the quiet server's; every answer is
whole (as long as its Content-Length says) or a 503 that comes at once. A
second server, with few descriptors, closes its longest-idle connections to
make room; a third serves over IPv6; a client that never ends its head is
closed when the head is due. Prints "N passed, N failed".
"""

import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

STAT = os.path.abspath(sys.argv[1])
SANITIZED = "--sanitized" in sys.argv[2:]
SOCKETS = 2000 if SANITIZED else 10000
MB = 1024 * 1024
HEAD_TIME = 10.0
BEGAN = time.monotonic()  # the server's bound on a request's head, from the accept
checks = failures = 0


def check(ok, what, detail=""):
    global checks, failures
    checks += 1
    if not ok:
        failures += 1
    print(f"{time.monotonic() - BEGAN:6.2f} " + ("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + detail), flush=True)


def holder(count):
    """A process that holds `count` TCP sockets on loopback: a fifth of them
    listeners (a series each in the exposition), the rest connected pairs."""
    code = f"""
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, ({count + 64}, {count + 64}))
listeners = []
for _ in range({count // 5}):
    listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(64); listeners.append(listener)
held = []
for i in range(({count} - len(listeners)) // 2):
    listener = listeners[i % len(listeners)]
    c = socket.create_connection(listener.getsockname()); a, _ = listener.accept(); held += [c, a]
print("ready", flush=True); sys.stdin.read()
"""
    process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


class Server:
    """iphelper-stat --listen on two cores; `prefix` runs it under prlimit and the like."""

    def __init__(self, address, prefix=()):
        cores = "0,1" if os.cpu_count() > 1 else "0"
        self.process = subprocess.Popen([*prefix, "taskset", "-c", cores, STAT, "--listen", address],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"serving http://\[?([^\]]*)\]?:(\d+)/metrics$", line.strip())
        assert match, line + self.process.stderr.read()
        self.host, self.port = match.group(1), int(match.group(2))
        self.family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self.pid = self.process.pid
        # taskset execs the command: its pid is the server's.

    def connect(self, blocking=True):
        s = socket.socket(self.family, socket.SOCK_STREAM)
        s.setblocking(True)
        s.settimeout(60)
        s.connect((self.host, self.port))
        s.setblocking(blocking)
        return s

    def status(self, name):
        with open(f"/proc/{self.pid}/status") as f:
            return int(re.search(name + r":\s+(\d+)", f.read()).group(1))

    def rss(self):
        return self.status("VmRSS") * 1024

    def reads(self):
        """The server's read calls on files (table reads read /proc; sockets do not count)."""
        with open(f"/proc/{self.pid}/io") as f:
            return int(re.search(r"syscr: (\d+)", f.read()).group(1))

    def stop(self):
        self.process.terminate()
        try:
            _, err = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        return self.process.returncode, err


LEFT = {}  # bytes read past a response, by socket: the next response's


def read_response(s, head_request=False):
    """One response from blocking socket `s`: (status, headers, body), the body
    as long as Content-Length says; None where the connection ends first."""
    data = LEFT.pop(s, b"")
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_request else int(headers.get("content-length", 0))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            return status, headers, None  # half written
        rest += chunk
    LEFT[s] = rest[length:]
    return status, headers, rest[:length]


def request(path="/metrics", method="GET", extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: test\r\n{extra}\r\n".encode()


def whole_exposition(body):
    return body is not None and body.endswith(b"\n") and b"\niphelper_build_info{" in body


def scrape(server, extra=""):
    """A well-behaved scrape on a new connection: (wall seconds, status, body)."""
    start = time.monotonic()
    s = server.connect()
    s.sendall(request(extra=extra))
    response = read_response(s)
    s.close()
    elapsed = time.monotonic() - start
    return (elapsed, None, None) if response is None else (elapsed, response[0], response[2])


class Crowd:
    """`count` clients of one kind on nonblocking sockets: "idle" sends nothing,
    "half" a head without its end, "drip" a header byte every 0.1 s from a
    thread of its own, "slow" a whole request whose answer it never reads."""

    def __init__(self, server, count, kind):
        self.sockets = [server.connect(blocking=False) for _ in range(count)]
        self.kind = kind
        self.stop = threading.Event()
        self.thread = None
        if kind == "half":
            for s in self.sockets:
                s.send(b"GET /metrics HTTP/1.1\r\nHost: te")
        elif kind == "slow":
            for s in self.sockets:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.send(request())
        elif kind == "drip":
            for s in self.sockets:
                s.send(b"GET /metrics HTTP/1.1\r\nX-Drip: ")
            self.thread = threading.Thread(target=self.drip)
            self.thread.start()

    def answered(self):
        """Waits until the server has answered each slow client (a 503 or the
        start of the exposition): their scrapes are over."""
        if self.kind != "slow":
            return
        selector = selectors.DefaultSelector()
        for s in self.sockets:
            selector.register(s, selectors.EVENT_READ)
        waiting = len(self.sockets)
        while waiting:
            events = selector.select(timeout=60)
            assert events, "slow clients unanswered"
            for key, _ in events:
                selector.unregister(key.fileobj)
                waiting -= 1

    def drip(self):
        while not self.stop.wait(0.1):
            for s in self.sockets:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join()
        for s in self.sockets:
            s.close()


def quiet_scrape(server):
    """The quiet scrape's wall time: the slowest of five, after one to warm up."""
    scrape(server)
    times = []
    for _ in range(5):
        elapsed, status, body = scrape(server)
        assert status == 200 and whole_exposition(body), (status, body and body[-200:])
        times.append(elapsed)
    return max(times)


def crowd_cases(server, quiet, quiet_rss):
    for kind in ("idle", "half", "drip", "slow"):
        for count in (8, 64, 512):
            crowd = Crowd(server, count, kind)
            try:
                crowd.answered()
                results = [scrape(server) for _ in range(3)]
                rss = server.rss()
            finally:
                crowd.close()
            slowest = max(r[0] for r in results)
            whole = all(r[1] == 200 and whole_exposition(r[2]) for r in results)
            check(whole and slowest <= quiet + 1.0,
                  f"{count} {kind} clients: scrapes whole, the slowest in {slowest:.3f} s "
                  f"(quiet {quiet:.3f} s)",
                  f"statuses {[r[1] for r in results]}")
            memory_check(rss, quiet_rss, f"{count} {kind} clients")


def memory_check(rss, quiet_rss, what):
    """The resident set within 64 MB of the quiet server's; not in a sanitized
    build, whose allocator keeps what is freed for a while."""
    if SANITIZED:
        return
    check(rss <= quiet_rss + 64 * MB,
          f"{what}: resident set {rss / MB:.1f} MB (quiet {quiet_rss / MB:.1f} MB)")


def endless(server, prefix, line_byte):
    """A line that never ends, sent until 1 MB has gone or the server shuts
    its side: the status it answers and the server's resident set after."""
    s = server.connect()
    s.sendall(prefix)
    sent = 0
    s.settimeout(5)
    try:
        while sent < MB:
            sent += s.send(line_byte * 65536)
    except OSError:
        pass
    s.settimeout(60)
    response = read_response(s)
    rss = server.rss()
    s.close()
    return (response[0] if response else None), rss


def malformed_cases(server, quiet, quiet_rss):
    status, rss = endless(server, b"GET /", b"a")
    check(status == 414, "an endless request line: 414", f"status {status}")
    memory_check(rss, quiet_rss, "an endless request line")
    status, rss = endless(server, b"GET /metrics HTTP/1.1\r\nX-Endless: ", b"a")
    check(status == 431, "an endless header line: 431", f"status {status}")
    memory_check(rss, quiet_rss, "an endless header line")

    s = server.connect()
    s.sendall(b"GET /metrics HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(10000)) + b"\r\n")
    response = read_response(s)
    s.close()
    check(response is not None and response[0] == 431, "10,000 headers: 431",
          str(response and response[0]))

    ranges = "Range: bytes=" + ",".join(["0-"] * 1000) + "\r\n"
    start = time.monotonic()
    elapsed, status, body = scrape(server, ranges)
    check(status == 200 and whole_exposition(body) and len(body) < 16 * MB and elapsed <= quiet + 1.0,
          f"1,000 ranges: the exposition once, whole, {len(body or b'')} bytes in {elapsed:.3f} s")

    # The body's bound: 413 right after the head, whatever follows.
    s = server.connect()
    s.sendall(request(extra="Content-Length: 100000\r\n") + b"a" * 65536)
    s.shutdown(socket.SHUT_WR)
    response = read_response(s)
    s.close()
    check(response is not None and response[0] == 413, "a body past its bound: 413",
          str(response and response[0]))

    # Other methods and paths.
    for method, path, want in (("POST", "/metrics", 405), ("DELETE", "/", 405),
                               ("OPTIONS", "/metrics", 405), ("GET", "/nothing", 404)):
        s = server.connect()
        s.sendall(request(path, method))
        response = read_response(s)
        s.close()
        allow = response and response[1].get("allow")
        check(response is not None and response[0] == want and (want != 405 or allow == "GET, HEAD"),
              f"{method} {path}: {want}" + (" with Allow: GET, HEAD" if want == 405 else ""),
              str(response and (response[0], allow)))

    # Two requests in one write: two answers, in order.
    s = server.connect()
    s.sendall(request() + request("/"))
    first, second = read_response(s), read_response(s)
    s.close()
    check(first is not None and second is not None and first[0] == 200 and
          whole_exposition(first[2]) and second[2].startswith(b"iphelper-stat:"),
          "pipelined requests: both answered, in order")

    # HEAD answers without a table read: no read call on a file.
    s = server.connect()
    before = server.reads()
    s.sendall(request(method="HEAD"))
    response = read_response(s, head_request=True)
    after = server.reads()
    s.sendall(request())
    read_response(s)
    s.close()
    check(response is not None and response[0] == 200 and response[2] == b"" and
          "content-length" not in response[1] and after == before and server.reads() > after,
          "HEAD: headers alone, without a table read (a GET reads)")

    # gzip where the scraper asks.
    elapsed, status, body = scrape(server, "Accept-Encoding: gzip\r\n")
    import gzip
    check(status == 200 and whole_exposition(gzip.decompress(body or b"")),
          f"Accept-Encoding: gzip: the exposition gzipped, {len(body or b'')} bytes")


def many_at_once(server, quiet, count=200):
    """`count` clients send a scrape at once: each answered whole or 503."""
    sockets = [server.connect(blocking=False) for _ in range(count)]
    selector = selectors.DefaultSelector()
    state = {}
    start = time.monotonic()
    for s in sockets:
        s.setblocking(True)
        s.sendall(request(extra="Connection: close\r\n"))
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        state[s] = b""
    done = {}
    deadline = start + 60
    while len(done) < count and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            try:
                chunk = s.recv(1 << 20)
            except OSError:
                chunk = b""
            if chunk:
                state[s] += chunk
                continue
            selector.unregister(s)
            done[s] = time.monotonic() - start
    for s in sockets:
        s.close()
    answers = []
    for s in sockets:
        data = state[s]
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else None
        length = re.search(rb"\r\nContent-Length: (\d+)", head)
        whole = length is not None and int(length.group(1)) == len(body)
        answers.append((status, whole, done.get(s), body))
    served = [a for a in answers if a[0] == 200]
    refused = [a for a in answers if a[0] == 503]
    check(len(served) + len(refused) == count and all(a[1] for a in answers) and
          all(whole_exposition(a[3]) for a in served) and served and refused,
          f"{count} scrapes at once: {len(served)} whole, {len(refused)} 503 past the bound",
          str(sorted(set((a[0], a[1]) for a in answers), key=str)))
    # Scrapes that come together share a read and its text: its counters and
    # durations count reads, not requests.
    texts = len(set(a[3] for a in served))
    check(served and texts < len(served),
          f"{count} scrapes at once: {len(served)} answered from {texts} table reads")
    if served and refused:
        slowest = max(a[2] for a in served)
        refusedSlowest = max(a[2] for a in refused)
        check(slowest <= quiet + 1.0 and refusedSlowest <= 1.0,
              f"{count} scrapes at once: the slowest answered in {slowest:.3f} s, "
              f"the slowest 503 in {refusedSlowest:.3f} s (quiet {quiet:.3f} s)")


def room_cases():
    """Few descriptors (160: room for 96 connections): the longest idle go."""
    server = Server("127.0.0.1:0", ("prlimit", "--nofile=160:160"))
    try:
        idle = [server.connect() for _ in range(150)]
        time.sleep(0.2)
        elapsed, status, body = scrape(server)
        # The server has closed those it closed by now: each reads its end at once.
        selector = selectors.DefaultSelector()
        for s in idle:
            selector.register(s, selectors.EVENT_READ)
        ended = {key.fileobj for key, _ in selector.select(timeout=0.5)}
        closed = [s in ended for s in idle]
        for s in idle:
            s.close()
        check(status == 200 and whole_exposition(body) and closed[0] and not closed[-1] and
              sum(closed) >= 150 - 96,
              f"past the room for connections, the longest idle are closed ({sum(closed)} of 150) "
              "and a scrape is served")
    finally:
        code, err = server.stop()
        check(code == 0 and "Sanitizer" not in err and "runtime error" not in err,
              "the server with few descriptors ends cleanly", err[-2000:])


def main():
    global checks, failures
    if os.environ.get("IPHELPER_OWN_NETWORK") is None:
        if os.geteuid() != 0:
            print("needs root for a network namespace of its own")
            sys.exit(77)
        os.environ["IPHELPER_OWN_NETWORK"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, *sys.argv])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    held = holder(SOCKETS)
    server = Server("127.0.0.1:0")
    v6 = None
    try:
        # Closed when its head is due, checked at the end.
        began = time.monotonic()
        late = server.connect()
        late.sendall(b"GET /metrics HTTP/1.1\r\nHost: ")
        quiet = quiet_scrape(server)
        quiet_rss = server.rss()
        print(f"quiet: a scrape at {SOCKETS} sockets in {quiet:.3f} s, resident set {quiet_rss / MB:.1f} MB")
        crowd_cases(server, quiet, quiet_rss)
        malformed_cases(server, quiet, quiet_rss)
        many_at_once(server, quiet)
        room_cases()

        try:
            v6 = Server("[::1]:0")
            elapsed, status, body = scrape(v6)
            check(status == 200 and whole_exposition(body), "--listen [::1]:0 serves over IPv6")
        except AssertionError as e:
            check(False, "--listen [::1]:0 serves over IPv6", str(e))

        # Any address the table prints, a scoped one too.
        subprocess.run(["ip", "addr", "add", "fe80::1/64", "dev", "lo"], check=True)
        try:
            scoped = Server("[fe80::1%lo]:0")
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.settimeout(30)
            s.connect(("fe80::1", scoped.port, 0, socket.if_nametoindex("lo")))
            s.sendall(request())
            response = read_response(s)
            s.close()
            code, err = scoped.stop()
            check(response is not None and response[0] == 200 and whole_exposition(response[2]) and
                  code == 0, "--listen [fe80::1%lo]:0 serves on the scoped address", err[-500:])
        except AssertionError as e:
            check(False, "--listen [fe80::1%lo]:0 serves on the scoped address", str(e))

        time.sleep(max(0.0, began + HEAD_TIME + 0.5 - time.monotonic()))
        late.settimeout(5)
        try:
            gone = late.recv(1) == b""
        except OSError:
            gone = True
        check(gone, "a head not ended is closed when it is due")
        late.close()
    finally:
        for s in (server, v6):
            if s is None:
                continue
            code, err = s.stop()
            check(code == 0 and "Sanitizer" not in err and "runtime error" not in err,
                  f"the server on {s.host} ends cleanly on SIGTERM", err[-2000:])
        held.stdin.close()
        held.wait()
    print(f"{checks - failures} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

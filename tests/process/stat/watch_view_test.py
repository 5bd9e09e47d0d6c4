#!/usr/bin/env python3
"""iphelper-stat --watch in a pseudo-terminal of 8 rows by 40 columns, in a
network namespace of the test's own: the frames fit the terminal, opened rows
are green, closed ones red and changed ones yellow, NO_COLOR and --color are
honoured, and q or Ctrl-C leaves with status 0, the screen, the cursor and the
terminal's modes restored.

Usage: watch_view_test.py IPHELPER_STAT (as root; exits 77 to be skipped)."""

import fcntl
import os
import pty
import re
import select
import socket
import struct
import sys
import termios
import time

from watch_support import failures, own_network, report

STAT = sys.argv[1]
ROWS, COLUMNS = 8, 40
DEADLINE = 30  # seconds to wait for a frame that must come: generous, never reached
ENTER, LEAVE = b"\x1b[?1049h\x1b[?25l", b"\x1b[?25h\x1b[?1049l"
COLOUR = re.compile(rb"\x1b\[(3[123]|0)m")


def check(what, ok):
    if not ok:
        failures.append(what)


class View:
    """The watch on the slave side of a pseudo-terminal; its output read from the master."""

    def __init__(self, *args, env=None):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
            os.execve(STAT, [STAT, *args], {**os.environ, **(env or {})})
        self.modes = None
        self.output = b""
        self.looked = 0  # frames before this one were looked at by an earlier wait

    def read(self):
        ready, _, _ = select.select([self.master], [], [], 1)
        if ready:
            try:
                self.output += os.read(self.master, 65536)
            except OSError:  # the slave side has gone
                return False
        return True

    def frames(self):
        body = self.output.split(ENTER, 1)[-1].split(LEAVE, 1)[0]
        frames = []
        for frame in body.split(b"\x1b[H")[1:]:
            frame = frame.replace(b"\x1b[K", b"").replace(b"\x1b[J", b"")
            # The terminal's output processing may add a carriage return of its own.
            frames.append([line.rstrip(b"\r") for line in frame.split(b"\n")])
        return frames

    def wait_for(self, what, test):
        # Every frame since the one an earlier wait matched: a slow reader
        # gets several frames in one read, and a change is marked in one.
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            frames = self.frames()
            for i in range(self.looked, len(frames)):
                if test(frames[i]):
                    self.looked = i + 1
                    return True
            if not self.read():
                break
        failures.append(f"no frame with {what}; last: {self.frames()[-1:]}")
        return False

    def finish(self, key):
        if self.modes is None:
            self.modes = termios.tcgetattr(self.master)
        os.write(self.master, key)
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and self.read():
            pass
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def plain(line):
    return COLOUR.sub(b"", line)


def rows_with(frame, mark, colour=None):
    wanted = (b"\x1b[" + colour + b"m" if colour else b"") + mark + b" "
    return [line for line in frame if line.startswith(wanted)]


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    # More rows than the terminal holds.
    udps = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(10)]
    for u in udps:
        u.bind(("127.0.0.1", 0))

    view = View("--watch=0.1")
    before = termios.tcgetattr(view.master)
    view.wait_for("the first frame", lambda f: len(f) == ROWS and f[-1].startswith(b"... "))
    first = view.frames()[0]
    check(f"the title gives interval and count: {first[0]!r}",
          re.match(rb"\d\d:\d\d:\d\d\.\d{3} UTC  every 0\.1s  11 endpoin",
                   first[0]))
    check(f"the first frame marks nothing: {first!r}", not any(COLOUR.search(line) for line in first))
    check(f"the rest counted: {first[-1]!r}", first[-1].startswith(b"... 6 more not shown"))
    view.read()
    for frame in view.frames():
        check(f"a frame taller than the terminal: {frame!r}", len(frame) <= ROWS)
        for line in frame:
            check(f"a line wider than the terminal: {line!r}", len(plain(line).decode()) <= COLUMNS)

    # The new connection's rows come first among the TCP ones: under the listener.
    client = socket.create_connection(("127.0.0.1", port))
    server, _ = listener.accept()
    view.wait_for("two green rows", lambda f: len(rows_with(f, b"+", b"32")) == 2)
    client.shutdown(socket.SHUT_WR)
    view.wait_for("two yellow rows", lambda f: len(rows_with(f, b"~", b"33")) == 2)
    linger = struct.pack("ii", 1, 0)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
    client.close()
    view.wait_for("two red rows", lambda f: len(rows_with(f, b"-", b"31")) == 2)
    view.wait_for("the closed rows dropped", lambda f: len(f) == ROWS and not rows_with(f, b"-"))
    for line in (l for f in view.frames() for l in f if COLOUR.search(l)):
        check(f"a coloured line ends its colour: {line!r}", line.endswith(b"\x1b[0m"))

    status = view.finish(b"q")
    check(f"q leaves with 0, not {status}", status == 0)
    check("the screen and the cursor come back", view.output.endswith(LEAVE))
    check("the terminal's modes come back", termios.tcgetattr(view.master) == before)
    check("the watch had its own modes", view.modes != before)

    for args, env, coloured in [(["--watch=0.1"], {"NO_COLOR": "1"}, False),
                                (["--watch=0.1", "--color=always"], {"NO_COLOR": "1"}, True),
                                (["--watch=0.1", "--color=never"], {}, False)]:
        view = View(*args, env=env)
        view.wait_for("a frame", lambda f: len(f) == ROWS)
        extra = socket.socket()  # a TCP row: above the UDP ones, in view
        extra.bind(("127.0.0.1", 0))
        extra.listen()
        view.wait_for("a new row", lambda f: bool(rows_with(f, b"+", b"32" if coloured else None)))
        check(f"{args} {env}: colour {coloured}", bool(COLOUR.search(view.output)) == coloured)
        extra.close()
        status = view.finish(b"\x03")  # Ctrl-C: SIGINT from the terminal
        check(f"Ctrl-C leaves with 0, not {status}", status == 0)
        check("Ctrl-C restores the screen", view.output.endswith(LEAVE))


own_network()
main()
report()

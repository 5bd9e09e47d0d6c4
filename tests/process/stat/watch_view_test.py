#!/usr/bin/env python3
"""iphelper-stat --watch in a pseudo-terminal, in a network namespace of the
test's own. At 24 rows by 80 and by 60 columns, with more endpoints than
fit: a new and a closed row come to the top and stay three refreshes, the
title's counts are those of the rows marked, the last line counts what is
off screen, every line fits, State, PID and Process are always shown, and
End, / and q do what they say. Colours as NO_COLOR and --color ask; none,
nor any other escape, for TERM=dumb. Ctrl-Z gives the terminal back and fg
takes it again; q or Ctrl-C leaves with status 0, the screen, the cursor and
the terminal's modes restored, even when the terminal shows nothing more.

Usage: watch_view_test.py IPHELPER_STAT (as root; exits 77 to be skipped)."""

import fcntl
import os
import pty
import re
import select
import signal
import socket
import struct
import sys
import termios
import time

from watch_support import failures, own_network, report

STAT = sys.argv[1]
DEADLINE = 30  # seconds to wait for a frame that must come: generous, never reached
ENTER, LEAVE = b"\x1b[?1049h\x1b[?25l", b"\x1b[?25h\x1b[?1049l"
COLOUR = re.compile(rb"\x1b\[(2;)?(3[123]|0)m")
UDPS = 40  # more rows than a terminal of 24 holds


def check(what, ok):
    if not ok:
        failures.append(what)
    return ok


class View:
    """The watch on the slave side of a pseudo-terminal; its output read from the master."""

    def __init__(self, *args, rows=24, columns=80, env=None):
        self.rows, self.columns = rows, columns
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
            os.execve(STAT, [STAT, *args], {**os.environ, "TERM": "xterm", **(env or {})})
        self.output = b""
        self.looked = 0  # frames before this one were looked at by an earlier wait

    def read(self, timeout=1):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.output += os.read(self.master, 65536)
            except OSError:  # the slave side has gone
                return False
        return True

    def frames(self):
        frames = []
        for screen in self.output.split(ENTER)[1:]:
            for frame in screen.split(LEAVE, 1)[0].split(b"\x1b[H")[1:]:
                # A frame ends by clearing below it; one without is still being read.
                if not frame.endswith(b"\x1b[J"):
                    continue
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
                    return frames[i]
            if not self.read():
                break
        failures.append(f"{self.columns} columns: no frame with {what}; last: {self.frames()[-1:]}")
        return None

    def press(self, keys):
        os.write(self.master, keys)

    def finish(self, key):
        os.write(self.master, key)
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and self.read():
            pass
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def plain(line):
    return COLOUR.sub(b"", line)


def rows_with(frame, mark, colour=None):
    return [line for line in frame
            if plain(line).startswith(mark + b" ") and (colour is None or colour in line)]


def counts(frame):
    found = re.search(rb" (\d+) endpoints  \+(\d+) -(\d+) ~(\d+)", frame[0])
    return tuple(int(n) for n in found.groups()) if found else None


def fits(view, frame):
    ok = check(f"{view.columns}: a frame taller than the terminal: {frame!r}",
               len(frame) <= view.rows)
    for line in frame:
        ok &= check(f"{view.columns}: a line wider than the terminal: {line!r}",
                    len(plain(line).decode()) <= view.columns)
    return ok


def a_terminal_of(columns, sockets):
    """The new and the closed rows at the top of a long table, as they come and go."""
    listener = sockets["listener"]
    view = View("--watch=0.2", columns=columns)
    before = termios.tcgetattr(view.master)
    first = view.wait_for("the first frame", lambda f: len(f) == 24)
    if first is None:
        os.kill(view.pid, signal.SIGKILL)
        return
    check(f"{columns}: the title: {first[0]!r}",
          re.match(rb"\d\d:\d\d:\d\d\.\d{3} \S+  every 0\.2s  " + str(UDPS + 1).encode()
                   + rb" endpoints  \+0 -0 ~0", first[0]))
    header = plain(first[1])
    for name in (b"State", b"PID", b"Process"):
        check(f"{columns}: {name} in the header: {header!r}", name in header)
    check(f"{columns}: the first frame marks nothing: {first!r}",
          not any(COLOUR.search(line) for line in first))
    check(f"{columns}: the rest counted: {first[-1]!r}",
          first[-1].startswith(b"rows 1-21 of 41 (0 above, 20 below)"))

    # A new connection (its two ends) and a UDP socket closed, the last of the table.
    client = socket.create_connection(("127.0.0.1", listener.getsockname()[1]))
    server, _ = listener.accept()
    sockets["udp"].pop().close()
    changed = view.wait_for("the new and the closed rows at the top",
                            lambda f: len(rows_with(f, b"+", b"32")) == 2
                            and len(rows_with(f, b"-", b"31")) == 1)
    if changed:
        fits(view, changed)
        marked = [plain(line)[:1] for line in changed[2:5]]
        check(f"{columns}: the marked rows first: {changed!r}", sorted(marked) == [b"+", b"+", b"-"])
        check(f"{columns}: the last line: {changed[-1]!r}",
              changed[-1].startswith(b"rows 1-21 of 43 (0 above, 22 below)"))
        for line in changed[2:-1]:
            check(f"{columns}: State, PID and Process in {line!r}",
                  re.search(rb"(LISTEN|ESTABLISHED| - ) .*\d+  python3$", plain(line)))
    # In every frame the title counts the rows marked by the last refresh.
    for frame in view.frames()[1:]:
        fresh = (len([line for line in frame if line.startswith(b"\x1b[32m+ ")]),
                 len([line for line in frame if line.startswith(b"\x1b[31m- ")]), 0)
        check(f"{columns}: the title's counts {frame[0]!r} against the rows {fresh}",
              counts(frame) is not None and counts(frame)[1:] == fresh)
    # Still marked, faint, two refreshes on; gone after the third.
    view.wait_for("the marks faint", lambda f: len(rows_with(f, b"+", b"2;32")) == 2
                  and len(rows_with(f, b"-", b"2;31")) == 1 and counts(f)[1:] == (0, 0, 0))
    view.wait_for("the marks gone", lambda f: not rows_with(f, b"+") and not rows_with(f, b"-"))

    # End shows the last rows; / finds the client's row; q is part of the search.
    view.press(b"\x1b[F")
    view.wait_for("the end", lambda f: f[-1].startswith(b"rows 22-42 of 42 (21 above, 0 below)"))
    port = str(client.getsockname()[1]).encode()
    view.press(b"/" + port + b"\r")
    found = view.wait_for("the search", lambda f: f[-1].startswith(b"rows 1-2 of 2 "))
    if found:
        check(f"{columns}: the two rows that hold {port}: {found!r}",
              all(port in plain(line) for line in found[2:-1]) and len(found[2:-1]) == 2)

    status = view.finish(b"q")
    check(f"{columns}: q leaves with 0, not {status}", status == 0)
    check(f"{columns}: the screen and the cursor come back", view.output.endswith(LEAVE))
    check(f"{columns}: the terminal's modes come back", termios.tcgetattr(view.master) == before)
    # A reset leaves no TIME_WAIT behind for the next terminal.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    server.close()


def suspended_and_continued(sockets):
    """Ctrl-Z gives the terminal back as it was; fg takes it again and redraws,
    and so does a change of the terminal's size, at once: the refreshes are
    ten seconds apart."""
    view = View("--watch=10")
    before = termios.tcgetattr(view.master)
    if view.wait_for("a frame", lambda f: len(f) == 24) is None:
        os.kill(view.pid, signal.SIGKILL)
        return
    check("the watch has its own modes", termios.tcgetattr(view.master) != before)
    view.press(b"\x1a")  # Ctrl-Z: SIGTSTP from the terminal
    _, status = os.waitpid(view.pid, os.WUNTRACED)
    check(f"Ctrl-Z stops the watch: {status}", os.WIFSTOPPED(status))
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and not view.output.endswith(LEAVE) and view.read(0.2):
        pass
    check("stopped, the screen and the cursor are back", view.output.endswith(LEAVE))
    check("stopped, the terminal's modes are back", termios.tcgetattr(view.master) == before)
    entered = view.output.count(ENTER)
    os.kill(view.pid, signal.SIGCONT)  # what fg does
    view.wait_for("a frame after fg", lambda f: len(f) == 24 and view.output.count(ENTER) > entered)
    check("after fg, the watch's modes again", termios.tcgetattr(view.master) != before)
    # A terminal made smaller: the next frame fits it at once (SIGWINCH).
    fcntl.ioctl(view.master, termios.TIOCSWINSZ, struct.pack("HHHH", 12, 50, 0, 0))
    asked = time.monotonic()
    view.wait_for("a frame of 12 by 50", lambda f: len(f) == 12 and all(
        len(plain(line).decode()) <= 50 for line in f))
    check("the frame of the new size at once", time.monotonic() - asked < 5)
    status = view.finish(b"q")
    check(f"q after fg leaves with 0, not {status}", status == 0)
    check("the terminal's modes come back at the end", termios.tcgetattr(view.master) == before)


def blocked_terminal():
    """A terminal that shows nothing more (its reader stopped): SIGTERM still
    ends the view within a second, with 0."""
    view = View("--watch=0.1", columns=200)
    # Frames until the terminal's buffer is full: the watch waits in poll(2)
    # for room, without a timeout (its waits between refreshes have one).
    # (poll is system call 7 on x86-64; elsewhere a few seconds fill it.)
    end = time.monotonic() + (DEADLINE if os.uname().machine == "x86_64" else 3)
    call = []
    while time.monotonic() < end:
        call = open(f"/proc/{view.pid}/syscall").read().split()
        if call[0] == "7" and call[3] == "0xffffffff":
            break
        time.sleep(0.05)
    else:
        if os.uname().machine == "x86_64":
            failures.append(f"a blocked terminal: the view never waited for it: {call}")
    asked = time.monotonic()
    os.kill(view.pid, signal.SIGTERM)
    end = asked + DEADLINE
    while time.monotonic() < end:
        done, status = os.waitpid(view.pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.02)
    else:
        os.kill(view.pid, signal.SIGKILL)
        done, status = os.waitpid(view.pid, 0)
    took = time.monotonic() - asked
    check(f"a blocked terminal: SIGTERM ends the view with 0 in a second, not "
          f"{os.waitstatus_to_exitcode(status)} after {took:.2f} s",
          os.waitstatus_to_exitcode(status) == 0 and took < 1)
    os.close(view.master)


def colours_and_escapes(sockets):
    for args, env, coloured in [(["--watch=0.1"], {"NO_COLOR": "1"}, False),
                                (["--watch=0.1", "--color=always"], {"NO_COLOR": "1"}, True),
                                (["--watch=0.1", "--color=never"], {}, False),
                                (["--watch=0.1", "-s"], {}, True)]:
        view = View(*args, env=env)
        view.wait_for("a frame", lambda f: len(f) >= 5)
        extra = socket.socket()  # a TCP row, marked in view: first
        extra.bind(("127.0.0.1", 0))
        extra.listen()
        view.wait_for("a new row", lambda f: bool(rows_with(f, b"+", b"32" if coloured else None)))
        check(f"{args} {env}: colour {coloured}", bool(COLOUR.search(view.output)) == coloured)
        if "-s" in args:
            check(f"the summary's frame: {view.frames()[-1]!r}",
                  b"summary" in view.frames()[-1][0] and b"Change" in view.frames()[-1][1])
        extra.close()
        status = view.finish(b"\x03")  # Ctrl-C: SIGINT from the terminal
        check(f"Ctrl-C leaves with 0, not {status}", status == 0)
        check("Ctrl-C restores the screen", view.output.endswith(LEAVE))
    # A terminal that cannot draw the view: change lines, and no escape at all.
    view = View("--watch=0.1", env={"TERM": "dumb", "NO_COLOR": ""})
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and view.output.count(b"\n") <= UDPS and view.read():
        pass
    status = view.finish(b"\x03")
    check(f"TERM=dumb: Ctrl-C leaves with 0, not {status}", status == 0)
    check(f"TERM=dumb: no escape: {view.output[:200]!r}", b"\x1b" not in view.output)
    lines = [line for line in view.output.split(b"\r\n") if line.startswith(b"+ ")]
    check(f"TERM=dumb: change lines of twelve fields: {lines[:2]!r}",
          len(lines) > UDPS and all(len(line.split()) == 12 for line in lines))


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    udps = []
    for _ in range(UDPS):
        udps.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        udps[-1].bind(("127.0.0.1", 0))
    sockets = {"listener": listener, "udp": udps}
    for columns in (80, 60):
        a_terminal_of(columns, sockets)
        udps.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        udps[-1].bind(("127.0.0.1", 0))
    suspended_and_continued(sockets)
    blocked_terminal()
    colours_and_escapes(sockets)


own_network()
main()
report()

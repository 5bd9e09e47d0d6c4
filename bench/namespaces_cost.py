#!/usr/bin/env python3
"""bench/namespaces_cost.py: every network namespace's endpoints in one call
(iphelper-stat --all-namespaces) against the peers' loop (`ip netns exec NAME
ss -tuanp` for each namespace, one after another) and against one `ss -tuanp`
over the same sockets and processes in one namespace, in one run: wall time
and CPU time (user + system, all threads, from wait4 of each command; the
loop's summed), medians of rounds, output to /dev/null.

Scenes: 50 namespaces of 200 TCP endpoints each (100 connections over
loopback, both ends) and 500 of 20, one process per namespace holding them;
each scene with the machine-wide established hash that namespaces share by
default, and with each namespace's own (net.ipv4.tcp_child_ehash_entries set
before the namespaces are made). The bench runs in pid, mount and network
namespaces of its own (its /proc and /run/netns hold its scene alone, so that
the machine's other work is not listed), but the machine-wide hash holds the
machine's other sockets too, which each namespace's dump walks past.

Writes bench/results/namespaces.md. Run as root from the project's folder
after `cmake --build --preset release --target iphelper-stat`.

    namespaces_cost.py [ROUNDS]
"""

import ctypes
import os
import signal
import statistics
import subprocess
import sys
import time

BUILD = "build/release"
STAT = os.path.abspath(f"{BUILD}/process/stat/iphelper-stat")
RESULTS = "bench/results/namespaces.md"
SCENES = [(50, 200), (500, 20)]  # namespaces, TCP endpoints in each
# The established hash's buckets of each new namespace (0: the machine-wide
# hash), and the UDP hash's likewise.
HASHES = [("machine-wide", 0, 0), ("own TCP ehash", 256, 0), ("own TCP ehash and UDP hash", 256, 256)]
CLONE_NEWNET = 0x40000000
TARGET_LOOP = 0.2  # of the loop's wall and CPU
INNER = "NSBENCH_INNER"


def libc():
    return ctypes.CDLL(None, use_errno=True)


def sysctl(name, value):
    with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
        f.write(str(value))


def hold(path, endpoints, ready):
    """A child: enters the namespace at `path`, opens endpoints/2 connections
    over loopback to its own listener, tells `ready`, and waits."""
    import socket

    fd = os.open(path, os.O_RDONLY)
    if libc().setns(fd, CLONE_NEWNET) != 0:
        os._exit(3)
    os.close(fd)
    held = []
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    held.append(listener)
    for _ in range(endpoints // 2):
        client = socket.create_connection(listener.getsockname())
        accepted, _ = listener.accept()
        held += [client, accepted]
    os.write(ready, b"x")
    signal.pause()
    os._exit(0)


class Scene:
    """`count` named namespaces, each with one process of `endpoints`
    endpoints; or, with `together`, one namespace with `count` processes."""

    def __init__(self, count, endpoints, together=False):
        self.names = ["one"] if together else [f"ns{i}" for i in range(count)]
        self.children = []
        for name in self.names:
            subprocess.run(["ip", "netns", "add", name], check=True)
            subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        read, write = os.pipe()
        for i in range(count):
            path = "/run/netns/" + self.names[0 if together else i]
            pid = os.fork()
            if pid == 0:
                os.close(read)
                hold(path, endpoints, write)
            self.children.append(pid)
        os.close(write)
        for _ in range(count):
            if len(os.read(read, 1)) != 1:
                sys.exit("a holder failed")
        os.close(read)

    def close(self):
        for pid in self.children:
            os.kill(pid, signal.SIGKILL)
        for pid in self.children:
            os.waitpid(pid, 0)
        for name in self.names:
            subprocess.run(["ip", "netns", "delete", name], check=True)


def run(command):
    """Wall and CPU seconds of one run of `command`, its output to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=null, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{command} failed: {status}")
    return wall, usage.ru_utime + usage.ru_stime


def loop(names):
    """The peers' loop: ss in each namespace, one after another."""
    wall = cpu = 0.0
    start = time.perf_counter()
    for name in names:
        cpu += run(["ip", "netns", "exec", name, "ss", "-tuanp"])[1]
    wall = time.perf_counter() - start
    return wall, cpu


def rows(command):
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


def median(samples):
    return (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples))


def measure(count, endpoints, rounds):
    scene = Scene(count, endpoints)
    try:
        listed = rows([STAT, "-tuH", "--all-namespaces"])
        ours, peers = [], []
        for _ in range(rounds):
            ours.append(run([STAT, "-tu", "--all-namespaces"]))
            peers.append(loop(scene.names))
    finally:
        scene.close()
    one = Scene(count, endpoints, together=True)
    try:
        single = [run(["ip", "netns", "exec", "one", "ss", "-tuanp"]) for _ in range(rounds)]
    finally:
        one.close()
    return listed, median(ours), median(peers), median(single)


def inner(rounds):
    # Its own /run/netns, so that `ip netns` sees the scene alone.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs("/run/netns", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "none", "/run/netns"], check=True)
    if libc().unshare(CLONE_NEWNET) != 0:
        sys.exit("unshare(CLONE_NEWNET) failed")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    lines = []
    for label, buckets, udp in HASHES:
        sysctl("net.ipv4.tcp_child_ehash_entries", buckets)
        sysctl("net.ipv4.udp_child_hash_entries", udp)
        for count, endpoints in SCENES:
            listed, ours, peers, single = measure(count, endpoints, rounds)
            lines.append((label, count, endpoints, listed, ours, peers, single))
            print(label, count, endpoints, listed, ours, peers, single, file=sys.stderr)
    return lines


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if os.environ.get(INNER):
        lines = inner(rounds)
        with open(os.environ[INNER], "w") as out:
            out.write(repr(lines))
        return
    if os.geteuid() != 0:
        sys.exit("needs root")
    load = os.getloadavg()
    tmp = f"/tmp/namespaces_cost.{os.getpid()}"
    env = dict(os.environ, **{INNER: tmp})
    subprocess.run(["unshare", "--pid", "--fork", "--mount", "--mount-proc", sys.executable,
                    __file__, str(rounds)], env=env, check=True)
    with open(tmp) as f:
        lines = eval(f.read())  # noqa: S307 -- our own repr
    os.unlink(tmp)
    misses = []
    table = []
    for label, count, endpoints, listed, ours, peers, single in lines:
        ratio_loop = (ours[0] / peers[0], ours[1] / peers[1])
        ratio_one = (ours[0] / single[0], ours[1] / single[1])
        table.append(
            f"| {label} | {count} x {endpoints} | {listed:,} | {ms(ours[0])} / {ms(ours[1])} "
            f"| {ms(peers[0])} / {ms(peers[1])} | {ms(single[0])} / {ms(single[1])} "
            f"| {ratio_loop[0]:.3f} / {ratio_loop[1]:.3f} | {ratio_one[0]:.2f} / {ratio_one[1]:.2f} |")
        for what, r, bound in [("the loop", ratio_loop, TARGET_LOOP), ("one ss", ratio_one, 1.0)]:
            for kind, value in zip(("wall", "CPU"), r):
                if value > bound:
                    misses.append(f"{label} {count} x {endpoints}: {kind} {value:.2f} of {what}'s, "
                                  f"over its {bound}")
    text = f"""# Every namespace at once: iphelper-stat --all-namespaces against the peers' loop

`python3 bench/namespaces_cost.py {rounds}` ({rounds} rounds, medians), as root, in pid, mount
and network namespaces of its own. Load average before the run: {load[0]:.2f} {load[1]:.2f}
{load[2]:.2f} on {os.cpu_count()} cores (a machine shared with other work).

Each cell is wall / CPU in milliseconds (CPU: user + system of every thread, wait4; the loop's
summed over its commands). "iphelper-stat" is `iphelper-stat -tu --all-namespaces`; "loop" is
`ip netns exec NAME ss -tuanp` for each namespace in turn; "one ss" is one `ss -tuanp` in one
namespace that holds the same sockets and processes. "Listed" counts iphelper-stat's rows
(listeners included). "Hash" says which established hash the namespaces' TCP sockets are in:
the machine-wide one (net.ipv4.tcp_child_ehash_entries = 0, the default: each namespace's dump
walks the whole of it, the machine's other sockets too) or one of each namespace's own
(tcp_child_ehash_entries = 256, set in the bench's namespace before the scene's are made), and
the last rows with each namespace's own UDP hash as well (udp_child_hash_entries = 256): UDP's
dumps otherwise walk the machine-wide UDP hash in every namespace, though the scene has no UDP
socket.
Targets: at most 0.2 of the loop's and at most 1.0 of one ss's, wall and CPU.

| hash | namespaces x endpoints | listed | iphelper-stat | loop | one ss | / loop | / one ss |
|---|---|---|---|---|---|---|---|
""" + "\n".join(table) + "\n\n"
    text += ("Missed: " + "; ".join(misses) + ".\n") if misses else "Every target is met.\n"
    with open(RESULTS, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()

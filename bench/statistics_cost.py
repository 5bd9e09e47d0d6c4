#!/usr/bin/env python3
"""bench/statistics_cost.py: the TCP listing with each connection's numbers
(iphelper-stat -ti) against ss -tin and ss -tinp, and the listings without
them, at 10,000 connections over 1,000 processes (bench/workload), in one run
in a network namespace of its own: wall time and CPU time (user + system, all
threads, wait4) of each command, medians of interleaved rounds, output to
/dev/null. Writes bench/results/statistics.md. Run as root from the project's
folder after `cmake --build --preset release --target iphelper-stat workload`
(bench/run's configuration).

    statistics_cost.py [ROUNDS]
"""

import ctypes
import os
import statistics
import subprocess
import sys
import time

BUILD = "build/release"
STAT = f"{BUILD}/process/stat/iphelper-stat"
WORKLOAD = f"{BUILD}/bench/workload"
RESULTS = "bench/results/statistics.md"
PROCESSES, CONNECTIONS, UDP = 1000, 10, 1

COMMANDS = [
    ("iphelper-stat -ti", [STAT, "-ti"]),
    ("ss -tin", ["ss", "-tin"]),
    ("ss -tinp", ["ss", "-tinp"]),
    ("iphelper-stat -t", [STAT, "-t"]),
    ("ss -tn", ["ss", "-tn"]),
]
# command, peer, bound on command / peer for wall time and for CPU: the netlink
# way's (the kernel iterators' is 1.0)
TARGETS = [("iphelper-stat -ti", "ss -tin", 1.5)]


def own_network():
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
        sys.exit("needs root: unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def run(command):
    """Wall and CPU seconds of one run of `command`, its output to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=null, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{command} failed: {status}")
    return wall, usage.ru_utime + usage.ru_stime


def rows(command):
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    own_network()
    load = open("/proc/loadavg").read().split()[:3]
    version = subprocess.run([STAT, "--version"], capture_output=True, text=True).stdout.strip()
    workload = subprocess.Popen([WORKLOAD, str(PROCESSES), str(CONNECTIONS), str(UDP)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if workload.stdout.readline().strip() != "ready":
        sys.exit("the workload did not start")
    try:
        # What each lists: ss -t leaves the listeners out, iphelper-stat -t has them.
        counts = {"iphelper-stat -ti": rows([STAT, "-tiH"]), "ss -tin": rows(["ss", "-tinH"]) // 2}
        walls = {label: [] for label, _ in COMMANDS}
        cpus = {label: [] for label, _ in COMMANDS}
        for _ in range(rounds):
            for label, command in COMMANDS:
                wall, cpu = run(command)
                walls[label].append(wall)
                cpus[label].append(cpu)
    finally:
        workload.stdin.close()
        workload.wait()
    wall = {label: statistics.median(v) for label, v in walls.items()}
    cpu = {label: statistics.median(v) for label, v in cpus.items()}
    lines = [
        "# Each connection's numbers: iphelper-stat -ti against ss -tin and ss -tinp\n",
        f"Machine: {os.cpu_count()} cores shared with other work (load average {' '.join(load)} "
        f"at the start): the ratios matter, not the times. {PROCESSES:,} processes holding "
        f"{PROCESSES * CONNECTIONS:,} TCP connections (both ends each, {PROCESSES * CONNECTIONS * 2:,} "
        f"sockets, and a listener each), in a network namespace of its own; medians of {rounds} "
        f"interleaved rounds, output to /dev/null. CPU = user + system time of all threads "
        f"(wait4). iphelper-stat lists {counts['iphelper-stat -ti']:,} TCP endpoints (listeners "
        f"among them), ss -tin {counts['ss -tin']:,} (no listeners). The library's way: netlink "
        f"and /proc (`{version}`). Produced by `bench/statistics_cost.py`.\n",
        "| command | wall ms | CPU ms | wall / ss -tin | CPU / ss -tin | wall / ss -tinp | "
        "CPU / ss -tinp |",
        "|---|---|---|---|---|---|---|",
    ]
    for label, _ in COMMANDS:
        lines.append(f"| {label} | {wall[label] * 1000:.1f} | {cpu[label] * 1000:.1f} | "
                     f"{wall[label] / wall['ss -tin']:.2f} | {cpu[label] / cpu['ss -tin']:.2f} | "
                     f"{wall[label] / wall['ss -tinp']:.2f} | {cpu[label] / cpu['ss -tinp']:.2f} |")
    # What the numbers add to each listing: tcp_info in each socket's message.
    ours = (wall["iphelper-stat -ti"] - wall["iphelper-stat -t"],
            cpu["iphelper-stat -ti"] - cpu["iphelper-stat -t"])
    theirs = (wall["ss -tin"] - wall["ss -tn"], cpu["ss -tin"] - cpu["ss -tn"])
    lines += ["", f"The numbers' own cost: iphelper-stat -ti over -t {ours[0] * 1000:.1f} ms wall, "
              f"{ours[1] * 1000:.1f} ms CPU; ss -tin over -tn {theirs[0] * 1000:.1f} ms wall, "
              f"{theirs[1] * 1000:.1f} ms CPU."]
    lines += ["", "| target | wall | CPU | verdict |", "|---|---|---|---|"]
    for command, peer, bound in TARGETS:
        w, c = wall[command] / wall[peer], cpu[command] / cpu[peer]
        verdict = "PASS" if w <= bound and c <= bound else "FAIL"
        lines.append(f"| {command} / {peer} <= {bound:.2f} | {w:.2f} | {c:.2f} | {verdict} |")
    text = "\n".join(lines) + "\n"
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

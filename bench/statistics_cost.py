#!/usr/bin/env python3
"""bench/statistics_cost.py: the TCP listing with each connection's numbers
(iphelper-stat -ti) against ss -tin and ss -tinp, and the listings without
them, at 10,000 connections over 1,000 processes (bench/workload), in one run
in a network namespace of its own: wall time and CPU time (user + system, all
threads, wait4) of each command, medians of interleaved rounds, output to
/dev/null. Writes bench/results/statistics.md. Run as root from the project's
folder after `cmake --build --preset release --target iphelper-stat workload`
(bench/run's configuration).

Each iphelper-stat listing runs three ways: IPHELPER_ITERATORS=never (netlink
and /proc), unset (auto: a one-shot listing never loads the kernel
iterators, so this is the netlink way too, as a user gets it) and now (the
iterators loaded at the first call, its ~9 ms counted, and taken wherever
they serve), the last only where the kernel's iterators serve the TCP tables
(`iphelper-stat --version` says so; elsewhere it is left out, and said).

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

# label, command, IPHELPER_ITERATORS (None: unset), whether it needs the
# iterators to serve the TCP tables
COMMANDS = [
    ("iphelper-stat -ti (never)", [STAT, "-ti"], "never", False),
    ("iphelper-stat -ti (auto)", [STAT, "-ti"], None, False),
    ("iphelper-stat -ti (now)", [STAT, "-ti"], "now", True),
    ("ss -tin", ["ss", "-tin"], None, False),
    ("ss -tinp", ["ss", "-tinp"], None, False),
    ("iphelper-stat -t (never)", [STAT, "-t"], "never", False),
    ("iphelper-stat -t (now)", [STAT, "-t"], "now", True),
    ("ss -tn", ["ss", "-tn"], None, False),
]
# command, peer, bound on command / peer for wall time and for CPU: the netlink
# way's 1.5, the kernel iterators' 1.0
TARGETS = [("iphelper-stat -ti (never)", "ss -tin", 1.5),
           ("iphelper-stat -ti (auto)", "ss -tin", 1.5),
           ("iphelper-stat -ti (now)", "ss -tin", 1.0)]


def own_network():
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
        sys.exit("needs root: unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def environment(iterators):
    env = dict(os.environ)
    env.pop("IPHELPER_ITERATORS", None)
    if iterators is not None:
        env["IPHELPER_ITERATORS"] = iterators
    return env


def run(command, iterators):
    """Wall and CPU seconds of one run of `command`, its output to /dev/null."""
    env = environment(iterators)
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=null, stderr=subprocess.STDOUT, env=env)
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
    version = version.splitlines()[0]
    # What the kernel iterators serve here, loaded at the first call.
    loaded = subprocess.run([STAT, "--version"], capture_output=True, text=True,
                            env=environment("now")).stdout.strip().splitlines()[-1]
    serves = loaded.startswith("kernel iterators: loaded") and "TCP tables" in loaded
    commands = [c for c in COMMANDS if serves or not c[3]]
    workload = subprocess.Popen([WORKLOAD, str(PROCESSES), str(CONNECTIONS), str(UDP)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if workload.stdout.readline().strip() != "ready":
        sys.exit("the workload did not start")
    try:
        # What each lists: ss -t leaves the listeners out, iphelper-stat -t has them.
        counts = {"iphelper-stat -ti": rows([STAT, "-tiH"]), "ss -tin": rows(["ss", "-tinH"]) // 2}
        walls = {label: [] for label, *_ in commands}
        cpus = {label: [] for label, *_ in commands}
        for _ in range(rounds):
            for label, command, iterators, _ in commands:
                wall, cpu = run(command, iterators)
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
        f"among them), ss -tin {counts['ss -tin']:,} (no listeners). `{version}`; "
        f"(never), (auto), (now): IPHELPER_ITERATORS=never, unset, now (`{loaded}` under now"
        f"{'' if serves else ': they do not serve the TCP tables here, so the (now) rows are left out'}). "
        f"Produced by `bench/statistics_cost.py`.\n",
        "| command | wall ms | CPU ms | wall / ss -tin | CPU / ss -tin | wall / ss -tinp | "
        "CPU / ss -tinp |",
        "|---|---|---|---|---|---|---|",
    ]
    for label, *_ in commands:
        lines.append(f"| {label} | {wall[label] * 1000:.1f} | {cpu[label] * 1000:.1f} | "
                     f"{wall[label] / wall['ss -tin']:.2f} | {cpu[label] / cpu['ss -tin']:.2f} | "
                     f"{wall[label] / wall['ss -tinp']:.2f} | {cpu[label] / cpu['ss -tinp']:.2f} |")
    # What the numbers add to each listing: tcp_info in each socket's message.
    parts = []
    for way in ("never", "now"):
        if f"iphelper-stat -ti ({way})" in wall:
            ti, t = f"iphelper-stat -ti ({way})", f"iphelper-stat -t ({way})"
            parts.append(f"iphelper-stat -ti over -t ({way}) {(wall[ti] - wall[t]) * 1000:.1f} ms "
                         f"wall, {(cpu[ti] - cpu[t]) * 1000:.1f} ms CPU")
    theirs = (wall["ss -tin"] - wall["ss -tn"], cpu["ss -tin"] - cpu["ss -tn"])
    lines += ["", f"The numbers' own cost: {'; '.join(parts)}; ss -tin over -tn "
              f"{theirs[0] * 1000:.1f} ms wall, {theirs[1] * 1000:.1f} ms CPU."]
    lines += ["", "| target | wall | CPU | verdict |", "|---|---|---|---|"]
    for command, peer, bound in TARGETS:
        if command not in wall:
            lines.append(f"| {command} / {peer} <= {bound:.2f} | - | - | not run: the kernel's "
                         "iterators do not serve the TCP tables here |")
            continue
        w, c = wall[command] / wall[peer], cpu[command] / cpu[peer]
        verdict = "PASS" if w <= bound and c <= bound else "FAIL"
        lines.append(f"| {command} / {peer} <= {bound:.2f} | {w:.2f} | {c:.2f} | {verdict} |")
    text = "\n".join(lines) + "\n"
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

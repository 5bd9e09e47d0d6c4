#!/usr/bin/env python3
"""bench/watch_cost.py: the CPU time (user + system, all threads) of one
iphelper-stat --watch refresh at 1 s against one iphelper-list run, in
interleaved rounds on the workloads of bench/workload, in a network namespace
of its own; and the watch's resident set over many refreshes. Writes
bench/results/watch.md. Run as root from the project's folder after
`cmake --build --preset release --target iphelper-list iphelper-stat workload`
(bench/run's configuration)."""

import ctypes
import os
import statistics
import subprocess
import sys
import time

BUILD = "build/release"
LIST = f"{BUILD}/process/iphelper/test/iphelper-list"
STAT = f"{BUILD}/process/stat/iphelper-stat"
WORKLOAD = f"{BUILD}/bench/workload"
RESULTS = "bench/results/watch.md"
ROUNDS = 7
REFRESHES = 6  # a watch of this many refreshes against one of one: the difference is the steady ones

WORKLOADS = [  # name, processes, connections per process, UDP per family per process
    ("1,000 sockets over 10 processes", 10, 45, 2),
    ("10,000 TCP over 1,000 processes", 1000, 10, 1),
    ("100,000 sockets over 10 processes", 10, 4950, 50),
]


def own_network():
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
        sys.exit("needs root: unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def cpu(command):
    """The CPU seconds of one run of `command`, output to /dev/null."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(command, stdout=null, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{command} failed: {status}")
    return usage.ru_utime + usage.ru_stime


def sockets():
    out = subprocess.run(["ss", "-tuanH"], capture_output=True, text=True, check=True).stdout
    return len(out.splitlines())


def memory(refreshes, interval):
    """VmRSS of a watch in kB after its first refresh and at its end."""
    watch = subprocess.Popen([STAT, f"--watch={interval}", "--count", str(refreshes), "--json"],
                             stdout=subprocess.DEVNULL)
    samples = []
    while watch.poll() is None:
        try:
            with open(f"/proc/{watch.pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            samples.append(rss)
        except (OSError, StopIteration):
            pass
        time.sleep(5)
    return samples


def main():
    own_network()
    load = subprocess.run(["cat", "/proc/loadavg"], capture_output=True, text=True).stdout.split()[:3]
    rows = []
    for name, processes, connections, udp in WORKLOADS:
        workload = subprocess.Popen([WORKLOAD, str(processes), str(connections), str(udp)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if workload.stdout.readline().strip() != "ready":
            sys.exit(f"workload {name} did not start")
        try:
            count = sockets()
            listing, first, steady = [], [], []
            for _ in range(ROUNDS):
                listing.append(cpu([LIST]))
                one = cpu([STAT, "--watch=1", "--count", "1", "--json"])
                many = cpu([STAT, "--watch=1", "--count", str(REFRESHES), "--json"])
                first.append(one)
                steady.append((many - one) / (REFRESHES - 1))
        finally:
            workload.stdin.close()
            workload.wait()
        row = (name, count, statistics.median(listing), statistics.median(first),
               statistics.median(steady))
        rows.append(row)
        print(row, flush=True)
    lines = ["# iphelper-stat --watch: CPU per refresh\n",
             f"Machine: {os.cpu_count()} cores shared with other work (load average {' '.join(load)} "
             f"at the start): the ratios matter, not the times. Medians of {ROUNDS} interleaved rounds, "
             f"each one iphelper-list run, one watch of one refresh and one of {REFRESHES} at --watch=1 "
             f"(--json to /dev/null), in a network namespace of its own. CPU = user + system time of "
             f"all threads (wait4); a steady refresh = (watch of {REFRESHES} - watch of 1) / "
             f"{REFRESHES - 1}. Produced by `bench/watch_cost.py`.\n",
             "| workload | sockets | iphelper-list ms | watch, first refresh and start ms | "
             "steady refresh ms | steady / list |",
             "|---|---|---|---|---|---|"]
    for name, count, listing, first, steady in rows:
        lines.append(f"| {name} | {count} | {listing * 1000:.1f} | {first * 1000:.1f} | "
                     f"{steady * 1000:.1f} | {steady / listing:.2f} |")
    with open(RESULTS, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        own_network()
        workload = subprocess.Popen([WORKLOAD, "10", "45", "2"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        workload.stdout.readline()
        print(memory(int(sys.argv[2]), sys.argv[3]))
        workload.stdin.close()
        workload.wait()
    else:
        main()

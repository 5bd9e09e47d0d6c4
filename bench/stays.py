#!/usr/bin/env python3
"""bench/stays.py [ROUNDS]: what a caller that stays costs with the kernel
iterators, against `ss -tuan` in one run: one poll of the four tables
(bench/stays_poll, its CPU as the getrusage(RUSAGE_SELF) change across it),
one iphelper-stat --watch refresh and one --listen scrape (each process's
own CPU: wait4 for the watch, /proc/PID/stat for the server), against one
`ss -tuan` process (wait4), at 10,000 TCP connections over 1,000 processes
and at 100,000 sockets over 10, on all cores and on cores 0 and 1; medians
of ROUNDS interleaved rounds (5 by default). Each with the library as it
ships (IPHELPER_ITERATORS unset: the iterators loaded at the second round)
and with IPHELPER_ITERATORS=never (the netlink and /proc way alone). Then
the poller of bench/poll_cost beside churn against a quiet one, the peak
resident set of the poller, and the churn scenes (tests/process/iphelper/
test/churn_scenes_test.cpp) in 1,000 calls each way. Writes
bench/results/stays.md. Run as root from the project's folder, after
`cmake --preset release -DIPHELPER_BENCHMARKS=ON && cmake --build --preset
release --target iphelper-stat stays_poll poll_cost workload churn_scenes_test`.

`bench/stays.py ROUNDS callers` measures only the first table (one poll, one
refresh, one scrape against one `ss -tuan`) at the first workload, and
prints its rows without writing the results.
"""

import ctypes
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
STAT = os.path.join(BUILD, "process", "stat", "iphelper-stat")
POLL = os.path.join(BUILD, "bench", "stays_poll")
POLL_COST = os.path.join(BUILD, "bench", "poll_cost")
WORKLOAD = os.path.join(BUILD, "bench", "workload")
SCENES = os.path.join(BUILD, "tests", "churn_scenes_test")
RESULTS = os.path.join(ROOT, "bench", "results", "stays.md")
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
WORKLOADS = [  # name, processes, connections per process, UDP per family per process
    ("10,000 TCP over 1,000 processes", 1000, 10, 1, 1.0),
    ("100,000 sockets over 10 processes", 10, 4950, 50, 0.7),
]
WATCH_FEW, WATCH_MANY = 4, 12  # refreshes: the difference is steady ones
SCRAPES = 20
MODES = [("library", None), ("never", "never")]


def own_network():
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
        sys.exit("needs root: unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def environment(mode):
    env = dict(os.environ)
    env.pop("IPHELPER_ITERATORS", None)
    if mode:
        env["IPHELPER_ITERATORS"] = mode
    return env


def on(cores, command):
    return (["taskset", "-c", cores] if cores else []) + command


def cpu(command, env=None):
    """The CPU seconds (user + system, every thread) of one run of `command`."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(command, stdout=null, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{command} failed: {status}")
    return usage.ru_utime + usage.ru_stime


def poll(cores, mode):
    """stays_poll's line: CPU ms of a poll, wall ms, VmHWM kB, entries, state, counts."""
    out = subprocess.run(on(cores, [POLL, "10"]), capture_output=True, text=True, check=True,
                         env=environment(mode)).stdout.split()
    return {"cpu": float(out[0]), "wall": float(out[1]), "hwm": int(out[2]),
            "entries": int(out[3]), "state": out[4].replace("_", " "),
            "ways": " ".join(out[5:])}


def watch_refresh(cores, mode):
    """The CPU seconds of one steady --watch refresh: the difference of two watches."""
    env = environment(mode)
    few = cpu(on(cores, [STAT, "--watch=0.2", "--count", str(WATCH_FEW), "--json"]), env)
    many = cpu(on(cores, [STAT, "--watch=0.2", "--count", str(WATCH_MANY), "--json"]), env)
    return (many - few) / (WATCH_MANY - WATCH_FEW)


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def scrape(cores, mode):
    """The server's CPU seconds for one scrape, over SCRAPES once it is settled."""
    server = subprocess.Popen(on(cores, [STAT, "--listen=127.0.0.1:0"]), stdout=subprocess.PIPE,
                              text=True, env=environment(mode))
    try:
        url = re.search(r"(http://\S+)", server.stdout.readline()).group(1)
        for _ in range(5):  # the second starts the load
            urllib.request.urlopen(url, timeout=60).read()
        time.sleep(0.5)
        urllib.request.urlopen(url, timeout=60).read()
        before = process_cpu(server.pid)
        for _ in range(SCRAPES):
            urllib.request.urlopen(url, timeout=60).read()
        return (process_cpu(server.pid) - before) / SCRAPES
    finally:
        server.terminate()
        server.wait()


def start_workload(processes, connections, udp):
    workload = subprocess.Popen([WORKLOAD, str(processes), str(connections), str(udp)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if workload.stdout.readline().strip() != "ready":
        sys.exit("the workload did not start")
    return workload


def stop(workload):
    workload.stdin.close()
    workload.wait()


def callers():
    """Rows: workload, cores, mode, sockets, ss, poll, refresh, scrape (ms), poller line."""
    rows = []
    for name, processes, connections, udp, limit in WORKLOADS:
        workload = start_workload(processes, connections, udp)
        try:
            for cores in (None, "0,1"):
                samples = {mode: {"ss": [], "poll": [], "refresh": [], "scrape": []}
                           for mode, _ in MODES}
                last = {}
                for _ in range(ROUNDS):
                    for mode, value in MODES:
                        s = samples[mode]
                        s["ss"].append(cpu(on(cores, ["ss", "-tuan"])))
                        p = poll(cores, value)
                        last[mode] = p
                        s["poll"].append(p["cpu"] / 1e3)
                        s["refresh"].append(watch_refresh(cores, value))
                        s["scrape"].append(scrape(cores, value))
                for mode, _ in MODES:
                    med = {k: statistics.median(v) * 1e3 for k, v in samples[mode].items()}
                    rows.append((name, cores or "all", mode, last[mode], med, limit))
                    print(rows[-1], flush=True)
        finally:
            stop(workload)
    return rows


def poller(mode, churn):
    """poll_cost's median wall and CPU ms over 150 calls of one table, in a
    network namespace of its own (no TIME_WAIT left by another run): beside
    churn, or beside 1,801 quiet sockets (workload 1 900 1)."""
    if churn:
        script = f"ip link set lo up; exec {POLL_COST} 150 churn"
    else:
        script = (f"ip link set lo up; coproc {WORKLOAD} 1 900 1; read -r ready <&${{COPROC[0]}}; "
                  f"{POLL_COST} 150; kill $COPROC_PID")
    line = subprocess.run(["unshare", "-n", "bash", "-c", script], capture_output=True, text=True,
                          check=True, env=environment(mode)).stdout
    found = re.search(r"up to (\d+) entries: median ([\d.]+) ms, CPU ([\d.]+) ms", line)
    return int(found.group(1)), float(found.group(2)), float(found.group(3)), line.strip()


def pollers():
    """The poller beside churn against a quiet one."""
    results = {mode: {"quiet": [], "churn": []} for mode, _ in MODES}
    for _ in range(ROUNDS):
        for mode, value in MODES:
            results[mode]["quiet"].append(poller(value, False))
            results[mode]["churn"].append(poller(value, True))
    return results


def memory():
    """Peak resident sets (kB) of a poller, each mode, at each workload."""
    rows = []
    for name, processes, connections, udp in [("empty network namespace", 0, 0, 0),
                                              ("10,000 TCP over 1,000 processes", 1000, 10, 1),
                                              ("100,000 sockets over 10 processes", 10, 4950, 50)]:
        workload = start_workload(processes, connections, udp) if processes else None
        try:
            peaks = {mode: [poll(None, value)["hwm"] for _ in range(3)] for mode, value in MODES}
            rows.append((name, {m: statistics.median(v) for m, v in peaks.items()}))
        finally:
            if workload:
                stop(workload)
    return rows


def scenes():
    """The churn scenes' report lines, 1,000 calls each, each way, and the
    lines that tell of a faulty call."""
    out = {}
    for mode in ("now", "never"):
        with tempfile.NamedTemporaryFile("r", suffix=".md") as report:
            env = environment(mode)
            env.update(IPHELPER_SCENE_CALLS="1000", IPHELPER_SCENE_REPORT=report.name)
            told = subprocess.run([SCENES, "--gtest_brief=1"], env=env, capture_output=True,
                                  text=True).stdout
            out[mode] = (report.read().strip().splitlines(),
                         [line for line in told.splitlines() if ": call " in line])
    return out


def main():
    own_network()
    load = open("/proc/loadavg").read().split()[:3]
    caller_rows = callers()
    poller_rows = pollers()
    memory_rows = memory()
    scene_rows = scenes()
    lines = ["# A caller that stays, with the kernel iterators\n",
             f"Machine: {os.cpu_count()} cores, kernel {os.uname().release}, load average "
             f"{' '.join(load)} at the start (shared with other work: the ratios matter, not the "
             f"times). Produced by `bench/stays.py {ROUNDS}` (root), each workload in a network "
             f"namespace of its own. \"library\" is the library as it ships (the kernel iterators "
             f"loaded beside the second round of calls, then taken where waysFor says); \"never\" "
             f"is IPHELPER_ITERATORS=never, the netlink and /proc way alone.\n",
             "## One poll, one watch refresh, one scrape against one `ss -tuan`\n",
             f"Medians of {ROUNDS} interleaved rounds, CPU in ms: `ss -tuan` from wait4; a poll of "
             f"the four tables (bench/stays_poll: the getrusage(RUSAGE_SELF) change across one "
             f"poll, median of 10 once the way is settled); a steady `iphelper-stat --watch=0.2 "
             f"--json` refresh ((watch of {WATCH_MANY} - watch of {WATCH_FEW}) / "
             f"{WATCH_MANY - WATCH_FEW}, wait4); a `--listen` scrape (the server's CPU from "
             f"/proc/PID/stat over {SCRAPES} scrapes once settled). On cores 0,1 every process "
             f"runs under `taskset -c 0,1`. The target: each at most the limit times ss.\n",
             "| workload | cores | way | entries | ss ms | poll ms | refresh ms | scrape ms | "
             "poll / ss | refresh / ss | scrape / ss | limit | the poller's ways |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, cores, mode, last, med, limit in caller_rows:
        ss = med["ss"]
        verdict = "" if mode != "library" else (
            " PASS" if max(med["poll"], med["refresh"], med["scrape"]) <= limit * ss else " FAIL")
        lines.append(f"| {name} | {cores} | {mode} | {last['entries']} | {ss:.1f} | "
                     f"{med['poll']:.1f} | {med['refresh']:.1f} | {med['scrape']:.1f} | "
                     f"{med['poll'] / ss:.2f} | {med['refresh'] / ss:.2f} | "
                     f"{med['scrape'] / ss:.2f} | {limit}{verdict} | {last['state']}: "
                     f"{last['ways']} |")
    lines += ["\nThe poller's ways: the iterators' state, then tables by netlink and by "
              "iterators, owners by /proc and by iterators, over all its polls.\n",
              "## A poller beside churn against a quiet one\n",
              f"`bench/poll_cost 150` (GetTables(TCP, IPv4) 150 times on one handle) beside "
              f"`workload 1 900 1` (1,801 quiet sockets), and `bench/poll_cost 150 churn` (a new "
              f"connection every 3 ms, each held 1.2 s), each run in a network namespace of its "
              f"own; medians of {ROUNDS} interleaved rounds of the runs' medians, wall ms and, in "
              f"brackets, CPU (getrusage, every thread). The target: beside churn at most 1.3 "
              f"times quiet.\n",
              "| way | quiet entries | quiet ms (CPU) | churn entries | churn ms (CPU) | "
              "churn / quiet (CPU) |",
              "|---|---|---|---|---|---|"]
    for mode, _ in MODES:
        q, c = poller_rows[mode]["quiet"], poller_rows[mode]["churn"]
        qw, qc = statistics.median(x[1] for x in q), statistics.median(x[2] for x in q)
        cw, cc = statistics.median(x[1] for x in c), statistics.median(x[2] for x in c)
        lines.append(f"| {mode} | {max(x[0] for x in q)} | {qw:.2f} ({qc:.2f}) | "
                     f"{min(x[0] for x in c)} to {max(x[0] for x in c)} | {cw:.2f} ({cc:.2f}) | "
                     f"{cw / qw:.2f} ({cc / qc:.2f}) |")
    lines += ["\nThe last runs' ways:\n"]
    for mode, _ in MODES:
        for kind in ("quiet", "churn"):
            lines.append(f"- {mode}, {kind}: {poller_rows[mode][kind][-1][3]}")
    lines += ["\n## Peak resident set of the poller\n",
              "VmHWM of bench/stays_poll at its end (kB), median of three runs. The target: at "
              "most 2 MB above the netlink and /proc way's where the iterators are used, and no "
              "more than it where they are not.\n",
              "| workload | library kB | never kB | library - never kB |", "|---|---|---|---|"]
    for name, peaks in memory_rows:
        lines.append(f"| {name} | {peaks['library']:.0f} | {peaks['never']:.0f} | "
                     f"{peaks['library'] - peaks['never']:.0f} |")
    lines += ["\n## The churn scenes, 1,000 calls each way\n",
              "`IPHELPER_SCENE_CALLS=1000 build/release/tests/churn_scenes_test` with "
              "IPHELPER_ITERATORS=now (every table the iterators serve by them) and =never.\n",
              "| way | scene | calls | calls with loss | sockets lost | ms a call | ss calls with "
              "loss | ss sockets lost |", "|---|---|---|---|---|---|---|---|"]
    for mode, (rows, _) in scene_rows.items():
        for row in rows:
            lines.append(f"| {mode} {row}")
    for mode, (_, faulty) in scene_rows.items():
        for line in faulty:
            lines.append(f"\n{mode}: {line}")
    with open(RESULTS, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def callers_only():
    global WORKLOADS
    WORKLOADS = WORKLOADS[:1]
    own_network()
    print("load average", " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
    for name, cores, mode, last, med, _ in callers():
        ss = med["ss"]
        print(f"| {name} | {cores} | {mode} | {last['entries']} | {ss:.1f} | {med['poll']:.1f} | "
              f"{med['refresh']:.1f} | {med['scrape']:.1f} | {med['poll'] / ss:.2f} | "
              f"{med['refresh'] / ss:.2f} | {med['scrape'] / ss:.2f} | {last['state']}: "
              f"{last['ways']} |")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "callers":
        callers_only()
    else:
        main()

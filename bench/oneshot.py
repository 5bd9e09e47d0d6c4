#!/usr/bin/env python3
"""bench/oneshot.py BASE [ROUNDS]: what the kernel iterators cost a one-shot
listing, which must not pay for them: this build's iphelper-list and
iphelper-stat (a listing, no option) against BASE's (the build folder of a
clone at the commit before them, e.g. /tmp/base/build/release), wall time
of `hyperfine -N` runs in ROUNDS interleaved rounds (30 by default, of a few runs each), the
median of the rounds' medians, in the empty network namespace, on the
host, at 10,000 TCP connections over 1,000 processes, at 100,000 sockets
over 10, and at 10,000 over 1,000 on two cores (`taskset -c 0,1`); and each
command's peak resident set (GNU time's %M, median of 15). Writes
bench/results/oneshot.md. Run as root from the project's folder after a
release build of both (`cmake --build --preset release --target
iphelper-list iphelper-stat workload`)."""

import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
WORKLOAD = os.path.join(BUILD, "bench", "workload")
RESULTS = os.path.join(ROOT, "bench", "results", "oneshot.md")
LIMIT = 1.03


def commands(build):
    return {"iphelper-list": os.path.join(build, "process", "iphelper", "test", "iphelper-list"),
            "iphelper-stat": os.path.join(build, "process", "stat", "iphelper-stat")}


def unshare_network():
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:
        sys.exit("needs root: unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def hyperfine(runs, named):
    """The median wall seconds of each of `named` ({name: command line}), one hyperfine run."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        args = ["hyperfine", "-N", "--warmup", "2", "--runs", str(runs), "--export-json", out.name]
        for name, command in named.items():
            args += ["-n", name, command]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = json.load(out)["results"]
    return {r["command"]: r["median"] for r in results}


def peak_kb(command):
    """The peak resident set of `command` (GNU time's %M), median of 15."""
    values = []
    for _ in range(15):
        with tempfile.NamedTemporaryFile("r") as report:
            subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + command,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            values.append(int(report.read().split()[-1]))
    return statistics.median(values)


def scene(rounds, runs, new, base, cores=None):
    prefix = f"taskset -c {cores} " if cores else ""
    named = {}
    for command in new:
        named[f"{command} (this)"] = prefix + new[command]
        named[f"{command} (base)"] = prefix + base[command]
    medians = {name: [] for name in named}
    for round_ in range(rounds):
        # The order turns each round, so that none always follows another.
        names = list(named)
        names = names[round_ % len(names):] + names[:round_ % len(names)]
        got = hyperfine(runs, {name: named[name] for name in names})
        for name, value in got.items():
            medians[name].append(value)
    result = {name: statistics.median(values) for name, values in medians.items()}
    peaks = {name: peak_kb(named[name].split()) for name in named}
    return result, peaks


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    base = commands(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    new = commands(BUILD)
    load = open("/proc/loadavg").read().split()[:3]
    rows = []
    # The host first, then a namespace of its own for the rest.
    rows.append(("the host", *scene(rounds, 30, new, base)))
    unshare_network()
    rows.append(("empty network namespace", *scene(rounds, 30, new, base)))
    for name, processes, connections, udp, runs, cores in [
            ("10,000 TCP over 1,000 processes", 1000, 10, 1, 5, None),
            ("10,000 TCP over 1,000 processes on 2 cores", 1000, 10, 1, 5, "0,1"),
            ("100,000 sockets over 10 processes", 10, 4950, 50, 3, None)]:
        workload = subprocess.Popen([WORKLOAD, str(processes), str(connections), str(udp)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if workload.stdout.readline().strip() != "ready":
            sys.exit("the workload did not start")
        try:
            rows.append((name, *scene(rounds, runs, new, base, cores)))
        finally:
            workload.stdin.close()
            workload.wait()
        print(rows[-1], flush=True)
    lines = ["# A one-shot listing with the kernel iterators built in\n",
             f"Machine: {os.cpu_count()} cores, kernel {os.uname().release}, load average "
             f"{' '.join(load)} at the start. This build against `{sys.argv[1]}` (the commit "
             f"before the iterators were wired in): `hyperfine -N --warmup 2` in {rounds} "
             f"interleaved rounds (the order turned each round), the median of the rounds' "
             f"medians, output to /dev/null; the peak resident set from `/usr/bin/time -f %M` (median of 15). "
             f"Produced by `bench/oneshot.py {sys.argv[1]} {rounds}` (root). A one-shot command "
             f"asks for each table once: the library loads nothing. The "
             f"target: this / base at most {LIMIT}.\n",
             "| workload | command | this ms | base ms | this / base | this RSS kB | base RSS kB |",
             "|---|---|---|---|---|---|---|"]
    for name, medians, peaks in rows:
        for command in new:
            this, was = medians[f"{command} (this)"], medians[f"{command} (base)"]
            verdict = "PASS" if this / was <= LIMIT else "FAIL"
            lines.append(f"| {name} | {command} | {this * 1e3:.2f} | {was * 1e3:.2f} | "
                         f"{this / was:.3f} {verdict} | {peaks[f'{command} (this)']:.0f} | "
                         f"{peaks[f'{command} (base)']:.0f} |")
    with open(RESULTS, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

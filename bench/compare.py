"""Times the listing against its peers on loopback workloads of growing size.

For each workload: start it, check that the listing and `ss -tuanp` agree on
every socket of the workload, time all commands in one hyperfine run, measure
peak RSS, stop the workload. Writes bench/results/README.md and
bench/results/time.png, and prints PASS or FAIL for each target.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
LISTING = os.path.join(BUILD, "process", "iphelper", "test", "iphelper-list")
STAT = os.path.join(BUILD, "process", "stat", "iphelper-stat")
WORKLOAD = os.path.join(BUILD, "bench", "workload")
RESULTS = os.path.join(ROOT, "bench", "results")

PSUTIL = "/usr/bin/python3 -c 'import psutil; [print(c) for c in psutil.net_connections(\"inet\")]'"
COMMANDS = [
    ("iphelper-list", LISTING),
    ("iphelper-stat", STAT),
    ("ss -tuanp", "ss -tuanp"),
    ("ss -tuan", "ss -tuan"),
    ("netstat -tuanp", "netstat -tuanp"),
    ("lsof -i -n -P", "lsof -i -n -P"),
    ("psutil", PSUTIL),
]

# name, processes, connections per process, UDP sockets per family per process
WORKLOADS = [
    ("idle", 0, 0, 0),
    ("1,000 TCP in one process", 1, 1000, 50),
    ("10,000 TCP in one process", 1, 10000, 50),
    ("10,000 TCP over 1,000 processes", 1000, 10, 1),
    ("100,000 sockets over 10 processes", 10, 4950, 50),
]

# workload, command measured, peer: the command's time over the peer's must be at most this
TARGETS = [
    ("idle", "iphelper-list", "ss -tuanp", 1.0),
    ("10,000 TCP over 1,000 processes", "iphelper-list", "ss -tuanp", 0.35),
    ("10,000 TCP over 1,000 processes", "iphelper-list", "ss -tuan", 1.5),
    ("10,000 TCP over 1,000 processes", "iphelper-stat", "ss -tuanp", 0.5),
    ("100,000 sockets over 10 processes", "iphelper-list", "ss -tuanp", 0.15),
    ("100,000 sockets over 10 processes", "iphelper-list", "ss -tuan", 1.5),
]


def run(command):
    return subprocess.run(command, shell=True, check=True, capture_output=True, text=True).stdout


def endpoint(text):
    """'[::ffff:127.0.0.1]:80' or '127.0.0.1:80' -> ('127.0.0.1', 80)."""
    address, port = text.rsplit(":", 1)
    address = address.strip("[]")
    if address.startswith("::ffff:") and "." in address:
        address = address[len("::ffff:"):]
    address = address.split("%")[0]
    return address, int(port) if port != "*" else 0


def ss_sockets():
    """Sockets of the workload's processes, as ss sees them."""
    sockets = set()
    for line in run("ss -tuanpH").splitlines():
        fields = line.split()
        if len(fields) < 7 or '"workload"' not in line:
            continue
        proto, state, local, remote = fields[0], fields[1], fields[4], fields[5]
        pid = min(int(p) for p in re.findall(r"pid=(\d+)", line))
        local = endpoint(local)
        remote = None if proto == "udp" or state == "LISTEN" else endpoint(remote)
        sockets.add((proto, local, remote, pid))
    return sockets


def listing_sockets(pids):
    sockets = set()
    proto = None
    for line in run(LISTING).splitlines():
        if line in ("TCP4", "TCP6", "UDP4", "UDP6"):
            proto = line[:3].lower()
            continue
        match = re.fullmatch(r"PID=(\d+) (\S+) <> (\S+)", line)
        if not match:
            continue
        pid = int(match.group(1))
        if pid not in pids:
            continue
        remote = None if match.group(3) == "<nil>:0" else endpoint(match.group(3))
        sockets.add((proto, endpoint(match.group(2)), remote, pid))
    return sockets


def stat_sockets(pids):
    """The workload's sockets in iphelper-stat's JSON; a process not named "workload" fails."""
    sockets = set()
    for o in json.loads(run(STAT + " --json")):
        if o["pid"] not in pids:
            continue
        if o["process"] != "workload":
            sys.exit(f"FAIL iphelper-stat names process {o['pid']} {o['process']!r}")
        remote = None if o["remote_address"] is None else (o["remote_address"], o["remote_port"])
        sockets.add((o["protocol"], (o["local_address"], o["local_port"]), remote, o["pid"]))
    return sockets


def cross_check(name):
    expected = ss_sockets()
    pids = {s[3] for s in expected}
    for command, got in (("iphelper-list", listing_sockets(pids)), ("iphelper-stat", stat_sockets(pids))):
        if expected != got:
            missing, extra = expected - got, got - expected
            print(f"FAIL cross-check {name}, {command}: {len(missing)} missing, {len(extra)} extra")
            for s in list(missing)[:5]:
                print("  missing", s)
            for s in list(extra)[:5]:
                print("  extra  ", s)
            sys.exit(1)
    print(f"cross-check {name}: {len(expected)} sockets agree")
    return len(expected)


def peak_rss_kb(command):
    with tempfile.NamedTemporaryFile(mode="r") as report:
        subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", "sh", "-c", command + " >/dev/null"],
                       stderr=subprocess.DEVNULL)
        # The largest resident set of the shell and what it ran: the command's own
        return int(report.read().strip().splitlines()[-1])


def time_commands(runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        args = ["hyperfine", "--shell=sh", "--warmup", "2", "--runs", str(runs), "--ignore-failure",
                "--export-json", export.name, "--style", "basic"]
        for label, command in COMMANDS:
            args += ["-n", label, command + " >/dev/null"]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(export.name))["results"]
    return {r["command"]: r["median"] for r in results}


def settle():
    """Waits (a minute at most) for sockets that earlier runs left in TIME_WAIT."""
    for _ in range(70):
        if int(run("ss -tanH state time-wait | wc -l")) < 100:
            return
        time.sleep(1)


def main():
    os.makedirs(RESULTS, exist_ok=True)
    settle()
    rows = []
    for name, processes, connections, udp in WORKLOADS:
        workload = None
        if processes:
            workload = subprocess.Popen([WORKLOAD, str(processes), str(connections), str(udp)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if workload.stdout.readline().strip() != "ready":
                sys.exit(f"workload {name} did not start")
        try:
            count = cross_check(name) if processes else 0
            sockets = int(run("ss -tuanH | wc -l"))
            medians = time_commands(5 if sockets > 20000 else 10 if sockets > 5000 else 30)
            rss = {label: sorted(peak_rss_kb(command) for _ in range(3))[1] for label, command in COMMANDS}
        finally:
            if workload:
                workload.stdin.close()
                workload.wait()
        rows.append({"name": name, "sockets": sockets, "workload": count, "median": medians, "rss": rss})
        print(name, {k: round(v, 4) for k, v in medians.items()})

    cores = os.cpu_count()
    lines = [f"# Listing against its peers\n",
             f"Machine: {cores} cores. Medians of hyperfine runs, output to /dev/null; "
             f"ratio = command's median / iphelper-list's; RSS = peak resident set, median of three (`/usr/bin/time`).\n",
             "Produced by `bench/run`.\n"]
    header = "| workload | sockets | " + " | ".join(f"{label} s (ratio)" for label, _ in COMMANDS) + " |"
    lines += [header, "|" + "---|" * (2 + len(COMMANDS))]
    for row in rows:
        base = row["median"]["iphelper-list"]
        cells = [f"{row['median'][label]:.4f} ({row['median'][label] / base:.2f})" for label, _ in COMMANDS]
        lines.append(f"| {row['name']} | {row['sockets']} | " + " | ".join(cells) + " |")
    lines += ["", "| workload | " + " | ".join(f"{label} RSS KB" for label, _ in COMMANDS) + " |",
              "|" + "---|" * (1 + len(COMMANDS))]
    for row in rows:
        lines.append(f"| {row['name']} | " + " | ".join(str(row["rss"][label]) for label, _ in COMMANDS) + " |")
    lines += ["", "| target | measured | verdict |", "|---|---|---|"]
    verdicts = []
    for workload, subject, command, limit in TARGETS:
        row = next(r for r in rows if r["name"] == workload)
        ratio = row["median"][subject] / row["median"][command]
        verdict = "PASS" if ratio <= limit else "FAIL"
        verdicts.append(verdict)
        lines.append(f"| {workload}: {subject} / {command} <= {limit:.2f} | {ratio:.3f} | {verdict} |")
        print(f"{verdict} {workload}: {subject} / {command} = {ratio:.3f} (target <= {limit:.2f})")
    big = next(r for r in rows if r["name"].startswith("100,000"))
    rss_ok = big["rss"]["iphelper-list"] <= big["rss"]["netstat -tuanp"]
    lines.append(f"| 100,000 sockets: listing RSS <= netstat's | {big['rss']['iphelper-list']} KB vs "
                 f"{big['rss']['netstat -tuanp']} KB | {'PASS' if rss_ok else 'FAIL'} |")
    print(f"{'PASS' if rss_ok else 'FAIL'} peak RSS at 100,000 sockets: {big['rss']['iphelper-list']} KB "
          f"vs netstat {big['rss']['netstat -tuanp']} KB")
    micro = os.path.join(BUILD, "bench", "micro.txt")
    if os.path.exists(micro):
        lines += ["", "Microbenchmarks (Google Benchmark):", "", "```", open(micro).read().strip(), "```"]
    open(os.path.join(RESULTS, "README.md"), "w").write("\n".join(lines) + "\n")

    data = os.path.join(RESULTS, "time.dat")
    with open(data, "w") as f:
        f.write("sockets " + " ".join(f'"{label}"' for label, _ in COMMANDS) + "\n")
        for row in sorted(rows, key=lambda r: r["sockets"]):
            f.write(f"{row['sockets']} " + " ".join(f"{row['median'][label]:.5f}" for label, _ in COMMANDS) + "\n")
    plot = "; ".join([
        "set terminal pngcairo size 900,600", f"set output '{os.path.join(RESULTS, 'time.png')}'",
        "set logscale xy", "set xlabel 'sockets on the machine'", "set ylabel 'median time (s)'",
        "set key top left", "set grid",
        "plot " + ", ".join(f"'{data}' using 1:{i + 2} with linespoints title columnhead({i + 2})"
                            for i in range(len(COMMANDS)))])
    subprocess.run(["gnuplot", "-e", plot], check=True)
    sys.exit(0 if all(v == "PASS" for v in verdicts) and rss_ok else 1)


if __name__ == "__main__":
    main()

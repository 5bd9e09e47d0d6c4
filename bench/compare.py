"""Times the listing against its peers on loopback workloads of growing size.

For each workload: start it, check that the listing and `ss -tuanp` agree on
every socket of the workload, time its commands in one hyperfine run (inside
a network namespace of its own, or on two cores, where the workload says
so), measure peak RSS, stop the workload. Writes bench/results/README.md and
bench/results/time.png, and prints PASS or FAIL for each target.

    compare.py [--only 'NAME;...']   runs only the workloads named, separated by
                                     semicolons (for a quick look; the results
                                     files are written from those alone)
"""

import json
import os
import re
import statistics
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
    ("iphelper-stat -e", STAT + " -e"),
    ("ss -tuanp", "ss -tuanp"),
    ("ss -tuan", "ss -tuan"),
    ("netstat -tuanp", "netstat -tuanp"),
    ("lsof -i -n -P", "lsof -i -n -P"),
    ("psutil", PSUTIL),
]

# The commands of the workloads that time only the listing and ss.
FEW = ["iphelper-list", "ss -tuan"]
# The commands of the workloads that time iphelper-stat against ss.
STAT_PEERS = ["iphelper-list", "iphelper-stat", "iphelper-stat -e", "ss -tuanp"]


def workload(name, processes=0, connections=0, udp=0, unbound=0, commands=None, wrap=(), growth=False):
    """processes, connections per process, UDP sockets per family per process, TCP sockets
    per process never bound; the commands timed (all by default); what hyperfine runs under."""
    return {"name": name, "processes": processes, "connections": connections, "udp": udp,
            "unbound": unbound, "commands": commands or [label for label, _ in COMMANDS],
            "wrap": list(wrap), "growth": growth}


EMPTY = "empty network namespace"
TWO_CORES = "10,000 TCP over 1,000 processes on 2 cores"
BIG = "100,000 sockets over 10 processes"
UNBOUND = "100,000 sockets over 10 processes, 1,000 held unbound"
WORKLOADS = [
    workload(EMPTY, commands=["iphelper-list", "ss -tuan", "ss -tuanp"], wrap=["unshare", "-n"]),
    workload("idle"),
    workload("1,000 TCP in one process", 1, 1000, 50),
    workload("10,000 TCP in one process", 1, 10000, 50),
    workload("10,000 TCP over 1,000 processes", 1000, 10, 1),
    workload(TWO_CORES, 1000, 10, 1, commands=FEW + ["ss -tuanp"], wrap=["taskset", "-c", "0,1"]),
    workload(BIG, 10, 4950, 50, growth=True),
    workload(UNBOUND, 10, 4950, 50, unbound=100, commands=FEW),
    # The growth curve: 10 processes, from 1,000 to 200,000 sockets.
    workload("growth: 1,000 sockets", 10, 45, 2, commands=FEW, growth=True),
    workload("growth: 5,000 sockets", 10, 245, 2, commands=FEW, growth=True),
    workload("growth: 20,000 sockets", 10, 995, 2, commands=FEW, growth=True),
    workload("growth: 50,000 sockets", 10, 2495, 2, commands=FEW, growth=True),
    workload("growth: 200,000 sockets", 10, 9945, 2, commands=FEW, growth=True),
]

# workload, command measured, peer: the command's time over the peer's must be at most this
TARGETS = [
    (EMPTY, "iphelper-list", "ss -tuan", 0.8),
    ("idle", "iphelper-list", "ss -tuanp", 0.5),
    ("10,000 TCP over 1,000 processes", "iphelper-list", "ss -tuanp", 0.35),
    ("10,000 TCP over 1,000 processes", "iphelper-list", "ss -tuan", 1.0),
    ("10,000 TCP over 1,000 processes", "iphelper-stat", "ss -tuanp", 0.5),
    ("10,000 TCP over 1,000 processes", "iphelper-stat -e", "ss -tuanp", 0.5),
    (TWO_CORES, "iphelper-list", "ss -tuan", 1.0),
    (BIG, "iphelper-list", "ss -tuanp", 0.15),
    (BIG, "iphelper-list", "ss -tuan", 1.0),
]
# The largest time per socket of the growth curve over the smallest.
GROWTH_LIMIT = 1.5
# Held unbound sockets cost nothing: the listing's share of ss -tuan's time with
# them over its share without, and the dumps (sendto calls) of one listing.
UNBOUND_LIMIT = 1.1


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


def unmapped(address):
    """'::ffff:127.0.0.1' -> '127.0.0.1', as endpoint() writes ss's addresses."""
    return address[len("::ffff:"):] if address.startswith("::ffff:") and "." in address else address


def stat_sockets(pids):
    """The workload's sockets in iphelper-stat's JSON; a process not named "workload" fails."""
    sockets = set()
    for o in json.loads(run(STAT + " --json")):
        if o["pid"] not in pids:
            continue
        if o["process"] != "workload":
            sys.exit(f"FAIL iphelper-stat names process {o['pid']} {o['process']!r}")
        remote = None if o["remote_address"] is None else (unmapped(o["remote_address"]), o["remote_port"])
        sockets.add((o["protocol"], (unmapped(o["local_address"]), o["local_port"]), remote, o["pid"]))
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


def dumps_of_listing(wrap):
    """The sock_diag requests (sendto calls) of one listing. strace stops the
    listing at those calls alone (--seccomp-bpf): stopped at every call, a
    large listing takes so long that what it keeps between calls grows old."""
    with tempfile.NamedTemporaryFile(mode="r") as trace:
        subprocess.run(wrap + ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=sendto", "-o", trace.name,
                               LISTING],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return sum(1 for line in trace if "sendto(" in line)


def peak_rss_kb(command, wrap=()):
    with tempfile.NamedTemporaryFile(mode="r") as report:
        subprocess.run(list(wrap) + ["/usr/bin/time", "-o", report.name, "-f", "%M", "sh", "-c",
                                     command + " >/dev/null"],
                       stderr=subprocess.DEVNULL)
        # The largest resident set of the shell and what it ran: the command's own
        return int(report.read().strip().splitlines()[-1])


# Each workload's runs come in this many hyperfine rounds of every command:
# the machine's speed drifts, and rounds spread each command over the same stretch.
ROUNDS = 5


def time_commands(runs, labels, wrap):
    """Medians of the commands `labels`, timed in ROUNDS interleaved hyperfine rounds under `wrap`."""
    times = {}
    for _ in range(ROUNDS):
        with tempfile.NamedTemporaryFile(suffix=".json") as export:
            args = wrap + ["hyperfine", "--shell=sh", "--warmup", "1", "--runs", str(max(2, runs // ROUNDS)),
                           "--ignore-failure", "--export-json", export.name, "--style", "basic"]
            for label, command in COMMANDS:
                if label in labels:
                    args += ["-n", label, command + " >/dev/null"]
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
            for r in json.load(open(export.name))["results"]:
                times.setdefault(r["command"], []).extend(r["times"])
    return {label: statistics.median(t) for label, t in times.items()}


def settle():
    """Waits (a minute at most) for sockets that earlier runs left in TIME_WAIT."""
    for _ in range(70):
        if int(run("ss -tanH state time-wait | wc -l")) < 100:
            return
        time.sleep(1)


def main():
    only = None
    if len(sys.argv) == 3 and sys.argv[1] == "--only":
        only = set(sys.argv[2].split(";"))
    os.makedirs(RESULTS, exist_ok=True)
    rows = []
    for w in WORKLOADS:
        if only is not None and w["name"] not in only:
            continue
        settle()
        name = w["name"]
        workload = None
        if w["processes"]:
            workload = subprocess.Popen([WORKLOAD, str(w["processes"]), str(w["connections"]), str(w["udp"]),
                                         str(w["unbound"])],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if workload.stdout.readline().strip() != "ready":
                sys.exit(f"workload {name} did not start")
        try:
            count = cross_check(name) if w["processes"] else 0
            wrap = w["wrap"]
            sockets = int(run(" ".join(wrap + ["ss", "-tuanH"]) + " | wc -l"))
            runs = 5 if sockets > 20000 else 10 if sockets > 5000 else 30
            medians = time_commands(runs if w["commands"] == [l for l, _ in COMMANDS] else 3 * runs,
                                    w["commands"], wrap)
            rss = {label: sorted(peak_rss_kb(command, wrap) for _ in range(3))[1]
                   for label, command in COMMANDS if label in w["commands"]}
            dumps = dumps_of_listing(wrap) if name in (BIG, UNBOUND, EMPTY) else None
        finally:
            if workload:
                workload.stdin.close()
                workload.wait()
        rows.append({"name": name, "sockets": sockets, "workload": count, "median": medians, "rss": rss,
                     "growth": w["growth"], "dumps": dumps})
        print(name, {k: round(v, 4) for k, v in medians.items()}, "dumps", dumps)

    cores = os.cpu_count()
    lines = [f"# Listing against its peers\n",
             f"Machine: {cores} cores. Medians of hyperfine runs in {ROUNDS} interleaved rounds, output to /dev/null; "
             f"ratio = command's median / iphelper-list's; RSS = peak resident set, median of three (`/usr/bin/time`); "
             f"- = not timed in that workload. The empty network namespace is `unshare -n`; on 2 cores every "
             f"command runs under `taskset -c 0,1`.\n",
             "Produced by `bench/run`.\n"]
    header = "| workload | sockets | " + " | ".join(f"{label} s (ratio)" for label, _ in COMMANDS) + " |"
    lines += [header, "|" + "---|" * (2 + len(COMMANDS))]

    def cell(row, label):
        if label not in row["median"]:
            return "-"
        return f"{row['median'][label]:.4f} ({row['median'][label] / row['median']['iphelper-list']:.2f})"

    for row in rows:
        lines.append(f"| {row['name']} | {row['sockets']} | " + " | ".join(cell(row, l) for l, _ in COMMANDS) + " |")
    lines += ["", "| workload | " + " | ".join(f"{label} RSS KB" for label, _ in COMMANDS) + " |",
              "|" + "---|" * (1 + len(COMMANDS))]
    for row in rows:
        lines.append(f"| {row['name']} | " + " | ".join(str(row["rss"].get(label, "-")) for label, _ in COMMANDS) + " |")
    lines += ["", "| target | measured | verdict |", "|---|---|---|"]
    verdicts = []

    def verdict(text, measured, ok):
        verdicts.append("PASS" if ok else "FAIL")
        lines.append(f"| {text} | {measured} | {verdicts[-1]} |")
        print(f"{verdicts[-1]} {text}: {measured}")

    named = {r["name"]: r for r in rows}
    for workload, subject, command, limit in TARGETS:
        if workload not in named:
            continue
        row = named[workload]
        ratio = row["median"][subject] / row["median"][command]
        verdict(f"{workload}: {subject} / {command} <= {limit:.2f}", f"{ratio:.3f}", ratio <= limit)
    if BIG in named:
        big = named[BIG]
        if "netstat -tuanp" in big["rss"]:
            verdict("100,000 sockets: listing RSS <= netstat's",
                    f"{big['rss']['iphelper-list']} KB vs {big['rss']['netstat -tuanp']} KB",
                    big["rss"]["iphelper-list"] <= big["rss"]["netstat -tuanp"])
        for stat in ("iphelper-stat", "iphelper-stat -e"):
            verdict(f"100,000 sockets: {stat} RSS <= ss -tuanp's",
                    f"{big['rss'][stat]} KB vs {big['rss']['ss -tuanp']} KB",
                    big["rss"][stat] <= big["rss"]["ss -tuanp"])
    # Time per socket: what each step of the curve adds to the listing's time
    # (the same 10 processes, more sockets), over the sockets it adds; fixed
    # costs such as starting the process and reading /proc drop out.
    curve = sorted((r for r in rows if r["growth"]), key=lambda r: r["sockets"])
    for label in ("iphelper-list", "ss -tuan"):
        for before, r in zip(curve, curve[1:]):
            r.setdefault("per_socket", {})[label] = (r["median"][label] - before["median"][label]) / \
                                                    (r["sockets"] - before["sockets"])
    steps = [r for r in curve if "per_socket" in r]
    if steps:
        own = [r["per_socket"]["iphelper-list"] for r in steps]
        worst = max(own) / min(own)
        per_socket = ", ".join(f"{v * 1e6:.2f}" for v in own)
        verdict(f"growth {curve[0]['sockets']} to {curve[-1]['sockets']} sockets: largest time per added socket "
                f"/ smallest <= {GROWTH_LIMIT:.2f}", f"{worst:.2f} ({per_socket} us)",
                min(own) > 0 and worst <= GROWTH_LIMIT)
    if BIG in named and UNBOUND in named:
        share = lambda r: r["median"]["iphelper-list"] / r["median"]["ss -tuan"]
        cost = share(named[UNBOUND]) / share(named[BIG])
        verdict(f"1,000 held unbound beside 100,000: listing / ss -tuan with them over without <= "
                f"{UNBOUND_LIMIT:.2f}, same dumps",
                f"{cost:.3f}; dumps {named[UNBOUND]['dumps']} vs {named[BIG]['dumps']}",
                cost <= UNBOUND_LIMIT and named[UNBOUND]["dumps"] == named[BIG]["dumps"])
    micro = os.path.join(BUILD, "bench", "micro.txt")
    if os.path.exists(micro):
        lines += ["", "Microbenchmarks (Google Benchmark):", "", "```", open(micro).read().strip(), "```"]
    open(os.path.join(RESULTS, "README.md"), "w").write("\n".join(lines) + "\n")

    data = os.path.join(RESULTS, "time.dat")
    main_rows = [r for r in rows if r["name"] not in (EMPTY, TWO_CORES, UNBOUND)]
    with open(data, "w") as f:
        f.write("sockets " + " ".join(f'"{label}"' for label, _ in COMMANDS) + "\n")
        for row in sorted(main_rows, key=lambda r: r["sockets"]):
            f.write(f"{row['sockets']} " + " ".join(f"{row['median'][label]:.5f}" if label in row["median"] else "NaN"
                                                     for label, _ in COMMANDS) + "\n")
    growth = os.path.join(RESULTS, "growth.dat")
    with open(growth, "w") as f:
        f.write('sockets "iphelper-list us per added socket" "ss -tuan us per added socket"\n')
        for r in steps:
            f.write(f"{r['sockets']} {r['per_socket']['iphelper-list'] * 1e6:.3f} "
                    f"{r['per_socket']['ss -tuan'] * 1e6:.3f}\n")
    plot = "; ".join([
        "set terminal pngcairo size 1400,600", f"set output '{os.path.join(RESULTS, 'time.png')}'",
        "set multiplot layout 1,2", "set datafile missing 'NaN'",
        "set logscale xy", "set xlabel 'sockets on the machine'", "set ylabel 'median time (s)'",
        "set key top left", "set grid",
        "plot " + ", ".join(f"'{data}' using 1:{i + 2} with linespoints title columnhead({i + 2})"
                            for i in range(len(COMMANDS))),
        "unset logscale y", "set yrange [0:*]", "set xlabel 'sockets on the machine (10 processes)'",
        "set ylabel 'time per socket added since the last point (us)'",
        f"plot '{growth}' using 1:2 with linespoints title columnhead(2), "
        f"'{growth}' using 1:3 with linespoints title columnhead(3)" if steps
        else "plot 0 title 'no growth curve in this run'",
        "unset multiplot"])
    subprocess.run(["gnuplot", "-e", plot], check=True)
    sys.exit(0 if all(v == "PASS" for v in verdicts) else 1)


if __name__ == "__main__":
    main()

"""A scrape of iphelper-stat --listen against one iphelper-stat listing, and the
server's memory over 1,000 scrapes, at 10,000 TCP connections over 1,000
processes. Writes bench/results/prometheus.md.

The scrape is timed as a client sees it, `curl` included (its own start
counts against the scrape), in interleaved hyperfine rounds with the listing
written to /dev/null; beside it, the server's own iphelper_scrape_duration_seconds.
"""

import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
STAT = os.path.join(BUILD, "process", "stat", "iphelper-stat")
WORKLOAD = os.path.join(BUILD, "bench", "workload")
RESULTS = os.path.join(ROOT, "bench", "results", "prometheus.md")
ROUNDS = 5
RUNS = 20  # of each command in a round
SCRAPES = 1000
# The largest ratio of a scrape's time to a listing's, and of the server's
# peak resident set (VmHWM) after the scrapes to its peak after the first ten:
# the resident set itself goes up and down as the allocator hands pages back.
SCRAPE_LIMIT = 1.0
MEMORY_LIMIT = 1.1


def scrape(url):
    return urllib.request.urlopen(url, timeout=60).read().decode()


def sample(text, metric):
    """The values of `metric`'s series, by their label text."""
    return {m.group(1) or "": float(m.group(2))
            for m in re.finditer(r"^" + metric + r"(?:\{(.*)\})? (\S+)$", text, re.M)}


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f)
    return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


def main():
    load_before = os.getloadavg()
    workload = subprocess.Popen([WORKLOAD, "1000", "10", "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    server = None
    try:
        if workload.stdout.readline().strip() != "ready":
            sys.exit("the workload did not start")
        server = subprocess.Popen([STAT, "--listen", "127.0.0.1:0", "--max-series", "0"],
                                  stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().split()[-1]

        # The scrape holds what the listing holds.
        listed = json.loads(subprocess.run([STAT, "--json"], check=True, capture_output=True).stdout)
        workload_listed = sum(1 for o in listed if o["process"] == "workload")
        text = scrape(url)
        connections = sum(v for k, v in sample(text, "iphelper_connections").items()
                          if 'process="workload"' in k)
        listeners = sum(v for k, v in sample(text, "iphelper_listener_info").items()
                        if 'process="workload"' in k)
        print(f"workload endpoints: listed {workload_listed}, scraped {connections + listeners:.0f}")

        times = {}
        for _ in range(ROUNDS):
            with tempfile.NamedTemporaryFile(suffix=".json") as export:
                subprocess.run(["hyperfine", "-N", "--warmup", "2", "--runs", str(RUNS), "--export-json",
                                export.name, "--style", "basic", "--output", "null",
                                "-n", "listing", STAT,
                                "-n", "scrape", f"curl -sf -o /dev/null {url}"],
                               check=True, stdout=subprocess.DEVNULL)
                for r in json.load(open(export.name))["results"]:
                    times.setdefault(r["command"], []).extend(r["times"])
        # As Prometheus scrapes: one kept connection, no client to start; each
        # scrape right after a listing, both timed here.
        parts = urllib.parse.urlsplit(url)
        client = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        for _ in range(ROUNDS * RUNS):
            start = time.perf_counter()
            subprocess.run([STAT], stdout=subprocess.DEVNULL, check=True)
            times.setdefault("listing, paired", []).append(time.perf_counter() - start)
            start = time.perf_counter()
            client.request("GET", parts.path)
            client.getresponse().read()
            times.setdefault("kept connection", []).append(time.perf_counter() - start)
        client.close()
        medians = {k: statistics.median(v) for k, v in times.items()}

        durations, memory = [], []
        for n in range(1, SCRAPES + 1):
            text = scrape(url)
            durations.append(sample(text, "iphelper_scrape_duration_seconds")[""])
            if n in (10, 100, 250, 500, 750, 1000):
                memory.append((n, *rss_kb(server.pid)))
        exposition_kb = len(text.encode()) / 1024
    finally:
        if server:
            server.kill()
            server.wait()
        workload.stdin.close()
        workload.wait()
    load_after = os.getloadavg()

    ratio = medians["kept connection"] / medians["listing, paired"]
    curl_ratio = medians["scrape"] / medians["listing"]
    server_ratio = statistics.median(durations) / medians["listing, paired"]
    growth = memory[-1][2] / memory[0][2]
    verdicts = [("scrape over a kept connection / listing", ratio, SCRAPE_LIMIT), ("peak RSS after 1,000 scrapes / after 10", growth, MEMORY_LIMIT)]
    lines = [
        "# A scrape against a listing\n",
        f"10,000 TCP connections over 1,000 processes (`bench/workload 1000 10 1`), {os.cpu_count()} cores, "
        f"load average {load_before[0]:.1f} before and {load_after[0]:.1f} after (other work on the machine: "
        "the ratios are the figures). Medians of hyperfine runs (`-N`) in "
        f"{ROUNDS} interleaved rounds of {RUNS}: the listing is `iphelper-stat` to /dev/null, the scrape "
        "`curl` of `iphelper-stat --listen`'s /metrics, curl's own start included; then "
        f"{ROUNDS * RUNS} pairs of a listing and a scrape over one kept connection as Prometheus makes them, "
        "each timed by the script. Produced by `bench/scrape.py` in a network namespace of its own "
        "(`bench/run` builds the workload and runs it).\n",
        "| what | median s | ratio to the listing |",
        "|---|---|---|",
        f"| iphelper-stat listing (hyperfine) | {medians['listing']:.4f} | 1 |",
        f"| scrape with curl (hyperfine) | {medians['scrape']:.4f} | {curl_ratio:.2f} |",
        f"| iphelper-stat listing (paired) | {medians['listing, paired']:.4f} | 1 |",
        f"| scrape over a kept connection (paired) | {medians['kept connection']:.4f} | {ratio:.2f} |",
        f"| scrape, the server's iphelper_scrape_duration_seconds ({SCRAPES} scrapes) | "
        f"{statistics.median(durations):.4f} | {server_ratio:.2f} (to the paired listing) |",
        "",
        f"The server's memory over {SCRAPES} scrapes (exposition {exposition_kb:.0f} KiB, no bound on series):\n",
        "| scrapes | VmRSS KiB | VmHWM KiB |",
        "|---|---|---|",
    ] + [f"| {n} | {rss} | {hwm} |" for n, rss, hwm in memory] + [""]
    for what, value, limit in verdicts:
        verdict = "PASS" if value <= limit else "FAIL"
        lines.append(f"- {verdict}: {what} = {value:.2f} (at most {limit})")
        print(f"{verdict} {what} = {value:.2f} (at most {limit})")
    with open(RESULTS, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

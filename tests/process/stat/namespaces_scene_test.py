"""namespaces_scene_test.py STAT: iphelper-stat -N and --all-namespaces in
scenes of network namespaces that the test makes: two named ones (`ip netns
add`), one held only by a process (`unshare -n`), one held only by a bind
mount (a TIME_WAIT socket, held by no process, in it), their holders in cgroup
v2 directories named as systemd and Docker name them. Each namespace's rows,
by -N in each of its forms and in the --all-namespaces table and JSON, are
those of `ss -t4anpH` run in it; the Netns and Unit columns, JSON's keys and
the summary's counts by namespace say where each row came from. Everything
made is removed however the test ends. Exit status 0 when all holds, 1 when
not, 77 without root, ip, ss, nsenter or unshare.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

STAT = sys.argv[1]
TAG = f"iph{os.getpid()}"
ID = "d548c5b83fa61d8e3bd86ad42a7ffea9b7c86e3f9d8095c1577d3e1270bb9420"
HOLDER = r"""
import os, signal, socket, sys
port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen()
client = socket.create_connection(("127.0.0.1", port))
accepted, _ = listener.accept()
os.write(1, b"ready\n")
signal.pause()
"""
# A connection closed by its client first: the client's side stays in
# TIME_WAIT, held by no process.
TIME_WAIT = r"""
import socket
listener = socket.socket()
listener.bind(("127.0.0.1", 7070))
listener.listen()
client = socket.create_connection(("127.0.0.1", 7070))
accepted, _ = listener.accept()
client.close()
accepted.recv(1)
accepted.close()
"""
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def inode(path):
    return os.stat(path).st_ino


def cgroup2_root():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            if " - cgroup2 " in line:
                return line.split()[4]
    return None


# ss's states as iphelper-stat names them.
SS_STATES = {"LISTEN": "LISTEN", "ESTAB": "ESTABLISHED", "TIME-WAIT": "TIME_WAIT"}


def ss_rows(enter):
    """(local, peer, state, pid) of each IPv4 TCP endpoint that ss sees
    after `enter` (the words that run it in the namespace)."""
    out = subprocess.run(enter + ["ss", "-t4anpH"], capture_output=True, text=True, check=True)
    rows = set()
    for line in out.stdout.splitlines():
        words = line.split()
        state, local, peer = SS_STATES.get(words[0], words[0]), words[3], words[4]
        pid = 0
        if len(words) > 5 and "pid=" in words[5]:
            pid = int(words[5].split("pid=")[1].split(",")[0])
        rows.add((local, None if peer.endswith(":*") else peer, state, pid))
    return rows


def stat_rows(args, netns=None):
    """The same of iphelper-stat's JSON; of namespace `netns` (its inode) alone where given."""
    out = run(STAT, "-t4", "--json", *args)
    check(out.returncode == 0, f"{args}: exit status {out.returncode}: {out.stderr}")
    rows = set()
    for e in json.loads(out.stdout or "[]"):
        if netns is not None and e["netns"] != netns:
            continue
        peer = None if e["remote_address"] is None else f"{e['remote_address']}:{e['remote_port']}"
        rows.add((f"{e['local_address']}:{e['local_port']}", peer, e["state"], e["pid"]))
    return rows


class Scene:
    def __init__(self):
        self.names, self.children, self.mounts, self.cgroups = [], [], [], []
        self.dir = tempfile.mkdtemp(prefix=TAG)

    def named(self, name):
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.names.append(name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        return ["ip", "netns", "exec", name]

    def hold(self, enter, port):
        child = subprocess.Popen(enter + [sys.executable, "-c", HOLDER, str(port)],
                                 stdout=subprocess.PIPE, text=True)
        self.children.append(child)
        if child.stdout.readline() != "ready\n":
            raise RuntimeError(f"a holder in {enter} failed")
        return child.pid

    def mounted(self):
        path = os.path.join(self.dir, "netns")
        open(path, "w").close()
        subprocess.run(["unshare", f"--net={path}", "true"], check=True)
        self.mounts.append(path)
        subprocess.run(["nsenter", f"--net={path}", "sh", "-c",
                        f"ip link set lo up && {sys.executable} -c '{TIME_WAIT}'"], check=True)
        return path

    def cgroup(self, root, path, pid):
        """Moves `pid` into cgroup `path` (under root), made for the test."""
        whole = root
        for part in path.strip("/").split("/"):
            whole = os.path.join(whole, part)
            if not os.path.isdir(whole):
                os.mkdir(whole)
                self.cgroups.append(whole)
        with open(os.path.join(whole, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def close(self):
        for child in self.children:
            child.kill()
            child.wait()
        for cgroup in reversed(self.cgroups):
            try:
                os.rmdir(cgroup)
            except OSError as e:
                print("cannot remove", cgroup, e, file=sys.stderr)
        for path in self.mounts:
            subprocess.run(["umount", path])
        shutil.rmtree(self.dir, ignore_errors=True)
        for name in self.names:
            subprocess.run(["ip", "netns", "delete", name])


def main():
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        return 77
    for tool in ("ip", "ss", "nsenter", "unshare"):
        if shutil.which(tool) is None:
            print("needs", tool, file=sys.stderr)
            return 77
    scene = Scene()
    try:
        web, db = f"{TAG}-web", f"{TAG}-db"
        enter_web, enter_db = scene.named(web), scene.named(db)
        web_pid = scene.hold(enter_web, 8080)
        db_pid = scene.hold(enter_db, 5432)
        held_pid = scene.hold(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'],
                              9090)
        mounted = scene.mounted()
        held_path = f"/proc/{held_pid}/ns/net"
        spaces = {
            "web": (["ip", "netns", "exec", web], inode(f"/run/netns/{web}"), web),
            "db": (["ip", "netns", "exec", db], inode(f"/run/netns/{db}"), db),
            "held": (["nsenter", f"--net={held_path}"], inode(held_path), None),
            "mounted": (["nsenter", f"--net={mounted}"], inode(mounted), None),
        }
        root = cgroup2_root()
        units = {}
        try:
            if root is not None:
                top = f"/{TAG}.slice"
                scene.cgroup(root, f"{top}/system.slice/{TAG}-web.service", web_pid)
                scene.cgroup(root, f"{top}/system.slice/docker-{ID}.scope", db_pid)
                units = {web_pid: (f"{TAG}-web.service", None),
                         db_pid: (f"docker-{ID}.scope", ID)}
        except OSError as e:
            print("no cgroups to make here:", e, file=sys.stderr)

        # Each namespace by -N in each form that names it, against ss in it.
        forms = {"web": [web, f"/run/netns/{web}", str(web_pid)], "db": [db],
                 "held": [str(held_pid), held_path], "mounted": [mounted]}
        for key, (enter, netns, name) in spaces.items():
            expected = ss_rows(enter)
            check(expected, f"{key}: ss sees endpoints")
            for form in forms[key]:
                check(stat_rows(["-N", form]) == expected, f"-N {form}: as ss in {key}")
            # And as part of every namespace's listing.
            check(stat_rows(["--all-namespaces"], netns) == expected,
                  f"--all-namespaces: {key}'s rows as ss's")

        # -N's watch: that namespace's endpoints, opened at the first refresh.
        watched = run(STAT, "-t4", "-N", web, "--watch", "0.1", "--count", "1", "--events")
        opened = set()
        for line in watched.stdout.splitlines():
            words = line.split()
            opened.add((words[3], None if words[4] == "*:*" else words[4], words[5], int(words[6])))
        check(watched.returncode == 0 and opened == ss_rows(spaces["web"][0]),
              f"-N {web} --watch: {opened}")

        # --all-namespaces' watch: each namespace's endpoints apart, its
        # Netns and Unit last on each change line.
        watched = run(STAT, "-t4", "--all-namespaces", "--watch", "0.1", "--count", "1",
                      "--events")
        for key, (enter, netns, name) in spaces.items():
            opened = set()
            for line in watched.stdout.splitlines():
                words = line.split()
                if words[-2] == (name or str(netns)):
                    opened.add((words[3], None if words[4] == "*:*" else words[4], words[5],
                                int(words[6])))
            check(watched.returncode == 0 and opened == ss_rows(enter),
                  f"--all-namespaces --watch: {key}'s {opened}")

        # JSON's keys of each namespace and of the services.
        listed = json.loads(run(STAT, "-t4", "--json", "--all-namespaces").stdout)
        for key, (_, netns, name) in spaces.items():
            rows = [e for e in listed if e["netns"] == netns]
            check(rows and all(e["netns_name"] == name for e in rows), f"{key}: netns_name {name}")
        for pid, (unit, container) in units.items():
            rows = [e for e in listed if e["pid"] == pid]
            check(rows and all(e["unit"] == unit and e["container_id"] == container for e in rows),
                  f"pid {pid}: unit {unit}, container {container}: {rows[:1]}")

        # The table: Netns (name, else inode) and Unit around the columns.
        table = run(STAT, "-t4", "--all-namespaces").stdout.splitlines()
        check(table[0].split()[:2] == ["Netns", "Proto"] and table[0].split()[-1] == "Unit",
              f"the table's header: {table[0]}")
        # The scene's rows alone: other tests' namespaces on this machine may
        # listen on the same addresses.
        ours = {name or str(netns) for _, netns, name in spaces.values()}
        by_port = {}
        for line in table[1:]:
            words = line.split()
            if words[0] in ours:
                by_port.setdefault(words[2], []).append(words)
        check(by_port.get("127.0.0.1:8080") and all(w[0] == web for w in by_port["127.0.0.1:8080"]),
              "8080 is web's")
        if units:
            check(all(w[-1] == f"{TAG}-web.service" for w in by_port["127.0.0.1:8080"]),
                  "web's unit")
            check(all(w[-1] == f"docker:{ID[:12]}" for w in by_port["127.0.0.1:5432"]),
                  f"db's container: {by_port['127.0.0.1:5432']}")
        check(by_port.get("127.0.0.1:9090") and
              all(w[0] == str(spaces["held"][1]) for w in by_port["127.0.0.1:9090"]),
              "a namespace without name shows its inode")

        # The summary: each namespace's counts, apart.
        summary = json.loads(run(STAT, "-t4", "-s", "--json", "--all-namespaces").stdout)
        for key, (enter, netns, name) in spaces.items():
            counts = {}
            for local, peer, state, pid in ss_rows(enter):
                counts[state] = counts.get(state, 0) + 1
            got = {r["state"]: r["ipv4"] for r in summary["rows"] if r["netns"] == netns}
            check(got == counts, f"-s --all-namespaces: {key}'s counts {got}, ss's {counts}")
            check(all(r["netns_name"] == name for r in summary["rows"] if r["netns"] == netns),
                  f"-s: {key}'s name")

        # Without privileges: the caller's own namespace, and why not the others.
        if shutil.which("setpriv"):
            out = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", STAT,
                      "-t4", "--json", "--all-namespaces")
            own = inode("/proc/self/ns/net")
            rows = json.loads(out.stdout or "null")
            check(out.returncode == 0 and isinstance(rows, list)
                  and all(e["netns"] == own for e in rows)
                  and "without CAP_SYS_ADMIN" in out.stderr and len(out.stderr.splitlines()) <= 6,
                  f"unprivileged --all-namespaces: {out.returncode} {out.stderr!r}")

        # What -N cannot name: a usage error that says why.
        gone = subprocess.Popen(["true"])
        gone.wait()
        for form, says in [(f"{TAG}-none", "no network namespace is named"),
                           (str(gone.pid), "no process has pid"),
                           (f"{scene.dir}/none", "cannot open network namespace"),
                           (scene.dir, "names no network namespace"),
                           ("", "a network namespace is named by")]:
            out = run(STAT, "-N", form)
            check(out.returncode == 2 and says in out.stderr and out.stdout == "",
                  f"-N '{form}': {out.returncode} {out.stderr!r}")
    finally:
        scene.close()
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())

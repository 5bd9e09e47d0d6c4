"""What the watch's scene tests share: a network namespace of their own, the
failures that they gather, and the report and status they end with."""

import ctypes
import os
import subprocess
import sys

failures = []


def own_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if os.geteuid() != 0 or libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        print("skipped: needs root to make a network namespace")
        sys.exit(77)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def report():
    for failure in failures:
        print("FAIL", failure)
    print("ok" if not failures else f"{len(failures)} failed")
    sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Runs a command and prints "<wall seconds> <peak RSS KB> <peak anonymous RSS KB>" to the
file named by the first argument. Peak RSS is the kernel's high-water mark (it counts the
database file's pages the program maps); the anonymous peak is sampled every 20 ms.

    scripts/peak_memory.py OUT_FILE COMMAND [ARGS...]
"""
import subprocess
import sys
import time


def field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    out, command = sys.argv[1], sys.argv[2:]
    started = time.perf_counter()
    child = subprocess.Popen(command)
    hwm = anon = 0
    while child.poll() is None:
        hwm = max(hwm, field(child.pid, "VmHWM"))
        anon = max(anon, field(child.pid, "RssAnon"))
        time.sleep(0.02)
    wall = time.perf_counter() - started
    with open(out, "w") as f:
        f.write(f"{wall:.2f} {hwm} {anon}\n")
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Wake-ups of an idle streamd.

Starts the daemon, lets it settle, then counts the voluntary context
switches of all its threads over a window (10 s by default) in which nothing
talks to it. An idle daemon should show none: every count above zero is a
thread that woke without a reason.

Usage: bench/idle_wakeups.py [path/to/streamd] [--seconds S] [-- extra streamd options]
The default binary is build/framework/app/streamd under the source root.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

STARTED = b"STARTED VelmoConnect services."


def switches(pid):
    """{thread id: (name, voluntary context switches)} of every thread."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        name, count = "?", None
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith("voluntary_ctxt_switches:"):
                        count = int(line.split()[1])
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        if count is not None:
            out[int(tid)] = (name, count)
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("streamd", nargs="?", default=os.path.join(root, "build/framework/app/streamd"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="streamd-idle-")
    proc = subprocess.Popen([args.streamd, "--clientid", "bench", "--controller-unix-socket-path",
                             os.path.join(workdir, "controller"), "--log-level", "2"] + args.extra,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for line in proc.stdout:
            if line.rstrip(b"\n") == STARTED:
                break
        else:
            raise RuntimeError("streamd ended before starting (status %s)" % proc.wait())
        time.sleep(args.settle)
        before = switches(proc.pid)
        time.sleep(args.seconds)
        after = switches(proc.pid)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    total = 0
    print("idle wake-ups of streamd over %.1f s (voluntary context switches per thread):" % args.seconds)
    for tid in sorted(after):
        name, count = after[tid]
        delta = count - before.get(tid, (name, count))[1]
        total += delta
        print("  %-16s tid %-8d %d" % (name, tid, delta))
    print("total: %d" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())

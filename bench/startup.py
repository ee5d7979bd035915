#!/usr/bin/python3
"""Start-up and stop of streamd.

Starts the daemon several times and prints
  - the median time from exec to the controller socket accepting a
    connection (polled every 0.2 ms),
  - the median time from exec to the line "STARTED VelmoConnect services.",
  - the median time from SIGINT to the exit,
  - the median idle proportional set size (PSS, /proc/PID/smaps_rollup) one
    second after the started line.

Usage: bench/startup.py [path/to/streamd] [--runs N] [-- extra streamd options]
The default binary is build/framework/app/streamd under the source root.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

STARTED = b"STARTED VelmoConnect services."
STOPPED = b"STOPPED VelmoConnect services."


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss line in smaps_rollup")


def one_run(streamd, socket_path, extra):
    args = [streamd, "--clientid", "bench", "--controller-unix-socket-path", socket_path,
            "--log-level", "2"] + extra
    begin = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                try:
                    probe.connect(socket_path)
                    break
                except OSError:
                    if proc.poll() is not None:
                        raise RuntimeError("streamd ended before listening (status %s)" % proc.returncode)
                    time.sleep(0.0002)
        listening = time.monotonic() - begin
        for line in proc.stdout:
            if line.rstrip(b"\n") == STARTED:
                break
        else:
            raise RuntimeError("streamd ended before starting (status %s)" % proc.wait())
        started = time.monotonic() - begin

        time.sleep(1.0)  # idle for a second, as the measure asks
        pss = pss_kib(proc.pid)

        stop_begin = time.monotonic()
        proc.send_signal(signal.SIGINT)
        status = proc.wait(30)
        stopped = time.monotonic() - stop_begin
        rest = proc.stdout.read()
        if status != 0 or STOPPED not in rest:
            raise RuntimeError("streamd did not stop in order (status %d)" % status)
        return started, stopped, pss, listening
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("streamd", nargs="?", default=os.path.join(root, "build", "framework", "app", "streamd"))
    parser.add_argument("--runs", type=int, default=10)
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    options = parser.parse_args(argv)
    options.extra = extra
    if not os.access(options.streamd, os.X_OK):
        print("streamd not found: %s (build it first)" % options.streamd, file=sys.stderr)
        return 2

    workdir = tempfile.mkdtemp(prefix="streamd-bench-")
    try:
        results = [one_run(options.streamd, os.path.join(workdir, "controller"), options.extra)
                   for _ in range(options.runs)]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    starts = [r[0] * 1000 for r in results]
    stops = [r[1] * 1000 for r in results]
    pss = [r[2] for r in results]
    listens = [r[3] * 1000 for r in results]
    print("streamd start-up and stop, %d runs" % options.runs)
    print("  exec -> socket       : median %.1f ms (min %.1f, max %.1f)"
          % (statistics.median(listens), min(listens), max(listens)))
    print("  exec -> STARTED line : median %.1f ms (min %.1f, max %.1f)"
          % (statistics.median(starts), min(starts), max(starts)))
    print("  SIGINT -> exit       : median %.1f ms (min %.1f, max %.1f)"
          % (statistics.median(stops), min(stops), max(stops)))
    print("  idle PSS after 1 s   : median %d KiB (min %d, max %d)" % (statistics.median(pss), min(pss), max(pss)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

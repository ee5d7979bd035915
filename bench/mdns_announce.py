#!/usr/bin/python3
"""Announcement latency of streamd through a real Avahi daemon.

Runs inside the namespaces of test/support/avahi_sandbox.py (root: only lo, a
private system bus, an Avahi daemon of its own) and prints the median, minimum
and maximum over the runs of
  - the time from the start (exec) of streamd to its record being visible to
    a running `avahi-browse -rp _velmoconnect._tcp`,
  - the time from the start of a restarted Avahi daemon (the old one ended
    with SIGTERM while streamd runs) to the record being visible again to an
    `avahi-browse` started as soon as the daemon runs.

Usage: bench/mdns_announce.py [path/to/streamd] [--runs N] [-- extra streamd options]
The default binary is build/framework/app/streamd under the source root.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "support"))
import avahi_sandbox as sandbox  # noqa: E402

STARTED = b"STARTED VelmoConnect services."
DEVICE_ID_LINE = b"deviceId    : "
MODEL = "Bench Model"
TIMEOUT = 30


class Browser:
    """A running `avahi-browse -rp` whose events are time-stamped as they come."""

    def __init__(self):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["stdbuf", "-oL", "avahi-browse", "-rp", sandbox.SERVICE_TYPE],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = []  # (time, event, name)
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            event, name, _ = sandbox.parse_browse_line(raw.decode("utf-8", "surrogateescape").rstrip("\n"))
            if event:
                with self.cond:
                    self.events.append((now, event, name))
                    self.cond.notify_all()

    def wait(self, event, name, after=0.0):
        """The time of the first `event` for `name` at or after `after`."""
        def found():
            return next((t for t, e, n in self.events if e == event and n == name and t >= after), None)
        with self.cond:
            if not self.cond.wait_for(lambda: found() is not None, TIMEOUT):
                raise RuntimeError("avahi-browse saw no %r for %s" % (event, name))
            return found()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(TIMEOUT)
        self.reader.join(TIMEOUT)


def start_streamd(streamd, socket_path, extra):
    proc = subprocess.Popen([streamd, "--clientid", "bench", "--controller-unix-socket-path", socket_path,
                             "--netif-for-deviceid", "lo", "--model-name", MODEL, "--log-level", "4"] + extra,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    device_id = None
    for line in proc.stdout:
        if line.startswith(DEVICE_ID_LINE):
            device_id = line[len(DEVICE_ID_LINE):].strip().decode()
        if line.rstrip(b"\n") == STARTED:
            break
    if device_id is None:
        proc.kill()
        raise RuntimeError("streamd did not start (status %s)" % proc.wait())
    # Keep reading so that the daemon never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, MODEL + "-" + device_id


def summary(values):
    ms = [v * 1000.0 for v in values]
    return "median %.0f ms (min %.0f, max %.0f, %d runs)" % (statistics.median(ms), min(ms), max(ms), len(ms))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("streamd", nargs="?", default=os.path.join(ROOT, "build", "framework", "app", "streamd"))
    parser.add_argument("--runs", type=int, default=5)
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    options = parser.parse_args(argv)
    streamd = os.path.abspath(options.streamd)
    if not os.access(streamd, os.X_OK):
        print("streamd not found: %s (build it first)" % streamd, file=sys.stderr)
        return 2
    if not sandbox.inside():
        reason = sandbox.refused()
        if reason:
            print("cannot run: " + reason, file=sys.stderr)
            return 2
        sandbox.enter([os.path.abspath(__file__)] + sys.argv[1:])

    workdir = tempfile.mkdtemp(prefix="streamd-mdns-bench-")
    bus = sandbox.Bus()
    avahi = sandbox.AvahiDaemon()
    browser = None
    visible, back = [], []
    try:
        avahi.start()
        browser = Browser()
        # The browser is listening once it reports a record that was there first.
        marker = sandbox.Publisher("bench marker", 1)
        browser.wait("=", "bench marker")
        for run in range(options.runs):
            begin = time.monotonic()
            proc, name = start_streamd(streamd, os.path.join(workdir, "controller%d" % run), extra)
            visible.append(browser.wait("=", name, begin) - begin)

            avahi.stop(signal.SIGTERM)
            browser.stop()
            marker.stop()
            restart = avahi.start()
            browser = Browser()
            back.append(browser.wait("=", name, restart) - restart)
            if browser.events[0][0] - browser.started < 0.05:
                print("note: run %d: the record was there before the browser looked" % run, file=sys.stderr)
            marker = sandbox.Publisher("bench marker", 1)

            proc.send_signal(signal.SIGINT)
            if proc.wait(TIMEOUT) != 0:
                raise RuntimeError("streamd did not stop in order")
            browser.wait("-", name, begin)
        marker.stop()
    finally:
        if browser:
            browser.stop()
        avahi.stop()
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print("streamd start to record visible:        " + summary(visible))
    print("Avahi daemon restart to record back:    " + summary(back))
    return 0


if __name__ == "__main__":
    sys.exit(main())

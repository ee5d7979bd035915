#!/usr/bin/python3
"""Wake-ups of an idle streamd.

Starts the daemon with a test identity (scripts/make-test-identity.sh) on a
free websocket port, lets it settle, then counts the voluntary context
switches of all its threads over a window (10 s by default) in which nothing
talks to it. An idle daemon should show none: every count above zero is a
thread that woke without a reason.

With --app, one app (python3-websockets, pinging every --ping-interval
seconds) stays connected through the window: the keep-alive monitor then
ticks every 5 s, and each ping wakes the websocket thread.

Usage: bench/idle_wakeups.py [path/to/streamd] [--seconds S] [--app] [-- extra streamd options]
The default binary is build/framework/app/streamd under the source root.
"""

import argparse
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import socket
import ssl
import tempfile
import threading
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


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
        probe.bind(("::", 0))
        return probe.getsockname()[1]


class App:
    """One connected app on a thread of this process (not counted)."""

    def __init__(self, port, ca, ping_interval):
        self.port, self.ca, self.ping_interval = port, ca, ping_interval
        self.connected = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.run(),), daemon=True)
        self.done = None
        self.thread.start()
        if not self.connected.wait(10):
            raise RuntimeError("the app could not connect")

    async def run(self):
        import websockets
        self.done = asyncio.Event()
        context = ssl.create_default_context(cafile=self.ca)
        async with websockets.connect("wss://localhost:%d/" % self.port, ssl=context,
                                      ping_interval=self.ping_interval):
            self.connected.set()
            await self.done.wait()

    def close(self):
        self.loop.call_soon_threadsafe(self.done.set)
        self.thread.join(10)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("streamd", nargs="?", default=os.path.join(root, "build/framework/app/streamd"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--settle", type=float, default=1.0)
    parser.add_argument("--app", action="store_true", help="keep one app connected")
    parser.add_argument("--ping-interval", type=float, default=30.0, help="the app's ping interval, seconds")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="streamd-idle-")
    subprocess.run([os.path.join(root, "scripts/make-test-identity.sh"), workdir], check=True)
    port = free_port()
    proc = subprocess.Popen([args.streamd, "--clientid", "bench", "--controller-unix-socket-path",
                             os.path.join(workdir, "controller"), "--log-level", "2",
                             "--websocket-port", str(port),
                             "--vc-certificate-path", os.path.join(workdir, "velmo_connect_certkey.dat"),
                             "--vc-recipient-key-path", os.path.join(workdir, "velmo_connect_recipient.pem")]
                            + args.extra,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    app = None
    try:
        for line in proc.stdout:
            if line.rstrip(b"\n") == STARTED:
                break
        else:
            raise RuntimeError("streamd ended before starting (status %s)" % proc.wait())
        if args.app:
            app = App(port, os.path.join(workdir, "ca.pem"), args.ping_interval)
        time.sleep(args.settle)
        before = switches(proc.pid)
        time.sleep(args.seconds)
        after = switches(proc.pid)
    finally:
        if app:
            app.close()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)

    total = 0
    print("idle wake-ups of streamd over %.1f s, %s (voluntary context switches per thread):" %
          (args.seconds, "one app connected" if args.app else "no app"))
    for tid in sorted(after):
        name, count = after[tid]
        delta = count - before.get(tid, (name, count))[1]
        total += delta
        print("  %-16s tid %-8d %d" % (name, tid, delta))
    print("total: %d" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())

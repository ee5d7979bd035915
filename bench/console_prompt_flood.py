#!/usr/bin/python3
"""Peak memory of speaker-console under a flood of reports while its
friendly-name prompt is open.

A scripted daemon listens on the console's fixed socket path
/tmp/quarn-controller (in a private /tmp: the script runs itself through
test/speaker-console/private_tmp.sh), the console runs in a detached tmux
session, the f key opens the prompt, and the daemon sends --count media
reports of about --size bytes each. While the prompt waits, the console's
reports wait too; the script then reads the console's peak resident size
(VmHWM), closes the prompt, waits until the screen shows the last report and
reads it again.

Usage: bench/console_prompt_flood.py [path/to/speaker-console] [--count N] [--size BYTES]
The default binary is build/speaker-console/speaker-console under the source root.
Needs tmux and mount namespaces (root).
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "support"))
from spkcon_link import Link  # noqa: E402

SOCKET_PATH = "/tmp/quarn-controller"
TIMEOUT = 60.0


def read_command(link, command):
    """Reads the console's packets until one with this command comes."""
    while True:
        value = link.read()
        if value is None:
            raise TimeoutError("no %s from the console" % command)
        if value.get("command") == command:
            return value


class Console:
    """speaker-console in a detached tmux session of a private server."""

    def __init__(self, binary, directory):
        self.tmux = ["tmux", "-S", os.path.join(directory, "tmux"), "-f", "/dev/null"]
        subprocess.run(self.tmux + ["new-session", "-d", "-s", "console", "-x", "80", "-y", "24",
                                    "env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", binary], check=True)
        out = subprocess.run(self.tmux + ["display-message", "-p", "-t", "console", "#{pane_pid}"],
                             check=True, capture_output=True, text=True).stdout
        self.pid = int(out.strip())

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "console"] + list(keys), check=True)

    def wait_screen(self, text):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            screen = subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "console"],
                                    capture_output=True, text=True).stdout
            if text in screen:
                return
            time.sleep(0.05)
        raise TimeoutError("not on the screen: " + text)

    def memory(self):
        """(VmHWM, VmRSS) in kB."""
        values = {}
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                key, _, rest = line.partition(":")
                if key in ("VmHWM", "VmRSS"):
                    values[key] = int(rest.split()[0])
        return values["VmHWM"], values["VmRSS"]

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True)


def media(index, size):
    title = "Song %d " % index
    title += "x" * (size - len(title) - 200)
    return {"command": "notifyMediaChanged",
            "mediaInfo": {"metadata": {"title": title, "artists": ["Artist"], "albumTitle": "Album",
                                       "duration": 200000}}}


def run(binary, count, size):
    directory = tempfile.mkdtemp()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET_PATH)
    server.listen(1)
    console = Console(binary, directory)
    try:
        server.settimeout(TIMEOUT)
        link = Link(server.accept()[0], TIMEOUT)
        read_command(link, "setVolumeMute")
        console.wait_screen("Connected")
        idle = console.memory()
        console.keys("f")
        console.wait_screen("Friendly Name:")

        started = time.monotonic()
        for index in range(count):
            link.send(media(index, size))
        # Granted at once on the library's thread: every report has reached
        # the console when the answer comes.
        link.send({"command": "requestResources"})
        read_command(link, "grantResources")
        sent = time.monotonic() - started
        waiting = console.memory()

        console.keys("Enter")
        read_command(link, "changeFriendlyName")
        console.wait_screen("Title: Song %d " % (count - 1))
        shown = time.monotonic() - started
        after = console.memory()
        console.keys("q")
    finally:
        console.close()
        server.close()
        os.unlink(SOCKET_PATH)

    print("%d media reports of %d bytes while the prompt is open" % (count, size))
    print("  connected, idle:       VmHWM %7d kB  VmRSS %7d kB" % idle)
    print("  all reports received:  VmHWM %7d kB  VmRSS %7d kB  (%.1f s)" % (waiting + (sent,)))
    print("  prompt closed, shown:  VmHWM %7d kB  VmRSS %7d kB  (%.1f s)" % (after + (shown,)))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("console", nargs="?", default=os.path.join(root, "build/speaker-console/speaker-console"))
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--size", type=int, default=60000, help="bytes of each report")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    binary = os.path.abspath(args.console)
    if os.environ.get("PRIVATE_TMP") != "1":
        if args.inside:
            sys.exit("needs a private /tmp: mount namespaces are refused here")
        wrapper = os.path.join(root, "test/speaker-console/private_tmp.sh")
        keep = os.path.commonpath([root, binary])
        os.execv("/bin/sh", ["/bin/sh", wrapper, keep, sys.executable, os.path.abspath(__file__), binary,
                             "--count", str(args.count), "--size", str(args.size), "--inside"])
    run(binary, args.count, args.size)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A private system bus and Avahi daemon for the announcement tests.

Everything runs inside new network, mount and pid namespaces: the loopback
interface is the only one there, /run is a tmpfs of its own (the daemons'
sockets and pid files), and every process ends with the namespace. The Avahi
daemon is further limited to lo by its configuration (avahi/avahi-daemon.conf);
the bus has a configuration of its own (avahi/dbus-system.conf).

As a program:
  avahi_sandbox.py COMMAND [ARG...]
      Runs COMMAND inside the namespaces with a private system bus
      (DBUS_SYSTEM_BUS_ADDRESS names it) and exits with its status. No Avahi
      daemon runs yet: COMMAND's tests start their own with
      STREAMD_TEST_SANDBOX (the path of this file) and the word
      "avahi-daemon". Exits with 77 and the reason on standard output when
      the namespaces cannot be had (not root, a tool missing, ...).
  avahi_sandbox.py avahi-daemon
      Inside the namespaces only: replaces itself with avahi-daemon in the
      foreground, logging to standard error ("Server startup complete" once it
      runs).
  avahi_sandbox.py remote-publish NAME PORT
      Inside the namespaces only: stands for another device on the network
      (a second bus and Avahi daemon in a mount namespace of their own) that
      publishes the _velmoconnect._tcp service NAME; prints "published" once
      it is established and holds it until SIGTERM.
  avahi_sandbox.py browse
      One look with avahi-browse -rpt at the _velmoconnect._tcp services,
      printed as one JSON object: {instance name: {"port", "txt": [entries in
      record order]}}.

As a module: `refused()`, `enter()`, `inside()`, `Bus`, `AvahiDaemon`,
`browse()`, `wait_browse()`, `parse_browse_line()`, `Publisher`.
"""

import collections
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DBUS_CONF = os.path.join(HERE, "avahi", "dbus-system.conf")
AVAHI_CONF = os.path.join(HERE, "avahi", "avahi-daemon.conf")
REMOTE_AVAHI_CONF = os.path.join(HERE, "avahi", "avahi-daemon-remote.conf")
BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket"
AVAHI_PID_FILE = "/run/avahi-daemon/pid"
SERVICE_TYPE = "_velmoconnect._tcp"
SKIP_STATUS = 77
# The namespace state of this process: unset outside, "entered" right after
# the re-execution, "ready" once /run and lo are set up.
MARK = "STREAMD_AVAHI_SANDBOX"
REMOTE_MARK = "STREAMD_AVAHI_REMOTE"
TOOLS = ("unshare", "mount", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish")
UNSHARE = ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
           "--propagation", "private"]


def avahi_daemon_command(conf=AVAHI_CONF):
    return ["avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-proc-title", "--no-rlimits"]


STARTUP_COMPLETE = "Server startup complete"
TIMEOUT = 30


def refused():
    """Why the namespaces cannot be had here, or None."""
    if os.environ.get(MARK):
        return None
    if os.geteuid() != 0:
        return "private network and mount namespaces need root"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return tool + " is not installed"
    probe = subprocess.run(UNSHARE + ["true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "namespaces refused: " + probe.stderr.decode(errors="replace").strip()
    return None


def inside():
    return os.environ.get(MARK) == "ready"


def enter(argv):
    """Runs `argv` (a script of this interpreter and its arguments) again
    inside the namespaces and exits with its status; returns at once when
    already inside, after setting up /run and lo on the first call there."""
    state = os.environ.get(MARK)
    if state == "ready":
        return
    if state == "entered":
        _prepare()
        os.environ[MARK] = "ready"
        return
    env = dict(os.environ)
    env[MARK] = "entered"
    done = subprocess.run(UNSHARE + [sys.executable] + list(argv), env=env)
    sys.exit(done.returncode)


def _prepare():
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, stdout=subprocess.PIPE).stdout.decode()
    names = [line.split(":")[1].strip() for line in links.splitlines() if line.strip()]
    if names != ["lo"]:
        # Never let a responder near a real interface.
        raise RuntimeError("the sandbox has interfaces besides lo: %s" % names)
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")


class Bus:
    """The private system bus: dbus-daemon in the foreground. Sets
    DBUS_SYSTEM_BUS_ADDRESS for this process and its children."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + DBUS_CONF, "--nofork", "--nopidfile",
                                      "--nosyslog", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # The address is printed once the bus listens.
        if not self.proc.stdout.readline():
            self.proc.wait()
            raise RuntimeError("dbus-daemon did not start (status %s)" % self.proc.returncode)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = BUS_ADDRESS

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(TIMEOUT)
        self.proc.stdout.close()


class AvahiDaemon:
    """An avahi-daemon in the foreground whose log lines are collected."""

    def __init__(self, conf=AVAHI_CONF):
        self.conf = conf
        self.proc = None
        self.lines = []
        self.cond = threading.Condition()
        self.reader = None

    def start(self):
        """Starts the daemon and waits until it runs; returns the time
        (time.monotonic()) just before it was started."""
        _remove_pid_file()
        with self.cond:
            self.lines = []
        begin = time.monotonic()
        self.proc = subprocess.Popen(avahi_daemon_command(self.conf), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self.reader.start()
        if not self.wait_line(STARTUP_COMPLETE):
            raise RuntimeError("avahi-daemon did not start:\n" + "\n".join(l for l in self.lines if l))
        return begin

    def _read(self, proc):
        for raw in proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, text, timeout=TIMEOUT):
        with self.cond:
            self.cond.wait_for(lambda: None in self.lines or any(l and text in l for l in self.lines), timeout)
            return any(l and text in l for l in self.lines)

    def stop(self, sig=signal.SIGTERM):
        """Ends the daemon with `sig` (SIGKILL: as if it crashed) and reaps it."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(TIMEOUT)
        self.reader.join(TIMEOUT)
        self.proc.stderr.close()
        self.proc = None
        _remove_pid_file()


def _remove_pid_file():
    # A daemon that was killed leaves its pid file behind.
    try:
        os.unlink(AVAHI_PID_FILE)
    except FileNotFoundError:
        pass


Record = collections.namedtuple("Record", "name host address port txt")


def _unescape_name(text):
    """avahi-browse -p writes a byte as \\DDD (decimal) and escapes '.' and
    '\\' with a backslash."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and raw[i + 1:i + 4].isdigit() and len(raw[i + 1:i + 4]) == 3:
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i:i + 1] == b"\\" and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


def _split_txt(text):
    """The TXT field of avahi-browse -p: "entry" "entry" ..., in record order,
    with \\" and \\\\ escaped and other bytes as \\DDD."""
    entries = []
    raw = text.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i:i + 1] != b'"':
            i += 1
            continue
        i += 1
        entry = bytearray()
        while i < len(raw) and raw[i:i + 1] != b'"':
            if raw[i:i + 1] == b"\\" and len(raw[i + 1:i + 4]) == 3 and raw[i + 1:i + 4].isdigit():
                entry.append(int(raw[i + 1:i + 4]))
                i += 4
            elif raw[i:i + 1] == b"\\" and i + 1 < len(raw):
                entry.append(raw[i + 1])
                i += 2
            else:
                entry.append(raw[i])
                i += 1
        i += 1
        entries.append(entry.decode("utf-8", "replace"))
    return entries


def parse_browse_line(line):
    """One line of `avahi-browse -p` (with -r): (event, instance name, Record
    or None). Event "+" new, "=" resolved (with a Record), "-" gone; None for
    other lines."""
    fields = line.split(";")
    if len(fields) < 6 or fields[0] not in ("+", "=", "-"):
        return None, None, None
    name = _unescape_name(fields[3])
    if fields[0] != "=" or len(fields) < 10:
        return fields[0], name, None
    return "=", name, Record(name, fields[6], fields[7], int(fields[8]), _split_txt(";".join(fields[9:])))


# One look ends after this many seconds at the most: avahi-browse -t waits for
# every resolution it started, and one was seen to hang a look for the whole
# of a caller's time. A look cut off is incomplete: a waiting caller looks
# again while it has time.
LOOK_TIMEOUT = 8


class Look(dict):
    """{instance name: Record}; `complete` is false for a look cut off."""

    def __init__(self, records, complete):
        super().__init__(records)
        self.complete = complete


def browse(service_type=SERVICE_TYPE):
    """One look with `avahi-browse -rpt`: the resolved services of
    `service_type`, as a `Look`."""
    complete = True
    try:
        output = subprocess.run(["avahi-browse", "-rpt", service_type], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=LOOK_TIMEOUT).stdout
    except subprocess.TimeoutExpired as expired:
        output, complete = expired.stdout or b"", False
    records = {}
    for line in output.decode("utf-8", "surrogateescape").splitlines():
        event, name, record = parse_browse_line(line)
        if event == "=":
            records[name] = record
    return Look(records, complete)


def wait_browse(predicate, timeout=TIMEOUT):
    """Looks with `browse` until a complete look satisfies predicate(records)
    or `timeout` seconds have passed; returns the last look (check it with
    the predicate again)."""
    deadline = time.monotonic() + timeout
    while True:
        records = browse()
        if (records.complete and predicate(records)) or time.monotonic() >= deadline:
            return records


class Publisher:
    """`avahi-publish -s`: holds a service record until stopped."""

    def __init__(self, name, port, txt=(), service_type=SERVICE_TYPE):
        self.proc = subprocess.Popen(["avahi-publish", "-s", name, service_type, str(port)] + list(txt),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.established = False
        for raw in self.proc.stdout:
            if b"Established under name" in raw:
                self.established = True
                break

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(TIMEOUT)
        self.proc.stdout.close()


def _remote_publish(name, port):
    """Another device on the network: in a mount namespace of its own (a new
    /run), a second bus and Avahi daemon that publish `name`; prints
    "published" once the record is established and holds it until SIGTERM."""
    if os.environ.get(REMOTE_MARK) != "1":
        # The same process (and pid) again, in a new mount namespace.
        os.environ[REMOTE_MARK] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), "remote-publish", name, str(port)])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")
    bus = Bus()
    daemon = AvahiDaemon(REMOTE_AVAHI_CONF)
    publisher = None
    try:
        daemon.start()
        publisher = Publisher(name, port)
        print("published" if publisher.established else "not published", flush=True)
        stop.wait()
    finally:
        if publisher:
            publisher.stop()
        daemon.stop()
        bus.stop()
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    if argv[1] == "avahi-daemon":
        if not inside():
            print("avahi-daemon runs only inside the sandbox", file=sys.stderr)
            return 2
        _remove_pid_file()
        command = avahi_daemon_command()
        os.execvp(command[0], command)
    if argv[1] == "remote-publish" and len(argv) == 4:
        if not inside():
            print("remote-publish runs only inside the sandbox", file=sys.stderr)
            return 2
        return _remote_publish(argv[2], int(argv[3]))
    if argv[1] == "browse":
        records = browse()
        print(json.dumps({name: {"port": r.port, "txt": r.txt} for name, r in records.items()}))
        return 0 if records.complete else 1
    if not inside():
        reason = refused()
        if reason:
            print("SKIP: " + reason)
            return SKIP_STATUS
        enter([os.path.abspath(__file__)] + argv[1:])
    bus = Bus()
    try:
        env = dict(os.environ)
        env["STREAMD_TEST_SANDBOX"] = os.path.abspath(__file__)
        return subprocess.run(argv[1:], env=env).returncode
    finally:
        bus.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

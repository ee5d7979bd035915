#!/usr/bin/python3
"""Black-box tests of streamd's DNS-SD announcement.

Usage: streamd_announce.py /path/to/streamd [TestGroup ...]

Names and NoBus run anywhere. Announcement runs inside the namespaces of
test/support/avahi_sandbox.py (only lo, a private system bus, an Avahi daemon
of its own) and checks the record with avahi-browse; without them (not root,
a tool missing) it exits with 77 and the reason.
"""

import json
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import avahi_sandbox as sandbox  # noqa: E402
import streamd_blackbox as bb  # noqa: E402  (the daemon runner)
from spkcon_link import frame  # noqa: E402

STREAMD = None
STARTED = "STARTED VelmoConnect services."
STOPPED = "STOPPED VelmoConnect services."
SANITIZED = bool(os.environ.get("STREAMD_SANITIZE"))
TIMEOUT = 60 if SANITIZED else 30
DEVICE_ID_LINE = "deviceId    : "


class Daemon(bb.Daemon):
    """streamd's runner from the black-box tests; here `wait_line` gives the
    line that matched and `finish` the exit status alone."""

    def __init__(self, args, env=None):
        super().__init__(args, env=env)

    def wait_line(self, text, timeout=TIMEOUT):
        """Waits for a line containing text; returns the first such line or None."""
        if not self.wait_for(lambda ls: any(l is not None and text in l for l in ls), timeout):
            return None
        return next(l for l in self.output() if text in l)

    def device_id(self):
        """The identifier from the configuration dump that the start logs."""
        line = self.wait_line(DEVICE_ID_LINE)
        return line[len(DEVICE_ID_LINE):] if line else None

    def stop(self):
        """SIGINT; returns the exit status after the ordered stop."""
        self.sigint()
        return self.finish()

    def finish(self, timeout=TIMEOUT):
        return super().finish(timeout)[0]


class Controller:
    """The speaker firmware's side of the spkcon link, framed by hand."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, packet):
        self.sock.sendall(frame(packet))

    def read(self):
        while True:
            if len(self.buffer) >= 4:
                size = struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) >= size + 6:
                    payload = self.buffer[4:4 + size]
                    self.buffer = self.buffer[size + 6:]
                    return json.loads(payload)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the controller link closed")
            self.buffer += chunk

    def read_command(self, command):
        """Reads until a packet with this "command" comes; returns it."""
        while True:
            packet = self.read()
            if packet.get("command") == command:
                return packet

    def close(self):
        self.sock.close()


def wait_until(condition, timeout=TIMEOUT):
    return bb.wait_until(condition, timeout)


class DaemonTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="streamd-announce-")
        self.socket = os.path.join(self.dir, "controller")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args, env=None):
        daemon = Daemon(["--clientid", "abc", "--controller-unix-socket-path", self.socket,
                         "--netif-for-deviceid", "lo", "--log-level", "4"] + list(args), env)
        self.daemons.append(daemon)
        return daemon

    def assert_ordered_stop(self, daemon):
        status = daemon.stop()
        self.assertEqual(status, 0, daemon.stderr.decode("utf-8", "replace"))
        self.assertIn(STOPPED, daemon.output())


class Names(DaemonTestCase):
    def test_names_that_would_not_fit_stop_the_start(self):
        # The identifier of lo has 32 digits: the model name may have 30 bytes.
        cases = [
            (["--model-name", "m" * 31], "setConfig argument invalid config.serviceName_:64"),
            (["--model-name", "m" * 300], "setConfig argument invalid config.modelName_:300"),
            (["--friendly-name", "f" * 253], "setConfig argument invalid config.friendlyName_:253"),
            (["--friendly-name", "\u00e9" * 127], "setConfig argument invalid config.friendlyName_:254"),
        ]
        for args, line in cases:
            with self.subTest(args=args[0] + " of " + str(len(args[1]))):
                daemon = self.start(args)
                status = daemon.finish()
                self.assertEqual(status, 1)
                self.assertEqual(daemon.stderr.decode("utf-8", "replace"), line + "\n")
                self.assertTrue(any(l.endswith("] " + line) for l in daemon.output()), daemon.output())
                self.assertNotIn(STARTED, daemon.output())
                self.assertFalse(os.path.exists(self.socket))


class NoBus(DaemonTestCase):
    def test_without_a_bus_the_announcement_fails_and_streamd_runs_on(self):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-bus")
        daemon = self.start([], env)
        self.assertTrue(daemon.wait_line(STARTED), daemon.output())
        self.assertTrue(daemon.wait_line("avahi_client_new() FAILED: Daemon not running"), daemon.output())
        self.assertTrue(daemon.wait_line("avahi start failed."))
        self.assertTrue(daemon.wait_line("service started: mdns"))
        # The speaker link is served all the same.
        controller = Controller(self.socket)
        controller.send({"command": "changeFriendlyName", "requestId": 3, "friendlyName": "Hall"})
        self.assertEqual(controller.read_command("notifyRequestResult"),
                         {"command": "notifyRequestResult", "requestId": 3, "resultCode": 1098})
        controller.close()
        self.assert_ordered_stop(daemon)


class Announcement(DaemonTestCase):
    """Needs the sandbox: a private bus for the class, an Avahi daemon per test."""

    @classmethod
    def setUpClass(cls):
        if not sandbox.inside():
            raise unittest.SkipTest("needs the namespaces of avahi_sandbox.py")
        cls.bus = sandbox.Bus()

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()

    def setUp(self):
        super().setUp()
        self.avahi = sandbox.AvahiDaemon()
        self.avahi.start()

    def tearDown(self):
        super().tearDown()
        self.avahi.stop()

    def wait_record(self, name, txt_entry=None):
        """Waits until `name` is announced (with `txt_entry` in its TXT record); returns it."""
        records = sandbox.wait_browse(
            lambda r: name in r and (txt_entry is None or txt_entry in r[name].txt), TIMEOUT)
        self.assertIn(name, records, "not announced")
        return records[name]

    def wait_withdrawn(self):
        self.assertEqual(sandbox.wait_browse(lambda r: not r, TIMEOUT), {}, "still announced")

    def test_record_names_port_txt_and_codec_bits(self):
        cases = [
            ([], "Velmo Connect Test Platform", "VelmoConnect", 2019, "0"),
            (["--websocket-port", "8080", "--codec-mpegh", "true", "--model-name", "Model X",
              "--friendly-name", "Wohnzimmer \u00e9"], "Model X", "Wohnzimmer \u00e9", 8080, "1"),
            (["-p", "9000", "--codec-atmos", "true", "--codec-mpegh", "yes"], "Velmo Connect Test Platform",
             "VelmoConnect", 9000, "5"),
        ]
        for args, model, friendly, port, ca in cases:
            with self.subTest(args=args):
                daemon = self.start(args)
                device_id = daemon.device_id()
                self.assertRegex(device_id or "", "^[0-9a-f]{32}$")
                record = self.wait_record(model + "-" + device_id)
                self.assertEqual(record.port, port)
                self.assertEqual(sorted(record.txt), sorted(["mn=" + model, "ca=" + ca, "id=" + device_id,
                                                             "fn=" + friendly, "ve=1"]))
                self.assertEqual(record.address, "127.0.0.1")
                # The ordered stop withdraws it.
                self.assert_ordered_stop(daemon)
                self.wait_withdrawn()

    def test_controller_renames_stops_and_starts(self):
        daemon = self.start(["--model-name", "Model X", "--friendly-name", "Hall"])
        name = "Model X-" + daemon.device_id()
        self.wait_record(name)
        self.assertTrue(wait_until(lambda: os.path.exists(self.socket)))
        controller = Controller(self.socket)

        controller.send({"command": "changeFriendlyName", "requestId": 7, "friendlyName": "Kitchen"})
        self.assertEqual(controller.read_command("notifyRequestResult"),
                         {"command": "notifyRequestResult", "requestId": 7, "resultCode": 0})
        self.wait_record(name, "fn=Kitchen")
        controller.send({"command": "changeFriendlyName", "requestId": 8, "friendlyName": "k" * 253})
        self.assertEqual(controller.read_command("notifyRequestResult")["resultCode"], 1096)

        controller.send({"command": "stopService"})
        self.assertEqual(controller.read_command("notifyServiceStateChanged")["serviceState"], 0)
        self.wait_withdrawn()

        # The service announces as soon as it starts again, with the stored
        # names; the names that "startService" carries come after that and
        # are refused.
        controller.send({"command": "startService", "modelName": "Other", "friendlyName": "Den",
                         "volume": {"level": 0.5, "mute": False}})
        self.assertEqual(controller.read_command("notifyServiceStateChanged")["serviceState"], 1)
        record = self.wait_record(name)
        self.assertIn("fn=Kitchen", record.txt)
        self.assertTrue(daemon.wait_line("avahi server already started."))
        controller.close()
        self.assert_ordered_stop(daemon)

    def test_record_comes_back_after_a_daemon_restart(self):
        daemon = self.start([])
        name = "Velmo Connect Test Platform-" + daemon.device_id()
        self.wait_record(name)
        self.avahi.stop(signal.SIGKILL)
        self.assertTrue(daemon.wait_line("avahi client failed: Daemon connection failed"))
        self.avahi.start()
        self.wait_record(name)
        self.assert_ordered_stop(daemon)


def main():
    global STREAMD
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    STREAMD = os.path.abspath(sys.argv[1])
    bb.STREAMD = STREAMD
    groups = sys.argv[2:]
    if "Announcement" in groups or not groups:
        reason = sandbox.refused()
        if reason:
            if groups == ["Announcement"]:
                print("SKIP: " + reason)
                return sandbox.SKIP_STATUS
        else:
            sandbox.enter([os.path.abspath(__file__)] + sys.argv[1:])
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    if groups:
        suite = unittest.TestSuite(loader.loadTestsFromName(g, module) for g in groups)
    else:
        suite = loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

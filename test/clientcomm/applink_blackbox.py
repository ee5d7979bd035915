#!/usr/bin/python3
"""Black-box tests of streamd's app link: the TLS policy seen by
`openssl s_client`, real apps (python3-websockets) and peers that stall,
send junk or oversized frames.

Usage: applink_blackbox.py /path/to/streamd /path/to/make-test-identity.sh [TestGroup ...]
"""

import asyncio
import json
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "framework", "app"))
import streamd_blackbox as bb  # noqa: E402  (the daemon runner)

import websockets  # noqa: E402

MAKE_IDENTITY = None
FAILED = "Connection failed. Session State: "
# UBSan's vptr check (in the ASan build) opens descriptors of its own: a
# daemon that has none left fails the check on sound objects.
CHECKS_NEED_DESCRIPTORS = os.environ.get("STREAMD_SANITIZE") == "address"
CERT_FILE = "velmo_connect_certkey.dat"
RECIPIENT_FILE = "velmo_connect_recipient.pem"


# The daemon's log line when its websocket port is taken.
PORT_TAKEN = "[WebsocketServer Start Error] Address already in use"


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
        probe.bind(("::", 0))
        return probe.getsockname()[1]


def count(lines, text):
    return sum(1 for line in lines if line is not None and text in line)


class AppLinkCase(unittest.TestCase):
    """One test identity per class; one daemon per test."""

    @classmethod
    def setUpClass(cls):
        cls.identity = tempfile.mkdtemp(prefix="streamd-identity-")
        subprocess.run([MAKE_IDENTITY, cls.identity], check=True, stdout=subprocess.DEVNULL)
        cls.ca = os.path.join(cls.identity, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.identity, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="streamd-applink-")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, extra=(), cert=None, recipient=None, level="4", max_files=None):
        """Starts streamd; `max_files` lowers its descriptor limit."""
        prefix = ["prlimit", "--nofile=%d" % max_files, "--"] if max_files else []
        return self.launch(self.daemon_args(cert, recipient, level) + list(extra), prefix)

    def daemon_args(self, cert=None, recipient=None, level="4"):
        """The options of a daemon of this test, but for its websocket port."""
        return ["--clientid", "abc", "--controller-unix-socket-path", os.path.join(self.dir, "controller"),
                "--log-level", level,
                "--vc-certificate-path", cert or os.path.join(self.identity, CERT_FILE),
                "--vc-recipient-key-path", recipient or os.path.join(self.identity, RECIPIENT_FILE)]

    def launch(self, args, prefix=(), env=None, program=None):
        """Starts streamd with `args` on a free websocket port and waits until
        it has started. A port that another process takes between the probe
        and the daemon's listen is given up for another one."""
        for _ in range(5):
            self.port = free_port()
            daemon = bb.Daemon(list(args) + ["--websocket-port", str(self.port)], prefix, env=env, program=program)
            self.daemons.append(daemon)
            self.assertTrue(daemon.wait_line(bb.STARTED), daemon.describe())
            if count(daemon.output(), PORT_TAKEN) == 0:
                return daemon
            daemon.kill()
        self.fail("no free websocket port:\n" + daemon.describe())

    def stop(self, daemon):
        daemon.sigint()
        return self.assert_ordered_stop(daemon)

    def assert_ordered_stop(self, daemon):
        status, lines, err = daemon.finish()
        self.assertEqual(status, 0, "stderr: " + err)
        self.assertEqual(bb.console_lines(lines), bb.FOUR_LINES, "\n".join(lines))
        return lines

    def s_client(self, *args):
        """Runs openssl s_client against the daemon with its input closed;
        returns (exit status, output)."""
        done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port,
                               "-servername", "localhost", "-CAfile", self.ca, "-verify_return_error"] + list(args),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=bb.TIMEOUT)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca)

    def uri(self):
        return "wss://localhost:%d/" % self.port


class TlsPolicy(AppLinkCase):
    def test_old_versions_and_static_rsa_are_refused_and_modern_tls_is_accepted(self):
        daemon = self.start()
        cases = [
            # Debian's client refuses TLS 1.0 and 1.1 itself unless its
            # security level is lowered.
            (["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], None),
            (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], None),
            (["-tls1_2", "-cipher", "AES128-SHA"], None),
            (["-tls1_2", "-cipher", "AES256-GCM-SHA384"], None),
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "TLSv1.2"),
            (["-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"], "TLSv1.2"),
            (["-tls1_3"], "TLSv1.3"),
        ]
        for args, protocol in cases:
            with self.subTest(args=args):
                refused_before = count(daemon.output(), "TLS handshake failed")
                status, out = self.s_client(*args)
                if protocol is None:
                    self.assertIn("Cipher is (NONE)", out)
                    self.assertTrue(daemon.wait_for(
                        lambda ls: count(ls, "TLS handshake failed") > refused_before), daemon.describe())
                    self.assertTrue(any(FAILED in l and "TLS handshake failed" in l for l in daemon.output()))
                else:
                    self.assertEqual(status, 0, out)
                    self.assertIn("New, %s, Cipher is " % protocol, out)
                    self.assertIn("Verify return code: 0 (ok)", out)
        self.stop(daemon)

    def test_the_chain_carries_the_intermediate(self):
        daemon = self.start()
        status, out = self.s_client("-showcerts")
        self.assertEqual(status, 0, out)
        self.assertEqual(out.count("-----BEGIN CERTIFICATE-----"), 2, out)
        self.assertIn("0 s:CN = localhost", out)
        self.assertIn("1 s:CN = streamd test intermediate", out)
        self.stop(daemon)

    def test_unusable_material_fails_every_handshake_and_the_daemon_goes_on(self):
        plain = os.path.join(self.dir, "plain.dat")
        with open(plain, "w") as out:
            out.write("not an S/MIME message\n")
        cases = [
            (dict(cert=plain), "[WebsocketServerTls decrypt]SMIME_read_CMS failed."),
            (dict(recipient=os.path.join(self.dir, "missing.pem")),
             "[WebsocketServerTls decrypt]PEM_read_bio_PrivateKey failed."),
        ]
        for files, line in cases:
            with self.subTest(line=line):
                daemon = self.start(**files)
                for attempt in (1, 2):
                    before = count(daemon.output(), FAILED)
                    status, out = self.s_client()
                    self.assertNotEqual(status, 0, out)
                    self.assertTrue(daemon.wait_for(lambda ls: count(ls, FAILED) > before), daemon.describe())
                lines = self.stop(daemon)
                self.assertTrue(any(line in l for l in lines), "\n".join(lines))
                self.assertTrue(any("[WebsocketServerTls onTlsInit Error] " in l for l in lines))


class Apps(AppLinkCase):
    def test_an_app_is_restricted_until_admitted_and_answered_by_pongs(self):
        daemon = self.start(level="5")

        async def app():
            async with websockets.connect(self.uri(), ssl=self.client_context(), ping_interval=None) as ws:
                await ws.send('{"command":"play","requestId":1}')
                await ws.send('{"command":"startSession","requestId":2}')
                await asyncio.wait_for(await ws.ping(), bb.TIMEOUT)

        asyncio.run(app())
        self.assertTrue(daemon.wait_line(": close"), daemon.describe())
        lines = daemon.output()
        opened = [l for l in lines if l.endswith(": open")]
        self.assertEqual(len(opened), 1, lines)
        socket_id = opened[0].split()[-2].rstrip(":")
        self.assertTrue(any("Block incoming command: %s:play" % socket_id in l for l in lines), lines)
        self.assertTrue(any(l.endswith(socket_id + ": close") for l in lines), lines)
        self.stop(daemon)

    def test_access_log_channels_follow_the_level(self):
        for level, expect in (("0", False), ("1", True)):
            with self.subTest(level=level):
                daemon = self.start(["--enable-websocket-log", level])

                async def app():
                    async with websockets.connect(self.uri(), ssl=self.client_context()):
                        pass

                asyncio.run(app())
                if expect:
                    self.assertTrue(daemon.wait_line("[connect]"), daemon.describe())
                lines = self.stop(daemon)
                self.assertEqual(any("[connect]" in l for l in lines), expect, "\n".join(lines))


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Robustness(AppLinkCase):
    PEERS = 200
    BIG_FRAME = 2 * 1024 * 1024

    async def good_app(self):
        """Connects, is answered with a pong, closes."""
        async with websockets.connect(self.uri(), ssl=self.client_context(), ping_interval=None) as ws:
            await asyncio.wait_for(await ws.ping(), bb.TIMEOUT)

    def oversized_frame(self):
        """Sends a 2 MiB text frame by hand: its header and first bytes,
        then reads the daemon's answer before the rest goes out (a close
        with unread bytes behind it may be reset before an app reads it).
        Returns the close code the daemon answers with."""
        context = self.client_context()
        with socket.create_connection(("127.0.0.1", self.port), timeout=bb.TIMEOUT) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as peer:
                peer.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             b"Sec-WebSocket-Version: 13\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    head += peer.recv(4096)
                self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
                mask = b"mask"
                payload = b"x" * 4096
                masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                peer.sendall(b"\x81\xff" + self.BIG_FRAME.to_bytes(8, "big") + mask + masked)
                answer = head[head.index(b"\r\n\r\n") + 4:]
                while len(answer) < 4:
                    answer += peer.recv(4096)
                self.assertEqual(answer[0], 0x88, answer)  # a close frame
                try:  # the rest of the frame: dropped, the connection ends
                    for _ in range(self.BIG_FRAME // len(masked)):
                        peer.sendall(masked)
                except OSError:
                    pass
                return int.from_bytes(answer[2:4], "big")

    def round_of_abuse(self, daemon):
        """Stalled and junk peers and an oversized frame; then a good app.
        Returns when the daemon has given up on every abusive peer."""
        failed_before = count(daemon.output(), FAILED)
        peers = []
        rng = random.Random(9)
        try:
            for i in range(2 * self.PEERS):
                peer = socket.create_connection(("127.0.0.1", self.port), timeout=bb.TIMEOUT)
                if i % 2:
                    peer.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 2048))))
                peers.append(peer)
            self.assertEqual(self.oversized_frame(), 1009)
            # Served while the stalled peers still wait for their time-out.
            asyncio.run(self.good_app())
            self.assertTrue(daemon.wait_for(lambda ls: count(ls, FAILED) >= failed_before + 2 * self.PEERS,
                                            timeout=4 * bb.TIMEOUT), daemon.describe())
        finally:
            for peer in peers:
                peer.close()

    def test_stalled_junk_and_oversized_peers_cost_nothing_lasting(self):
        daemon = self.start(level="2")
        pid = daemon.proc.pid
        asyncio.run(self.good_app())  # warm-up: the first connection's one-time costs
        idle_threads = threads_of(pid)
        rss = [rss_kib(pid)]
        # Freed memory stays with the allocator for reuse, so the resident
        # size rises to a plateau after the first rounds instead of falling
        # back; what must not happen is growth from round to round.
        for _ in range(6):
            self.round_of_abuse(daemon)
            self.assertTrue(bb.wait_until(lambda: threads_of(pid) == idle_threads), threads_of(pid))
            rss.append(rss_kib(pid))
            if len(rss) >= 3 and rss[-1] - rss[-2] < 1024:
                break
        print("\nthreads %d; RSS KiB idle, then after each round: %s" % (idle_threads, rss), file=sys.stderr)
        if not bb.SANITIZED:  # sanitizer allocators keep freed memory in quarantine
            self.assertLess(rss[-1] - rss[-2], 1024, rss)
            self.assertLess(rss[-1] - rss[0], 48 * 1024, rss)
        self.stop(daemon)


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Exhaustion(AppLinkCase):
    """Peers that use up the daemon's descriptors or hold connections that
    never become a session."""

    MAX_FILES = 40
    WINDOW = 2.0  # seconds over which an exhausted daemon is watched

    async def app_session(self):
        """A real app: connects (again while the daemon refuses, as during a
        pause of accepting), starts a session and is answered as an admitted
        app. Returns the seconds from its first connect to its session."""
        loop = asyncio.get_running_loop()
        began = loop.time()
        while True:
            try:
                ws = await websockets.connect(self.uri(), ssl=self.client_context(), ping_interval=None,
                                              open_timeout=bb.TIMEOUT)
                break
            except ConnectionRefusedError:
                self.assertLess(loop.time() - began, bb.TIMEOUT, "the daemon never listened again")
                await asyncio.sleep(0.01)
        try:
            await ws.send('{"command":"startSession","appId":"app","sessionCredential":"c"}')
            while json.loads(await asyncio.wait_for(ws.recv(), bb.TIMEOUT))["command"] != "notifySessionStarted":
                pass
            took = loop.time() - began
            await ws.send('{"command":"setVolume","requestId":5,"level":0.5}')
            while True:
                answer = json.loads(await asyncio.wait_for(ws.recv(), bb.TIMEOUT))
                if answer["command"] == "notifyRequestResult":
                    self.assertEqual((answer["requestId"], answer["resultCode"]), (5, 0))
                    return took
        finally:
            await ws.close()

    UPGRADE = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")

    def connect_tls(self, timeout):
        """A TCP connection whose TLS handshake is still to be done."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.client_context().wrap_socket(raw, server_hostname="localhost", do_handshake_on_connect=False)

    def open_websocket(self, peer):
        """Completes the TLS handshake and the websocket upgrade of `peer`."""
        peer.do_handshake()
        peer.sendall(self.UPGRADE)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = peer.recv(4096)
            self.assertTrue(chunk, head)
            head += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)

    @unittest.skipIf(CHECKS_NEED_DESCRIPTORS, "the sanitizer's checks need descriptors that this test takes away")
    def test_out_of_descriptors_the_daemon_pauses_quietly_and_serves_once_they_are_free(self):
        daemon = self.start(max_files=self.MAX_FILES)
        pid = daemon.proc.pid
        held = []
        waiting = None
        try:
            # Apps connect until one is not served: the daemon is out of
            # descriptors. That last one stays in the listener's backlog,
            # waiting to be served; none is refused.
            while waiting is None:
                self.assertLess(len(held), self.MAX_FILES, "the daemon accepts without end")
                peer = self.connect_tls(2)
                try:
                    self.open_websocket(peer)
                    held.append(peer)
                except TimeoutError:
                    waiting = peer
            lines = len(daemon.output())
            cpu = cpu_seconds(pid)
            began = time.monotonic()
            threading.Event().wait(self.WINDOW)  # the window watched
            share = (cpu_seconds(pid) - cpu) / (time.monotonic() - began)
            logged = len(daemon.output()) - lines
            print("\nexhausted with %d connections: %.3f of a core, %d log lines over %.0f s"
                  % (len(held), share, logged, self.WINDOW), file=sys.stderr)
            self.assertLess(share, 0.1)
            self.assertLessEqual(logged, 4, "\n".join(daemon.output()[lines:][:20]))
        finally:
            for peer in held:
                peer.close()
        waiting.settimeout(bb.TIMEOUT)
        self.open_websocket(waiting)
        waiting.close()
        asyncio.run(self.app_session())
        lines = self.stop(daemon)
        self.assertEqual(count(lines, "accepting paused"), 1, "\n".join(lines))

    def test_a_burst_of_idle_and_pinging_connections_locks_no_app_out(self):
        # More connections than the daemon has descriptors for (but for the
        # sanitizer that needs descriptors itself).
        daemon = self.start(max_files=None if CHECKS_NEED_DESCRIPTORS else 200)
        burst = 300

        async def scenario():
            async def peer(pinging):
                try:
                    return await websockets.connect(self.uri(), ssl=self.client_context(), open_timeout=5,
                                                    ping_interval=0.2 if pinging else None)
                except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake):
                    return None

            peers = [ws for ws in await asyncio.gather(*(peer(i % 2 == 1) for i in range(burst))) if ws is not None]
            # The burst's connections stay, the pinging half pinging.
            took = await self.app_session()
            print("\na real app started its session in %.3f s after a burst of %d idle and pinging connections"
                  % (took, burst), file=sys.stderr)
            self.assertLessEqual(sum(1 for ws in peers if ws.open), 64)
            for ws in peers:
                await ws.close()

        asyncio.run(scenario())
        lines = self.stop(daemon)
        self.assertGreater(count(lines, "is closed because too many connections are idle."), 0)


def run_cases(case, usage):
    """Runs the tests of `case` as a program given STREAMD and MAKE_IDENTITY
    on its command line; `usage` is printed when they are missing."""
    global MAKE_IDENTITY
    if len(sys.argv) < 3:
        print(usage)
        return 2
    bb.STREAMD = os.path.abspath(sys.argv[1])
    MAKE_IDENTITY = os.path.abspath(sys.argv[2])
    suite = unittest.TestLoader().loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


def main():
    global MAKE_IDENTITY
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    bb.STREAMD = os.path.abspath(sys.argv[1])
    MAKE_IDENTITY = os.path.abspath(sys.argv[2])
    groups = sys.argv[3:]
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

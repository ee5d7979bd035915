#!/usr/bin/python3
"""Black-box tests of the speaker-cli program, driven through a pty (keys as
typed, Ctrl+C as the terminal sends it) or through pipes. The program always
uses /tmp/quarn-controller, so every test runs in a private /tmp (a mount
namespace with a tmpfs; a checkout under /tmp is bound back in): against the
real streamd on its default path, or against a scripted daemon that frames by
hand for what streamd does not send.

Usage: speaker_cli_blackbox.py /path/to/speaker-cli /path/to/streamd [TestGroup ...]
Exits 77 when no private /tmp can be had.
"""

import json
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from spkcon_link import Link  # noqa: E402

CLI = None
STREAMD = None
SOCKET_PATH = "/tmp/quarn-controller"
SANITIZED = bool(os.environ.get("STREAMD_SANITIZE"))
TIMEOUT = 60 if SANITIZED else 20
INSIDE = "SPEAKER_CLI_PRIVATE_TMP"
SKIPPED = 77

HELP = [
    "",
    "Enter a command followed with the return key",
    "",
    "h: print this section",
    "c: connect/disconnect to VELMO Connect",
    "p: toggle play/pause",
    "l: next track",
    "k: previous track",
    "o: stop playback",
    "s: toggle shuffle mode",
    "r: toggle repeat mode",
    "+: increase volume",
    "-: decrease volume",
    "<: seek left",
    ">: seek right",
    "m: toggle mute",
    "x: revoke resources",
    "v: grant resources",
    "i: start VELMO Connect",
    "u: stop VELMO Connect",
    "f: change friendly name",
    "ctrl+c to quit",
]


class Output:
    """Lines read from a descriptor by a thread of its own."""

    def __init__(self, read):
        self.read = read
        self.raw = b""
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        pending = b""
        while True:
            try:
                chunk = self.read()
            except OSError:  # a pty whose other end has closed
                chunk = b""
            with self.cond:
                if not chunk:
                    if pending:
                        self.lines.append(pending.decode("utf-8", "replace").rstrip("\r"))
                    self.ended = True
                    self.cond.notify_all()
                    return
                self.raw += chunk
                pending += chunk
                *complete, pending = pending.split(b"\n")
                self.lines.extend(l.decode("utf-8", "replace").rstrip("\r") for l in complete)
                self.cond.notify_all()

    def wait_for(self, predicate, timeout=TIMEOUT):
        with self.cond:
            self.cond.wait_for(lambda: predicate(self.lines) or self.ended, timeout)
            return predicate(self.lines)

    def snapshot(self):
        with self.cond:
            return list(self.lines)


class Program:
    """speaker-cli with its standard input and output on a pty or on pipes."""

    def __init__(self, use_pty):
        self.use_pty = use_pty
        if use_pty:
            self.pid, self.fd = pty.fork()
            if self.pid == 0:
                try:
                    # Keys are read as typed (canonical mode, Ctrl+C raises
                    # SIGINT) but not echoed into the output, and Ctrl+C
                    # does not throw away output still queued on the pty.
                    attributes = termios.tcgetattr(0)
                    attributes[3] &= ~termios.ECHO
                    attributes[3] |= termios.NOFLSH
                    termios.tcsetattr(0, termios.TCSANOW, attributes)
                    os.execv(CLI, [CLI])
                finally:
                    os._exit(127)
            self.output = Output(lambda: os.read(self.fd, 65536))
        else:
            self.proc = subprocess.Popen([CLI], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
            self.pid = self.proc.pid
            self.output = Output(lambda: os.read(self.proc.stdout.fileno(), 65536))
        self.status = None
        self.mark = 0

    def type(self, text):
        data = text.encode()
        if self.use_pty:
            os.write(self.fd, data)
        else:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def end_input(self):
        if self.use_pty:
            os.write(self.fd, b"\x04")  # Ctrl+D at the start of a line
        else:
            self.proc.stdin.close()

    def expect(self, *texts):
        """Waits for each text as a whole line, in this order, after the lines
        matched by earlier calls."""
        for text in texts:
            def found(lines):
                return text in lines[self.mark:]
            if not self.output.wait_for(found):
                raise AssertionError("no line %r after line %d; output:\n%s" %
                                     (text, self.mark, "\n".join(self.output.snapshot())))
            self.mark = self.output.snapshot().index(text, self.mark) + 1

    def lines_since(self, start):
        return self.output.snapshot()[start:]

    def finish(self, timeout=TIMEOUT):
        """Waits for the exit; returns the exit status."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
            elif time.monotonic() > deadline:
                self.kill()
                raise AssertionError("speaker-cli did not exit; output:\n" + "\n".join(self.output.snapshot()))
            else:
                time.sleep(0.005)
        self.output.thread.join(timeout)
        if self.use_pty:
            os.close(self.fd)
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            self.status = -9


def wait_until(condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(0.005)
    return True


class ScriptedDaemon:
    """Listens on the default controller path and frames by hand."""

    def __init__(self):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(SOCKET_PATH)
        self.server.listen(4)

    def accept(self, timeout=TIMEOUT):
        self.server.settimeout(timeout)
        conn, _ = self.server.accept()
        conn.settimeout(None)
        return Link(conn, TIMEOUT)

    def close(self):
        self.server.close()
        os.unlink(SOCKET_PATH)


class Daemon:
    """The real streamd on its default controller path."""

    def __init__(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        self.proc = subprocess.Popen([STREAMD, "--clientid", "cli-test", "--log-level", "5",
                                      "--websocket-port", str(port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = Output(lambda: os.read(self.proc.stdout.fileno(), 65536))

    def wait_listening(self):
        return wait_until(lambda: os.path.exists(SOCKET_PATH) or self.proc.poll() is not None) and \
            os.path.exists(SOCKET_PATH)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                return self.proc.wait()
        return self.proc.returncode


class ProgramTestCase(unittest.TestCase):
    def setUp(self):
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.kill()

    def start(self, use_pty):
        program = Program(use_pty)
        self.programs.append(program)
        program.expect("ctrl+c to quit")
        return program


class AgainstStreamd(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.daemon = Daemon()
        self.assertTrue(self.daemon.wait_listening(), "\n".join(self.daemon.output.snapshot()))

    def tearDown(self):
        super().tearDown()
        self.assertEqual(self.daemon.stop(), 0)

    def received(self, word):
        """The packets of the command `word` that streamd logged receiving."""
        marker = "[onReceivePakcet] packet:"
        packets = []
        for line in self.daemon.output.snapshot():
            if marker in line:
                packet = json.loads(line.split(marker, 1)[1])
                if packet.get("command") == word:
                    packets.append(packet)
        return packets

    def test_keys_typed_on_a_terminal(self):
        program = self.start(use_pty=True)
        self.assertEqual(program.output.snapshot()[:len(HELP)], HELP)
        program.type("c\n")
        program.expect("Connected", "Repeat mode changed to: velmoSC_RepeatMode_OFF", "Shuffle changed to: FALSE")
        program.type("u\n")
        program.expect("Stopping service failed")
        program.type("i\n")
        program.expect("Service state is velmoSC_ServiceState_STARTED")
        program.type("+\n")
        program.expect("Performed request id 1")
        program.expect("Request 1 responded with result velmoSC_ResultCode_SUCCESS")
        program.type("ffff\n")
        program.expect("Performed request id 2", "Performed request id 3", "Performed request id 4",
                       "Performed request id 5")
        self.assertTrue(wait_until(lambda: len(self.received("changeFriendlyName")) == 4),
                        self.received("changeFriendlyName"))
        self.assertEqual([p["friendlyName"] for p in self.received("changeFriendlyName")],
                         ["VC one", "VC two", "VC three", "VC one"])
        volume = self.received("setVolumeMute")
        self.assertEqual(volume[0]["volume"], {"level": 0.1, "mute": False})

        # c again disconnects; then connect once more and quit with Ctrl+C.
        program.type("c\n")
        program.expect("Disconnected: velmoSC_Reason_DISCONNECTED")
        program.type("c\n")
        program.expect("Connected")
        program.type("\x03")
        program.expect("Disconnected: velmoSC_Reason_DISCONNECTED")
        self.assertEqual(program.finish(), 0)
        self.assertNotIn("Exception", "\n".join(program.output.snapshot()))

    def test_end_of_input_on_pipes_disconnects_and_exits(self):
        program = self.start(use_pty=False)
        program.type("c")
        # Seen before the input ends: the lines are not held in a pipe buffer.
        program.expect("Connected", "Repeat mode changed to: velmoSC_RepeatMode_OFF", "Shuffle changed to: FALSE")
        program.end_input()
        program.expect("Disconnected: velmoSC_Reason_DISCONNECTED")
        self.assertEqual(program.finish(), 0)
        self.assertTrue(self.daemon.output.wait_for(lambda ls: any("[onClose] Disconnected" in l for l in ls)))


class AgainstScriptedDaemon(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.peer = ScriptedDaemon()
        self.sentinel = 0

    def tearDown(self):
        super().tearDown()
        self.peer.close()

    def connect(self, program):
        program.type("c\n")
        link = self.peer.accept()
        program.expect("Connected")
        return link

    def printed(self, program, link, payloads):
        """The lines printed for `payloads`, up to a sentinel sent after them."""
        self.sentinel += 1
        start = len(program.output.snapshot())
        for payload in payloads:
            link.send(payload)
        link.send({"command": "notifyPlaybackError", "errorCode": 90000 + self.sentinel})
        end = "There was an error during playback. Error Code: %d" % (90000 + self.sentinel)
        program.mark = start
        program.expect(end)
        lines = program.lines_since(start)
        return lines[:lines.index(end)]

    @staticmethod
    def media(title, artists, album="Album"):
        return {"command": "notifyMediaChanged",
                "mediaInfo": {"metadata": {"title": title, "artists": artists, "albumTitle": album,
                                           "duration": 200000}}}

    @staticmethod
    def status(state, progress, duration=0):
        return {"command": "notifyPlayerStatusChanged", "playerState": state, "progress": progress,
                "duration": duration}

    @staticmethod
    def audio(rate, bits, codec):
        return {"command": "notifyAudioFormatUpdated", "mediaformat": 1, "audioCodec": codec, "streamType": 1,
                "audioChannels": 2, "audioBitPerSample": bits, "audioSamplingRate": rate, "audioBitrate": 0}

    def test_every_event_prints_its_line(self):
        program = self.start(use_pty=False)
        link = self.connect(program)
        rows = [
            ([self.media("Song", ["A", "B"])], ["Artists: A, B, Title: Song, Album: Album"]),
            ([self.media("Solo", [])], ["Artists: Title: Solo, Album: Album"]),
            ([self.audio(0, 16, 4)], []),
            ([self.audio(44100, 16, 5)], ["Audio Sampling Rate: 44100, Bits per Sample: 16, Audio Codec: UNKNOWN"]),
            ([self.audio(96000, 24, 4)],
             ["Audio Sampling Rate: 96000, Bits per Sample: 24, Audio Codec: velmoSC_AudioCodec_FLAC"]),
            ([self.status("IDLE", 0)], []),
            ([self.status("PLAYING", 2147483647), self.status("PLAYING", 5)],
             ["Player status changed to velmoSC_PlaybackState_PLAYING, progress is 2147483647"]),
            ([self.status("BUFFERING", 7)], ["Player status changed to velmoSC_PlaybackState_BUFFERING, progress is 7"]),
            ([{"command": "setVolumeMute", "volume": {"level": 0.5, "mute": True}}],
             ["Requesting volume set to 0.500000, and mute to TRUE"]),
            ([{"command": "setShuffle", "shuffle": True}], ["Shuffle changed to: TRUE"]),
            ([{"command": "setRepeatMode", "repeatMode": "ONE"}], ["Repeat mode changed to: velmoSC_RepeatMode_ONE"]),
            ([{"command": "notifyServiceStateChanged", "serviceState": 1}],
             ["Service state is velmoSC_ServiceState_STARTED"]),
            ([{"command": "requestResources"}], ["Resources requested from VELMO Connect. Press v to grant."]),
            ([{"command": "releaseResources"}], ["Resources released by VELMO Connect"]),
            ([{"command": "notifySessionState", "state": 2, "appInfo": {"appId": "id1", "appName": "App"}}],
             ["Session info changed. State: velmoSC_SessionState_CASTING, App ID: id1, App Name: App"]),
            ([{"command": "notifySessionState", "state": 9}],
             ["Session info changed. State: UNKNOWN, App ID: , App Name: "]),
            ([{"command": "notifyRequestResult", "requestId": 3, "resultCode": 1001},
              {"command": "notifyRequestResult", "requestId": 4, "resultCode": 0}],
             ["Request 3 responded with result velmoSC_ResultCode_INVALID_REQUEST",
              "Request 4 responded with result velmoSC_ResultCode_SUCCESS"]),
            ([{"command": "notifyInterrupted", "interrupt_on": True}], []),
        ]
        for payloads, expected in rows:
            with self.subTest(payloads=payloads):
                self.assertEqual(self.printed(program, link, payloads), expected)
        program.end_input()
        self.assertEqual(program.finish(), 0)

    def test_texts_from_the_daemon_cannot_drive_the_terminal(self):
        program = self.start(use_pty=False)
        link = self.connect(program)
        hostile = "\033]2;x\007\033[2J"
        c1 = "\u009b31m\u0085"
        start = len(program.output.raw)
        lines = self.printed(program, link, [
            self.media(hostile, ["A\rB", c1 + "é"], album="Al\x7fbum\u00a0"),
            {"command": "notifySessionState", "state": 3, "appInfo": {"appId": "\ttab", "appName": "Ω\n" + c1}},
        ])
        self.assertEqual(lines, [
            "Artists: A?B, ?31m?é, Title: ?]2;x??[2J, Album: Al?bum\u00a0",
            "Session info changed. State: velmoSC_SessionState_SWITCHING, App ID: ?tab, App Name: Ω??31m?",
        ])
        raw = program.output.raw[start:]
        for control in (b"\x1b", b"\x07", b"\r", b"\x7f", b"\xc2\x9b", b"\xc2\x85"):
            self.assertNotIn(control, raw)
        program.end_input()
        self.assertEqual(program.finish(), 0)

    def test_keys_send_their_commands(self):
        program = self.start(use_pty=False)
        link = self.connect(program)

        def sent(keys, *expected):
            """Types `keys`; the peer receives `expected` (command, fields) in order, then nothing else
            before the sentinel key l."""
            program.type(keys + "l\n")
            got = []
            while True:
                packet = link.read()
                self.assertIsNotNone(packet, "after %r got only %r" % (keys, got))
                if packet["command"] == "next":
                    break
                got.append(packet)
            self.assertEqual(len(got), len(expected), got)
            for packet, (word, fields) in zip(got, expected):
                self.assertEqual(packet["command"], word, got)
                for key, value in fields.items():
                    self.assertEqual(packet.get(key), value, packet)
            return got

        # Before any report: p does nothing, < and > seek to 0.
        sent("pp")
        sent("<>", ("seek", {"position": 0}), ("seek", {"position": 0}))
        self.printed(program, link, [self.status("PLAYING", 3000, 200000)])
        got = sent("pp", ("pause", {}), ("pause", {}))
        program.expect("Performed request id %d" % got[0]["requestId"], "Performed request id %d" % got[1]["requestId"])
        self.printed(program, link, [self.status("PAUSED", 3000, 200000)])
        sent("p", ("play", {}))
        sent("<>", ("seek", {"position": 0}), ("seek", {"position": 13000}))
        self.printed(program, link, [self.status("PLAYING", 195000, 200000)])
        sent("><", ("seek", {"position": 200000}), ("seek", {"position": 185000}))

        self.printed(program, link, [{"command": "setVolumeMute", "volume": {"level": 0.95, "mute": False}}])
        sent("++", ("setVolumeMute", {"volume": {"level": 1.0, "mute": False}}),
             ("setVolumeMute", {"volume": {"level": 1.0, "mute": False}}))
        sent("m", ("setVolumeMute", {"volume": {"level": 1.0, "mute": True}}))
        self.printed(program, link, [{"command": "setVolumeMute", "volume": {"level": 0.05, "mute": False}}])
        sent("-", ("setVolumeMute", {"volume": {"level": 0.0, "mute": False}}))

        self.printed(program, link, [{"command": "setShuffle", "shuffle": True}])
        sent("s", ("setShuffle", {"shuffle": False}))
        for reported, requested in (("OFF", "ALL"), ("ALL", "ONE"), ("ONE", "OFF")):
            self.printed(program, link, [{"command": "setRepeatMode", "repeatMode": reported}])
            sent("r", ("setRepeatMode", {"repeatMode": requested}))

        sent("xvokz\n", ("revokeResources", {}), ("grantResources", {}), ("stop", {}), ("previous", {}))
        sent("ffff", *[("changeFriendlyName", {"friendlyName": n}) for n in ("VC one", "VC two", "VC three", "VC one")])
        sent("i", ("startService", {}))
        program.type("u\n")
        program.expect("Stopping service failed")
        self.printed(program, link, [{"command": "notifyServiceStateChanged", "serviceState": 1}])
        sent("u", ("stopService", {}))
        program.type("i\n")
        program.expect("Starting service failed")

        start = len(program.output.snapshot())
        program.type("h\n")
        program.mark = start
        program.expect("ctrl+c to quit")
        self.assertEqual(program.lines_since(start)[:len(HELP)], HELP)

        # A daemon that closes the link.
        link.close()
        program.expect("Disconnected: velmoSC_Reason_DISCONNECTED")
        program.end_input()
        self.assertEqual(program.finish(), 0)

    def stream_until_closed(self, link, stop):
        """Sends notifications until the link closes or `stop` is set."""
        n = 0
        while not stop.is_set():
            n += 1
            try:
                link.send(self.media("Song %d" % n, ["A", "B"]) if n % 2 else self.status(
                    "PLAYING" if n % 4 == 0 else "PAUSED", n))
            except OSError:
                return

    def quit_while_events_stream(self, use_pty):
        program = self.start(use_pty)
        link = self.connect(program)
        stop = threading.Event()
        streamer = threading.Thread(target=self.stream_until_closed, args=(link, stop), daemon=True)
        streamer.start()
        try:
            program.expect("Artists: A, B, Title: Song 101, Album: Album")
            if use_pty:
                program.type("\x03")
            else:
                program.end_input()
            self.assertEqual(program.finish(), 0, "\n".join(program.output.snapshot()[-20:]))
            self.assertTrue(link.wait_closed())
            # The last line: no event is printed after the link has ended.
            self.assertEqual(program.output.snapshot()[-1], "Disconnected: velmoSC_Reason_DISCONNECTED")
        finally:
            stop.set()
            link.close()
            streamer.join(TIMEOUT)

    def test_ctrl_c_while_events_stream(self):
        self.quit_while_events_stream(use_pty=True)

    def test_end_of_input_while_events_stream(self):
        self.quit_while_events_stream(use_pty=False)

    def test_no_daemon_listening(self):
        self.peer.close()
        program = self.start(use_pty=True)
        program.type("c\n")
        program.expect("Could not connect: velmoSC_Reason_CONNECTION_ERROR")
        program.type("\x03")
        self.assertEqual(program.finish(), 0)
        self.peer = ScriptedDaemon()


def mount_namespaces_refused():
    """Why a private /tmp cannot be had here, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs tmpfs /tmp"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "mount namespace refused: " + probe.stderr.decode().strip()
    return None


def run_in_private_tmp():
    """Runs this script again in a mount namespace with a tmpfs on /tmp; each
    top-level folder of /tmp that holds this script or a program under test is
    bound back in from a descriptor held on the old /tmp."""
    reason = mount_namespaces_refused()
    if reason:
        print("speaker-cli black-box tests need a private /tmp: " + reason)
        return SKIPPED
    keep = set()
    for path in (os.path.realpath(__file__), CLI, STREAMD):
        if path.startswith("/tmp/"):
            keep.add(path.split("/")[2])
    binds = "".join(' && mkdir -p "/tmp/%s" && mount --no-canonicalize --bind "/proc/self/fd/9/%s" "/tmp/%s"' %
                    (name, name, name) for name in sorted(keep))
    script = 'exec 9</tmp && mount -t tmpfs tmpfs /tmp' + binds + ' && exec 9<&- && exec "$0" "$@"'
    env = dict(os.environ, **{INSIDE: "1"})
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
               "/usr/bin/python3", os.path.realpath(__file__)] + sys.argv[1:]
    return subprocess.run(command, env=env).returncode


def main():
    global CLI, STREAMD
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    CLI = os.path.realpath(sys.argv[1])
    STREAMD = os.path.realpath(sys.argv[2])
    if os.environ.get(INSIDE) != "1":
        return run_in_private_tmp()
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    groups = sys.argv[3:]
    if groups:
        suite = unittest.TestSuite(loader.loadTestsFromName(g, module) for g in groups)
    else:
        suite = loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Black-box tests of the streamd program: command line, life cycle, SIGINT,
debug console and failures during start-up.

Usage: streamd_blackbox.py /path/to/streamd [TestGroup ...]
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

STREAMD = None
VERSION = "1.5.2.56"
STARTING = "STARTING VelmoConnect services, version: " + VERSION
STARTED = "STARTED VelmoConnect services."
STOPPING = "STOPPING VelmoConnect services."
STOPPED = "STOPPED VelmoConnect services."
FOUR_LINES = [STARTING, STARTED, STOPPING, STOPPED]
SANITIZED = bool(os.environ.get("STREAMD_SANITIZE"))
TIMEOUT = 60 if SANITIZED else 20
DASHES42 = "-" * 42


class Daemon:
    """A running streamd (the one under test unless `program` names another)
    whose standard output is collected line by line."""

    def __init__(self, args, prefix=(), env=None, program=None):
        self.proc = subprocess.Popen(
            list(prefix) + [program or STREAMD] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = []
        self.cond = threading.Condition()
        self.stderr = b""
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._out.start()
        self._err.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def wait_for(self, predicate, timeout=TIMEOUT):
        """Waits until predicate(lines) holds or the output has ended;
        returns predicate(lines)."""
        with self.cond:
            self.cond.wait_for(lambda: predicate(self.lines) or None in self.lines, timeout)
            return predicate(self.lines)

    def wait_line(self, text, timeout=TIMEOUT):
        """Waits for a line containing text."""
        return self.wait_for(lambda ls: any(l is not None and text in l for l in ls), timeout)

    def output(self):
        with self.cond:
            return [l for l in self.lines if l is not None]

    def describe(self):
        """Standard output and, once the program has ended, its error text:
        the reason for a failed wait."""
        text = "stdout:\n" + "\n".join(self.output())
        if self.proc.poll() is not None:
            self._err.join(TIMEOUT)
            text += "\nexit status: %d\nstderr:\n%s" % (self.proc.returncode,
                                                       self.stderr.decode("utf-8", "replace"))
        return text

    def sigint(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self, timeout=TIMEOUT):
        """Waits for the exit; returns (status, stdout lines, stderr text)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("streamd did not exit; output:\n" + "\n".join(self.output()))
        self._out.join(timeout)
        self._err.join(timeout)
        return status, self.output(), self.stderr.decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def wait_until(condition, timeout=TIMEOUT):
    """Polls condition() until it holds or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(0.005)
    return True


def run(args, timeout=TIMEOUT):
    """Runs streamd to its end; returns (status, stdout, stderr)."""
    done = subprocess.run([STREAMD] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def console_lines(lines):
    """The four console lines among the log records, in order."""
    return [l for l in lines if l in FOUR_LINES]


class DaemonTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="streamd-blackbox-")
        self.socket = os.path.join(self.dir, "controller")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args, prefix=()):
        daemon = Daemon(args, prefix)
        self.daemons.append(daemon)
        return daemon

    def assert_ordered_stop(self, daemon):
        status, lines, err = daemon.finish()
        self.assertEqual(status, 0, "stderr: " + err)
        self.assertEqual(console_lines(lines), FOUR_LINES, "\n".join(lines))
        return lines


class CommandLine(DaemonTestCase):
    OPTION_ROWS = [
        "--log-level, -l <log_level_number>", "--netif-for-deviceid", "--additional-seed <string>",
        "--codec-mpegh <true|false>", "--codec-atmos <true|false>", "--model-name, -m <model_name_string>",
        "--friendly-name, -f", "--websocket-port, -p <port_number>", "--disable-app-security <true|false>",
        "--enable-websocket-log", "--disable-web-security <true|false>", "--controller-unix-socket-path",
        "--web-ca-path <web_ca_cert_path>", "--clientid <velmo_client_id_string>", "--vc-certificate-path",
        "--vc-recipient-key-path", "--enable-debug-port <true|false>", "--event-host <event_host_string>",
        "-?, -h, --help",
    ]

    def test_help_alone_and_after_other_options(self):
        for args in (["--help"], ["-h"], ["-?"], ["--model-name", "x", "--help", "--bogus"],
                     ["--clientid=abc", "-h", "--log-level", "9"]):
            with self.subTest(args=args):
                status, out, err = run(args)
                self.assertEqual(status, 0)
                self.assertEqual(err, "")
                self.assertTrue(out.startswith("usage:\n  streamd options\n\nwhere options are:\n"), out)
                self.assertNotIn("STARTING", out)
                rows = [l.strip() for l in out.splitlines() if l.startswith("  -")]
                self.assertEqual(len(rows), len(self.OPTION_ROWS), out)
                for row, head in zip(rows, self.OPTION_ROWS):
                    self.assertTrue(row.startswith(head), row)
                for line in out.splitlines():
                    self.assertLessEqual(len(line), 80, line)
                self.assertIn("display usage information", out)
                self.assertIn("      6: TRACE", out)

    def test_parser_error_reaches_standard_error(self):
        # The parser's messages are tested with the parser; here only how
        # the program reports one.
        status, out, err = run(["--codec-mpegh", "maybe"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error in command line: Expected a boolean value but did not recognise: 'maybe'\n")
        self.assertEqual(out, "")

    def test_range_errors(self):
        cases = [
            (["--log-level", "7"], "Log level outside range"),
            (["--log-level=-1"], "Log level outside range"),
            (["--websocket-port", "0"], "invalid port value"),
            (["--websocket-port", "70000"], "invalid port value"),
            (["--enable-websocket-log", "4"], "Websocket log level outside range"),
            (["--event-host", "https://events.example.com"], "invalid event host"),
            (["--event-host=[::1"], "invalid event host"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(["--clientid", "abc"] + args)
                self.assertEqual(status, 1)
                self.assertEqual(err, message + "\n")
                self.assertEqual(out, "")

    def test_no_client_id(self):
        for args in ([], ["--clientid="], ["--log-level", "6"]):
            with self.subTest(args=args):
                status, out, err = run(args + ["--controller-unix-socket-path", self.socket])
                self.assertEqual(status, 1)
                self.assertEqual(out, STARTING + "\n")
                self.assertEqual(err, "clientid for VelmoConnect must be provided.\n")
                self.assertFalse(os.path.exists(self.socket))


class LifeCycle(DaemonTestCase):
    def test_client_id_forms_alike(self):
        for form in (["--clientid=abc"], ["--clientid:abc"], ["--clientid", "abc"]):
            with self.subTest(form=form):
                daemon = self.start(form + ["--controller-unix-socket-path", self.socket])
                self.assertTrue(daemon.wait_line(STARTED), daemon.output())
                daemon.sigint()
                self.assert_ordered_stop(daemon)

    def test_sigint_right_after_start(self):
        daemon = self.start(["--clientid", "abc", "--controller-unix-socket-path", self.socket,
                             "--log-level", "6"])
        self.assertTrue(daemon.wait_line(STARTED))
        daemon.sigint()
        lines = self.assert_ordered_stop(daemon)
        # The services are finished before the stopped line.
        finished = [i for i, l in enumerate(lines) if "service finished: speaker" in l]
        self.assertEqual(len(finished), 1, lines)
        self.assertLess(lines.index(STOPPING), finished[0])
        self.assertLess(finished[0], lines.index(STOPPED))

    def test_without_event_host_reporting_is_off_once(self):
        daemon = self.start(["--clientid", "abc", "--controller-unix-socket-path", self.socket,
                             "--log-level", "6"])
        self.assertTrue(daemon.wait_line(STARTED))
        daemon.sigint()
        lines = self.assert_ordered_stop(daemon)
        off = [l for l in lines if l.endswith("event reporting off")]
        self.assertEqual(len(off), 1, "\n".join(lines))
        self.assertIn("[info]", off[0])
        self.assertFalse([l for l in lines if "/api/events" in l or "event response" in l], "\n".join(lines))

    def test_sigint_during_start_up(self):
        # The signal lands while the daemon is starting: it still starts
        # completely, then stops at once.
        for round_ in range(5):
            with self.subTest(round=round_):
                daemon = self.start(["--clientid", "abc", "--controller-unix-socket-path", self.socket,
                                     "--enable-debug-port", "false"])
                self.assertTrue(daemon.wait_line(STARTING))
                daemon.sigint()
                self.assert_ordered_stop(daemon)

    def test_closed_standard_output_does_not_end_the_daemon(self):
        # The reader of the log goes away; the daemon keeps logging into a
        # closed pipe and still stops in order on SIGINT.
        proc = subprocess.Popen([STREAMD, "--clientid", "abc", "--controller-unix-socket-path", self.socket,
                                 "--log-level", "6"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            for raw in proc.stdout:
                if STARTED in raw.decode("utf-8", "replace"):
                    break
            proc.stdout.close()
            proc.send_signal(signal.SIGINT)
            # 0 only after the ordered stop; -SIGPIPE when a log line killed it.
            self.assertEqual(proc.wait(TIMEOUT), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_more_sigints_change_nothing(self):
        daemon = self.start(["--clientid", "abc", "--controller-unix-socket-path", self.socket])
        self.assertTrue(daemon.wait_line(STARTING))
        for _ in range(10):
            daemon.sigint()
        self.assertTrue(daemon.wait_line(STOPPING))
        for _ in range(10):
            if daemon.proc.poll() is not None:
                break
            try:
                daemon.sigint()
            except ProcessLookupError:
                break
        self.assert_ordered_stop(daemon)


def mount_namespaces_refused():
    """Why a private /tmp cannot be had here, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs tmpfs /tmp"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "mount namespace refused: " + probe.stderr.decode().strip()
    return None


def private_tmp_prefix(setup="", tools=()):
    """Runs streamd (with pid unchanged through exec) in a mount namespace with
    its own /tmp; `setup` is shell text run there first, `tools` a command
    that execs the program given as its last word. The program is opened on
    descriptor 9 before the new /tmp hides a checkout under /tmp, and started
    through /proc/self/fd/9."""
    script = ('exec 9<"$0" && mount -t tmpfs tmpfs /tmp && ' + (setup + " && " if setup else "") +
              'exec ' + " ".join(tools) + (" " if tools else "") + '/proc/self/fd/9 "$@"')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script]


class DebugConsole(DaemonTestCase):
    @classmethod
    def setUpClass(cls):
        reason = mount_namespaces_refused()
        if reason:
            raise unittest.SkipTest("debug console tests need a private /tmp: " + reason)

    def private_path(self, daemon, path):
        return "/proc/%d/root%s" % (daemon.proc.pid, path)

    def write_command(self, daemon, text):
        fd = os.open(self.private_path(daemon, "/tmp/scdport"), os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, text.encode())
        finally:
            os.close(fd)

    def test_dump_answer_fifo_mode_and_ordered_stop(self):
        daemon = self.start(["--clientid", "abc", "--enable-debug-port", "true", "--log-level", "5"],
                            prefix=private_tmp_prefix())
        self.assertTrue(daemon.wait_line("loop started"), daemon.describe())
        self.assertTrue(daemon.wait_line(STARTED))
        info = os.lstat(self.private_path(daemon, "/tmp/scdport"))
        self.assertTrue(stat.S_ISFIFO(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(info.st_uid, os.geteuid())

        self.write_command(daemon, "dump nosuch state\n")
        expected = [DASHES42, " Dump: nosuch - state", DASHES42, "Service not found", DASHES42]
        self.assertTrue(daemon.wait_for(lambda ls: self.contains_block(ls, expected)), daemon.output())

        self.write_command(daemon, "dump speaker config\n")
        self.assertTrue(daemon.wait_line(" Dump: speaker - config"))
        self.write_command(daemon, "dump\n")
        self.assertTrue(daemon.wait_line(" [Usage]"))

        daemon.sigint()
        lines = self.assert_ordered_stop(daemon)
        stopped = [i for i, l in enumerate(lines) if "debug-console is stopped." in l]
        finished = [i for i, l in enumerate(lines) if "service finished: speaker" in l]
        loop_end = [i for i, l in enumerate(lines) if "loop end" in l]
        self.assertTrue(stopped and finished and loop_end, lines)
        self.assertLess(stopped[0], finished[0])
        self.assertLess(loop_end[0], finished[0])

    @staticmethod
    def contains_block(lines, block):
        lines = [l for l in lines if l is not None]
        for i in range(len(lines) - len(block) + 1):
            if lines[i:i + len(block)] == block:
                return True
        return False

    def test_exit_command_ends_the_console_and_removes_the_fifo(self):
        daemon = self.start(["--clientid", "abc", "--enable-debug-port", "yes", "--log-level", "5"],
                            prefix=private_tmp_prefix())
        self.assertTrue(daemon.wait_line("loop started"), daemon.describe())
        self.write_command(daemon, "exit\n")
        self.assertTrue(daemon.wait_line("##### Exit debug console #####"))
        self.assertTrue(daemon.wait_line("loop end"))
        self.assertTrue(daemon.wait_line(STARTED))
        # The console thread removes the FIFO right after its loop ends.
        fifo = self.private_path(daemon, "/tmp/scdport")
        self.assertTrue(wait_until(lambda: not os.path.lexists(fifo)), fifo)
        daemon.sigint()
        lines = self.assert_ordered_stop(daemon)
        self.assertFalse(any("debug-console is stopped." in l for l in lines), lines)

    def test_refuses_a_planted_symlink(self):
        setup = "echo precious > /tmp/victim && ln -s /tmp/victim /tmp/scdport"
        daemon = self.start(["--clientid", "abc", "--enable-debug-port", "true"],
                            prefix=private_tmp_prefix(setup))
        self.assertTrue(daemon.wait_line("refusing /tmp/scdport"), daemon.describe())
        self.assertTrue(daemon.wait_line(STARTED))
        link = self.private_path(daemon, "/tmp/scdport")
        self.assertTrue(stat.S_ISLNK(os.lstat(link).st_mode))
        with open(self.private_path(daemon, "/tmp/victim")) as victim:
            self.assertEqual(victim.read(), "precious\n")
        daemon.sigint()
        lines = self.assert_ordered_stop(daemon)
        self.assertFalse(any("loop started" in l for l in lines), lines)


# A user id of this test alone: the process limit counts every process of
# the user, so no other test may run processes under it at the same time.
LIMITED_UID = 65532


class ThreadLimits(DaemonTestCase):
    """Thread creation fails at every step of start-up in turn: the daemon
    either starts and stops in order, or reports the failure and exits with
    1 after stopping what had started; it never aborts."""

    @classmethod
    def setUpClass(cls):
        if SANITIZED:
            raise unittest.SkipTest("thread limits: sanitizer run-times need threads of their own")
        if os.geteuid() != 0:
            raise unittest.SkipTest("thread limits: needs root to run the daemon as another user")
        for tool in ("setpriv", "prlimit"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("thread limits: %s is not installed" % tool)
        reason = mount_namespaces_refused()
        if reason:
            raise unittest.SkipTest("thread limits need a private /tmp: " + reason)

    def test_every_limit_ends_in_order(self):
        started_at = None
        for limit in range(1, 16):
            with self.subTest(limit=limit):
                prefix = private_tmp_prefix(
                    "chmod 1777 /tmp", tools=["prlimit", "--nproc=%d" % limit, "setpriv", "--reuid=%d" % LIMITED_UID,
                                               "--regid=%d" % LIMITED_UID, "--clear-groups"])
                daemon = Daemon(["--clientid", "abc", "--enable-debug-port", "true", "--log-level", "5"],
                                prefix=prefix)
                self.daemons.append(daemon)
                daemon.wait_for(lambda ls: STARTED in ls)
                lines = daemon.output()
                self.assertNotIn("failed to execute", daemon.describe())
                if STARTED in lines:
                    started_at = started_at or limit
                    daemon.sigint()
                    self.assert_ordered_stop(daemon)
                else:
                    status, lines, err = daemon.finish()
                    self.assertEqual(status, 1, "stdout: %s\nstderr: %s" % (lines, err))
                    self.assertNotIn("terminate", err)
                    self.assertTrue(err.strip(), "no error text")
                    self.assertNotIn(STOPPED, lines)
                    # What had started was stopped in order before the exit.
                    text = "\n".join(lines)
                    if "started  :: speaker" in text:
                        self.assertIn("service finished: speaker", text)
                    if "loop started" in text:
                        self.assertIn("loop end", text)
                    self.assertLessEqual(text.count("debug-console is stopped."), 1, text)
        self.assertIsNotNone(started_at, "the daemon never started")


def main():
    global STREAMD
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    STREAMD = os.path.abspath(sys.argv[1])
    groups = sys.argv[2:]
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

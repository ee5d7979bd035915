#!/usr/bin/python3
"""A private PipeWire server with a null sink, for tests that listen.

One temporary directory serves as XDG_RUNTIME_DIR, XDG_CONFIG_HOME and
XDG_STATE_HOME. It receives the configuration in pipewire_config/ (a
pipewire.conf.d fragment adding the null sink "test-sink", FL FR at 48 kHz,
and WirePlumber fragments that switch off its device monitors and the portal,
so that neither hardware nor D-Bus is needed). `pipewire` and `wireplumber`
run there; the server is ready once the default audio sink is "test-sink", and
WirePlumber then links every autoconnecting playback stream to it.

As a module:
    with PrivatePipewire() as pipewire:
        env = pipewire.env              # for the programs under test
        with pipewire.record(path):     # pw-record of the sink's monitor
            ... play ...
        rate, channels, samples = read_wav(path)   # 16-bit, bit-exact

As a program:
    pipewire_sandbox.py COMMAND [ARG...]
        Runs COMMAND with a private server in its environment and exits with
        its status (1 with the daemons' output when the server did not start).
"""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, "pipewire_config")
SINK = "test-sink"
RECORDER = "test-recorder"
RATE = 48000
TIMEOUT = 10
NO_SYSTEM_BUS = "unix:path=/nonexistent/streamd-test-no-system-bus"


def wait_until(condition, deadline, interval=0.005):
    """Checks `condition` until it holds or the deadline (monotonic) passes;
    returns its last value."""
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(interval)
    return True


class Process:
    """A child whose standard output and error are read line by line."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_line(self, text, deadline):
        """True once a line containing `text` came; False at the deadline or
        when the output ended without one."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                return False
            if line is None:
                return False
            self.lines.append(line)
            if text in line:
                return True

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=TIMEOUT)
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.lines.append(line)
        return self.proc.returncode


class Recorder:
    """pw-record of the sink's monitor into a WAV file (signed 16-bit, 48 kHz,
    stereo); started once it is linked, finished by `stop` (SIGINT)."""

    def __init__(self, pipewire, path, timeout=TIMEOUT):
        self.path = path
        deadline = time.monotonic() + timeout
        links = Process(["pw-link", "--links", "--monitor"], pipewire.env)
        try:
            self.proc = Process(["pw-record", "--target", SINK,
                                 "-P", "{ stream.capture.sink = true node.name = \"%s\" }" % RECORDER,
                                 "--rate", str(RATE), "--channels", "2", "--format", "s16", path], pipewire.env)
            linked = links.wait_line("-> %s:input_FR" % RECORDER, deadline)
        finally:
            links.stop(signal.SIGINT)
        if not linked:
            self.proc.stop(signal.SIGINT)
            raise RuntimeError("the recorder was not linked:\n" + "\n".join(links.lines + self.proc.lines))

    def stop(self):
        return self.proc.stop(signal.SIGINT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PrivatePipewire:
    def __init__(self, timeout=TIMEOUT):
        self.dir = tempfile.mkdtemp(prefix="streamd-pipewire-")
        shutil.copytree(CONFIG, self.dir, dirs_exist_ok=True)
        self.env = dict(os.environ)
        for name in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            self.env[name] = self.dir
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = NO_SYSTEM_BUS
        self.pipewire = None
        self.wireplumber = None
        try:
            self._start(time.monotonic() + timeout)
        except BaseException:
            self.close()
            raise

    def _start(self, deadline):
        self.pipewire = Process(["pipewire"], self.env)
        socket = os.path.join(self.dir, "pipewire-0")
        if not wait_until(lambda: os.path.exists(socket) or self.pipewire.proc.poll() is not None, deadline):
            raise RuntimeError("no private PipeWire server:\n" + self.diagnostics())
        self.wireplumber = Process(["wireplumber"], self.env)
        # The monitor prints the default sink as soon as WirePlumber sets it;
        # one that ends early (the server not listening yet) runs again.
        while time.monotonic() < deadline and self.wireplumber.proc.poll() is None:
            monitor = Process(["pw-metadata", "--monitor", "0", "default.audio.sink"], self.env)
            ready = monitor.wait_line('"name":"%s"' % SINK, deadline)
            monitor.stop(signal.SIGINT)
            if ready:
                return
        raise RuntimeError("no private PipeWire server:\n" + self.diagnostics())

    def diagnostics(self):
        out = []
        for name, proc in (("pipewire", self.pipewire), ("wireplumber", self.wireplumber)):
            out.append(name + ":")
            out.extend(proc.lines if proc else ["not started"])
        return "\n".join(out)

    def record(self, path, timeout=TIMEOUT):
        return Recorder(self, path, timeout)

    def close(self):
        for proc in (self.wireplumber, self.pipewire):
            if proc:
                proc.stop(signal.SIGTERM)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_wav(path):
    """(rate, channels, interleaved signed 16-bit samples as an array)."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("%s: not 16-bit" % path)
        samples = array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        if sys.byteorder != "little":
            samples.byteswap()
        return w.getframerate(), w.getnchannels(), samples


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    try:
        with PrivatePipewire() as pipewire:
            return subprocess.call(argv[1:], env=pipewire.env)
    except RuntimeError as e:
        print(e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""The Python side of the private PipeWire server: a recording made with
pw-record holds a played signal bit-exact."""

import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipewire_sandbox  # noqa: E402


class RecordTest(unittest.TestCase):
    def test_played_signal_is_recorded_bit_exact(self):
        frames = 8192  # pw-cat plays whole 4096-frame blocks of its input
        signal = [(n % 30000 + 1, -(n % 30000 + 1)) for n in range(frames)]
        data = b"".join(struct.pack("<hh", left, right) for left, right in signal)
        with pipewire_sandbox.PrivatePipewire() as pipewire:
            path = os.path.join(pipewire.dir, "capture.wav")
            with pipewire.record(path):
                subprocess.run(["pw-cat", "--playback", "--rate", "48000", "--channels", "2", "--format", "s16", "-"],
                               input=data, env=pipewire.env, check=True, timeout=pipewire_sandbox.TIMEOUT)
            rate, channels, samples = pipewire_sandbox.read_wav(path)
        self.assertEqual((rate, channels), (48000, 2))
        heard = [(samples[i], samples[i + 1]) for i in range(0, len(samples), 2) if samples[i] or samples[i + 1]]
        self.assertEqual(heard, signal)


if __name__ == "__main__":
    unittest.main()

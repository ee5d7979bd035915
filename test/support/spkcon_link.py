"""The daemon's end of one speaker link connection, framed by hand (FF 02,
big-endian length, payload, FF 03): the scripted daemons of the controller
programs' tests and benchmarks."""

import json
import select
import struct
import time


def frame(payload):
    """FF 02, big-endian length, payload, FF 03; `payload` is bytes or a value
    written as JSON."""
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    return b"\xff\x02" + struct.pack(">H", len(data)) + data + b"\xff\x03"


class Link:
    """One accepted controller connection; reads wait at most `timeout`
    seconds unless told otherwise."""

    def __init__(self, conn, timeout):
        self.conn = conn
        self.timeout = timeout
        self.buffer = b""

    def send(self, payload):
        self.conn.sendall(frame(payload))

    def read(self, timeout=None):
        """The next frame parsed as JSON; None on time-out or end of stream."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buffer) >= 4:
                assert self.buffer[:2] == b"\xff\x02", self.buffer
                length = struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) >= length + 6:
                    assert self.buffer[length + 4:length + 6] == b"\xff\x03", self.buffer
                    payload = self.buffer[4:4 + length]
                    self.buffer = self.buffer[length + 6:]
                    return json.loads(payload)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.conn], [], [], left)[0]:
                return None
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk

    def wait_closed(self, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.conn], [], [], left)[0]:
                return False
            try:
                if not self.conn.recv(65536):
                    return True
            except ConnectionResetError:
                return True

    def close(self):
        self.conn.close()

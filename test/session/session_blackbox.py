#!/usr/bin/python3
"""Casting sessions end to end: the built streamd, real TLS websocket apps
(python3-websockets) and a controller on the Unix socket that frames by hand.

Usage: session_blackbox.py /path/to/streamd /path/to/make-test-identity.sh
"""

import asyncio
import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clientcomm"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "framework", "app"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import applink_blackbox as applink  # noqa: E402
import streamd_blackbox as bb  # noqa: E402
from spkcon_link import frame  # noqa: E402

import websockets  # noqa: E402


class Controller:
    """The firmware's end of the speaker link, framed by hand."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(bb.TIMEOUT)
        self.sock.connect(path)
        self.buffer = b""
        self.seen = []
        # Every controller is told the queue's modes first.
        self.expect("setRepeatMode")
        self.expect("setShuffle")

    def send(self, value):
        self.sock.sendall(frame(value))

    def read(self):
        while True:
            if len(self.buffer) >= 4:
                length = struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) >= length + 6:
                    payload = self.buffer[4:4 + length]
                    self.buffer = self.buffer[length + 6:]
                    value = json.loads(payload)
                    self.seen.append(value)
                    return value
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the daemon closed the controller link; seen: %s" % self.seen)
            self.buffer += chunk

    def expect(self, command, **fields):
        """Reads until a packet with this command (and these fields) arrives."""
        while True:
            value = self.read()
            if value.get("command") == command and all(value.get(k) == v for k, v in fields.items()):
                return value

    def close(self):
        self.sock.close()


class App:
    """One controlling app over TLS."""

    def __init__(self, case):
        self.case = case
        self.ws = None

    async def __aenter__(self):
        self.ws = await websockets.connect(self.case.uri(), ssl=self.case.client_context(), ping_interval=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def send(self, **packet):
        await self.ws.send(json.dumps(packet))

    async def expect(self, command):
        """The next packet with this command; other notifications are skipped."""
        while True:
            value = json.loads(await asyncio.wait_for(self.ws.recv(), bb.TIMEOUT))
            if value.get("command") == command:
                return value

    async def closed(self):
        """True once the daemon has closed this connection."""
        try:
            while True:
                await asyncio.wait_for(self.ws.recv(), bb.TIMEOUT)
        except websockets.ConnectionClosed:
            return True

    async def start(self, credential, app_id="app"):
        await self.send(command="startSession", appId=app_id, appName="Name of " + app_id,
                        sessionCredential=credential)


class Sessions(applink.AppLinkCase):
    def controller(self):
        link = Controller(os.path.join(self.dir, "controller"))
        self.addCleanup(link.close)
        return link

    def test_without_a_controller_apps_start_join_switch_leave_resume_and_end(self):
        daemon = self.start()

        async def scenario():
            async with App(self) as a, App(self) as b, App(self) as c, App(self) as d:
                await a.start("cred-1")
                started = await a.expect("notifySessionStarted")
                self.assertFalse(started["joined"])
                first = started["sessionId"]

                await b.start("cred-1")  # same credential: joins
                joined = await b.expect("notifySessionStarted")
                self.assertEqual((joined["joined"], joined["sessionId"]), (True, first))

                await c.start("cred-2", "other")  # another credential takes over
                for old in (a, b):
                    ended = await old.expect("notifySessionEnded")
                    self.assertEqual((ended["sessionId"], ended["suspended"]), (first, False))
                    self.assertTrue(await old.closed())
                switched = await c.expect("notifySessionStarted")
                self.assertFalse(switched["joined"])
                second = switched["sessionId"]
                self.assertNotEqual(second, first)

                await c.send(command="endSession", sessionId=second, stopCasting=False)  # leave
                left = await c.expect("notifySessionEnded")
                self.assertTrue(left["suspended"])
                self.assertTrue(await c.closed())

                await d.send(command="resumeSession", sessionId=second)
                self.assertEqual((await d.expect("notifySessionResumed"))["sessionId"], second)
                await d.send(command="endSession", sessionId=second, stopCasting=True)
                self.assertFalse((await d.expect("notifySessionEnded"))["suspended"])
                self.assertTrue(await d.closed())

        asyncio.run(scenario())
        lines = self.stop(daemon)
        self.assertTrue(any("state: CASTING -> IDLE" in l for l in lines), "\n".join(lines))
        self.assertFalse(any("cred-1" in l or "cred-2" in l for l in lines), "a credential reached the log")

    def test_the_controller_grants_and_revokes(self):
        daemon = self.start()
        link = self.controller()

        async def scenario():
            async with App(self) as a:
                await a.start("cred")
                self.assertEqual(link.expect("notifySessionState")["state"], 1)
                link.expect("requestResources")
                link.send({"command": "grantResources", "requestId": 5})
                self.assertEqual(link.expect("notifyRequestResult", requestId=5)["resultCode"], 0)
                self.assertEqual(link.expect("notifySessionState")["state"], 2)
                self.assertFalse((await a.expect("notifySessionStarted"))["joined"])

                link.send({"command": "revokeResources", "requestId": 6})
                self.assertFalse((await a.expect("notifySessionEnded"))["suspended"])
                self.assertTrue(await a.closed())
                link.expect("releaseResources")
                idle = link.expect("notifySessionState")
                self.assertEqual(idle["state"], 0)
                self.assertNotIn("appInfo", idle)
                self.assertEqual(link.expect("notifyRequestResult", requestId=6)["resultCode"], 0)

        asyncio.run(scenario())
        self.stop(daemon)

    def test_a_revoke_while_starting_fails_the_start(self):
        daemon = self.start()
        link = self.controller()

        async def scenario():
            async with App(self) as a:
                await a.start("cred")
                link.expect("requestResources")
                link.send({"command": "revokeResources", "requestId": 7})
                error = await a.expect("notifySessionError")
                self.assertEqual((error["requestedCommand"], error["errorCode"]), ("startSession", 1002))
                self.assertTrue(await a.closed())
                self.assertEqual(link.expect("notifySessionState")["state"], 0)
                self.assertEqual(link.expect("notifyRequestResult", requestId=7)["resultCode"], 0)

        asyncio.run(scenario())
        self.stop(daemon)

    def test_a_refused_start_that_its_app_gave_up_leaves_the_device_free(self):
        daemon = self.start()
        link = self.controller()

        async def scenario():
            async with App(self) as a:
                await a.start("cred")
                link.expect("requestResources")
                await a.send(command="endSession", sessionId="", stopCasting=True)
                self.assertFalse((await a.expect("notifySessionEnded"))["suspended"])
                # The daemon closes the app. Were the app to close first, the
                # daemon would hear of a lost connection and broadcast CANCELING
                # once more.
                self.assertTrue(await a.closed())
                self.assertEqual(link.expect("notifySessionState")["state"], 4)
            link.send({"command": "revokeResources", "requestId": 9})
            self.assertEqual(link.expect("notifySessionState")["state"], 0)
            self.assertEqual(link.expect("notifyRequestResult", requestId=9)["resultCode"], 0)
            async with App(self) as b:
                await b.start("cred-2", "next")
                self.assertEqual(link.expect("notifySessionState")["state"], 1)
                link.expect("requestResources")
                link.send({"command": "grantResources", "requestId": 10})
                self.assertEqual(link.expect("notifySessionState")["state"], 2)
                self.assertFalse((await b.expect("notifySessionStarted"))["joined"])
            # Nothing was granted to the first start: nothing is released.
            self.assertNotIn("releaseResources", [value.get("command") for value in link.seen])

        asyncio.run(scenario())
        self.stop(daemon)

    def test_a_starting_app_that_goes_away_is_never_cast_to(self):
        daemon = self.start()
        link = self.controller()

        async def scenario():
            async with App(self) as a:
                await a.start("cred")
                link.expect("requestResources")
            # The app closed while the firmware had not answered.
            self.assertEqual(link.expect("notifySessionState")["state"], 4)
            link.send({"command": "grantResources", "requestId": 8})
            self.assertEqual(link.expect("notifyRequestResult", requestId=8)["resultCode"], 0)
            link.expect("releaseResources")
            self.assertEqual(link.expect("notifySessionState")["state"], 0)

        asyncio.run(scenario())
        lines = self.stop(daemon)
        self.assertFalse(any("notifySessionStarted" in l for l in lines), "\n".join(lines))


def main():
    return applink.run_cases(Sessions, __doc__)


if __name__ == "__main__":
    sys.exit(main())

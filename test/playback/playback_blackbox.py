#!/usr/bin/python3
"""Playback end to end: the built streamd with a real TLS websocket app whose
session has started and a controller on the Unix socket.

Usage: playback_blackbox.py /path/to/streamd /path/to/make-test-identity.sh
"""

import asyncio
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "session"))
import session_blackbox as sessions  # noqa: E402  (also puts the app-link helpers on the path)
import applink_blackbox as applink  # noqa: E402
import streamd_blackbox as bb  # noqa: E402


def result(request_id, code):
    return {"command": "notifyRequestResult", "requestId": request_id, "resultCode": code}


class Playback(applink.AppLinkCase):
    def test_commands_while_idle_answer_the_asking_side_only_and_interrupt_is_notified(self):
        daemon = self.start()
        link = sessions.Controller(os.path.join(self.dir, "controller"))
        self.addCleanup(link.close)

        async def read_until_result(app, request_id):
            """Every packet the app gets up to the result of request_id."""
            packets = []
            while True:
                value = json.loads(await asyncio.wait_for(app.ws.recv(), bb.TIMEOUT))
                packets.append(value)
                if value.get("command") == "notifyRequestResult" and value.get("requestId") == request_id:
                    return packets

        async def scenario():
            async with sessions.App(self) as app:
                await app.start("cred")
                link.expect("requestResources")
                link.send({"command": "grantResources", "requestId": 1})
                self.assertEqual(link.expect("notifyRequestResult", requestId=1)["resultCode"], 0)
                await app.expect("notifySessionStarted")

                # The app asks while nothing is prepared: illegal state, to the app.
                await app.send(command="play", requestId=11)
                self.assertEqual((await read_until_result(app, 11))[-1], result(11, 1002))
                await app.send(command="seek", requestId=12, position=5000)
                self.assertEqual((await read_until_result(app, 12))[-1], result(12, 1002))

                # The controller asks: answered on the link.
                link.send({"command": "play", "requestId": 21})
                self.assertEqual(link.expect("notifyRequestResult", requestId=21), result(21, 1002))
                link.send({"command": "seek", "requestId": 22, "position": 5000})
                self.assertEqual(link.expect("notifyRequestResult", requestId=22), result(22, 1002))
                link.send({"command": "interrupt", "requestId": 23, "interrupt_on": True})
                self.assertEqual(link.expect("notifyInterrupted"), {"command": "notifyInterrupted",
                                                                    "interrupt_on": True})

                # Neither side heard what the other asked: each reads up to
                # the answer of one more request of its own.
                await app.send(command="play", requestId=13)
                heard = await read_until_result(app, 13)
                self.assertEqual(heard[-1], result(13, 1002))
                for packet in heard:
                    self.assertNotEqual(packet.get("command"), "notifyInterrupted", heard)
                    self.assertNotIn(packet.get("requestId"), (21, 22, 23), heard)
                link.send({"command": "play", "requestId": 24})
                self.assertEqual(link.expect("notifyRequestResult", requestId=24), result(24, 1002))
                for packet in link.seen:
                    if packet.get("command") == "notifyRequestResult":
                        self.assertNotIn(packet.get("requestId"), (11, 12, 13, 23), link.seen)

        asyncio.run(scenario())
        lines = self.stop(daemon)
        self.assertTrue(any("Illegal state:1" in l for l in lines), "\n".join(lines))


def main():
    return applink.run_cases(Playback, __doc__)


if __name__ == "__main__":
    sys.exit(main())

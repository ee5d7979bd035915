#!/usr/bin/python3
"""The play queue end to end: the built streamd, a real TLS websocket app
(python3-websockets) that starts a session and feeds an app-supplied queue,
and a controller on the Unix socket that frames by hand.

Usage: queue_blackbox.py /path/to/streamd /path/to/make-test-identity.sh
"""

import asyncio
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "session"))
sys.path.insert(0, os.path.join(HERE, "..", "clientcomm"))
sys.path.insert(0, os.path.join(HERE, "..", "framework", "app"))
import applink_blackbox as applink  # noqa: E402
import session_blackbox as sessions  # noqa: E402
import streamd_blackbox as bb  # noqa: E402


def item(n):
    # A source URL of its own: playback needs no content server for it.
    return {"itemId": "i%d" % n, "mediaId": "m%d" % n, "srcUrl": "http://127.0.0.1:9/%d.mp3" % n,
            "metadata": {"title": "t%d" % n, "duration": 1000}}


class QueueApp(sessions.App):
    """An app that keeps what it has not looked for yet: packets may come in
    any order across services."""

    def __init__(self, case):
        super().__init__(case)
        self.backlog = []

    async def expect_where(self, command, **fields):
        """The first packet, kept or new, with this command and these fields."""
        def matches(value):
            return value.get("command") == command and all(value.get(k) == v for k, v in fields.items())

        for i, value in enumerate(self.backlog):
            if matches(value):
                return self.backlog.pop(i)
        while True:
            value = json.loads(await asyncio.wait_for(self.ws.recv(), bb.TIMEOUT))
            if matches(value):
                return value
            self.backlog.append(value)

    async def expect(self, command):
        return await self.expect_where(command)

    async def result(self, request_id):
        return (await self.expect_where("notifyRequestResult", requestId=request_id))["resultCode"]

    async def playing(self, item_id):
        """Waits until playback reports this item as its media."""
        while True:
            media = (await self.expect("notifyMediaChanged"))["mediaInfo"]
            if media.get("itemId") == item_id:
                self.backlog = [v for v in self.backlog if v.get("command") != "notifyMediaChanged"]
                return media

    async def answer_items(self, request_id, first, last):
        """Answers the next requestQueueItems with items first..last, both ends closed."""
        asked = await self.expect("requestQueueItems")
        await self.send(command="respondQueueItems", requestId=request_id, queueRequestId=asked["queueRequestId"],
                        mediaInfos=[item(n) for n in range(first, last + 1)], hasBegin=True, hasEnd=True)
        return asked


class QueueServer:
    """An HTTPS queue server on loopback with a certificate of its own CA:
    one queue of items i0..i9 answering window requests; records each
    request as (method, raw path, Authorization header)."""

    def __init__(self, directory):
        self.ca = os.path.join(directory, "queue-ca.pem")
        key, cert = os.path.join(directory, "queue.key"), os.path.join(directory, "queue.pem")
        ext = os.path.join(directory, "queue.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for command in (
                ["openssl", "req", "-x509", "-days", "2"] + ec + ["-addext", "basicConstraints=critical,CA:TRUE",
                 "-subj", "/CN=queue-test-ca", "-keyout", self.ca + ".key", "-out", self.ca],
                ["openssl", "req"] + ec + ["-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert + ".csr"],
                ["openssl", "x509", "-req", "-days", "2", "-in", cert + ".csr", "-CA", self.ca, "-CAkey",
                 self.ca + ".key", "-CAcreateserial", "-extfile", ext, "-out", cert]):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.seen = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                outer.seen.append(("GET", path, self.headers.get("Authorization")))
                params = urllib.parse.parse_qs(query)
                at = int(params.get("itemid", ["i0"])[0][1:])
                first = max(0, at - int(params.get("beforesize", ["0"])[0]))
                last = min(9, at + int(params.get("aftersize", ["0"])[0]))
                items = [{"id": "i%d" % n, "media_id": "m%d" % n, "src_url": "http://127.0.0.1:9/%d.mp3" % n,
                          "type": "track", "display_info": {"title": "t%d" % n, "duration_ms": 1000},
                          "properties": {"active": "true", "original_order": str(n)}}
                         for n in range(first, last + 1)]
                body = json.dumps({"includes_head": first == 0, "includes_tail": last == 9,
                                   "items": items}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/qs" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Queue(applink.AppLinkCase):
    def test_a_cloud_queue_is_loaded_from_the_queue_server_by_the_streaming_services_loader(self):
        server = QueueServer(self.dir)
        self.addCleanup(server.close)
        daemon = self.start(extra=["--web-ca-path", server.ca])
        link = sessions.Controller(os.path.join(self.dir, "controller"))
        self.addCleanup(link.close)

        async def scenario():
            async with QueueApp(self) as app:
                await app.start("cred", app_id="velmo")
                link.expect("requestResources")
                link.send({"command": "grantResources", "requestId": 1})
                await app.expect("notifySessionStarted")
                await app.send(command="loadCloudQueue", requestId=10,
                               queueInfo={"queueId": "q/1", "maxBeforeSize": 3, "maxAfterSize": 3},
                               currentMediaInfo=item(4), autoplay=False,
                               queueServerInfo={"serverUrl": server.url, "authInfo": {"headerAuth": "Basic QA"}})
                self.assertEqual(await app.result(10), 0)
                await app.send(command="next", requestId=11)
                self.assertEqual(await app.result(11), 0)
                await app.playing("i5")

        asyncio.run(scenario())
        self.stop(daemon)
        self.assertEqual(server.seen[0], ("GET", "/qs/q%2F1/window", "Basic QA"))


    def test_an_app_fed_queue_is_loaded_stepped_and_its_modes_reach_the_controller(self):
        daemon = self.start()
        link = sessions.Controller(os.path.join(self.dir, "controller"))
        self.addCleanup(link.close)

        async def scenario():
            async with QueueApp(self) as app:
                await app.start("cred")
                link.expect("requestResources")
                link.send({"command": "grantResources", "requestId": 1})
                await app.expect("notifySessionStarted")

                await app.send(command="loadLocalQueue", requestId=10,
                               queueInfo={"queueId": "q1", "maxBeforeSize": 5, "maxAfterSize": 5},
                               currentMediaInfo=item(4), autoplay=False)
                changed = await app.expect("notifyQueueChanged")
                self.assertEqual(changed["queueInfo"], {"queueId": "q1", "repeatMode": "OFF", "shuffled": False,
                                                        "maxBeforeSize": 5, "maxAfterSize": 5})
                asked = await app.answer_items(11, 0, 9)
                self.assertEqual((asked["queueId"], asked["itemId"], asked["beforeSize"], asked["afterSize"]),
                                 ("q1", "i4", 5, 5))
                self.assertEqual(await app.result(11), 0)
                self.assertEqual(await app.result(10), 0)

                await app.send(command="next", requestId=12)
                self.assertEqual(await app.result(12), 0)
                await app.playing("i5")
                await app.send(command="previous", requestId=13)
                self.assertEqual(await app.result(13), 0)
                await app.playing("i4")
                await app.send(command="selectQueueItem", requestId=14, mediaInfo=item(8))
                self.assertEqual(await app.result(14), 0)
                await app.playing("i8")

                # An app-fed repeat change: the app is asked again and its
                # items confirm the change to every app and the controller.
                await app.send(command="setRepeatMode", requestId=15, repeatMode="ALL")
                await app.answer_items(16, 0, 9)
                items_changed = await app.expect("notifyQueueItemsChanged")
                self.assertEqual((items_changed["reason"], items_changed["queueInfo"]["repeatMode"]),
                                 ("REPEAT_MODE_CHANGED", "ALL"))
                self.assertEqual(await app.result(15), 0)
                self.assertEqual(link.expect("setRepeatMode")["repeatMode"], "ALL")

                # The controller's own commands and their results.
                link.send({"command": "next", "requestId": 20})
                self.assertEqual(link.expect("notifyRequestResult", requestId=20)["resultCode"], 0)
                await app.playing("i9")
                link.send({"command": "setShuffle", "requestId": 21, "shuffle": True})
                await app.answer_items(22, 0, 9)
                self.assertEqual(link.expect("setShuffle")["shuffle"], True)
                self.assertEqual(link.expect("notifyRequestResult", requestId=21)["resultCode"], 0)
                link.send({"command": "next", "requestId": 23})  # the last item: nothing further, answered 0
                self.assertEqual(link.expect("notifyRequestResult", requestId=23)["resultCode"], 0)

        asyncio.run(scenario())
        lines = self.stop(daemon)
        self.assertTrue(any(" state 1->2" in l for l in lines), "\n".join(lines))


def main():
    return applink.run_cases(Queue, __doc__)


if __name__ == "__main__":
    sys.exit(main())

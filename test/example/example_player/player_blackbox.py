#!/usr/bin/python3
"""Playback heard through the built streamd: the daemon runs inside a private
PipeWire server, a real TLS app casts MP3s that a loopback content server
resolves to a loopback file server, a controller watches, and a recording of
the server's sink tells what was heard.

Usage: player_blackbox.py /path/to/streamd /path/to/make-test-identity.sh
"""

import asyncio
import http.server
import os
import re
import subprocess
import sys
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "queue"))
import pipewire_sandbox  # noqa: E402
import queue_blackbox as queues  # noqa: E402  (also puts the app-link helpers on the path)
import applink_blackbox as applink  # noqa: E402
import session_blackbox as sessions  # noqa: E402
import streamd_blackbox as bb  # noqa: E402

RATE = 48000
WINDOW = RATE // 20  # 50 ms


class MediaServer:
    """Loopback HTTP: /resolve?media_id=ID answers the stream URL
    /media/ID.mp3, which serves the file of that name (with Range)."""

    def __init__(self, directory):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body, headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/resolve":
                    media = urllib.parse.parse_qs(query).get("media_id", [""])[0]
                    self.reply(200, ("%s/media/%s.mp3\n" % (outer.url, media)).encode(),
                               [("Content-Type", "text/plain")])
                    return
                name = os.path.basename(path)
                file = os.path.join(directory, name)
                if not path.startswith("/media/") or not os.path.isfile(file):
                    self.reply(404, b"")
                    return
                with open(file, "rb") as f:
                    data = f.read()
                match = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
                if not match:
                    self.reply(200, data, [("Content-Type", "audio/mpeg"), ("Accept-Ranges", "bytes")])
                    return
                first = int(match.group(1))
                last = int(match.group(2)) if match.group(2) else len(data) - 1
                if first >= len(data):
                    self.reply(416, b"", [("Content-Range", "bytes */%d" % len(data))])
                    return
                last = min(last, len(data) - 1)
                self.reply(206, data[first:last + 1],
                           [("Content-Type", "audio/mpeg"), ("Accept-Ranges", "bytes"),
                            ("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))])

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"] + list(args), check=True)


def item(media_id):
    # No source URL: the content server resolves the media id.
    return {"itemId": "item-" + media_id, "mediaId": media_id,
            "metadata": {"title": media_id, "duration": 6000}}


def heard(samples):
    """What the left channel carries in 50 ms windows, with repeats merged:
    0 for silence, else the tone (1000, 2000 or 3000 Hz). Returns
    [(tone, windows)] from the first sound on."""
    out = []
    for start in range(0, len(samples) // 2 - WINDOW, WINDOW):
        left = samples[2 * start:2 * (start + WINDOW):2]
        if max(abs(s) for s in left) < 200:
            tone = 0
        else:
            crossings = sum(1 for a, b in zip(left, left[1:]) if a < 0 <= b)
            tone = round(crossings * 20 / 1000) * 1000
            if tone not in (1000, 2000, 3000) or abs(crossings * 20 - tone) > tone * 0.05:
                continue
        out.append((tone, 1))
    # Runs of at most 100 ms are left out: a window across a change can pass
    # for another tone, and what the sink held at a pause (up to 100 ms of the
    # old position) is heard at play before a seek's target.
    runs = []
    for tone, _ in out:
        if runs and runs[-1][0] == tone:
            runs[-1][1] += 1
        else:
            runs.append([tone, 1])
    merged = []
    for tone, windows in runs:
        if tone != 0 and windows <= 2:
            continue
        if merged and merged[-1][0] == tone:
            merged[-1] = (tone, merged[-1][1] + windows)
        else:
            merged.append((tone, windows))
    while merged and merged[0][0] == 0:
        merged.pop(0)
    return merged


class Heard(applink.AppLinkCase):
    def start_in(self, pipewire):
        return self.launch(self.daemon_args(), env=pipewire.env)

    def test_a_cast_queue_is_heard_paused_seeked_moved_on_and_stopped(self):
        # a: 1000 Hz up to 3 s, then 3000 Hz up to 6 s; b: 2000 Hz for 3 s.
        ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*if(lt(t\\,3)\\,1000\\,3000)*t):s=48000:d=6",
               "-c:a", "libmp3lame", os.path.join(self.dir, "a.mp3"))
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=2000:sample_rate=48000:duration=3",
               "-c:a", "libmp3lame", os.path.join(self.dir, "b.mp3"))
        server = MediaServer(self.dir)
        self.addCleanup(server.close)
        recording = os.path.join(self.dir, "heard.wav")

        with pipewire_sandbox.PrivatePipewire() as pipewire:
            daemon = self.start_in(pipewire)
            link = sessions.Controller(os.path.join(self.dir, "controller"))
            self.addCleanup(link.close)

            def state(name):
                return link.expect("notifyPlayerStatusChanged", playerState=name)

            def progress_at_least(ms):
                while True:
                    status = link.expect("notifyPlayerStatusChanged", playerState="PLAYING")
                    if status["progress"] >= ms:
                        return status

            def silence_grows(seconds):
                # The recording is written as it goes: 300 ms more of it.
                size = os.path.getsize(recording)
                self.assertTrue(bb.wait_until(
                    lambda: os.path.getsize(recording) >= size + int(seconds * RATE * 4)))

            async def scenario():
                async with queues.QueueApp(self) as app:
                    await app.start("cred")
                    link.expect("requestResources")
                    link.send({"command": "grantResources", "requestId": 1})
                    await app.expect("notifySessionStarted")
                    await app.send(command="loadLocalQueue", requestId=10,
                                   queueInfo={"queueId": "q1", "maxBeforeSize": 5, "maxAfterSize": 5},
                                   currentMediaInfo=item("a"), autoplay=False,
                                   contentServerInfo={"serverUrl": server.url + "/resolve"})
                    asked = await app.expect("requestQueueItems")
                    await app.send(command="respondQueueItems", requestId=11,
                                   queueRequestId=asked["queueRequestId"], mediaInfos=[item("a"), item("b")],
                                   hasBegin=True, hasEnd=True)
                    self.assertEqual(await app.result(10), 0)

                    await app.send(command="play", requestId=12)
                    self.assertEqual(await app.result(12), 0)
                    # The format comes when the stream opens, before or after PLAYING.
                    state("PLAYING")
                    formats = [p for p in link.seen if p.get("command") == "notifyAudioFormatUpdated"]
                    audio = formats[0] if formats else link.expect("notifyAudioFormatUpdated")
                    self.assertEqual((audio["audioCodec"], audio["audioBitPerSample"]), (2, 16), audio)
                    progress_at_least(1000)

                    await app.send(command="pause", requestId=13)
                    self.assertEqual(await app.result(13), 0)
                    state("PAUSED")
                    silence_grows(0.5)
                    await app.send(command="seek", requestId=14, position=3500)
                    self.assertEqual(await app.result(14), 0)
                    await app.send(command="play", requestId=15)
                    self.assertEqual(await app.result(15), 0)
                    progress_at_least(3500)  # from the seek's target on

                    # The end of a moves on to b.
                    self.assertEqual(link.expect("notifyMediaChanged")["mediaInfo"]["itemId"], "item-b")
                    state("PLAYING")
                    progress_at_least(1000)
                    await app.send(command="stop", requestId=16)
                    self.assertEqual(await app.result(16), 0)
                    silence_grows(0.5)

            with pipewire.record(recording):
                try:
                    asyncio.run(scenario())
                except BaseException:
                    print("controller saw:", link.seen, file=sys.stderr)
                    raise
            lines = self.stop(daemon)

        rate, channels, samples = pipewire_sandbox.read_wav(recording)
        self.assertEqual((rate, channels), (RATE, 2))
        tones = heard(samples)
        # a until the pause, silence, a from 3.5 s to its end, b (after a
        # short gap at most) until the stop, silence.
        shape = [tone for tone, _ in tones]
        self.assertIn(shape, ([1000, 0, 3000, 2000, 0], [1000, 0, 3000, 0, 2000, 0]), (tones, link.seen))
        self.assertGreaterEqual(tones[0][1], 18)  # about 1 s before the pause
        self.assertGreaterEqual(tones[1][1], 8)  # paused for 0.5 s
        self.assertAlmostEqual(tones[2][1], 50, delta=3)  # 3.5 s to 6 s
        self.assertGreaterEqual(tones[-2][1], 18)  # b for about 1 s
        self.assertLess(tones[-2][1], 58)  # stopped before its end
        self.assertGreaterEqual(tones[-1][1], 8)  # silent after the stop


def main():
    return applink.run_cases(Heard, __doc__)


if __name__ == "__main__":
    sys.exit(main())

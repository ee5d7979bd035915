#!/usr/bin/python3
"""The installed programs: `cmake --install` into a temporary prefix under a
umask that would keep everyone else out, then the installed streamd casts a
generated MP3 inside a private PipeWire server while the build tree's decoder
module is hidden from it, and refuses a module in a directory that its group
may write to.

Usage: install_blackbox.py CMAKE BUILD_DIR BINDIR LIBDIR BUILT_MODULE /path/to/make-test-identity.sh
    BINDIR and LIBDIR are the install directories relative to the prefix;
    BUILT_MODULE is the decoder module in the build tree.
"""

import asyncio
import os
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import player_blackbox as players  # noqa: E402  (also puts the app-link helpers on the path)
import applink_blackbox as applink  # noqa: E402
import pipewire_sandbox  # noqa: E402
import queue_blackbox as queues  # noqa: E402
import session_blackbox as sessions  # noqa: E402
import streamd_blackbox as bb  # noqa: E402

CMAKE = BUILD = BINDIR = LIBDIR = BUILT_MODULE = None
MODULE_NAME = "quarn_ffmpeg_decode.so"
REFUSED = "cannot load the decoder module "


def maps(pid):
    with open("/proc/%d/maps" % pid) as f:
        return f.read()


class Installed(applink.AppLinkCase):
    def install(self):
        """Installs into a new prefix under umask 077; returns the prefix."""
        prefix = os.path.join(self.dir, "prefix")
        done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, preexec_fn=lambda: os.umask(0o077))
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))
        return prefix

    def module_of(self, prefix):
        return os.path.join(prefix, LIBDIR, "streamd", MODULE_NAME)

    def start_installed(self, prefix, wrapper=(), env=None):
        return self.launch(self.daemon_args(), wrapper, env=env, program=os.path.join(prefix, BINDIR, "streamd"))

    async def cast(self, app, link, server):
        """Starts a session, loads a queue of the one item "a" and plays it."""
        await app.start("cred")
        link.expect("requestResources")
        link.send({"command": "grantResources", "requestId": 1})
        await app.expect("notifySessionStarted")
        await app.send(command="loadLocalQueue", requestId=10,
                       queueInfo={"queueId": "q1", "maxBeforeSize": 5, "maxAfterSize": 5},
                       currentMediaInfo=players.item("a"), autoplay=False,
                       contentServerInfo={"serverUrl": server.url + "/resolve"})
        asked = await app.expect("requestQueueItems")
        await app.send(command="respondQueueItems", requestId=11, queueRequestId=asked["queueRequestId"],
                       mediaInfos=[players.item("a")], hasBegin=True, hasEnd=True)
        self.assertEqual(await app.result(10), 0)
        await app.send(command="play", requestId=12)
        self.assertEqual(await app.result(12), 0)

    def serve_a_tone(self):
        players.ffmpeg("-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=4",
                       "-c:a", "libmp3lame", os.path.join(self.dir, "a.mp3"))
        server = players.MediaServer(self.dir)
        self.addCleanup(server.close)
        return server

    def test_the_prefix_holds_the_three_programs_and_the_module_readable_by_all(self):
        prefix = self.install()
        found = {}
        for root, dirs, files in os.walk(prefix):
            found[os.path.relpath(root, prefix)] = stat.S_IMODE(os.lstat(root).st_mode)
            for name in files:
                path = os.path.join(root, name)
                found[os.path.relpath(path, prefix)] = stat.S_IMODE(os.lstat(path).st_mode)
        files = {os.path.join(BINDIR, "streamd"): 0o755, os.path.join(BINDIR, "speaker-console"): 0o755,
                 os.path.join(BINDIR, "speaker-cli"): 0o755, os.path.join(LIBDIR, "streamd", MODULE_NAME): 0o644}
        self.assertEqual({path: mode for path, mode in found.items() if path in files}, files, found)
        directories = {path: mode for path, mode in found.items() if path not in files}
        self.assertTrue(directories, found)
        for path, mode in directories.items():
            self.assertEqual(mode, 0o755, "%s: %o" % (path, mode))
        for path in files:
            self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(prefix, path)).st_mode), path)

    def test_the_installed_daemon_casts_with_its_own_module_and_the_build_tree_hidden(self):
        reason = bb.mount_namespaces_refused()
        if reason:
            self.skipTest("the build tree is hidden in a private mount namespace: " + reason)
        prefix = self.install()
        server = self.serve_a_tone()
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        built_dir = os.path.dirname(BUILT_MODULE)
        # An empty directory over the build tree's module directory, seen by
        # the daemon alone.
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", empty, built_dir]
        with pipewire_sandbox.PrivatePipewire() as pipewire:
            daemon = self.start_installed(prefix, wrapper, pipewire.env)
            pid = daemon.proc.pid
            self.assertEqual(os.listdir("/proc/%d/root%s" % (pid, built_dir)), [])
            self.assertNotIn(MODULE_NAME, maps(pid))  # looked at, not loaded, while idle
            link = sessions.Controller(os.path.join(self.dir, "controller"))
            self.addCleanup(link.close)

            async def scenario():
                async with queues.QueueApp(self) as app:
                    await self.cast(app, link, server)
                    link.expect("notifyPlayerStatusChanged", playerState="PLAYING")
                    formats = [p for p in link.seen if p.get("command") == "notifyAudioFormatUpdated"]
                    audio = formats[0] if formats else link.expect("notifyAudioFormatUpdated")
                    self.assertEqual((audio["audioCodec"], audio["audioSamplingRate"]), (2, 48000), audio)
                    while link.expect("notifyPlayerStatusChanged", playerState="PLAYING")["progress"] < 1000:
                        pass
                    loaded = maps(pid)
                    self.assertIn(os.path.realpath(self.module_of(prefix)), loaded)
                    self.assertNotIn(BUILT_MODULE, loaded)
                    await app.send(command="stop", requestId=13)
                    self.assertEqual(await app.result(13), 0)

            try:
                asyncio.run(scenario())
            except BaseException:
                print("controller saw:", link.seen, file=sys.stderr)
                raise
            lines = self.stop(daemon)
        self.assertFalse([l for l in lines if REFUSED in l], "\n".join(lines))

    def test_a_module_directory_that_its_group_may_write_to_is_refused_and_casts_fail(self):
        prefix = self.install()
        module = self.module_of(prefix)
        os.chmod(os.path.dirname(module), 0o775)
        server = self.serve_a_tone()
        daemon = self.start_installed(prefix)
        refusal = REFUSED + module + ": " + os.path.dirname(module) + " is writable by group or others"
        self.assertTrue(daemon.wait_line(refusal), daemon.describe())
        link = sessions.Controller(os.path.join(self.dir, "controller"))
        self.addCleanup(link.close)

        async def scenario():
            async with queues.QueueApp(self) as app:
                await self.cast(app, link, server)
                await app.expect("notifyPlaybackError")
                self.assertTrue(daemon.wait_for(lambda ls: applink.count(ls, refusal) >= 2), daemon.describe())
                # The speaker link still answers.
                link.send({"command": "stop", "requestId": 30})
                link.expect("notifyRequestResult", requestId=30)

        try:
            asyncio.run(scenario())
        except BaseException:
            print("controller saw:", link.seen, file=sys.stderr)
            raise
        self.assertNotIn(MODULE_NAME, maps(daemon.proc.pid))
        lines = self.stop(daemon)
        self.assertFalse([l for l in lines if "opened http" in l], "\n".join(lines))


def main():
    global CMAKE, BUILD, BINDIR, LIBDIR, BUILT_MODULE
    if len(sys.argv) < 7:
        print(__doc__)
        return 2
    CMAKE, BUILD, BINDIR, LIBDIR = sys.argv[1:5]
    BUILT_MODULE = os.path.abspath(sys.argv[5])
    applink.MAKE_IDENTITY = os.path.abspath(sys.argv[6])
    suite = unittest.TestLoader().loadTestsFromTestCase(Installed)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

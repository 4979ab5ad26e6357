"""launch_game against a manifest from a real server: version checks, the
start itself, and what the launcher does after it."""

import json
import os
import stat
import time
import unittest

from driver import Driver
from release_server import CERT_FILE, ReleaseServer, Route

# The marker appears whole: written beside and renamed, so a reader never
# sees the file before the directory is in it.
GAME = """#!/bin/sh
pwd > "$0.$$.part" && mv "$0.$$.part" "$0.$$.started"
"""


class Launch(unittest.TestCase):
    def setUp(self):
        self.server = ReleaseServer()
        self.server.routes["/"] = Route(status=204)

    def tearDown(self):
        self.server.close()

    def start(self, version="1.0.0", game_exe=None, installed="1.0.0\r\n", close_behavior=None):
        m = {"game_name": "Demo", "latest_version": version, "game_zip": "https://127.0.0.1/g.zip",
             "checksum": "00", "backgrounds": [], "news": [], "languages": []}
        if game_exe is not None:
            m["game_exe"] = game_exe
        self.server.routes["/manifest.json"] = Route(json.dumps(m))
        d = Driver(args=["--manifest-url", self.server.url("/manifest.json"), "--probe-url", self.server.url("/"),
                         "--ca-file", CERT_FILE])
        game = os.path.join(d.base_dir, "game")
        os.makedirs(os.path.join(game, "bin"))
        if installed is not None:
            with open(os.path.join(game, "version.txt"), "w") as f:
                f.write(installed)
        for name in ("game.exe", os.path.join("bin", "run.exe")):
            path = os.path.join(game, name)
            with open(path, "w") as f:
                f.write(GAME)
            os.chmod(path, 0o755)
        if close_behavior:
            d.call("save_config", {"config": {"language": "en", "close_behavior": close_behavior,
                                              "launch_at_startup": False}})
        self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[0], "ok")
        return d, game

    def started(self, path, count=1, timeout=10):
        folder, name = os.path.split(path)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [f for f in os.listdir(folder) if f.startswith(name + ".") and f.endswith(".started")]
            if len(found) >= count:
                texts = []
                for f in found:
                    with open(os.path.join(folder, f)) as marker:
                        texts.append(marker.read().strip())
                return texts
            time.sleep(0.05)
        return []

    def test_starts_a_matching_install_and_hides(self):
        d, game = self.start()
        with d:
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(self.started(os.path.join(game, "game.exe")), [os.path.realpath(game)])
            self.assertEqual(d.wait_for(lambda l: "window" in l), {"window": "hide"})
            # Two quick launches start two games; the hidden window stays hidden.
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(len(self.started(os.path.join(game, "game.exe"), 3)), 3)

    def test_named_executable_in_a_subdirectory_runs_in_the_game_directory(self):
        d, game = self.start(game_exe="bin\\run.exe")
        with d:
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(self.started(os.path.join(game, "bin", "run.exe")), [os.path.realpath(game)])

    def test_refusals(self):
        cases = [
            (dict(version=" 1.0.0"), "Version mismatch. Please update."),
            (dict(version="0.9.0"), "Version mismatch. Please update."),
            (dict(installed=None), "Version mismatch. Please update."),
            (dict(game_exe="missing.exe"), None),
            (dict(game_exe="..\\game\\game.exe"), None),
            # A NUL does not end the name early: these name nothing.
            (dict(game_exe="game.exe\u0000tail"), None),
            (dict(game_exe="..\u0000"), None),
            (dict(game_exe="bin"), "Permission denied (os error 13)"),
        ]
        for kwargs, text in cases:
            with self.subTest(**kwargs):
                d, game = self.start(**kwargs)
                with d:
                    kind, got = d.call("launch_game")
                    self.assertEqual(kind, "err")
                    if text is None:
                        self.assertTrue(got.startswith('Game executable not found at "'), got)
                    else:
                        self.assertEqual(got, text)
                    self.assertFalse([l for l in d.printed() if "window" in l])

    def test_the_game_inherits_only_the_standard_streams(self):
        # A download is under way, its connection open, when the game starts.
        archive = b"x" * 200000
        d, game = self.start()
        self.server.routes["/g.zip"] = Route(archive, chunk_size=1000, chunk_delay=0.1)
        m = json.loads(self.server.routes["/manifest.json"].body)
        m["game_zip"] = self.server.url("/g.zip")
        self.server.routes["/manifest.json"] = Route(json.dumps(m))
        with open(os.path.join(game, "game.exe"), "w") as f:
            f.write('#!/bin/sh\nls -l /proc/$$/fd > "$0.fds"\npwd > "$0.$$.part" && mv "$0.$$.part" "$0.$$.started"\n')
        with d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(d.call("start_download"), ("ok", None))
            d.wait_for(lambda l: l.get("event") == "download-progress")
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(len(self.started(os.path.join(game, "game.exe"))), 1)
            streams = {os.readlink("/proc/%d/fd/%d" % (d.proc.pid, fd)) for fd in (0, 1, 2)}
            with open(os.path.join(game, "game.exe.fds")) as f:
                listing = [line.split(" -> ") for line in f if " -> " in line]
        fds = {entry[0].split()[-1]: entry[1].strip() for entry in listing}
        # The shell keeps its script open and copies of the streams it
        # redirects; beyond that, nothing but what the launcher's own 0, 1 and
        # 2 are: no socket of the download, no file of ours.
        allowed = {os.path.join(game, "game.exe"), os.path.join(game, "game.exe.fds"), *streams}
        self.assertEqual({fd: t for fd, t in fds.items() if t not in allowed}, {}, fds)

    def test_exit_after_start(self):
        d, game = self.start(close_behavior="Exit")
        with d:
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(d.wait_for(lambda l: "exit" in l), {"exit": 0})
            self.assertEqual(d.proc.wait(timeout=10), 0)
            self.assertEqual(len(self.started(os.path.join(game, "game.exe"))), 1)


if __name__ == "__main__":
    unittest.main()

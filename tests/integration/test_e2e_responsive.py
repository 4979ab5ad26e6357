"""The real window keeps answering the player while a loopback download runs
at full speed and floods the page with progress events."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from driver import E2E_LAUNCHER, E2E_PORT
from release_server import ReleaseServer, Route
from screen import BUTTON_REGION, CONTROLS_REGION, brightest, region_difference, settled, wait
from xvfb import Xvfb


class ResponsiveWhileDownloading(unittest.TestCase):
    def setUp(self):
        self.server = ReleaseServer(tls=False, port=E2E_PORT)
        self.server.routes["/"] = Route(status=204)
        self.server.routes["/game.zip"] = Route(stream_size=4 << 30)
        self.server.routes["/manifest.json"] = Route(json.dumps({
            "game_name": "Demo", "latest_version": "1.0.0", "game_zip": self.server.url("/game.zip"),
            "checksum": "0" * 64, "backgrounds": [], "news": [], "languages": ["en"]}))
        self.x = Xvfb()
        self.tmp = tempfile.TemporaryDirectory()
        # The launcher keeps "game" and "cache" beside its executable.
        self.exe = os.path.join(self.tmp.name, "pellmora-launcher")
        shutil.copy(E2E_LAUNCHER, self.exe)
        self.launcher = subprocess.Popen([self.exe], cwd=self.tmp.name, env=self.x.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()
        self.x.close()
        self.server.close()
        self.tmp.cleanup()

    def test_settings_open_during_a_full_speed_download(self):
        window = self.x.find_window("Pellmora Launcher")
        shot = lambda name: self.x.screenshot(window, os.path.join(self.tmp.name, name))
        # The page on screen once the manifest is in, the overlay gone.
        self.assertTrue(wait(lambda: brightest(shot("start.png"), CONTROLS_REGION) > 100, 30))
        self.assertTrue(settled(lambda: shot("start.png"), BUTTON_REGION))
        self.x.run("xdotool", "mousemove", "--window", window, "775", "575", "click", "1")

        archive = os.path.join(self.tmp.name, "cache", "game.tmp.zip")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not os.path.exists(archive) or os.path.getsize(archive) < (64 << 20)):
            time.sleep(0.05)
        self.assertGreater(os.path.getsize(archive), 64 << 20, "the download did not start")

        before = shot("before.png")
        clicked = time.monotonic()
        self.x.run("xdotool", "mousemove", "--window", window, "898", "29", "click", "1")
        opened = False
        while time.monotonic() - clicked < 5.0 and not opened:
            time.sleep(0.2)
            opened = region_difference(before, shot("after.png"), "400x200+312+220") > 0.05
        size_at_open = os.path.getsize(archive)
        self.assertTrue(opened, "the settings dialog did not open within 5 s")
        # The download was still running when the dialog opened.
        self.assertLess(size_at_open, 4 << 30)
        self.assertTrue(wait(lambda: os.path.getsize(archive) > size_at_open, 5, 0.05))


if __name__ == "__main__":
    unittest.main()

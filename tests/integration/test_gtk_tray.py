"""The tray icon of the real launcher, hosted by trayer under Xvfb: it sits in
the tray, a left click hides and shows the window, and Quit ends the program."""

import os
import subprocess
import tempfile
import time
import unittest

from driver import launcher_in
from xvfb import Xvfb


class RealTray(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
             "--height", "32"], env=self.x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        self.tmp = tempfile.TemporaryDirectory()
        exe = launcher_in(os.path.join(self.tmp.name, "install"))
        self.launcher = subprocess.Popen([exe], cwd=self.tmp.name, env=self.x.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        for proc in (self.launcher, self.trayer):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.x.close()
        self.tmp.cleanup()

    def windows_named(self, width):
        found = []
        for w in self.x.run("xdotool", "search", "--name", "Pellmora Launcher", check=False).split():
            if "Width: %d\n" % width in self.x.run("xwininfo", "-id", w, check=False):
                found.append(w)
        return found

    def wait(self, condition, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.2)
        return False

    def map_state(self, window):
        return "IsViewable" if "IsViewable" in self.x.run("xwininfo", "-id", window) else "hidden"

    def test_icon_toggles_the_window_and_quit_exits(self):
        self.assertTrue(self.wait(lambda: self.windows_named(1024) and self.windows_named(32)))
        window, icon = self.windows_named(1024)[0], self.windows_named(32)[0]
        # The icon is embedded in trayer's panel, not a window of its own.
        tree = self.x.run("xwininfo", "-root", "-tree")
        self.assertIn('"panel": ("panel" "trayer")', tree)
        self.assertTrue(self.wait(lambda: self.map_state(window) == "IsViewable"))

        self.x.run("xdotool", "mousemove", "--window", icon, "16", "15", "click", "1")
        self.assertTrue(self.wait(lambda: self.map_state(window) == "hidden"))
        self.x.run("xdotool", "mousemove", "--window", icon, "16", "15", "click", "1")
        self.assertTrue(self.wait(lambda: self.map_state(window) == "IsViewable"))

        # The right button opens the menu without toggling; its last item quits.
        self.x.run("xdotool", "mousemove", "--window", icon, "16", "15", "click", "3")
        time.sleep(1.0)
        self.assertEqual(self.map_state(window), "IsViewable")
        self.x.run("xdotool", "key", "Up")
        time.sleep(0.3)
        self.x.run("xdotool", "key", "Return")
        self.assertEqual(self.launcher.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()

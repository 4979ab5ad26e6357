"""The real GTK + WebKitGTK window under Xvfb: its size and frame, the page
served from the embedded table, a call from the page and closing it."""

import os
import re
import subprocess
import tempfile
import time
import unittest

from driver import launcher_in
from screen import shows_loading_picture
from xvfb import Xvfb


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-format", "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]",
                          "-crop", "1x1+%d+%d" % (x, y), "info:"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


def pixel_spread(path):
    out = subprocess.run(["convert", path, "-colorspace", "gray", "-format", "%[fx:standard_deviation]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


class RealWindow(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.tmp = tempfile.TemporaryDirectory()
        exe = launcher_in(os.path.join(self.tmp.name, "install"))
        self.launcher = subprocess.Popen([exe], cwd=self.tmp.name, env=self.x.env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def tearDown(self):
        if self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()
        self.x.close()
        self.tmp.cleanup()

    def test_frameless_fixed_window_with_the_page_and_its_close_button(self):
        window = self.x.find_window("Pellmora Launcher")
        info = self.x.run("xwininfo", "-id", window)
        self.assertIn("Width: 1024", info)
        self.assertIn("Height: 640", info)
        hints = self.x.run("xprop", "-id", window, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS")
        # Decorations off: flags say "decorations given", and the value is 0.
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", hints).group(1).split(", ")
        self.assertEqual(int(motif[0], 16) & 2, 2)
        self.assertEqual(int(motif[2], 16), 0)
        self.assertIn("minimum size: 1024 by 640", hints)
        self.assertIn("maximum size: 1024 by 640", hints)

        # The page paints (not the loading screen the window first shows, which
        # is far from uniform too), then the window is far from uniform. On a
        # loaded machine, with the other real-window suites starting at the
        # same moment, the page took over 20 s to show.
        shot = os.path.join(self.tmp.name, "window.png")
        deadline = time.monotonic() + 60
        spread = 0.0
        while time.monotonic() < deadline and spread < 0.05:
            time.sleep(0.5)
            self.x.screenshot(window, shot)
            spread = 0.0 if shows_loading_picture(shot) else pixel_spread(shot)
        self.assertGreater(spread, 0.05)
        # Without a network the page shows its offline banner above the top
        # bar once its manifest call is refused, which moves the bar down by
        # the banner's height (32 px) at a moment no screenshot can be sure
        # of. The press goes where the bar (about 60 px high) is either way.
        def banner_height():
            self.x.screenshot(window, shot)
            r, g, b = pixel(shot, 5, 5)
            return 32 if r > 200 and g < 120 else 0

        # The top bar moves the frameless window.
        def position():
            info = self.x.run("xwininfo", "-id", window)
            return (int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
                    int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)))
        before = position()
        # Under load the page may take a moment to ask for the move, so the
        # pointer waits with the button held before it moves; one retry.
        for attempt in range(2):
            self.x.run("xdotool", "mousemove", "--window", window, "500", "45", "mousedown", "1")
            time.sleep(1.0)
            for _ in range(4):
                self.x.run("xdotool", "mousemove_relative", "25", "20")
                time.sleep(0.2)
            self.x.run("xdotool", "mouseup", "1")
            time.sleep(0.5)
            if position() != before:
                break
        self.assertEqual(position(), (before[0] + 100, before[1] + 80))

        # The close button asks the shell through the bridge to close the
        # window, and the program ends with it. Where the button is depends
        # on the banner, read afresh before each try: a click that missed
        # (the banner came meanwhile) lands on the banner or on empty page.
        for attempt in range(3):
            self.x.run("xdotool", "mousemove", "--window", window, "988", str(banner_height() + 29),
                       "click", "1")
            try:
                self.launcher.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(self.launcher.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()

"""The window's first look, frame by frame. From the moment the window maps
until the page is ready, every distinct frame on the screen is read back, and
each must show the loading picture (the shell's first look, or the page's own
overlay with its picture), the finished page, or the page's own fade from the
one to the other: never a page half built, such as the overlay without its
picture, a page without its logo, or a button the page does not settle on.
Ten starts online and ten offline, each from a folder of its own."""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from driver import BUILD_DIR, E2E_LAUNCHER_2 as E2E_LAUNCHER, E2E_PORT_2 as E2E_PORT, REPO, launcher_in
from release_server import ReleaseServer, Route
from screen import (BUTTON_REGION, CONTROLS_REGION, Frame, brightest, frame_shows_loading_picture, frames_in, settled,
                    wait)
from xvfb import Xvfb

sys.path.insert(0, os.path.join(REPO, "demo"))
import demo_release  # noqa: E402

FRAME_BURST = os.path.join(BUILD_DIR, "tests", "integration", "frame_burst")
STARTS = 10
# The shell lets its first look go 5 s after it shows, whatever the page
# says. Frames from this long after the map on are judged only in a start
# whose first look went before (they may be the page as it is when the shell
# stops waiting for it); the margin is for the map reaching the screen late.
JUDGED_UNTIL_MS = 4000


def region_points(x, y, width, height, step):
    return [(x + i, y + j) for j in range(0, height, step) for i in range(0, width, step)]


def logo_points(final):
    """The logo's own pixels in the finished page: its gold, inside its
    outline (so none mixes with what lies behind the logo), where the logo
    sits below the offline banner if the page shows one."""
    r, g, b = final.at(5, 5)
    top = 32 if r > 200 and g < 120 else 0

    def gold(x, y):
        r, g, b = final.at(x, y)
        return r >= 160 and g >= 100 and b <= 100 and r - b >= 120
    return [(x, y) for x, y in region_points(40, 80 + top, 150, 150, 3)
            if all(gold(x + dx, y + dy) for dx, dy in ((0, 0), (-1, 0), (1, 0), (0, -1), (0, 1)))]


def button_points(final):
    """Where the finished page shows its main button: inside the pill, away
    from its label."""
    region = region_points(700, 560, 170, 30, 2)
    colour = collections.Counter(final.at(x, y) for x, y in region).most_common(1)[0][0]

    def pill(x, y):
        return max(abs(a - b) for a, b in zip(final.at(x, y), colour)) <= 4
    return [(x, y) for x, y in region
            if all(pill(x + dx, y + dy) for dx, dy in ((0, 0), (-2, 0), (2, 0), (0, -2), (0, 2)))]


def lit(frame, points):
    """Whether the main button shows the yellow of an enabled button there
    (or a colour well on its way to it), not the grey of a disabled one."""
    r = sum(frame.at(x, y)[0] for x, y in points) / len(points)
    b = sum(frame.at(x, y)[2] for x, y in points) / len(points)
    return r - b > 60


def blend(frame, picture, final, points):
    """How far `frame` is from the picture towards the finished page at
    `points`, as the share `a` of the picture in a mix of the two that comes
    closest, and how far it stays from that mix (0 to 1)."""
    num = den = 0
    for x, y in points:
        for f, p, q in zip(frame.at(x, y), picture.at(x, y), final.at(x, y)):
            num += (f - q) * (p - q)
            den += (p - q) ** 2
    a = num / den if den else 0.0
    total = 0
    for x, y in points:
        for f, p, q in zip(frame.at(x, y), picture.at(x, y), final.at(x, y)):
            total += (f - (a * p + (1 - a) * q)) ** 2
    return a, (total / (3 * len(points))) ** 0.5 / 255


def what_it_shows(frame, picture, final, logo, button):
    """"picture", "fade" (the page's overlay going, over the finished page),
    "page" (the finished page) or "half-built"."""
    if frame_shows_loading_picture(frame):
        return "picture"
    # The logo's gold is the same whatever lies behind the logo; mixed with
    # the picture it is the overlay fading, missing it is no finished page.
    share, off = blend(frame, picture, final, logo)
    if off > 0.06:
        return "half-built"
    if share > 0.05:
        return "fade"
    # The overlay gone. Its button changes colour as it goes, from its
    # disabled grey to the yellow of a download, and may lag behind the
    # fade: only a button lit where the finished page's is not (the layout's
    # own yellow "Download" while the page is offline) is no finished page.
    return "half-built" if lit(frame, button) and not lit(final, button) else "page"


class FirstLook(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.x = Xvfb()
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
             "--height", "32"], env=self.x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = None
        self.logs = []

    def tearDown(self):
        self.trayer.kill()
        self.trayer.wait()
        if self.server:
            self.server.close()
        self.x.close()
        criticals = []
        for path in self.logs:
            with open(path, errors="replace") as f:
                criticals += [line.strip() for line in f if "-CRITICAL" in line]
        self.tmp.cleanup()
        self.assertEqual(criticals, [])

    def publish(self):
        release = os.path.join(self.tmp.name, "release")
        demo_release.build(release, "1.0.0", E2E_PORT)
        self.server = ReleaseServer(tls=False, port=E2E_PORT)
        self.server.routes["/"] = Route(status=204)
        for name in os.listdir(release):
            with open(os.path.join(release, name), "rb") as f:
                self.server.routes["/" + name] = Route(f.read())

    def window_of_width(self, width):
        for w in self.x.run("xdotool", "search", "--name", "Pellmora Launcher", check=False).split():
            if "Width: %d\n" % width in self.x.run("xwininfo", "-id", w, check=False):
                return w
        return None

    def start(self, name):
        """The frames of one start, from the map to the page at rest."""
        folder = os.path.join(self.tmp.name, name)
        frames = os.path.join(folder, "frames")
        os.makedirs(frames)
        exe = launcher_in(os.path.join(folder, "install"), E2E_LAUNCHER)
        burst = subprocess.Popen([FRAME_BURST, frames, "1024"], env=self.x.env, stdout=subprocess.PIPE,
                                 text=True)
        self.assertEqual(burst.stdout.readline().strip(), "ready")
        self.logs.append(os.path.join(folder, "launcher.log"))
        with open(self.logs[-1], "w") as log:
            launcher = subprocess.Popen([exe], cwd=folder, env=self.x.env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            window = wait(lambda: self.window_of_width(1024), 30, 0.05)
            self.assertTrue(window, "no launcher window")
            self.assertTrue(wait(lambda: "IsViewable" in self.x.run("xwininfo", "-id", window, check=False), 30,
                                 0.05), "the window never showed")
            shots = iter(range(1000000))
            shot = lambda: self.x.screenshot(window, os.path.join(folder, "shot%d.png" % next(shots)))
            self.assertTrue(wait(lambda: brightest(shot(), CONTROLS_REGION) > 100, 60), "the page never showed")
            self.assertTrue(settled(shot, BUTTON_REGION, 60), "the page never came to rest")
            # The last frame read back is the finished page with its logo, a
            # look the page keeps for a while: not one of its passing moments
            # (a "Checking..." while its manifest is asked for again), nor a
            # moment of the overlay's fade that a busy web process leaves on
            # the screen for a while.
            def at_rest():
                names = sorted(name for name in os.listdir(frames) if name.endswith(".ppm"))
                newest = os.path.join(frames, names[-1]) if names else None
                return (newest and time.time() - os.path.getmtime(newest) > 1.0
                        and len(logo_points(Frame(newest))) > 100)
            self.assertTrue(wait(at_rest, 60, 0.2), "the window never came to rest on the finished page")
        finally:
            burst.terminate()
            burst.communicate(timeout=30)
            launcher.kill()
            launcher.wait()
        return frames_in(frames)

    def judge(self, frames):
        self.assertTrue(frames, "no frame read back")
        final = frames[-1]
        logo = logo_points(final)
        self.assertGreater(len(logo), 100, "the finished page shows no logo: " + final.path)
        button = button_points(final)
        self.assertGreater(len(button), 100, "the finished page shows no main button: " + final.path)
        self.assertTrue(frame_shows_loading_picture(frames[0]),
                        "the window's first frame is not its first look: " + frames[0].path)
        # Up to the first frame of the finished page: what the page does once
        # it is ready is no longer its start.
        shown, picture = [], frames[0]
        for frame in frames:
            shown.append((frame, what_it_shows(frame, picture, final, logo, button)))
            if shown[-1][1] == "picture":
                picture = frame
            if shown[-1][1] == "page":
                break
        went = next((frame.ms for frame, shows in shown if shows != "picture"), None)
        for frame, shows in shown:
            if shows == "half-built" and (frame.ms < JUDGED_UNTIL_MS or went < JUDGED_UNTIL_MS):
                self.fail("%d ms after the map the window showed a page half built (%s); the frames: %s"
                          % (frame.ms, os.path.basename(frame.path),
                             ", ".join("%d ms %s" % (f.ms, s) for f, s in shown)))

    def starts(self, mode):
        for n in range(STARTS):
            with self.subTest(start=n):
                frames = self.start("%s%d" % (mode, n))
                try:
                    self.judge(frames)
                except AssertionError as e:
                    # The frames outlive the test, for a look at what it saw.
                    kept = tempfile.mkdtemp(prefix="first-look-%s%d-" % (mode, n))
                    for frame in frames:
                        shutil.copy(frame.path, kept)
                    raise AssertionError("%s (frames kept in %s)" % (e, kept)) from None

    def test_online(self):
        self.publish()
        self.starts("online")

    def test_offline(self):
        # Nothing answers on the release port: the probe fails at once and
        # the page shows its offline banner (no manifest was ever cached).
        self.starts("offline")


if __name__ == "__main__":
    unittest.main()

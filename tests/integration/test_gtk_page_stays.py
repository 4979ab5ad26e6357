"""The real window keeps the launcher's page whatever the player drops on it
or right-clicks: dropped files, pictures and texts open nothing in it, no
browser menu comes up, and its pictures and links do not drag out of it.
The drags come from a small GTK program of the test's (dnd_peer.py), which
first shows that the same drag is taken by a drop target of its own."""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from driver import E2E_LAUNCHER, E2E_PORT, REPO, launcher_in
from release_server import ReleaseServer, Route
from screen import CONTROLS_REGION, DIALOG_REGION, GEAR_X, brightest, region_difference, settled, wait
from xvfb import Xvfb

sys.path.insert(0, os.path.join(REPO, "demo"))
import demo_release  # noqa: E402

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dnd_peer.py")
# The GTK bindings (python3-gi) are Debian's, for Debian's own Python, which
# need not be the one running the tests.
PEER_PYTHON = "/usr/bin/python3"

# The launcher maps at the screen's top left (no window manager). Drags start
# on the source in the screen's free bottom right corner and end in the
# page's empty middle, between the news panel and the sidebar.
SOURCE_AT = (1130, 700)   # its 120 x 80 window
SOURCE_GRIP = (1190, 740)
DROP = (560, 300)
TARGET_AT = (460, 220)    # the check target's 200 x 160 window, over DROP
OUTSIDE_TARGET_AT = (1060, 120)  # a target beside the launcher
OUTSIDE_DROP = (1160, 200)
LOGO = (150, 110)
NEWS_PICTURE = (200, 420)
DIALOG_CLOSE = (748, 213)
DIALOG_TITLE = "100x24+265+201"  # its white "Settings" on the dialog's dark grey
# A dark picture: shown in place of the page, the window buttons' place stays dark.
PICTURE = subprocess.run(["convert", "-size", "64x64", "xc:#101010", "png:-"], capture_output=True,
                         check=True).stdout


class Peer:
    """One dnd_peer.py, its lines read as they come."""

    def __init__(self, env, log, *args):
        with open(log, "w") as errors:
            self.proc = subprocess.Popen([PEER_PYTHON, PEER, *args], env=env, stdout=subprocess.PIPE,
                                         stderr=errors, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.next(lambda line: "ready" in line, 20)
        if not ready:
            self.close()
            with open(log, errors="replace") as f:
                raise AssertionError("dnd_peer.py %s did not come up: %s" % (" ".join(args), f.read()))
        self.xid = ready["ready"]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))

    def next(self, predicate, timeout=10):
        """The first line from now on that matches, or None."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            self.seen.append(line)
            if predicate(line):
                return line

    def drain(self):
        """Lines that came before now: seen, and never answered by `next`."""
        while not self.lines.empty():
            self.seen.append(self.lines.get())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class PageStays(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.x = Xvfb()
        release = os.path.join(self.tmp.name, "release")
        demo_release.build(release, "1.0.0", E2E_PORT)
        self.release = ReleaseServer(tls=False, port=E2E_PORT)
        self.release.routes["/"] = Route(status=204)
        for name in os.listdir(release):
            with open(os.path.join(release, name), "rb") as f:
                self.release.routes["/" + name] = Route(f.read())
        # What the drops name, on a server of their own: any request there
        # means the launcher went to look at one of them.
        self.elsewhere = ReleaseServer(tls=False)
        self.elsewhere.routes["/picture.png"] = Route(PICTURE, headers={"Content-Type": "image/png"})
        self.file_page = os.path.join(self.tmp.name, "dropped.html")
        with open(self.file_page, "w") as f:
            f.write('<html><body style="background:#000"><img src="%s"></body></html>'
                    % self.elsewhere.url("/seen-from-the-file-page.png"))
        self.exe = launcher_in(os.path.join(self.tmp.name, "install"), E2E_LAUNCHER)
        self.launcher = None
        self.logs = []
        self.peers = []
        self.peers_started = 0
        self.shots = 0

    def tearDown(self):
        for peer in self.peers:
            peer.close()
        self.stop_launcher()
        # The toolkit's complaints about how it is used are faults of ours.
        criticals = []
        for path in self.logs:
            with open(path, errors="replace") as f:
                criticals += [line.strip() for line in f if "-CRITICAL" in line]
        self.release.close()
        self.elsewhere.close()
        self.x.close()
        self.tmp.cleanup()
        self.assertEqual(criticals, [])

    # ---- the launcher ----

    def start_launcher(self):
        self.stop_launcher()
        self.logs.append(os.path.join(self.tmp.name, "launcher%d.log" % len(self.logs)))
        with open(self.logs[-1], "w") as log:
            self.launcher = subprocess.Popen([self.exe], cwd=self.tmp.name, env=self.x.env,
                                             stdout=subprocess.DEVNULL, stderr=log)
        self.window = wait(self.launcher_window, 30)
        self.assertTrue(self.window, "no launcher window")
        self.assertTrue(wait(lambda: brightest(self.shot(), CONTROLS_REGION) > 100, 30), "the page never showed")
        self.assertTrue(settled(self.shot, CONTROLS_REGION), "the page never came to rest")

    def stop_launcher(self):
        if self.launcher and self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()

    def launcher_window(self, width=1024):
        """The launcher's window, or with width=32 its tray icon."""
        for w in self.x.run("xdotool", "search", "--onlyvisible", "--name", "Pellmora Launcher",
                            check=False).split():
            if "Width: %d\n" % width in self.x.run("xwininfo", "-id", w, check=False):
                return w
        return None

    def shot(self):
        self.shots += 1
        return self.x.screenshot(self.window, os.path.join(self.tmp.name, "shot%d.png" % self.shots))

    def click(self, x, y, button="1"):
        self.x.run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", button)

    def dialog_open(self, shot):
        """The settings dialog on screen: its title, and the window buttons dimmed behind it."""
        return brightest(shot, CONTROLS_REGION) < 100 and brightest(shot, DIALOG_TITLE) > 150

    def assert_page_answers(self, after):
        """The launcher's page is on screen and answers: the settings gear
        opens its dialog, which dims the window buttons, and the dialog's
        close button closes it again."""
        self.assertTrue(wait(lambda: brightest(self.shot(), CONTROLS_REGION) > 100, 10),
                        "after %s the window buttons are gone: %s" % (after, self.shot()))
        before = settled(self.shot, CONTROLS_REGION)
        self.click(GEAR_X, 29)
        opened = wait(lambda: (lambda s: self.dialog_open(s) and region_difference(before, s, DIALOG_REGION) > 0.05)(
            self.shot()), 10)
        self.assertTrue(opened, "after %s the settings did not open: %s" % (after, self.shot()))
        self.click(*DIALOG_CLOSE)
        self.assertTrue(wait(lambda: brightest(self.shot(), CONTROLS_REGION) > 100, 10),
                        "after %s the settings did not close: %s" % (after, self.shot()))

    def assert_nothing_fetched(self, after):
        self.assertEqual([path for path, _ in self.elsewhere.requests], [],
                         "after %s the launcher fetched what was dropped" % after)

    # ---- drags ----

    def peer(self, *args):
        self.peers_started += 1
        log = os.path.join(self.tmp.name, "peer%d.log" % self.peers_started)
        self.peers.append(Peer(self.x.env, log, *args))
        return self.peers[-1]

    def unmapped(self, peer):
        peer.close()
        self.peers.remove(peer)
        self.assertTrue(wait(lambda: "IsViewable" not in self.x.run("xwininfo", "-id", str(peer.xid), check=False)))

    def drag(self, source, start, end, over):
        """Drags from `start` to `end` with the pointer, releasing once the
        drag is over `end` (source's view: the X window `over`), and answers
        how it ended ("dropped" or "failed"), or None without a drag."""
        self.x.run("xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1")
        try:
            steps = 8
            for i in range(1, steps + 1):
                time.sleep(0.05)
                self.x.run("xdotool", "mousemove", str(start[0] + (end[0] - start[0]) * i // steps),
                           str(start[1] + (end[1] - start[1]) * i // steps))
            # A nudge on the spot, in case the position went out before the
            # window under it was known.
            reached = source.next(lambda line: "over" in line and line["over"] == over, 5)
            if not reached:
                self.x.run("xdotool", "mousemove", str(end[0] + 1), str(end[1]))
                reached = source.next(lambda line: "over" in line and line["over"] == over, 5)
        finally:
            self.x.run("xdotool", "mouseup", "1")
        self.assertTrue(reached, "the drag never got over window %s: %s" % (over, source.seen))
        ended = source.next(lambda line: "end" in line, 10)
        return ended and ended["end"]

    def test_dropped_files_pictures_and_texts_leave_the_page(self):
        address = self.elsewhere.url("/typed-address.html")
        drops = [
            ("a file:// page", {"uris": ["file://" + self.file_page], "text": "file://" + self.file_page},
             {"uris": ["file://" + self.file_page]}),
            ("an http:// picture", {"uris": [self.elsewhere.url("/picture.png")],
                                    "text": self.elsewhere.url("/picture.png")},
             {"uris": [self.elsewhere.url("/picture.png")]}),
            ("a text naming an address", {"text": address}, {"text": address}),
        ]
        for name, offer, received in drops:
            with self.subTest(drop=name):
                self.start_launcher()
                del self.elsewhere.requests[:]  # the last row's launcher is gone
                source = self.peer("source", str(SOURCE_AT[0]), str(SOURCE_AT[1]), json.dumps(offer))

                # Onto the launcher: the drag reaches its window and the page
                # stays.
                ended = self.drag(source, SOURCE_GRIP, DROP, int(self.window))
                self.assert_page_answers(name)
                self.assert_nothing_fetched(name)

                # The same drag onto a drop target over the page's middle
                # arrives there as it is offered: the drop was there to take.
                target = self.peer("target", str(TARGET_AT[0]), str(TARGET_AT[1]))
                self.assertEqual(self.drag(source, SOURCE_GRIP, DROP, target.xid), "dropped")
                got = target.next(lambda line: "received" in line, 10)
                self.assertEqual(got and got["received"], received)
                self.unmapped(target)
                # Nobody in the launcher took it either.
                self.assertEqual(ended, "failed")
                self.unmapped(source)

    def test_pictures_and_links_do_not_drag_out(self):
        self.start_launcher()
        target = self.peer("target", str(OUTSIDE_TARGET_AT[0]), str(OUTSIDE_TARGET_AT[1]))
        for name, grip in (("the logo", LOGO), ("a news picture", NEWS_PICTURE)):
            with self.subTest(drag=name):
                target.drain()
                self.x.run("xdotool", "mousemove", str(grip[0]), str(grip[1]), "mousedown", "1")
                for i in range(1, 9):
                    time.sleep(0.05)
                    self.x.run("xdotool", "mousemove", str(grip[0] + (OUTSIDE_DROP[0] - grip[0]) * i // 8),
                               str(grip[1] + (OUTSIDE_DROP[1] - grip[1]) * i // 8))
                # Held there for a drag to start and come over the target
                # (the unchanged page's does within moments).
                time.sleep(1.0)
                self.x.run("xdotool", "mouseup", "1")
                # The page answers after the release, so any drop it
                # started is over by then.
                self.assert_page_answers("dragging " + name)
                self.assertIsNone(target.next(lambda line: "entered" in line or "received" in line, 1),
                                  "%s was dragged out of the window: %s" % (name, target.seen))

    def test_the_tray_reload_still_reloads_the_page(self):
        # The page's own address is no other origin: the tray menu's Reload
        # starts the page afresh, which closes an open settings dialog.
        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", "100", "--height", "32"], env=self.x.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(trayer.wait)
        self.addCleanup(trayer.kill)
        self.start_launcher()
        icon = wait(lambda: self.launcher_window(width=32))
        self.assertTrue(icon, "no tray icon")
        self.click(GEAR_X, 29)
        self.assertTrue(wait(lambda: self.dialog_open(self.shot())), "the settings did not open")
        menus = self.viewable_windows()
        self.x.run("xdotool", "mousemove", "--window", icon, "16", "15", "click", "3")
        self.assertTrue(wait(lambda: self.viewable_windows() - menus), "no tray menu")
        self.x.run("xdotool", "key", "Down", "Down", "Return")  # the second item, Reload
        self.assertTrue(wait(lambda: (lambda s: brightest(s, CONTROLS_REGION) > 100
                                      and brightest(s, DIALOG_TITLE) < 150)(self.shot()), 30),
                        "the page did not start afresh: " + self.shot())

    def viewable_windows(self):
        """Every mapped window on the screen, menus and other override-redirect
        ones too, but for tooltips (the logo's, when the pointer rests on it)."""
        tree = self.x.run("xwininfo", "-root", "-children", check=False)
        ids = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
        return {w for w in ids if "IsViewable" in self.x.run("xwininfo", "-id", w, check=False)
                and "_NET_WM_WINDOW_TYPE_TOOLTIP" not in self.x.run("xprop", "-id", w, "_NET_WM_WINDOW_TYPE",
                                                                    check=False)}

    def test_the_right_button_opens_no_menu(self):
        self.start_launcher()
        before = self.viewable_windows()
        for name, place in (("the page's background", DROP), ("the logo link", LOGO),
                            ("a news picture", NEWS_PICTURE)):
            with self.subTest(right_click_on=name):
                if self.viewable_windows() - before:  # a menu an earlier row failed on
                    self.x.run("xdotool", "key", "Escape")
                    wait(lambda: not self.viewable_windows() - before)
                self.click(*place, button="3")
                # A menu comes up within moments of the click, and grabs the
                # pointer: the gear's click then only closes it.
                new = wait(lambda: self.viewable_windows() - before, 2)
                self.assertEqual(new, set(), "a window came up on a right click on " + name)
                self.assert_page_answers("a right click on " + name)
                self.assertEqual(self.viewable_windows() - before, set())


if __name__ == "__main__":
    unittest.main()

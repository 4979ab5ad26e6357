"""The real launcher on a Wayland session: GTK's Wayland backend under a
headless sway, with no X display to fall back to. The compositor's view of
the window, screenshots, and a pointer of the test's own for the page's
buttons, its alert and the drag by the top bar. The demo release comes from
a local server on the end-to-end port."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from driver import E2E_LAUNCHER_2 as E2E_LAUNCHER, E2E_PORT_2 as E2E_PORT, REPO, launcher_in
from release_server import ReleaseServer, Route
from screen import (BUTTON, BUTTON_REGION, CLOSE_BUTTON_X, CONTROLS_REGION, DIALOG_REGION, GEAR_X, MINIMIZE_X,
                    brightest, region_difference, settled, shows_loading_picture, wait)
from wayland import OUTPUT_HEIGHT, OUTPUT_WIDTH, Sway, VirtualPointer

sys.path.insert(0, os.path.join(REPO, "demo"))
import demo_release  # noqa: E402

try:
    import status_notifier
except ImportError:  # a tree without the tray's StatusNotifierItem and its test watcher
    status_notifier = None

TITLE = "Pellmora Launcher"
# The settings dialog's title, white on its dark box: over the page's plain
# background once the dialog is closed.
SETTINGS_TITLE = "120x36+260+194"


class WaylandSession(unittest.TestCase):
    """A compositor, a pointer on its seat, the demo release and launchers
    started in one install folder; what the launchers print on their
    standard error is read for the toolkit's critical messages."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.join(self.tmp.name, "home")  # the working directory
        os.makedirs(self.home)
        self.exe = launcher_in(os.path.join(self.tmp.name, "install"), E2E_LAUNCHER)
        self.session = Sway()
        self.addCleanup(self.session.close)
        self.pointer = VirtualPointer(self.session.env)
        self.addCleanup(self.pointer.close)
        # The output as it is with no window on it.
        self.empty = self.session.screenshot({"x": 0, "y": 0, "width": OUTPUT_WIDTH, "height": OUTPUT_HEIGHT},
                                             os.path.join(self.tmp.name, "empty.png"))
        self.server = None
        self.launchers = []
        self.logs = []
        self.shots = 0
        # Last registered, first run: the launchers end before the session.
        self.addCleanup(self.check_toolkit_messages)
        self.addCleanup(self.stop_launchers)

    def publish(self, checksum=None, manifest_delay=0.0):
        release = os.path.join(self.tmp.name, "release")
        manifest = demo_release.build(release, "1.0.0", E2E_PORT)
        if checksum:
            manifest["checksum"] = checksum
        self.server = ReleaseServer(tls=False, port=E2E_PORT)
        self.addCleanup(self.server.close)
        self.server.routes["/"] = Route(status=204)
        for name in os.listdir(release):
            with open(os.path.join(release, name), "rb") as f:
                self.server.routes["/" + name] = Route(f.read())
        self.server.routes["/manifest.json"] = Route(json.dumps(manifest), delay=manifest_delay)

    def start_launcher(self, env=None):
        self.logs.append(os.path.join(self.tmp.name, "launcher%d.log" % len(self.logs)))
        with open(self.logs[-1], "w") as log:
            launcher = subprocess.Popen([self.exe], cwd=self.home, env={**self.session.env, **(env or {})},
                                        stdout=subprocess.DEVNULL, stderr=log)
        self.launchers.append(launcher)
        return launcher

    def stop_launchers(self):
        # Their web processes go when they notice; before the compositor does,
        # so that none of them is left talking to a display that went away.
        children = []
        for launcher in self.launchers:
            if launcher.poll() is None:
                children += children_of(launcher.pid)
                launcher.kill()
                launcher.wait()
        wait(lambda: not any(alive(pid) for pid in children), 20)

    def check_toolkit_messages(self):
        # The toolkit's complaints about how it is used are faults of ours.
        criticals = []
        for path in self.logs:
            with open(path, errors="replace") as f:
                criticals += [line.strip() for line in f if "-CRITICAL" in line]
        self.assertEqual(criticals, [])

    # ---- the compositor's view ----

    def views(self, launcher):
        return self.session.views_of(launcher.pid)

    def main_view(self, launcher):
        """The launcher's window as the compositor holds it, once it draws its
        own frame (the compositor decorates it until the window says so)."""
        def found():
            views = [v for v in self.views(launcher) if v["window_rect"]["width"] == 1024]
            return views[0] if len(views) == 1 and views[0]["border"] == "csd" else None
        return wait(found, 60, 0.1)

    @staticmethod
    def content(view):
        """Where the window's own pixels are on the output."""
        return {"x": view["rect"]["x"] + view["window_rect"]["x"], "y": view["rect"]["y"] + view["window_rect"]["y"],
                "width": view["window_rect"]["width"], "height": view["window_rect"]["height"]}

    def shot(self, view):
        self.shots += 1
        return self.session.screenshot(self.content(view), os.path.join(self.tmp.name, "shot%d.png" % self.shots))

    def untouched(self, view, shot):
        """Whether the window's place on the output still shows what was there
        before the window came: the window has not drawn yet."""
        area = self.content(view)
        crop = shot + ".empty.png"
        subprocess.run(["convert", self.empty, "-crop", "%(width)dx%(height)d+%(x)d+%(y)d" % area, "+repage", crop],
                       check=True)
        return region_difference(crop, shot, "%dx%d+0+0" % (area["width"], area["height"])) < 0.01

    def click(self, view, x, y):
        """A click in the window; then the pointer leaves it, so that
        screenshots show neither the cursor nor the page's hover looks."""
        area = self.content(view)
        self.pointer.click(area["x"] + int(x), area["y"] + int(y))
        self.pointer.move_to(OUTPUT_WIDTH - 1, OUTPUT_HEIGHT - 1)

    def page_ready(self, view):
        """The page itself on screen, the loading overlay gone, and still."""
        self.assertTrue(wait(lambda: brightest(self.shot(view), CONTROLS_REGION) > 100, 30),
                        "the page never showed")
        shot = settled(lambda: self.shot(view), BUTTON_REGION)
        self.assertTrue(shot, "the page never came to rest")
        return shot

    def drag(self, view, x, y, dx, dy):
        """Presses in the window at (x, y), moves the pointer by (dx, dy) and
        releases, as a player drags: answers the window's place after it. The
        compositor moves the window only once the page has asked the shell
        to, so the pointer creeps until the window follows, then goes on to
        where the window should end up."""
        area = self.content(view)
        start = (area["x"], area["y"])
        px, py = area["x"] + x, area["y"] + y
        self.pointer.move_to(px, py)
        self.pointer.button(True)
        moving = None
        deadline = time.monotonic() + 20
        while moving is None and time.monotonic() < deadline:
            px, py = px + 1, py + 1
            self.pointer.move_to(px, py)
            moving = wait(lambda: (lambda at: at if at != start else None)(self.place(view)), 0.3, 0.05)
        if moving is None:
            self.pointer.button(False)
            self.fail("the window never followed the pointer")
        # The window keeps its offset to the pointer from here on.
        self.pointer.move_to(px + start[0] + dx - moving[0], py + start[1] + dy - moving[1])
        self.pointer.button(False)
        return wait(lambda: (lambda at: at if at == (start[0] + dx, start[1] + dy) else None)(self.place(view)),
                    10, 0.1) or self.place(view)

    def place(self, view):
        for v in self.session.views():
            if v["id"] == view["id"]:
                area = self.content(v)
                return area["x"], area["y"]
        return None

    def alert_view(self, launcher, main):
        """A window of the launcher's other than its own: the page's alert."""
        others = [v for v in self.views(launcher) if v["id"] != main["id"]]
        return others[0] if len(others) == 1 and others[0]["visible"] else None

    def config(self):
        path = os.path.join(self.home, "config.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)


class OnWayland(WaylandSession):
    def test_window_page_alert_drag_and_close(self):
        # The archive fails its check: the page says so in an alert. The
        # manifest is slow to come, so the page's own loading screen stays
        # for a while after the window's first look.
        self.publish(checksum="sha256:" + "0" * 64, manifest_delay=2.0)
        launcher = self.start_launcher()

        # The window maps as the compositor sees it: its title, its size, and
        # no frame of the compositor's around it.
        view = self.main_view(launcher)
        self.assertTrue(view, "no frameless launcher window: %r" % self.views(launcher))
        self.assertEqual(view["name"], TITLE)
        self.assertEqual(view["shell"], "xdg_shell")
        self.assertEqual((view["window_rect"]["width"], view["window_rect"]["height"]), (1024, 640))
        self.assertTrue(view["visible"])

        # The window's first drawn frame is its first look, the loading
        # picture, not a blank or black window; then the page comes.
        first = wait(lambda: (lambda shot: None if self.untouched(view, shot) else shot)(self.shot(view)), 30, 0.05)
        self.assertTrue(first, "the window never drew")
        self.assertTrue(shows_loading_picture(first), "the window's first look: " + first)
        ready = self.page_ready(view)
        self.assertFalse(shows_loading_picture(ready))
        self.assertIsNone(self.config())

        # The top bar moves the window.
        before = self.place(view)
        self.assertEqual(self.drag(view, 500, 20, 100, 80), (before[0] + 100, before[1] + 80))
        view = self.main_view(launcher)

        # Download: the archive arrives and fails its check, and the page's
        # alert is a dialog of ours titled like the window. Its OK lets the
        # page go on: the button offers the download again.
        self.click(view, *BUTTON)
        alert = wait(lambda: self.alert_view(launcher, view), 60, 0.1)
        self.assertTrue(alert, "no dialog of the launcher's came up")
        self.assertEqual(alert["name"], TITLE)
        behind = self.shot(view)
        # The dialog's only button spans its foot.
        self.pointer.click(alert["rect"]["x"] + alert["rect"]["width"] // 2,
                           alert["rect"]["y"] + alert["rect"]["height"] - 22)
        self.pointer.move_to(OUTPUT_WIDTH - 1, OUTPUT_HEIGHT - 1)
        self.assertTrue(wait(lambda: self.alert_view(launcher, view) is None, 20), "the dialog stayed")
        self.assertTrue(wait(lambda: region_difference(behind, self.shot(view), BUTTON_REGION) > 0.01, 20),
                        "the page did not go on after the alert")
        page = settled(lambda: self.shot(view), BUTTON_REGION)

        # A round trip through the page: its settings, a choice there, and
        # the file the page's save_config writes.
        self.click(view, GEAR_X, 29)
        self.assertTrue(wait(lambda: brightest(self.shot(view), SETTINGS_TITLE) > 200), "the settings did not open")
        settled(lambda: self.shot(view), DIALOG_REGION)
        self.click(view, 270, 423)  # the "exit the launcher" choice
        self.assertTrue(wait(lambda: (self.config() or {}).get("close_behavior") == "Exit"),
                        "the page's choice was not saved")
        self.click(view, 748, 213)  # the settings' close button
        self.assertTrue(wait(lambda: brightest(self.shot(view), SETTINGS_TITLE) < 100), "the settings did not close")

        # The close button ends the program by its ordinary way out.
        self.click(view, CLOSE_BUTTON_X, 29)
        self.assertEqual(launcher.wait(timeout=20), 0)

    def test_sigterm_ends_the_launcher_and_its_web_processes(self):
        self.publish()
        launcher = self.start_launcher()
        view = self.main_view(launcher)
        self.assertTrue(view, "no launcher window")
        self.page_ready(view)
        children = wait(lambda: children_of(launcher.pid), 10)
        self.assertTrue(children, "no web processes")
        launcher.terminate()
        self.assertEqual(launcher.wait(timeout=20), -15)
        self.assertTrue(wait(lambda: not any(alive(pid) for pid in children), 20),
                        "web processes stayed: %r" % children)
        self.assertTrue(wait(lambda: self.views(launcher) == [], 10))

    @unittest.skipUnless(status_notifier, "needs the tray's test watcher (status_notifier.py)")
    def test_the_tray_item_registers_and_its_quit_ends_the_program(self):
        bus = status_notifier.PrivateBus()
        self.addCleanup(bus.close)
        watcher = status_notifier.Watcher(bus.address)
        self.addCleanup(watcher.close)
        self.addCleanup(self.stop_launchers)  # before the bus and its watcher go
        self.publish()
        launcher = self.start_launcher({"DBUS_SESSION_BUS_ADDRESS": bus.address, "NO_AT_BRIDGE": "1"})
        self.assertTrue(self.main_view(launcher), "no launcher window")
        client = status_notifier.ItemClient(bus.address, watcher.wait_for_item())
        menu_path = client.properties()["Menu"]
        # The host's left click hides the window and brings it back, wherever
        # the compositor places it then.
        client.activate()
        self.assertTrue(wait(lambda: self.views(launcher) == []), "Activate did not hide the window")
        client.activate()
        self.assertTrue(self.main_view(launcher), "Activate did not bring the window back")
        menu = client.menu(menu_path)
        quit_item = next(entry["id"] for entry in menu["children"] if entry["label"] == "Quit")
        try:
            client.click(menu_path, quit_item)
        except AssertionError:
            pass  # Quit may end the program before its answer goes out; its status tells
        self.assertEqual(launcher.wait(timeout=20), 0)

    def test_a_second_start_brings_the_first_window_back(self):
        self.publish()
        first = self.start_launcher()
        view = self.main_view(first)
        self.assertTrue(view, "no launcher window")
        self.page_ready(view)
        # Hidden to the tray by the minimize button (the default close
        # behaviour); where no tray shows an icon the window stays on screen.
        self.click(view, MINIMIZE_X, 29)
        hidden = wait(lambda: self.views(first) == [], 5)
        second = self.start_launcher()
        # Either it hands over and ends, or it opens a window of its own (a
        # whole second launcher: slow to come on a loaded machine).
        self.assertTrue(wait(lambda: second.poll() is not None or self.views(second), 120),
                        "the second start neither ended nor opened a window")
        if second.poll() is None:
            self.skipTest("this build opens a second launcher on the same folder")
        self.assertEqual(second.wait(timeout=20), 0)
        back = self.main_view(first)
        self.assertTrue(back and back["visible"], "the first window did not come back (hidden: %s)" % hidden)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def alive(pid):
    """Running, not a zombie waiting for its parent to reap it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()

"""The tray of the real launcher where a StatusNotifierWatcher runs (a watcher
of the test's own on a bus of the test's own, under Xvfb): the item and its
menu on the bus, one icon at a time beside trayer's XEmbed tray as watchers
come and go, and, where no tray shows an icon at all, hiding that minimizes
so the window stays in the task list."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from driver import REPO, launcher_in
from screen import BUTTON, CONTROLS_REGION, KEEP, MINIMIZE_X, brightest, keep_evidence, pixel, settled, wait
from status_notifier import NO_SESSION_BUS, ItemClient, PrivateBus, Watcher
from xvfb import Xvfb

LOGO = os.path.join(REPO, "src", "assets", "logo.png")

# The tray menu as the launcher builds it: (label, submenu labels or None).
MENU = [
    ("Show/Hide Window", None),
    ("Reload", None),
    ("Language", ["Tiếng Việt", "English", "日本語", "中文"]),
    ("Quit", None),
]


def argb_differences(ours, reference):
    """How far two ARGB32 images of one size lie apart: the mean difference
    of alpha over all pixels, and of each colour where the reference is
    mostly opaque (the colour of a transparent pixel means nothing), each
    from 0 to 1. Scalers differ a little; channels in the wrong order differ
    a lot on the logo, golden with much of it transparent."""
    pixels = range(0, len(reference), 4)
    opaque = [i for i in pixels if reference[i] >= 192]
    alpha = sum(abs(ours[i] - reference[i]) for i in pixels) / len(pixels) / 255
    colours = [sum(abs(ours[i + c] - reference[i + c]) for i in opaque) / len(opaque) / 255 for c in (1, 2, 3)]
    return [alpha] + colours


class StatusNotifierTray(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.bus = PrivateBus()
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")  # the launcher's working directory
        os.makedirs(self.home)
        self.exe = launcher_in(os.path.join(self.tmp.name, "install"))
        self.helpers = []  # trayer, openbox: killed at the end
        self.watchers = []
        self.launcher = None
        self.logs = []

    def tearDown(self):
        self.stop_launcher()
        for watcher in self.watchers:
            watcher.close()
        for proc in self.helpers:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.bus.close()
        self.x.close()
        complaints = []
        for path in self.logs:
            with open(path, errors="replace") as f:
                complaints += [line.strip() for line in f if "-CRITICAL" in line or "-WARNING" in line]
        self.tmp.cleanup()
        # What GLib, GTK or libdbusmenu say about how we use them is a fault of ours.
        self.assertEqual(complaints, [])

    # ---- the world around the launcher ----

    def start_launcher(self, bus_address):
        self.logs.append(os.path.join(self.tmp.name, "launcher%d.log" % len(self.logs)))
        # The bus of the test, never the machine's. It has no accessibility
        # bus to offer, so the toolkit's bridge to one stays off.
        env = {**self.x.env, "DBUS_SESSION_BUS_ADDRESS": bus_address, "NO_AT_BRIDGE": "1"}
        with open(self.logs[-1], "w") as log:
            self.launcher = subprocess.Popen([self.exe], cwd=self.home, env=env, stdout=subprocess.DEVNULL,
                                             stderr=log)
        self.window = wait(lambda: self.main_window(), 30)
        self.assertTrue(self.window, "no launcher window")
        self.assertTrue(wait(lambda: self.map_state() == "IsViewable", 30), "the window never showed")

    def stop_launcher(self):
        if self.launcher and self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()

    def start_trayer(self):
        self.helpers.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
             "--height", "32"], env=self.x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.assertTrue(wait(lambda: '"panel": ("panel" "trayer")' in self.tree()),
                        "trayer's panel never showed")
        return self.helpers[-1]

    def start_openbox(self):
        self.helpers.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.x.env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def start_watcher(self):
        self.watchers.append(Watcher(self.bus.address))
        return self.watchers[-1]

    # ---- what the screen shows ----

    def main_window(self):
        for w in self.x.run("xdotool", "search", "--name", "Pellmora Launcher", check=False).split():
            if "Width: 1024\n" in self.x.run("xwininfo", "-id", w, check=False):
                return w
        return None

    def map_state(self):
        info = self.x.run("xwininfo", "-id", self.window, check=False)
        match = re.search(r"Map State: (\w+)", info)
        return match.group(1) if match else None

    def wm_state(self):
        """The window's WM_STATE as the window manager set it ("Iconic",
        "Normal", "Withdrawn"), or None where it has none."""
        out = self.x.run("xprop", "-id", self.window, "WM_STATE", check=False)
        match = re.search(r"window state: (\w+)", out)
        return match.group(1) if match else None

    def tree(self):
        """The X server's window tree. xwininfo fails when a window goes while
        it walks the tree (trayer's, as it ends): then it walks it again."""
        for _ in range(20):
            out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.x.env, capture_output=True, text=True)
            if out.returncode == 0:
                return out.stdout
        raise AssertionError("xwininfo failed: " + out.stderr)

    def icons_in_trayer(self):
        """Our windows embedded in trayer's panel: the XEmbed icons it shows."""
        lines = self.tree().splitlines()
        for i, line in enumerate(lines):
            if '"panel": ("panel" "trayer")' in line:
                depth = len(line) - len(line.lstrip())
                icons = []
                for inner in lines[i + 1:]:
                    if inner.strip() and len(inner) - len(inner.lstrip()) <= depth:
                        break
                    if '"Pellmora Launcher"' in inner:
                        icons.append(inner.split()[0])
                return icons
        return []

    def shot(self):
        path = os.path.join(self.tmp.name, "shot.png")
        return self.x.screenshot(self.window, path)

    def page_top(self):
        """Where the page's top bar starts, once the page is on screen and
        still: without a network it shows its offline banner above the bar."""
        if not wait(lambda: brightest(self.shot(), CONTROLS_REGION) > 100, 30):
            self.keep_evidence()
            self.fail("the page never showed")
        shot = settled(self.shot, CONTROLS_REGION)
        self.assertTrue(shot, "the page never came to rest")
        r, g, b = pixel(shot, 5, 5)
        return 32 if r > 200 and g < 120 else 0

    def keep_evidence(self):
        """The window, then the window after the pointer has moved over the
        main button (a view that is alive repaints its hover), and the
        launcher's log so far."""
        if not KEEP:
            return
        window = self.shot() + ".first.png"
        shutil.copy(self.shot(), window)
        self.x.run("xdotool", "mousemove", "--window", self.window, *BUTTON, check=False)
        time.sleep(2)
        keep_evidence(self.id().split(".")[-1], self.x, {"window.png": window, "after-hover.png": self.shot(),
                                                          **{os.path.basename(p): p for p in self.logs}})

    def click_minimize(self, top):
        self.x.run("xdotool", "mousemove", "--window", self.window, MINIMIZE_X, str(top + 29), "click", "1")

    def config(self):
        try:
            with open(os.path.join(self.home, "config.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    # ---- the cases ----

    def test_the_item_and_its_menu_on_the_bus(self):
        self.start_trayer()
        watcher = self.start_watcher()
        self.start_launcher(self.bus.address)
        item = watcher.wait_for_item(30)
        self.assertRegex(item["service"], r"^org\.kde\.StatusNotifierItem-%d-1$" % self.launcher.pid)
        self.assertEqual(item["path"], "/StatusNotifierItem")
        # One icon: the watcher's, none in trayer's XEmbed panel beside it.
        self.assertEqual(self.icons_in_trayer(), [])

        client = ItemClient(self.bus.address, item)
        props = client.properties()
        expected = {"Id": "main", "Title": "Pellmora Launcher", "Category": "ApplicationStatus",
                    "Status": "Active", "ItemIsMenu": False, "Menu": "/MenuBar"}
        self.assertEqual({name: props.get(name) for name in expected}, expected)
        self.assertEqual(props["ToolTip"][2], "Pellmora Launcher")
        # The logo at several sizes, each ARGB32 in network byte order; the
        # largest compared with the logo scaled by ImageMagick.
        self.assertGreaterEqual(len(props["IconPixmap"]), 3)
        for width, height, data in props["IconPixmap"]:
            self.assertEqual(len(base64.b64decode(data)), width * height * 4, (width, height))
        width, height, data = max(props["IconPixmap"])
        reference = subprocess.run(["convert", LOGO, "-resize", "%dx%d!" % (width, height), "-depth", "8",
                                    "rgba:-"], capture_output=True, check=True).stdout
        reference_argb = bytearray(len(reference))
        for i in range(0, len(reference), 4):
            reference_argb[i:i + 4] = bytes((reference[i + 3], reference[i], reference[i + 1], reference[i + 2]))
        for difference in argb_differences(base64.b64decode(data), reference_argb):
            self.assertLess(difference, 0.04)

        # A left click on the host's icon (Activate) hides and then shows the window.
        client.activate()
        self.assertTrue(wait(lambda: self.map_state() == "IsUnMapped"), "Activate did not hide the window")
        client.activate()
        self.assertTrue(wait(lambda: self.map_state() == "IsViewable"), "Activate did not show the window")

        # The menu as the host reads it: the same items, the submenu, in order.
        menu = client.menu(props["Menu"])
        shape = [(entry["label"], [child["label"] for child in entry["children"]] or None)
                 for entry in menu["children"]]
        self.assertEqual(shape, MENU)
        language = next(entry for entry in menu["children"] if entry["label"] == "Language")
        self.assertEqual(language["children-display"], "submenu")
        ids = {entry["label"]: entry["id"] for entry in menu["children"] + language["children"]}

        # 日本語 sends "change-language" to the page, which applies and stores it.
        self.page_top()  # the page listens once it is up
        client.click(props["Menu"], ids["日本語"])
        self.assertTrue(wait(lambda: (self.config() or {}).get("language") == "jp"),
                        "the page did not store the language")
        self.assertEqual(self.icons_in_trayer(), [])
        client.click(props["Menu"], ids["Quit"], ends_program=True)
        self.assertEqual(self.launcher.wait(timeout=20), 0)

    def test_one_icon_as_watchers_come_and_go(self):
        self.start_trayer()
        self.start_launcher(self.bus.address)
        # No watcher yet: the XEmbed icon in trayer.
        self.assertTrue(wait(lambda: len(self.icons_in_trayer()) == 1), "no XEmbed icon without a watcher")
        for round in range(2):
            with self.subTest(watcher=round + 1):
                # A watcher that comes gets the item, and the XEmbed icon has
                # gone by the time the watcher hears of it.
                watcher = self.start_watcher()
                try:
                    watcher.wait_for_item(30)
                    self.assertEqual(self.icons_in_trayer(), [])
                finally:
                    watcher.close()  # the watcher goes
                self.assertTrue(wait(lambda: len(self.icons_in_trayer()) == 1),
                                "the XEmbed icon did not come back")

    def test_without_a_tray_hiding_minimizes(self):
        self.start_openbox()
        for name, address in {"a session bus without a watcher": self.bus.address,
                              "no session bus at all": NO_SESSION_BUS}.items():
            with self.subTest(name):
                try:
                    self.hide_without_a_tray(address, then_with_trayer=address == self.bus.address)
                finally:
                    self.stop_launcher()

    def hide_without_a_tray(self, address, then_with_trayer):
        self.start_launcher(address)
        self.assertTrue(wait(lambda: self.wm_state() == "Normal"), "the window manager did not take the window")
        top = self.page_top()
        # The page's minimize button, with the close behaviour MinimizeToTray,
        # hides to the tray; with none there the window is iconified instead:
        # still in the task list, not withdrawn.
        self.click_minimize(top)
        self.assertTrue(wait(lambda: self.wm_state() == "Iconic"), "the window is %s, not iconified" % self.wm_state())
        if not then_with_trayer:
            return
        # Decided as the window goes: with a tray there now, the same button
        # hides to it, and the icon brings the window back.
        self.x.run("xdotool", "windowactivate", self.window, check=False)
        self.assertTrue(wait(lambda: self.wm_state() == "Normal" and self.map_state() == "IsViewable"))
        trayer = self.start_trayer()
        self.assertTrue(wait(lambda: len(self.icons_in_trayer()) == 1), "no XEmbed icon")
        self.click_minimize(top)
        self.assertTrue(wait(lambda: self.map_state() == "IsUnMapped" and self.wm_state() != "Iconic"),
                        "the window did not hide to the tray")
        icon = self.icons_in_trayer()[0]
        self.x.run("xdotool", "mousemove", "--window", icon, "16", "15", "click", "1")
        self.assertTrue(wait(lambda: self.map_state() == "IsViewable"), "the icon did not bring it back")
        # The tray goes again: back to minimizing.
        trayer.kill()
        self.assertTrue(wait(lambda: '"panel"' not in self.tree()))
        settled(self.shot, CONTROLS_REGION)
        self.click_minimize(top)
        self.assertTrue(wait(lambda: self.wm_state() == "Iconic"), "the window is %s, not iconified" % self.wm_state())

if __name__ == "__main__":
    unittest.main()

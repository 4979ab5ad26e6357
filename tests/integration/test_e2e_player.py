"""The whole launcher as a player uses it: the real window under Xvfb with the
tray in trayer, the demo release on a local server, driven with the pointer
and the keyboard; each step checked on screen and on disk."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from driver import E2E_LAUNCHER, E2E_PORT, REPO
from release_server import ReleaseServer, Route
from screen import (BUTTON, BUTTON_REGION, CLOSE_BUTTON_X, CONTROLS_REGION, DIALOG_REGION, GEAR_X, MINIMIZE_X,
                    PROGRESS_REGION, brightest, keep_evidence, pixel, region_difference, settled, shot_where,
                    shows_loading_picture, text_width, wait)
from xvfb import Xvfb

sys.path.insert(0, os.path.join(REPO, "demo"))
import demo_release  # noqa: E402

def button_lit(shot):
    """Whether the main button offers a start (its yellow), not grey as while
    the page checks or installs."""
    r, g, b = pixel(shot, 742, 575)
    return r > 200 and g > 150 and b < 100


class Player(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.base = os.path.join(self.tmp.name, "install")   # beside the executable
        self.home = os.path.join(self.tmp.name, "home")      # the working directory
        self.release = os.path.join(self.tmp.name, "release")
        os.makedirs(self.base)
        os.makedirs(self.home)
        self.exe = os.path.join(self.base, "pellmora-launcher")
        shutil.copy(E2E_LAUNCHER, self.exe)
        self.x = Xvfb()
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
             "--height", "32"], env=self.x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = None
        self.launcher = None
        self.logs = []
        self.shots = 0

    def spawn_launcher(self):
        self.logs.append(os.path.join(self.tmp.name, "launcher%d.log" % len(self.logs)))
        with open(self.logs[-1], "w") as log:
            self.launcher = subprocess.Popen([self.exe], cwd=self.home, env=self.x.env,
                                             stdout=subprocess.DEVNULL, stderr=log)

    def tearDown(self):
        self.stop_launcher()
        # The toolkit's complaints about how it is used are faults of ours.
        criticals = []
        for path in self.logs:
            with open(path, errors="replace") as f:
                criticals += [line.strip() for line in f if "-CRITICAL" in line]
        for proc in (self.trayer,):
            proc.kill()
            proc.wait()
        subprocess.run(["pkill", "-f", os.path.join(self.base, "game")], capture_output=True)
        if self.server:
            self.server.close()
        self.x.close()
        self.tmp.cleanup()
        self.assertEqual(criticals, [])

    # ---- the world around the launcher ----

    def publish(self, version):
        demo_release.build(self.release, version, E2E_PORT)
        if not self.server:
            self.server = ReleaseServer(tls=False, port=E2E_PORT)
            self.server.routes["/"] = Route(status=204)
        for name in os.listdir(self.release):
            with open(os.path.join(self.release, name), "rb") as f:
                data = f.read()
            # The archive arrives in pieces, so the download shows its progress.
            self.server.routes["/" + name] = (Route(data, chunk_size=64 * 1024, chunk_delay=0.04)
                                              if name.endswith(".zip") else Route(data))

    def hold_archive(self, version, gate):
        """The archive of `version` stops halfway until `gate` is set."""
        path = "/game-%s.zip" % version
        data = self.server.routes[path].body

        def halves(handler):
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data[:len(data) // 2])
            handler.wfile.flush()
            gate.wait(60)
            handler.wfile.write(data[len(data) // 2:])
        self.server.routes[path] = Route(script=halves)

    def network_down(self):
        self.server.close()
        self.server = None

    def start_launcher(self):
        self.spawn_launcher()
        self.window = wait(lambda: self.window_of_width(1024))
        self.assertTrue(self.window, "no launcher window")
        self.icon = wait(lambda: self.window_of_width(32))
        self.assertTrue(self.icon, "no tray icon")
        self.assertTrue(wait(self.visible, 30, 0.05), "the window never showed")
        self.page_ready()

    def page_ready(self):
        """The page itself on screen, the loading overlay gone, and still."""
        self.assertTrue(wait(lambda: brightest(self.shot(), CONTROLS_REGION) > 100, 30),
                        "the page never showed")
        shot = settled(self.shot, BUTTON_REGION)
        self.assertTrue(shot, "the page never came to rest")
        return shot

    def play_offered(self, ready):
        """After an install: the progress gone and the button no longer the one
        it was before the download; the settled screenshot."""
        self.assertTrue(shot_where(self.shot, lambda shot: region_difference(ready, shot, PROGRESS_REGION) < 0.01
                                   and region_difference(ready, shot, BUTTON_REGION) > 0.01, 30),
                        "the page did not offer Play")
        return settled(self.shot, BUTTON_REGION)

    def launcher_windows(self):
        """The launcher's mapped windows: its window, the tray icon, menus and dialogs."""
        return set(self.x.run("xdotool", "search", "--onlyvisible", "--class", "pellmora-launcher",
                              check=False).split())

    def stop_launcher(self):
        if self.launcher and self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()

    def window_of_width(self, width):
        for w in self.x.run("xdotool", "search", "--name", "Pellmora Launcher", check=False).split():
            if "Width: %d\n" % width in self.x.run("xwininfo", "-id", w, check=False):
                return w
        return None

    def visible(self):
        return "IsViewable" in self.x.run("xwininfo", "-id", self.window, check=False)

    def shot(self):
        self.shots += 1
        return self.x.screenshot(self.window, os.path.join(self.tmp.name, "shot%d.png" % self.shots))

    def click(self, x, y):
        self.x.run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def offline_banner(self, path):
        r, g, b = pixel(path, 5, 5)
        return r > 200 and g < 120

    def tray_click(self, button="1"):
        self.x.run("xdotool", "mousemove", "--window", self.icon, "16", "15", "click", button)

    def tray_menu(self, *keys):
        before = self.launcher_windows()
        self.tray_click("3")
        self.assertTrue(wait(lambda: len(self.launcher_windows() - before) == 1), "no tray menu")
        for key in keys:
            self.x.run("xdotool", "key", key)
            if key == "Right":  # a submenu opens
                self.assertTrue(wait(lambda: len(self.launcher_windows() - before) == 2), "no submenu")

    def game(self, *parts):
        return os.path.join(self.base, "game", *parts)

    def config(self):
        path = os.path.join(self.home, "config.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def version_file(self):
        try:
            with open(self.game("version.txt")) as f:
                return f.read()
        except OSError:
            return None

    def started_game_versions(self):
        trace = self.game("last-start.txt")
        if not os.path.exists(trace):
            return None
        with open(trace) as f:
            return f.read().strip()

    # ---- the player's road ----

    def test_install_play_update_and_offline(self):
        self.publish("1.0.0")
        self.spawn_launcher()
        self.window = wait(lambda: self.window_of_width(1024))
        self.icon = wait(lambda: self.window_of_width(32))
        # First start without settings: the loading overlay covers the page
        # with its picture from the window's first appearance, then goes, and
        # no settings file appears.
        self.assertTrue(wait(self.visible, 30, 0.01))
        overlay = self.shot()
        self.assertTrue(shows_loading_picture(overlay), "the first look at the window: " + overlay)
        ready = self.page_ready()
        self.assertFalse(shows_loading_picture(ready))
        self.assertFalse(self.offline_banner(ready))
        self.assertIsNone(self.config())

        # Download: the progress box shows while the archive arrives, then the
        # game is installed with its version file.
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.hold_archive("1.0.0", gate)
        self.click(*BUTTON)
        progress_seen = wait(lambda: region_difference(ready, self.shot(), PROGRESS_REGION) > 0.01
                             or os.path.exists(self.game("version.txt")), 30, 0.1)
        self.assertTrue(progress_seen and not os.path.exists(self.game("version.txt")),
                        "no progress text while the archive arrived")
        # The page shows its download look as it asks for the download, which
        # on a loaded machine can be a while before the archive's first bytes.
        self.assertTrue(wait(lambda: os.path.exists(os.path.join(self.base, "cache", "game.tmp.zip")), 30, 0.1),
                        "no archive file while the archive arrived")
        # A second start meanwhile hands over to this launcher and ends; the
        # download goes on.
        second = subprocess.Popen([self.exe], cwd=self.home, env=self.x.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.assertEqual(second.wait(timeout=15), 0)
        self.assertIsNone(self.launcher.poll())
        gate.set()
        self.assertTrue(wait(lambda: os.path.exists(self.game("version.txt")), 60))
        self.assertEqual(self.version_file(), "1.0.0")
        # The button as it looks with the pointer elsewhere.
        self.x.run("xdotool", "mousemove", "--window", self.window, "300", "320")
        play = self.play_offered(ready)

        # Play: the game starts in its directory and the launcher hides to the tray.
        before_click = self.shot()
        self.click(*BUTTON)
        if not wait(lambda: self.started_game_versions() == "Pellmora demo game 1.0.0 started"):
            trace = os.path.join(self.tmp.name, "trace.txt")
            with open(trace, "w") as f:
                f.write("%r\n%r\n" % (self.started_game_versions(), sorted(os.listdir(self.game()))))
            keep_evidence("play", self.x, {"play.png": play, "before-click.png": before_click, "trace.txt": trace,
                                           **{os.path.basename(p): p for p in self.logs}})
            self.fail("the game did not start")
        self.assertTrue(wait(lambda: not self.visible()))
        # A left click on the tray icon brings the window back, and the button
        # the pointer left when the window went has lost its hover look.
        self.tray_click()
        self.assertTrue(wait(self.visible))
        back = shot_where(self.shot, lambda shot: region_difference(play, shot, BUTTON_REGION) < 0.01, 5)
        self.assertTrue(back, "the button kept its hover look")

        # A new release is picked up by the background refresh and installed.
        before_release = back
        self.publish("2.0.0")
        # The refresh downloads it and the page, told so, asks again: the news
        # now names the new version and the button offers the update.
        def offers_update():
            # The label leaves "Play" for good (not just for a "Checking" moment).
            return all(region_difference(before_release, self.shot(), "220x44+690+553") > 0.01
                       for _ in range(2) if time.sleep(0.4) is None)
        self.assertTrue(wait(offers_update, 40, 0.5), "the page never offered the new release")
        update_shot = settled(self.shot, BUTTON_REGION)
        self.click(*BUTTON)  # Update
        if not wait(lambda: self.version_file() == "2.0.0", 60):
            shutil.copy(update_shot, "/tmp/update-failed.png")
            self.fail("the update did not install")
        self.play_offered(update_shot)

        # Offline with the cache: no banner, and Play works.
        self.stop_launcher()
        self.network_down()
        self.start_launcher()
        # The page has its answer once the button is lit (a start it offers:
        # Play here), not grey as while it checks.
        answered = shot_where(self.shot, button_lit, 20)
        self.assertTrue(answered, "the page did not offer Play offline")
        self.assertFalse(self.offline_banner(answered))
        self.assertIsNone(self.started_game_versions())  # the update replaced the whole directory
        self.click(*BUTTON)
        self.assertTrue(wait(lambda: self.started_game_versions() == "Pellmora demo game 2.0.0 started"))

        # Offline without a cache: the banner, and a main button that does nothing.
        self.stop_launcher()
        os.remove(os.path.join(self.base, "cache", "manifest.json"))
        os.remove(self.game("last-start.txt"))
        self.start_launcher()
        self.assertTrue(wait(lambda: self.offline_banner(self.shot()), 20), "no offline banner")
        self.click(*BUTTON)
        time.sleep(1.5)  # what a start would take: nothing may start in it
        self.assertIsNone(self.started_game_versions())
        self.assertTrue(self.visible())

    def test_language_close_behaviour_and_the_ways_out(self):
        self.publish("1.0.0")
        self.start_launcher()
        english = self.shot()
        # Tray: Language, then the third entry, 日本語.
        self.tray_menu("Down", "Down", "Down", "Right", "Down", "Down", "Return")
        self.assertTrue(wait(lambda: (self.config() or {}).get("language") == "jp"))
        # The button's label changes.
        self.assertTrue(shot_where(self.shot, lambda shot: region_difference(english, shot, "300x70+660+540") > 0.01),
                        "the label stayed English")
        japanese = settled(self.shot, BUTTON_REGION)

        # Close behaviour "Exit" in the settings dialog, then Play exits with 0.
        self.click(*BUTTON)  # Download
        self.assertTrue(wait(lambda: os.path.exists(self.game("version.txt")), 60))
        closed = self.play_offered(japanese)
        self.click(GEAR_X, 29)
        self.assertTrue(wait(lambda: region_difference(closed, self.shot(), DIALOG_REGION) > 0.05),
                        "the settings did not open")
        settled(self.shot, DIALOG_REGION)
        self.click(270, 423)  # the "exit the launcher" choice
        self.assertTrue(wait(lambda: (self.config() or {}).get("close_behavior") == "Exit"))
        self.x.run("xdotool", "key", "Escape")
        self.click(748, 213)  # the dialog's close button
        self.assertTrue(wait(lambda: region_difference(closed, self.shot(), DIALOG_REGION) < 0.01),
                        "the settings did not close")
        self.click(*BUTTON)  # Play
        self.assertEqual(self.launcher.wait(timeout=20), 0)
        self.assertTrue(wait(lambda: self.started_game_versions() == "Pellmora demo game 1.0.0 started"))

        # The close button ends the program, whatever the close behaviour.
        self.start_launcher()
        self.click(CLOSE_BUTTON_X, 29)
        self.assertEqual(self.launcher.wait(timeout=20), 0)

        # Quit in the tray menu ends it too.
        self.start_launcher()
        self.tray_menu("Up", "Return")
        self.assertEqual(self.launcher.wait(timeout=20), 0)

    def alert_window(self):
        """A dialog of the launcher's, over its window: (id, title)."""
        main = "0x%x" % int(self.window)
        for w in self.launcher_windows() - {self.window, self.icon}:
            if main in self.x.run("xprop", "-id", w, "WM_TRANSIENT_FOR", check=False):
                return w, self.x.run("xdotool", "getwindowname", w, check=False).strip()
        return None

    def test_an_alert_is_our_dialog_over_the_page_as_it_is(self):
        self.publish("1.0.0")
        with open(os.path.join(self.release, "manifest.json")) as f:
            manifest = json.load(f)
        manifest["checksum"] = "sha256:" + "0" * 64
        self.server.routes["/manifest.json"] = Route(json.dumps(manifest))
        # Half the archive, then nothing until the page's download look is
        # taken: on a loaded machine a shot taken while the bytes flow can
        # come after the check has begun.
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.hold_archive("1.0.0", gate)
        self.start_launcher()
        ready = settled(self.shot, BUTTON_REGION)
        self.click(*BUTTON)  # Download: the archive arrives, then fails its check
        during = shot_where(self.shot, lambda shot: region_difference(ready, shot, PROGRESS_REGION) > 0.01, 30, 0.1)
        self.assertTrue(during, "no progress while the archive arrived")
        during = settled(self.shot, PROGRESS_REGION)  # the byte counts, held
        self.assertTrue(during, "the progress never settled while the archive was held")
        self.assertFalse(button_lit(during))
        gate.set()
        found = wait(self.alert_window, 30, 0.1)
        self.assertTrue(found, "no dialog of the launcher's came up")
        dialog, title = found
        self.assertEqual(title, "Pellmora Launcher")
        # Behind it, the page as it was when it alerted: "Verifying", not the
        # byte counts of an earlier moment, and the button still grey, not
        # yet offering the download again, since the page waits for the
        # answer. (Its label may be the one of a manifest check that the
        # page's refresh began meanwhile.)
        behind = self.shot()
        self.assertLess(text_width(behind, PROGRESS_REGION), 0.75 * text_width(during, PROGRESS_REGION),
                        "the page behind the dialog is stale: " + behind)
        self.assertFalse(button_lit(behind), "the page went on before the answer: " + behind)
        # The answer lets the page go on: the dialog goes, the button offers
        # the download again.
        self.x.run("xdotool", "windowfocus", "--sync", dialog, "key", "Return")
        self.assertTrue(wait(lambda: dialog not in self.launcher_windows()), "the dialog stayed")
        self.assertTrue(shot_where(self.shot, button_lit, 30), "the page did not offer the download again")
        self.assertTrue(self.visible())

    def position(self):
        out = self.x.run("xdotool", "getwindowgeometry", self.window, check=False)
        for line in out.splitlines():
            if "Position:" in line:
                x, y = line.split()[1].split(",")
                return int(x), int(y)
        return None

    def test_the_window_comes_back_where_the_player_left_it(self):
        # A real window manager, which places a window that maps again as it
        # likes unless the window asks for its place.
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.x.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(manager.wait)
        self.addCleanup(manager.kill)
        self.publish("1.0.0")
        self.start_launcher()
        ways_to_hide = {"the tray": self.tray_click, "the minimize button": lambda: self.click(MINIMIZE_X, 29)}
        for name, hide in ways_to_hide.items():
            with self.subTest(hidden_by=name):
                self.x.run("xdotool", "windowmove", self.window, "178", "130")
                self.assertEqual(wait(lambda: self.position() == (178, 130) and self.position()), (178, 130))
                hide()
                self.assertTrue(wait(lambda: not self.visible()))
                self.tray_click()
                self.assertTrue(wait(self.visible))
                self.assertEqual(wait(lambda: self.position() == (178, 130) and self.position(), 5),
                                 (178, 130))


if __name__ == "__main__":
    unittest.main()

"""One launcher per folder, with the real window under Xvfb, openbox and the
tray in trayer: a second start on the same folder shows the first one's
window, hidden to the tray or minimized, and ends at once; a crash leaves the
folder to the next start; launchers on two folders each open their window."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from driver import launcher_in
from screen import wait
from xvfb import Xvfb


def processes_of(exe):
    """The pids of the processes running the program `exe`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink("/proc/%s/exe" % pid) == exe:
                found.append(int(pid))
        except OSError:
            pass
    return found


def folder_state(folder):
    """Every entry below `folder` with its size and modification time."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            state[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return state


class OneLauncherPerFolder(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []
        self.logs = []
        # A window manager, so that a window can be minimized (iconified).
        self.manager = self.start(["openbox", "--sm-disable"])
        self.assertTrue(wait(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
                             self.x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)),
                        "openbox never came up")
        self.trayer = self.start(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
             "--height", "32"])
        self.assertTrue(wait(lambda: '("panel" "trayer")' in self.x.run("xwininfo", "-root", "-tree")),
                        "trayer never came up")

    def tearDown(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.x.close()
        # The toolkit's complaints about how it is used are faults of ours.
        criticals = []
        for path in self.logs:
            with open(path, errors="replace") as f:
                criticals += [line.strip() for line in f if "-CRITICAL" in line]
        self.tmp.cleanup()
        self.assertEqual(criticals, [])

    def start(self, command, env=None):
        self.logs.append(os.path.join(self.tmp.name, "log%d" % len(self.logs)))
        with open(self.logs[-1], "w") as log:
            proc = subprocess.Popen(command, cwd=self.tmp.name, stdout=subprocess.DEVNULL, stderr=log,
                                    env={k: v for k, v in {**self.x.env, **(env or {})}.items()
                                         if v is not None})
        self.procs.append(proc)
        return proc

    def launcher(self, folder, token=None):
        """Starts the launcher of `folder` (made on first use), with `token` as
        its startup-notification id."""
        exe = os.path.join(self.tmp.name, folder, "pellmora-launcher")
        if not os.path.exists(exe):
            launcher_in(os.path.dirname(exe))
        return self.start([exe], env={"DESKTOP_STARTUP_ID": token, "XDG_ACTIVATION_TOKEN": None})

    def window_of(self, proc):
        """The launcher window of the process `proc`, once there is one."""
        def find():
            for w in self.x.run("xdotool", "search", "--pid", str(proc.pid), "--name", "Pellmora Launcher",
                                check=False).split():
                if "Width: 1024\n" in self.x.run("xwininfo", "-id", w, check=False):
                    return w
            return None
        window = wait(find, 30)
        self.assertTrue(window, "no launcher window")
        return window

    def icon(self):
        """The tray icon, embedded in trayer's panel."""
        def find():
            for w in self.x.run("xdotool", "search", "--name", "Pellmora Launcher", check=False).split():
                if "Width: 32\n" in self.x.run("xwininfo", "-id", w, check=False):
                    return w
            return None
        icon = wait(find, 30)
        self.assertTrue(icon, "no tray icon")
        return icon

    def viewable(self, window):
        return "IsViewable" in self.x.run("xwininfo", "-id", window, check=False)

    def iconified(self, window):
        return "Iconic" in self.x.run("xprop", "-id", window, "WM_STATE", check=False)

    def startup_id(self, window):
        return self.x.run("xprop", "-id", window, "-notype", "_NET_STARTUP_ID", check=False).strip()

    def active(self):
        return self.x.run("xdotool", "getactivewindow", check=False).strip()

    def stacking(self):
        """The managed windows, bottom to top, as xdotool names them."""
        out = self.x.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING", check=False)
        return [str(int(w, 16)) for w in out.partition("#")[2].replace(",", " ").split()]

    def position(self, window):
        for line in self.x.run("xdotool", "getwindowgeometry", window, check=False).splitlines():
            if "Position:" in line:
                return tuple(int(v) for v in line.split()[1].split(","))
        return None

    def named(self, width):
        return [w for w in self.x.run("xdotool", "search", "--name", "Pellmora Launcher", check=False).split()
                if "Width: %d\n" % width in self.x.run("xwininfo", "-id", w, check=False)]

    def test_a_second_start_brings_the_first_window_back_and_ends(self):
        first = self.launcher("install")
        window = self.window_of(first)
        icon = self.icon()
        self.assertTrue(wait(lambda: self.viewable(window), 30), "the window never showed")
        folder = os.path.join(self.tmp.name, "install")
        covers = []

        def cover():
            covers.append(self.start(["xmessage", "-geometry", "1200x760+0+0", "cover"]))
            self.assertTrue(wait(lambda: self.active() not in ("", window)), "the cover took no focus")
            return self.active()

        ways_away = {
            "hidden to the tray": lambda: self.x.run("xdotool", "mousemove", "--window", icon, "16", "15",
                                                     "click", "1"),
            "minimized": lambda: self.x.run("xdotool", "windowminimize", window),
            "behind another window": cover,
        }
        # A desktop's startup id carries the time of the player's action, on
        # the X server's clock (the monotonic one, in milliseconds).
        startup_id = "desktop-1-host-pellmora-launcher-0_TIME%d" % (
            int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000) & 0xffffffff)
        tokens = {"hidden to the tray": None, "minimized": startup_id, "behind another window": None}
        for way, send_away in ways_away.items():
            with self.subTest(way=way):
                self.x.run("xdotool", "windowmove", window, "178", "130")
                self.assertTrue(wait(lambda: self.position(window) == (178, 130)), "the window did not move")
                other = send_away()
                if other:
                    self.assertTrue(wait(lambda: self.stacking().index(other) > self.stacking().index(window)))
                else:
                    self.assertTrue(wait(lambda: not self.viewable(window)), "the window stayed")
                if way == "minimized":
                    self.assertTrue(wait(lambda: self.iconified(window)), "not iconified")
                before = folder_state(folder)

                second = self.launcher("install", tokens[way])
                self.assertEqual(second.wait(timeout=15), 0)
                # Shown where the player left it, raised and focused.
                self.assertTrue(wait(lambda: self.viewable(window)), "the first window did not come back")
                self.assertFalse(self.iconified(window))
                self.assertEqual(wait(lambda: self.active() == window and window, 10), window,
                                 "the window did not get the focus")
                if other:
                    self.assertGreater(self.stacking().index(window), self.stacking().index(other))
                self.assertEqual(self.position(window), (178, 130))
                if tokens[way]:
                    self.assertEqual(self.startup_id(window), '_NET_STARTUP_ID = "%s"' % tokens[way])
                # The second opened nothing, left no process and changed no file.
                self.assertEqual((self.named(1024), self.named(32)), ([window], [icon]))
                self.assertIsNone(first.poll())
                self.assertEqual(processes_of(os.path.join(folder, "pellmora-launcher")), [first.pid])
                self.assertEqual(folder_state(folder), before)

    def test_a_crash_leaves_the_folder_to_the_next_start(self):
        first = self.launcher("install")
        self.window_of(first)
        first.send_signal(signal.SIGKILL)
        first.wait()
        second = self.launcher("install")
        self.assertTrue(wait(lambda: self.viewable(self.window_of(second)), 30), "no window after the crash")
        self.assertIsNone(second.poll())

    def test_launchers_on_two_folders_both_open_their_windows(self):
        one, two = self.launcher("one"), self.launcher("two")
        for proc in (one, two):
            window = self.window_of(proc)
            self.assertTrue(wait(lambda: self.viewable(window), 30), "a window never showed")
        self.assertIsNone(one.poll())
        self.assertIsNone(two.poll())


if __name__ == "__main__":
    unittest.main()

"""An X server of our own for tests of the real window."""

import os
import subprocess
import time

from status_notifier import NO_SESSION_BUS


class Xvfb:
    def __init__(self, width=1280, height=800):
        read_end, write_end = os.pipe()
        # -noreset: by default the server resets each time its last client
        # leaves, and drops a client that connects meanwhile. The tests' own
        # short-lived clients (xwininfo, xdotool) leave all the time, so a
        # launcher or tray starting beside them was now and then refused its
        # display ("cannot open display") on a loaded machine.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0",
             "%dx%dx24" % (width, height), "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.display = ":" + number
        # Programs under it see no session bus, never the machine's own: a
        # test that wants one gives them a bus of its own.
        self.env = {**os.environ, "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": NO_SESSION_BUS}

    def run(self, *command, check=True):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, check=check).stdout

    def find_window(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.run("xdotool", "search", "--onlyvisible", "--name", name, check=False).split()
            if out:
                return out[0]
            time.sleep(0.2)
        raise AssertionError("no window named %r" % name)

    def screenshot(self, window, path):
        self.run("import", "-window", window, path)
        return path

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

"""A Wayland session of our own for tests of the real window: sway on its
headless backend, which lets a test read the compositor's view of every
window (swaymsg -t get_tree), take screenshots (grim) and move and press a
pointer of its own (the wlr virtual-pointer protocol, spoken here through
libwayland-client, since Debian ships no tool that keeps one pointer alive
from a press to its release)."""

import ctypes
import ctypes.util
import json
import os
import pwd
import subprocess
import tempfile
import time

NO_SESSION_BUS = "unix:path=/nonexistent/session-bus"

# The output's size, large enough for the 1024 x 640 window to move in.
OUTPUT_WIDTH, OUTPUT_HEIGHT = 1280, 800

_CONFIG = """\
output HEADLESS-1 resolution {w}x{h} position 0 0
xwayland disable
focus_follows_mouse no
"""


class Sway:
    """One headless sway with its own runtime directory (mode 0700) and
    display name. `env` is for clients: the session's Wayland display and
    no X display, so GTK cannot fall back to X."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="pellmora-wayland-")
        self.runtime_dir = os.path.join(self._tmp.name, "runtime")
        os.mkdir(self.runtime_dir, 0o700)
        config = os.path.join(self._tmp.name, "sway.conf")
        with open(config, "w") as f:
            f.write(_CONFIG.format(w=OUTPUT_WIDTH, h=OUTPUT_HEIGHT))
        self.log = os.path.join(self._tmp.name, "sway.log")
        # sway refuses to run as root; as root the compositor runs as nobody,
        # which owns the runtime directory (root reaches its sockets anyway).
        user = {}
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(self._tmp.name, 0o755)
            os.chown(self.runtime_dir, nobody.pw_uid, nobody.pw_gid)
            user = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
        compositor_env = {k: v for k, v in os.environ.items()
                          if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS")}
        compositor_env.update({
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "HOME": self._tmp.name,
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            # No GPU here: wlroots' software renderer, rather than a failed
            # look for a DRM device before it falls back.
            "WLR_RENDERER": "pixman",
        })
        self.swaysock = os.path.join(self.runtime_dir, "sway-ipc.sock")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                ["sway", "-c", config], env={**compositor_env, "SWAYSOCK": self.swaysock},
                stdout=log, stderr=subprocess.STDOUT, cwd=self._tmp.name, **user)
        # Clients see no session bus, never the machine's own: a test that
        # wants one gives them a bus of its own.
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "SWAYSOCK")}
        self.env.update({"XDG_RUNTIME_DIR": self.runtime_dir, "GDK_BACKEND": "wayland",
                         "DBUS_SESSION_BUS_ADDRESS": NO_SESSION_BUS})
        self.display = self._wait_for_socket()
        self.env["WAYLAND_DISPLAY"] = self.display
        self._wait(lambda: os.path.exists(self.swaysock) and self._ipc_answers(), "sway's IPC never answered")

    def _wait(self, condition, failure, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("sway ended: %s" % self.log_text())
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError("%s: %s" % (failure, self.log_text()))

    def _wait_for_socket(self):
        found = []

        def listening():
            names = [n for n in os.listdir(self.runtime_dir)
                     if n.startswith("wayland-") and not n.endswith(".lock")]
            found[:] = names
            return bool(names)
        self._wait(listening, "sway opened no Wayland socket")
        return found[0]

    def _ipc_answers(self):
        return subprocess.run(["swaymsg", "-s", self.swaysock, "-t", "get_version"],
                              capture_output=True).returncode == 0

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def msg(self, *args):
        return subprocess.run(["swaymsg", "-s", self.swaysock, *args], capture_output=True, text=True,
                              check=True).stdout

    def views(self):
        """Every window the compositor holds, as get_tree describes it."""
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and ("app_id" in node or "shell" in node) \
                    and not node.get("nodes") and not node.get("floating_nodes"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.msg("-t", "get_tree")))
        return found

    def views_of(self, pid):
        return [v for v in self.views() if v.get("pid") == pid]

    def screenshot(self, rect, path):
        """The output's pixels in a window's rectangle ({x, y, width, height})."""
        geometry = "%d,%d %dx%d" % (rect["x"], rect["y"], rect["width"], rect["height"])
        subprocess.run(["grim", "-g", geometry, path], env=self.env, check=True, capture_output=True)
        return path

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._tmp.cleanup()


# ---- the virtual pointer ----

class _Message(ctypes.Structure):
    pass


class _Interface(ctypes.Structure):
    pass


_Message._fields_ = [("name", ctypes.c_char_p), ("signature", ctypes.c_char_p),
                     ("types", ctypes.POINTER(ctypes.POINTER(_Interface)))]
_Interface._fields_ = [("name", ctypes.c_char_p), ("version", ctypes.c_int),
                       ("method_count", ctypes.c_int), ("methods", ctypes.POINTER(_Message)),
                       ("event_count", ctypes.c_int), ("events", ctypes.POINTER(_Message))]

_GlobalHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32,
                                  ctypes.c_char_p, ctypes.c_uint32)
_GlobalRemoveHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)

BTN_LEFT = 0x110


def _interface(name, version, requests):
    """A wl_interface as wayland-scanner would write it: requests as (name,
    signature, argument types), no events (the client ignores them)."""
    keep = []
    messages = (_Message * len(requests))()
    for i, (message, signature, types) in enumerate(requests):
        array = (ctypes.POINTER(_Interface) * max(1, len(types)))()
        for j, t in enumerate(types):
            array[j] = ctypes.pointer(t) if t is not None else ctypes.POINTER(_Interface)()
        keep.append(array)
        messages[i].name, messages[i].signature = message.encode(), signature.encode()
        messages[i].types = ctypes.cast(array, ctypes.POINTER(ctypes.POINTER(_Interface)))
    interface = _Interface(name.encode(), version, len(requests), messages, 0, None)
    return interface, (messages, keep)


class VirtualPointer:
    """A pointer of the test's own on the compositor's seat, alive until
    closed. Positions are in the output's pixels; every call returns once the
    compositor has handled it."""

    def __init__(self, env):
        self._lib = lib = ctypes.CDLL(ctypes.util.find_library("wayland-client") or "libwayland-client.so.0")
        lib.wl_display_connect.restype = ctypes.c_void_p
        lib.wl_display_connect.argtypes = [ctypes.c_char_p]
        lib.wl_display_roundtrip.argtypes = [ctypes.c_void_p]
        lib.wl_display_disconnect.argtypes = [ctypes.c_void_p]
        lib.wl_proxy_add_listener.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        lib.wl_proxy_get_version.argtypes = [ctypes.c_void_p]
        lib.wl_proxy_get_version.restype = ctypes.c_uint32
        self._marshal = lib.wl_proxy_marshal_flags
        self._marshal.restype = ctypes.c_void_p
        seat_interface = _Interface.in_dll(lib, "wl_seat_interface")
        registry_interface = _Interface.in_dll(lib, "wl_registry_interface")
        n = None
        # zwlr_virtual_pointer_v1 and its manager, version 1 of each.
        self._pointer_interface, keep_pointer = _interface("zwlr_virtual_pointer_v1", 1, [
            ("motion", "uff", [n, n, n]), ("motion_absolute", "uuuuu", [n] * 5),
            ("button", "uuu", [n, n, n]), ("axis", "uuf", [n, n, n]), ("frame", "", []),
            ("axis_source", "u", [n]), ("axis_stop", "uu", [n, n]), ("axis_discrete", "uufi", [n] * 4),
            ("destroy", "", [])])
        manager_interface, keep_manager = _interface("zwlr_virtual_pointer_manager_v1", 1, [
            ("create_virtual_pointer", "?on", [seat_interface, self._pointer_interface]),
            ("destroy", "", [])])
        self._keep = (keep_pointer, keep_manager, manager_interface, seat_interface)

        path = os.path.join(env["XDG_RUNTIME_DIR"], env["WAYLAND_DISPLAY"])
        self._display = lib.wl_display_connect(path.encode())
        if not self._display:
            raise AssertionError("no Wayland display at " + path)
        registry = self._marshal(ctypes.c_void_p(self._display), ctypes.c_uint32(1),
                                 ctypes.byref(registry_interface),
                                 ctypes.c_uint32(lib.wl_proxy_get_version(self._display)), ctypes.c_uint32(0),
                                 None)
        globals_ = {}

        def on_global(_data, _registry, name, interface, version):
            globals_.setdefault(interface.decode(), (name, version))
        # Kept with the object: the library calls them from each roundtrip.
        self._callbacks = (_GlobalHandler(on_global), _GlobalRemoveHandler(lambda *_: None))
        handlers = (ctypes.c_void_p * 2)(*(ctypes.cast(c, ctypes.c_void_p) for c in self._callbacks))
        self._handlers = handlers
        lib.wl_proxy_add_listener(registry, handlers, None)
        lib.wl_display_roundtrip(self._display)
        for needed in ("wl_seat", "zwlr_virtual_pointer_manager_v1"):
            if needed not in globals_:
                raise AssertionError("the compositor offers no " + needed)

        def bind(interface, name):
            return self._marshal(ctypes.c_void_p(registry), ctypes.c_uint32(0), ctypes.byref(interface),
                                 ctypes.c_uint32(1), ctypes.c_uint32(0), ctypes.c_uint32(globals_[name][0]),
                                 ctypes.c_char_p(interface.name), ctypes.c_uint32(1), None)
        seat = bind(seat_interface, "wl_seat")
        self._manager = bind(manager_interface, "zwlr_virtual_pointer_manager_v1")
        self._pointer = self._marshal(ctypes.c_void_p(self._manager), ctypes.c_uint32(0),
                                      ctypes.byref(self._pointer_interface), ctypes.c_uint32(1),
                                      ctypes.c_uint32(0), ctypes.c_void_p(seat), None)
        self._sync()
        self._start = time.monotonic()

    def _time(self):
        return ctypes.c_uint32(int((time.monotonic() - self._start) * 1000) & 0xFFFFFFFF)

    def _request(self, opcode, *args):
        self._marshal(ctypes.c_void_p(self._pointer), ctypes.c_uint32(opcode), None, ctypes.c_uint32(1),
                      ctypes.c_uint32(0), *args)

    def _sync(self):
        if self._lib.wl_display_roundtrip(self._display) < 0:
            raise AssertionError("the Wayland connection of the test's pointer broke")

    def move_to(self, x, y):
        self._request(1, self._time(), ctypes.c_uint32(int(x)), ctypes.c_uint32(int(y)),
                      ctypes.c_uint32(OUTPUT_WIDTH), ctypes.c_uint32(OUTPUT_HEIGHT))
        self._request(4)
        self._sync()

    def button(self, pressed, button=BTN_LEFT):
        self._request(2, self._time(), ctypes.c_uint32(button), ctypes.c_uint32(1 if pressed else 0))
        self._request(4)
        self._sync()

    def click(self, x, y):
        self.move_to(x, y)
        self.button(True)
        self.button(False)

    def close(self):
        if self._display:
            self._request(8)
            self._sync()
            self._lib.wl_display_disconnect(ctypes.c_void_p(self._display))
            self._display = None

"""A session bus of the test's own, a StatusNotifierWatcher on it, and a
client for the item and menu a program exports there: what a desktop's tray
host (KDE Plasma, GNOME's AppIndicator extension, waybar) does with them.

The watcher runs as a process of its own (`python3 status_notifier.py
watch ADDRESS`), so a test can start it before or after the program and end
it to make the watcher go. It prints one JSON line when it owns its name and
one per registered item. The D-Bus side is GIO through python3-gi, in
processes of Debian's Python where the tests run under another one."""

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

# Where no session bus is: a program given this address finds none.
NO_SESSION_BUS = "unix:path=/nonexistent/session-bus"

# A bus with nothing on it but what the test starts: no service files, so
# nothing is started on demand (the accessibility bus, for one).
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A dbus-daemon of the test's own; `address` is its address."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pellmora-bus-")
        config = os.path.join(self._dir.name, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG % os.path.join(self._dir.name, "socket"))
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + config, "--print-address"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon gave no address")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self._dir.cleanup()


class Watcher:
    """A StatusNotifierWatcher on the bus at `address`, in a process of its own."""

    def __init__(self, address, timeout=15):
        self.proc = subprocess.Popen([_gi_python(), os.path.abspath(__file__), "watch", address],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.items = []
        line = self._next(timeout)
        if line != {"owned": WATCHER_NAME}:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the watcher did not take its name: %r, %s" % (line, self.proc.stderr.read()))

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(json.loads(line))
        self._lines.put(None)

    def _next(self, timeout):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def wait_for_item(self, timeout=20):
        """The next item registered: {"service", "bus_name", "path"}."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self._next(max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            if "registered" in line:
                self.items.append(line["registered"])
                return line["registered"]
        raise AssertionError("no item registered with the watcher")

    def close(self):
        """The watcher goes: its name is released as its process ends. Once
        is enough; later calls do nothing."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()


def _gi_python():
    """An interpreter with python3-gi: this one, or Debian's own (the one
    python3-gi is built for) where the tests run under another Python."""
    try:
        import gi  # noqa: F401
        return sys.executable
    except ImportError:
        return "/usr/bin/python3"


class ItemClient:
    """Reads and drives an item as a tray host does. Each call is a short
    process of its own on the bus at `address`."""

    def __init__(self, address, item):
        self.address = address
        self.item = item

    def _run(self, *args, timeout=20):
        out = subprocess.run([_gi_python(), os.path.abspath(__file__), *args], capture_output=True, text=True,
                             timeout=timeout)
        if out.returncode != 0:
            raise AssertionError("%s failed: %s" % (args[0], out.stderr.strip()))
        return json.loads(out.stdout)

    def properties(self):
        """The item's properties; IconPixmap as [width, height, base64 of the ARGB bytes]."""
        return self._run("properties", self.address, self.item["bus_name"], self.item["path"])

    def activate(self):
        self._run("activate", self.address, self.item["bus_name"], self.item["path"])

    def menu(self, menu_path):
        """The whole menu as nested {"id", "label", "type", "children-display", "children"}."""
        return self._run("menu", self.address, self.item["bus_name"], menu_path)

    def click(self, menu_path, item_id, ends_program=False):
        """A click on a menu item. One that ends the program (Quit) may end it
        before its answer is sent, which is no fault: then no answer is fine."""
        self._run("click", self.address, self.item["bus_name"], menu_path, str(item_id),
                  *(["ends-program"] if ends_program else []))


def _connect(address):
    from gi.repository import Gio
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def _client(mode, address, bus_name, path, *rest):
    """One call of ItemClient, its answer printed as JSON."""
    import base64
    from gi.repository import Gio, GLib
    connection = _connect(address)

    def call(interface, method, args, reply_type):
        return connection.call_sync(bus_name, path, interface, method, args,
                                    GLib.VariantType(reply_type) if reply_type else None,
                                    Gio.DBusCallFlags.NONE, 10000, None)

    if mode == "properties":
        props = call("org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM_INTERFACE,)),
                     "(a{sv})").unpack()[0]
        for name in ("IconPixmap", "OverlayIconPixmap", "AttentionIconPixmap"):
            if name in props:
                props[name] = [[w, h, base64.b64encode(bytes(data)).decode()] for w, h, data in props[name]]
        if "ToolTip" in props:
            icon, pixmaps, title, text = props["ToolTip"]
            props["ToolTip"] = [icon, len(pixmaps), title, text]
        result = props
    elif mode == "activate":
        call(ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (0, 0)), None)
        result = None
    elif mode == "menu":
        _, layout = call(MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                         "(u(ia{sv}av))").unpack()

        def node(entry):
            item_id, props, children = entry
            return {"id": item_id, "label": props.get("label"), "type": props.get("type"),
                    "children-display": props.get("children-display"),
                    "children": [node(child) for child in children]}
        result = node(layout)
    elif mode == "click":
        try:
            call(MENU_INTERFACE, "Event",
                 GLib.Variant("(isvu)", (int(rest[0]), "clicked", GLib.Variant("s", ""), 0)), None)
        except GLib.Error as error:
            # No answer because the program went. (The arguments come as a
            # tuple: compared with a list they would never be equal.)
            gone = Gio.DBusError.get_remote_error(error) in (
                "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.ServiceUnknown")
            if list(rest[1:]) != ["ends-program"] or not gone:
                raise
        result = None
    print(json.dumps(result))


def _watch(address):
    """The watcher's process: owns the name, accepts items, reports them."""
    from gi.repository import Gio, GLib

    xml = """<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>"""
    interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    connection = _connect(address)
    registered = []
    loop = GLib.MainLoop()

    def report(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item names its bus name, or only its object path (then the
            # caller's own name is the bus name), as the protocol allows.
            if service.startswith("/"):
                bus_name, item_path = sender, service
            else:
                bus_name, item_path = service, "/StatusNotifierItem"
            registered.append(bus_name + item_path)
            invocation.return_value(None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (bus_name + item_path,)))
            report({"registered": {"service": service, "sender": sender, "bus_name": bus_name, "path": item_path}})
        else:
            invocation.return_value(None)

    def on_property(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", registered)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    connection.register_object(WATCHER_PATH, interface, on_call, on_property, None)
    Gio.bus_own_name_on_connection(connection, WATCHER_NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *a: report({"owned": WATCHER_NAME}),
                                   lambda *a: (report({"lost": WATCHER_NAME}), loop.quit()))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda *a: (loop.quit(), False)[1])
    loop.run()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "watch":
        _watch(sys.argv[2])
    elif len(sys.argv) >= 5 and sys.argv[1] in ("properties", "activate", "menu", "click"):
        _client(*sys.argv[1:])
    else:
        sys.exit("usage: status_notifier.py watch ADDRESS | properties|activate|menu|click ADDRESS BUS PATH"
                 " [ID [ends-program]]")

#!/usr/bin/env python3
"""The other end of a drag and drop, for tests of the real window: a small
GTK window that either offers a drag (text/uri-list and text/plain) or takes
drops, and says on standard output, one JSON object a line, what happened.

    dnd_peer.py source X Y '{"uris": [...], "text": "..."}'
    dnd_peer.py target X Y

The source says {"ready": xid} once mapped, then, during a drag started on
it, {"over": xid or null, "action": n} whenever the window under the drag or
the action it was offered changes (GTK's own view of the drag: the X window
the drag talks to), and {"end": "dropped"} or {"end": "failed"} at its end.
The target says {"ready": xid}, then {"entered": true} when a drag comes over
it and {"received": {"uris": [...], "text": ...}} for each drop it takes."""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

URIS, TEXT = 1, 2


def say(**fields):
    print(json.dumps(fields), flush=True)


def xid(gdk_window):
    return gdk_window.get_xid() if isinstance(gdk_window, GdkX11.X11Window) else None


def window_at(x, y, width, height):
    # Undecorated and asked for its place: the tests run without a window
    # manager, and the X server maps it where asked.
    window = Gtk.Window(title="pellmora dnd peer")
    window.set_decorated(False)
    window.set_default_size(width, height)
    window.move(x, y)
    window.connect("destroy", Gtk.main_quit)
    window.connect("map-event", lambda w, e: say(ready=xid(w.get_window())) or False)
    return window


def source(x, y, offer):
    window = window_at(x, y, 120, 80)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    targets = Gtk.TargetList.new([])
    if offer.get("uris"):
        targets.add(Gdk.Atom.intern("text/uri-list", False), 0, URIS)
    if offer.get("text") is not None:
        targets.add(Gdk.Atom.intern("text/plain", False), 0, TEXT)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK)
    box.drag_source_set_target_list(targets)

    def data_get(widget, context, data, info, time):
        if info == URIS:
            data.set_uris(offer["uris"])
        else:
            data.set_text(offer["text"], -1)

    state = {"last": None, "watch": 0}

    def watch(context):
        now = (xid(context.get_dest_window()) if context.get_dest_window() else None,
               int(context.get_selected_action()))
        if now != state["last"]:
            state["last"] = now
            say(over=now[0], action=now[1])
        return True

    def begin(widget, context):
        state["last"] = None
        state["watch"] = GLib.timeout_add(20, watch, context)

    def stop_watching(context):
        if state["watch"]:
            GLib.source_remove(state["watch"])
            state["watch"] = 0
            watch(context)

    def failed(widget, context, result):
        stop_watching(context)
        say(end="failed")
        return True  # no animation of the icon flying back

    def end(widget, context):
        # drag-failed comes first for a drop nobody took.
        if state["watch"]:
            stop_watching(context)
            say(end="dropped")

    box.connect("drag-data-get", data_get)
    box.connect("drag-begin", begin)
    box.connect("drag-failed", failed)
    box.connect("drag-end", end)
    window.show_all()


def target(x, y):
    window = window_at(x, y, 200, 160)
    area = Gtk.Label(label="drop here")
    window.add(area)
    targets = Gtk.TargetList.new([])
    targets.add(Gdk.Atom.intern("text/uri-list", False), 0, URIS)
    targets.add(Gdk.Atom.intern("text/plain", False), 0, TEXT)
    area.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK)
    area.drag_dest_set_target_list(targets)

    def received(widget, context, x, y, data, info, time):
        if info == URIS:
            say(received={"uris": list(data.get_uris() or [])})
        else:
            say(received={"text": data.get_text()})

    inside = {"now": False}

    def motion(widget, context, x, y, time):
        if not inside["now"]:
            inside["now"] = True
            say(entered=True)
        return False  # GTK's own handling (Gtk.DestDefaults.MOTION) answers the source

    def leave(widget, context, time):
        inside["now"] = False

    area.connect("drag-data-received", received)
    area.connect("drag-motion", motion)
    area.connect("drag-leave", leave)
    window.show_all()


def main():
    role, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if role == "source":
        source(x, y, json.loads(sys.argv[4]))
    else:
        target(x, y)
    Gtk.main()


if __name__ == "__main__":
    main()

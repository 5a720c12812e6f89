#!/usr/bin/python3
"""A window that offers files for drag and drop, for tests of drop targets.

    drag_source.py PATH...

Shows a 200x200 window named "kivo-drag-source" at the top left of the screen whose whole area is a
drag source of the given files (text/uri-list). Prints "ready" once it is mapped; a test then drags
from it with xdotool.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

paths = sys.argv[1:]
window = Gtk.Window(title="kivo-drag-source")
window.set_default_size(200, 200)
window.move(0, 0)
window.set_decorated(False)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()


def on_get(widget, context, data, info, time):
    data.set_uris([GLib.filename_to_uri(p, None) for p in paths])


box.connect("drag-data-get", on_get)
window.connect("destroy", Gtk.main_quit)


def on_map(*_):
    print("ready", flush=True)


window.connect("map-event", on_map)
window.show_all()
Gtk.main()

#!/usr/bin/python3
"""A StatusNotifierWatcher for tests (org.kde.StatusNotifierWatcher on the session bus) with a host
registered, checking what a desktop's watcher and panel check of an item before they show it.

RegisterStatusNotifierItem takes what hosts take: a bus name (the item then lives at
/StatusNotifierItem) or an object path (on the caller's connection). The call is refused when that
name has no owner on the bus. The watcher then reads the item's properties as a panel does
(GetAll on org.kde.StatusNotifierItem) and checks their types, the icon's pixmaps (width × height ×
4 bytes each) and the menu's path; an item that passes is listed, announced with
StatusNotifierItemRegistered, and appended as one line "<bus name> <object path>" to the file given
as the first argument. An item that fails is written to standard error with the reason, and is not
listed. An item whose bus name goes away is dropped and announced with
StatusNotifierItemUnregistered. Like a panel, the watcher follows an accepted item's NewToolTip
signal: it reads the ToolTip again and appends its text as one line to "<file>.tooltips". Prints
"ready" once the name is owned.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
CATEGORIES = {"ApplicationStatus", "Communications", "SystemServices", "Hardware"}
STATUSES = {"Passive", "Active", "NeedsAttention"}


def pixmaps_problem(name, value):
    if not isinstance(value, dbus.Array):
        return f"{name} is not an a(iiay)"
    for entry in value:
        if not isinstance(entry, dbus.Struct) or len(entry) != 3:
            return f"{name} holds an entry that is no (iiay)"
        width, height, data = entry
        if not isinstance(width, dbus.Int32) or not isinstance(height, dbus.Int32) or width <= 0 or height <= 0:
            return f"{name} holds a pixmap of {width}x{height}"
        if len(data) != width * height * 4:
            return f"{name}: a {width}x{height} pixmap of {len(data)} bytes"
    return None


def item_problem(props):
    """What a panel would refuse in an item's properties, or None."""
    for key in ("Id", "Category", "Status", "Title"):
        if not isinstance(props.get(key), dbus.String):
            return f"{key} is missing or no string"
    if not props["Id"]:
        return "Id is empty"
    if props["Category"] not in CATEGORIES:
        return f"Category {props['Category']!r} is none of {sorted(CATEGORIES)}"
    if props["Status"] not in STATUSES:
        return f"Status {props['Status']!r} is none of {sorted(STATUSES)}"
    pixmaps = props.get("IconPixmap", dbus.Array([], signature="(iiay)"))
    problem = pixmaps_problem("IconPixmap", pixmaps)
    if problem:
        return problem
    if not props.get("IconName") and not pixmaps:
        return "no icon: neither IconName nor IconPixmap"
    if "ToolTip" in props:
        tip = props["ToolTip"]
        if (
            not isinstance(tip, dbus.Struct)
            or len(tip) != 4
            or not all(isinstance(tip[i], dbus.String) for i in (0, 2, 3))
        ):
            return "ToolTip is no (sa(iiay)ss)"
        problem = pixmaps_problem("ToolTip's icon", tip[1])
        if problem:
            return problem
    if "ItemIsMenu" in props and not isinstance(props["ItemIsMenu"], dbus.Boolean):
        return "ItemIsMenu is no boolean"
    if "Menu" in props and not isinstance(props["Menu"], dbus.ObjectPath):
        return "Menu is no object path"
    return None


class Watcher(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log_path = log_path
        self.items = []
        self.watches = {}

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service = str(service)
        if service.startswith("/"):
            name, path = str(sender), service
        else:
            name, path = service, ITEM_PATH
        if not self.bus.name_has_owner(name):
            raise dbus.exceptions.DBusException(
                f"{name} is not on the bus", name="org.freedesktop.DBus.Error.ServiceUnknown"
            )
        # Read the item after this call is answered, as a panel does on the signal.
        GLib.idle_add(self.inspect, name, path)

    def inspect(self, name, path):
        item = self.bus.get_object(name, path, introspect=False)
        item.GetAll(
            ITEM,
            dbus_interface=dbus.PROPERTIES_IFACE,
            reply_handler=lambda props: self.accept(name, path, props),
            error_handler=lambda error: self.refuse(name, path, f"GetAll failed: {error}"),
        )
        return False

    def refuse(self, name, path, why):
        print(f"fake_sni_watcher: refused {name} {path}: {why}", file=sys.stderr, flush=True)

    def accept(self, name, path, props):
        problem = item_problem(props)
        if problem:
            self.refuse(name, path, problem)
            return
        key = f"{name}{path}"
        if key not in self.items:
            self.items.append(key)
        if name not in self.watches:
            self.watches[name] = self.bus.watch_name_owner(
                name, lambda owner, name=name: self.owner_changed(name, owner)
            )
            self.bus.add_signal_receiver(
                lambda: self.tooltip_changed(name, path),
                signal_name="NewToolTip",
                dbus_interface=ITEM,
                bus_name=name,
                path=path,
            )
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(f"{name} {path}\n")
        self.StatusNotifierItemRegistered(key)

    def tooltip_changed(self, name, path):
        def told(tip):
            with open(self.log_path + ".tooltips", "a", encoding="utf-8") as log:
                log.write(f"{tip[2]}\n")

        item = self.bus.get_object(name, path, introspect=False)
        item.Get(
            ITEM,
            "ToolTip",
            dbus_interface=dbus.PROPERTIES_IFACE,
            reply_handler=told,
            error_handler=lambda error: self.refuse(name, path, f"ToolTip unreadable: {error}"),
        )

    def owner_changed(self, name, owner):
        if owner:
            return
        for key in [k for k in self.items if k.startswith(name + "/")]:
            self.items.remove(key)
            self.StatusNotifierItemUnregistered(key)
        watch = self.watches.pop(name, None)
        if watch:
            GLib.idle_add(lambda: watch.cancel() and False)

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Clicks a tray menu entry as a tray host does: finds the item the test watcher recorded, reads its
menu over com.canonical.dbusmenu and sends the entry a "clicked" event.
    tray_click.py WATCHER_LOG LABEL"""
import sys
import time

import dbus


def item(log):
    for _ in range(100):
        try:
            with open(log) as f:
                lines = [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            lines = []
        if lines:
            service, sender = lines[-1][0], lines[-1][1]
            return (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        time.sleep(0.1)
    sys.exit("no tray item registered")


def main():
    log, label = sys.argv[1], sys.argv[2]
    bus = dbus.SessionBus()
    name, path = item(log)
    menu_path = bus.get_object(name, path).Get("org.kde.StatusNotifierItem", "Menu",
                                               dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    ident = find_id(layout, label)
    if ident is None:
        sys.exit(f"no entry {label!r}")
    menu.Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


def find_id(layout, label):
    ident, props, children = layout
    if str(props.get("label", "")).replace("_", "") == label:
        return int(ident)
    for c in children:
        found = find_id(c, label)
        if found is not None:
            return found
    return None


if __name__ == "__main__":
    main()

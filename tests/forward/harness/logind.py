#!/usr/bin/env python3
"""A logind and a screensaver for tests, on the bus of DBUS_SESSION_BUS_ADDRESS: owns
org.freedesktop.login1 (the manager's GetSessionByPID, one session with Type, LockedHint,
IdleHint, IdleSinceHint and PropertiesChanged as logind sends them) and org.freedesktop.ScreenSaver
(GetActive, ActiveChanged). The test drives it through org.zentrill.Test.Set(name, value) on
/test: "LockedHint", "IdleHint" (b), "IdleSinceHint" (t), "Type" (s), "Screensaver" (b),
"Session" (b: whether the pid has a session at all).
    logind.py
Writes "ready" once it owns both names."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SESSION_PATH = "/org/freedesktop/login1/session/_31"
SESSION_IFACE = "org.freedesktop.login1.Session"
PROPS = "org.freedesktop.DBus.Properties"


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.props = {
            "Type": dbus.String("x11"),
            "LockedHint": dbus.Boolean(False),
            "IdleHint": dbus.Boolean(False),
            "IdleSinceHint": dbus.UInt64(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dbus.Dictionary(self.props, signature="sv")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def set(self, changes):
        self.props.update(changes)
        self.PropertiesChanged(SESSION_IFACE, dbus.Dictionary(changes, signature="sv"), dbus.Array([], signature="s"))


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.has_session = True

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        if not self.has_session:
            raise dbus.exceptions.DBusException("PID %d does not belong to any known session" % pid,
                                                name="org.freedesktop.login1.NoSessionForPID")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetUserByPID(self, pid):
        raise dbus.exceptions.DBusException("PID %d does not belong to any known user" % pid,
                                            name="org.freedesktop.login1.NoUserForPID")


class Saver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.active = False

    @dbus.service.method("org.freedesktop.ScreenSaver", out_signature="b")
    def GetActive(self):
        return self.active

    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, on):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, manager, session, saver):
        super().__init__(bus, "/test")
        self.manager, self.session, self.saver = manager, session, saver

    @dbus.service.method("org.zentrill.Test", in_signature="sv")
    def Set(self, name, value):
        if name == "Session":
            self.manager.has_session = bool(value)
        elif name == "Screensaver":
            self.saver.active = bool(value)
            self.saver.ActiveChanged(dbus.Boolean(value))
        elif name == "IdleSinceHint":
            self.session.set({name: dbus.UInt64(value)})
        elif name == "Type":
            self.session.set({name: dbus.String(value)})
        elif name == "Idle":
            # As logind sends it: the hint and its time in one change.
            self.session.set({"IdleHint": dbus.Boolean(True), "IdleSinceHint": dbus.UInt64(value)})
        else:
            self.session.set({name: dbus.Boolean(value)})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager, session, saver = Manager(bus), Session(bus), Saver(bus)
    control = Control(bus, manager, session, saver)
    names = [dbus.service.BusName(n, bus) for n in ("org.freedesktop.login1", "org.freedesktop.ScreenSaver",
                                                    "org.zentrill.Test")]
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del names, control


if __name__ == "__main__":
    sys.exit(main())

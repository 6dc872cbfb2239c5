#!/usr/bin/python3
"""A desktop portal offering its file chooser, on the session bus of `session-run`: OpenFile
records its call (title and options) and answers at once with the folder named on the command
line, as a person choosing it would. State() gives the calls, and how often the chooser's version
was read, as JSON on org.tolvane.TestPortal.

Prints "ready" on standard output once its names are taken; ends when its standard input closes.
Runs with Debian's python3 (python3-dbus, python3-gi).
"""
import json
import sys
import urllib.parse

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)

PORTAL = "org.freedesktop.portal.Desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"
PROPS = "org.freedesktop.DBus.Properties"

calls = []
# Reads of the chooser's version: the program's own check at start, then Qt's theme's.
version_reads = [0]


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.ByteArray):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class Chooser(dbus.service.Object):
    def __init__(self, bus, chosen):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.chosen = chosen
        self.requests = []

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        calls.append({"title": str(title), "parent": str(parent), "options": plain(options)})
        token = str(options.get("handle_token", "t%d" % len(calls)))
        caller = sender[1:].replace(".", "_")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (caller, token)
        request = Request(self.bus, path)
        self.requests.append(request)
        uri = "file://" + urllib.parse.quote(self.chosen)
        # The answer comes after the reply that names the request, as a real portal's does.
        GLib.timeout_add(300, lambda: request.Response(dbus.UInt32(0), {"uris": dbus.Array([uri], signature="s")}) and False)
        return dbus.ObjectPath(path)

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == CHOOSER and name == "version":
            version_reads[0] += 1
            return dbus.UInt32(3)
        raise dbus.exceptions.DBusException("org.freedesktop.DBus.Error.UnknownProperty", name)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != CHOOSER:
            return {}
        version_reads[0] += 1
        return {"version": dbus.UInt32(3)}


class Control(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")

    @dbus.service.method("org.tolvane.TestPortal", out_signature="s")
    def State(self):
        return json.dumps({"calls": calls, "version_reads": version_reads[0]})


def main():
    session = dbus.SessionBus()
    keep = (Chooser(session, sys.argv[1]), Control(session),
            dbus.service.BusName(PORTAL, session), dbus.service.BusName("org.tolvane.TestPortal", session))
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, lambda *a: loop.quit())
    loop.run()
    return keep is None


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A Secret Service (org.freedesktop.secrets) on the session bus that never gives a password,
for the tests of what the program does when the keyring does not answer:

- "silent": takes the name and answers no call at all, as a keyring daemon that hangs;
- "locked": answers as a keyring whose login collection is locked: every item and the collection
  are locked, and unlocking hands out a prompt that nobody ever answers (no Completed signal).

Prints "ready" once it owns the name, then one line "call <Interface>.<Method>" for every call it
receives, so that a test can count what was asked. Ends with its standard input.
Runs with Debian's python3 (python3-dbus, python3-gi).
"""
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)

NAME = "org.freedesktop.secrets"
SECRET = "org.freedesktop.Secret"
PROPS = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
ITEM = COLLECTION + "/1"
PROMPT = BASE + "/prompt/1"


def heard(message):
    # Callers address the name or, once they know it, its owner: every call this process gets
    # is one for the service.
    if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        print("call %s.%s" % (message.get_interface(), message.get_member()), flush=True)


def silent(bus):
    """Every call is taken in and never answered."""
    def swallow(_bus, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        heard(message)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    bus.add_message_filter(swallow)


class Locked(dbus.service.Object):
    """The service, its login collection, one item and one prompt, all behind one object tree."""

    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, BASE)
        self.children = [Child(bus, COLLECTION, SECRET + ".Collection"), Child(bus, ITEM, SECRET + ".Item"),
                         Prompt(bus)]

    @dbus.service.method(SECRET + ".Service", in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("algorithme non pris en charge",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(BASE + "/session/1")

    @dbus.service.method(SECRET + ".Service", in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, _attributes):
        return dbus.Array([], signature="o"), dbus.Array([dbus.ObjectPath(ITEM)], signature="o")

    @dbus.service.method(SECRET + ".Service", in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT)

    @dbus.service.method(SECRET + ".Service", in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        return dbus.ObjectPath(COLLECTION)

    @dbus.service.method(SECRET + ".Service", in_signature="aos", out_signature="a{o(oayays)}")
    def GetSecrets(self, _items, _session):
        raise dbus.exceptions.DBusException("verrouillé", name="org.freedesktop.Secret.Error.IsLocked")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        return self.GetAll(_interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}


class Child(dbus.service.Object):
    """A locked collection or item: creating, changing or deleting anything needs the prompt."""

    def __init__(self, bus, path, interface):
        dbus.service.Object.__init__(self, bus, path)
        self.interface = interface

    @dbus.service.method(SECRET + ".Collection", in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, _properties, _secret, _replace):
        return dbus.ObjectPath("/"), dbus.ObjectPath(PROMPT)

    @dbus.service.method(SECRET + ".Collection", in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, _attributes):
        return dbus.Array([dbus.ObjectPath(ITEM)], signature="o")

    @dbus.service.method(SECRET + ".Item", in_signature="", out_signature="o")
    def Delete(self):
        return dbus.ObjectPath(PROMPT)

    @dbus.service.method(SECRET + ".Item", in_signature="o", out_signature="(oayays)")
    def GetSecret(self, _session):
        raise dbus.exceptions.DBusException("verrouillé", name="org.freedesktop.Secret.Error.IsLocked")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        values = {"Locked": dbus.Boolean(True), "Label": dbus.String("Connexion"),
                  "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}
        if self.interface.endswith(".Collection"):
            values["Items"] = dbus.Array([dbus.ObjectPath(ITEM)], signature="o")
        else:
            values["Attributes"] = dbus.Dictionary({}, signature="ss")
        return values


class Prompt(dbus.service.Object):
    """The unlock prompt nobody sees: it never completes unless dismissed."""

    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, PROMPT)

    @dbus.service.method(SECRET + ".Prompt", in_signature="s", out_signature="")
    def Prompt(self, _window):
        pass

    @dbus.service.method(SECRET + ".Prompt", in_signature="", out_signature="")
    def Dismiss(self):
        self.Completed(True, dbus.String("", variant_level=1))

    @dbus.service.signal(SECRET + ".Prompt", signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "silent"
    bus = dbus.SessionBus()
    keep = []
    if mode == "silent":
        silent(bus)
    else:
        def log_calls(_bus, message):
            heard(message)
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        bus.add_message_filter(log_calls)
        keep.append(Locked(bus))
    keep.append(dbus.service.BusName(NAME, bus, do_not_queue=True))
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, lambda *a: loop.quit())
    loop.run()
    return keep is None


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Desktop services for the program's tests, on the session bus of `session-run` and on a
private system bus of their own:

- org.kde.StatusNotifierWatcher, with a host registered, so that Qt shows its tray icon as a
  StatusNotifierItem;
- org.freedesktop.Notifications, recording every Notify (bodies read as markup);
- org.freedesktop.login1 on the private system bus: Inhibit hands out one end of a pipe and
  records when the program closes it; PrepareForSleep, PrepareForShutdown and the session's
  LockedHint are sent when the test asks;
- org.tolvane.TestDesktop, the test's handle: State() and Tray() as JSON, the signals to send,
  Click(label) on the tray's menu.

Prints "system-bus <address>" and then "ready" on standard output.
Runs with Debian's python3 (python3-dbus, python3-gi).
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
LOGIN1 = "org.freedesktop.login1"
PROPS = "org.freedesktop.DBus.Properties"
# Seconds a read of the program may take; the tests ask again after an error.
PROGRAM_WAIT = 8
SESSION_PATH = "/org/freedesktop/login1/session/_1"

state = {"notifications": [], "inhibitors": [], "items": []}


def plain(value):
    """dbus-python values as JSON-friendly ones."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte,)):
        return int(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    return value


# Qt reads the watcher's properties only when its introspection lists them.
WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item gives its bus name, or only its path (then it is the sender's).
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        state["items"].append({"service": str(name), "path": str(path)})
        state["icon_reads"] = 0

        # As a tray host does: every new image is read back at once.
        def read_icon():
            def done(*_):
                state["icon_reads"] += 1
            self.bus.get_object(name, path, introspect=False).Get(
                "org.kde.StatusNotifierItem", "IconPixmap", dbus_interface=PROPS,
                reply_handler=done, error_handler=done)

        self.bus.add_signal_receiver(read_icon, "NewIcon", "org.kde.StatusNotifierItem", name, path)
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([i["service"] + i["path"] for i in state["items"]], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup", "sound"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tolvane-tests", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        state["notifications"].append(
            {"app": str(app), "replaces": int(replaces), "summary": str(summary), "body": str(body),
             "hints": plain(hints), "timeout": int(timeout), "at": time.monotonic()})
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NOTIFICATIONS, in_signature="u")
    def CloseNotification(self, id):
        pass


class Login1(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        record = {"what": str(what), "who": str(who), "mode": str(mode), "taken_at": time.monotonic(),
                  "released_at": None}
        state["inhibitors"].append(record)

        def closed(fd, condition):
            record["released_at"] = time.monotonic()
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
        handed = dbus.types.UnixFd(write_end)  # a duplicate travels; ours closes now
        os.close(write_end)
        return handed

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForShutdown(self, start):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)
        self.locked = False

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")

    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class Control(dbus.service.Object):
    def __init__(self, session, system, login1, login_session, screensaver):
        super().__init__(session, "/")
        self.session = session
        self.login1 = login1
        self.login_session = login_session
        self.screensaver = screensaver

    @dbus.service.method("org.tolvane.TestDesktop", out_signature="s")
    def State(self):
        return json.dumps(state)

    # The program is read and clicked without blocking this loop, as a tray host does: a wait
    # here would leave the program's own calls to the watcher and to the notification service
    # unanswered while the program is itself too busy to answer.
    def read_menu(self, props_wanted, done, error):
        """Calls done(item_props, menu, layout_children) with the last item's properties, its
        menu's proxy and the menu's top entries."""
        item = state["items"][-1]
        proxy = self.session.get_object(item["service"], item["path"], introspect=False)

        def got_props(props):
            menu = self.session.get_object(item["service"], props.get("Menu", "/MenuBar"), introspect=False)
            menu.GetLayout(0, -1, props_wanted, dbus_interface="com.canonical.dbusmenu", timeout=PROGRAM_WAIT,
                           reply_handler=lambda _revision, layout: done(props, menu, layout[2]),
                           error_handler=error)

        proxy.GetAll("org.kde.StatusNotifierItem", dbus_interface=PROPS, timeout=PROGRAM_WAIT,
                     reply_handler=got_props, error_handler=error)

    @dbus.service.method("org.tolvane.TestDesktop", out_signature="s", async_callbacks=("reply", "error"))
    def Tray(self, reply, error):
        if not state["items"]:
            return reply("{}")

        def done(props, _menu, children):
            tooltip = plain(props.get("ToolTip", ["", [], "", ""]))
            pixmaps = props.get("IconPixmap", [])
            icons = [[int(w), int(h), bytes(bytearray(data)).hex()] for w, h, data in pixmaps]
            entries = []
            for cid, cprops, _ in children:
                cprops = plain(cprops)
                entries.append({"id": int(cid), "label": cprops.get("label", ""),
                                "enabled": cprops.get("enabled", True), "type": cprops.get("type", "standard")})
            reply(json.dumps({"tooltip_title": tooltip[2], "tooltip_text": tooltip[3],
                              "icon_name": str(props.get("IconName", "")), "icons": icons,
                              "status": str(props.get("Status", "")), "menu": entries}))

        self.read_menu(["label", "enabled", "type"], done, error)

    @dbus.service.method("org.tolvane.TestDesktop", in_signature="s", out_signature="b",
                         async_callbacks=("reply", "error"))
    def Click(self, label, reply, error):
        if not state["items"]:
            return reply(False)

        def done(_props, menu, children):
            for cid, cprops, _ in children:
                if str(cprops.get("label", "")) == label:
                    # Sent without waiting, as a host does: an item that ends the program (its
                    # quit item) may take the program away before its reply leaves, and that is
                    # success.
                    menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                               dbus_interface="com.canonical.dbusmenu", ignore_reply=True)
                    return reply(True)
            sys.stderr.write("fake desktop: no menu entry %r among %r\n"
                             % (str(label), [str(props.get("label", "")) for _, props, _ in children]))
            reply(False)

        self.read_menu(["label"], done, error)

    @dbus.service.method("org.tolvane.TestDesktop", in_signature="b")
    def Sleep(self, start):
        state.setdefault("sleep_sent_at", []).append(time.monotonic())
        self.login1.PrepareForSleep(start)

    @dbus.service.method("org.tolvane.TestDesktop", in_signature="b")
    def Shutdown(self, start):
        state.setdefault("shutdown_sent_at", []).append(time.monotonic())
        self.login1.PrepareForShutdown(start)

    @dbus.service.method("org.tolvane.TestDesktop", in_signature="b")
    def Locked(self, locked):
        self.login_session.PropertiesChanged("org.freedesktop.login1.Session",
                                             {"LockedHint": dbus.Boolean(locked)}, dbus.Array([], signature="s"))

    @dbus.service.method("org.tolvane.TestDesktop", in_signature="b")
    def ScreenSaverActive(self, active):
        self.screensaver.ActiveChanged(active)


def end_with_parent():
    """The private bus ends with this process, however it ends."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def main():
    system_dir = os.environ.get("XDG_RUNTIME_DIR") or "/tmp"
    socket = os.path.join(system_dir, "fake-system-bus-%d" % os.getpid())
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                               "--address=unix:path=" + socket], stdout=subprocess.PIPE, text=True,
                              preexec_fn=end_with_parent)
    address = daemon.stdout.readline().strip()
    system = dbus.bus.BusConnection(address)
    session = dbus.SessionBus()

    names = [dbus.service.BusName(LOGIN1, system)]
    login1 = Login1(system)
    login_session = Session(system)
    watcher = Watcher(session)
    notifications = Notifications(session)
    screensaver = ScreenSaver(session)
    control = Control(session, system, login1, login_session, screensaver)
    for name in (WATCHER, NOTIFICATIONS, "org.tolvane.TestDesktop"):
        names.append(dbus.service.BusName(name, session))
    keep = (watcher, notifications, control, names)

    print("system-bus " + address, flush=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, lambda *a: loop.quit())
    try:
        loop.run()
    finally:
        daemon.terminate()
        daemon.wait()
    return keep is None


if __name__ == "__main__":
    main()

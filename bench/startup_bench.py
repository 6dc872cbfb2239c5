#!/usr/bin/python3
# The start-up benchmark's driver, run by bench/run-startup-bench inside a desktop session of its
# own (virtual display, private session bus). It plays the StatusNotifierWatcher of a desktop
# panel, so that both programs show their tray icon, and measures for the bare Qt application
# and for tolvane-desktop started with "--background" (1 folder, then 10 folders of N files):
#   - the time from the start to the tray icon being shown (its registration with the watcher);
#   - the idle memory of the whole program, every process of it (resident and proportional);
#   - the wake-ups over the idle period: context switches counted by `perf stat`, of the main
#     thread, of the program's process and of every process of the program.
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUILD = sys.argv[1]
PROGRAM = os.path.join(BUILD, "src/tolvane-desktop")
BARE = os.path.join(BUILD, "bench/tolvane_bare_qt_app")
SERVER = os.path.join(BUILD, "testing/server/tolvane-test-server")
RUNS = int(os.environ.get("STARTUP_BENCH_RUNS", "5"))
FILES = int(os.environ.get("STARTUP_BENCH_FILES", "10000"))
IDLE = int(os.environ.get("STARTUP_BENCH_IDLE_SECS", "60"))
TRAY_LIMIT = 30.0

WATCHER_XML = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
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
    """A panel's StatusNotifierWatcher: records when each process registers its tray item."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.registered = {}  # pid -> monotonic time of its first registration
        self.lock = threading.Lock()
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        now = time.monotonic()
        pid = int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetConnectionUnixProcessID", "s", (sender,)))
        with self.lock:
            self.registered.setdefault(pid, now)
        self.items.append(service if service.startswith("/") is False else sender + service)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal("org.kde.StatusNotifierWatcher", signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props()

    def registered_at(self, pid):
        with self.lock:
            return self.registered.get(pid)


def start_watcher():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return watcher, name


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pid):
    """Resident and proportional set sizes of the whole tree, in MiB."""
    rss = pss = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def perf_switches(target, seconds):
    """Starts `perf stat` counting the context switches of `target` ("-p PID" for every thread of
    a process, "-t TID" for one thread) for `seconds`. Unlike differences of /proc counters, it
    keeps the switches of threads that end during the window and counts threads started in it."""
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", "context-switches", *target, "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def perf_count(proc):
    _out, err = proc.communicate()
    for line in err.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("context-switches"):
            try:
                return int(fields[0])
            except ValueError:
                return None  # "<not counted>": the process ended before the window did
    return None


def idle_wakeups(pid):
    """Context switches over IDLE seconds at rest (every time a thread went to sleep or was
    preempted, so at least one per wake-up): of the main thread, of the program's process (all its
    threads), of the whole tree (the web engine's processes too), and per process of the tree."""
    processes = tree(pid)
    main = perf_switches(["-t", str(pid)], IDLE)
    each = {p: (comm(p), perf_switches(["-p", str(p)], IDLE)) for p in processes}
    main_count = perf_count(main)
    per_process = [(p, name, perf_count(proc)) for p, (name, proc) in each.items()]
    program = next((n for p, _name, n in per_process if p == pid), None)
    whole = sum(n for _p, _name, n in per_process if n is not None)
    return (main_count, program, whole), per_process


def major_faults(pid):
    """Page faults of the process that had to read from disk: a start whose libraries were
    pushed out of the page cache (by the benchmark's own file trees, or other work on the
    machine) pays for reading them again."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[9])
    except (OSError, IndexError, ValueError):
        return None


def start(command, env, watcher):
    """Starts a program; gives it (with `majflt`, its major faults up to its tray icon) and the
    time to its tray icon."""
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.majflt = None
    while time.monotonic() - t0 < TRAY_LIMIT:
        at = watcher.registered_at(proc.pid)
        if at is not None:
            proc.majflt = major_faults(proc.pid)
            return proc, at - t0
        if proc.poll() is not None:
            break
        time.sleep(0.005)
    return proc, None


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def post(server, route, body):
    request = urllib.request.Request(server + "/_test/" + route, data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json"}, method="POST")
    with urllib.request.urlopen(request) as answer:
        return json.loads(answer.read() or b"null")


class Computer:
    """A home folder signed in to the local test server with `folders` folders of `files` files."""

    def __init__(self, server, folders, files):
        self.home = tempfile.mkdtemp(prefix="tolvane-startup-")
        self.config = os.path.join(self.home, ".config/tolvane")
        os.makedirs(self.config)
        login = f"bench{folders}"
        post(server, "users", {"login": login, "password": "bench"})
        session = post(server, "token", {"login": login, "device_name": "Banc d'essai"})
        pairs = []
        for i in range(folders):
            local = os.path.join(self.home, f"Dossier {i}")
            for j in range(files):
                sub = os.path.join(local, f"d{j // 100:03d}")
                os.makedirs(sub, exist_ok=True)
                with open(os.path.join(sub, f"f{j:05d}.txt"), "w") as f:
                    f.write(f"fichier {i}/{j}\n")
            pairs.append({"local": local, "remote": f"Banc/{i}"})
        config = {"server": server, "login": login, "token": session["token"], "device_id": session["device_id"],
                  "instance_id": "banc", "device_name": "Banc d'essai", "folders": pairs}
        with open(os.path.join(self.config, "client.json"), "w") as f:
            json.dump(config, f)
        self.env = dict(os.environ, HOME=self.home, TOLVANE_CLIENT_DIR=self.config,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"))

    def at_rest(self, limit=1800):
        """Waits until the combined status reads up to date and stays so for 5 s."""
        status = os.path.join(self.config, "status.json")
        since, t0 = None, time.monotonic()
        while time.monotonic() - t0 < limit:
            try:
                with open(status) as f:
                    state = json.load(f).get("state")
            except (OSError, ValueError):
                state = None
            if state == "up_to_date":
                since = since or time.monotonic()
                if time.monotonic() - since >= 5:
                    return True
            else:
                since = None
            time.sleep(0.5)
        return False

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


def fmt(value, unit=""):
    return "n/a" if value is None else f"{value:.0f}{unit}" if unit != " s" else f"{value:.3f}{unit}"


def wakeup_text(counts):
    return "/".join("n/a" if n is None else str(n) for n in counts)


def main():
    watcher, _name = start_watcher()
    server_proc = subprocess.Popen([SERVER, "--no-demo"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    server = server_proc.stdout.readline().strip()
    rows = {}
    starts = {}  # every timed start, in order
    try:
        # The bare application: start-up (median of RUNS), then memory and wake-ups at rest.
        bare_env = dict(os.environ)
        times, faults = [], []
        for run in range(RUNS):
            proc, t = start([BARE], bare_env, watcher)
            if t is not None:
                times.append(t)
                faults.append(proc.majflt)
            time.sleep(2)
            if run == RUNS - 1:
                time.sleep(3)
                rows["bare"] = (statistics.median(times) if times else None, *memory(proc.pid), *idle_wakeups(proc.pid),
                                True)
            stop(proc)
        starts["bare"] = list(zip(times, faults))

        for folders, files in ((1, 10), (10, FILES)):
            computer = Computer(server, folders, files)
            try:
                # First start: the folders are synchronised once, then the program rests.
                proc, _t = start([PROGRAM, "--background"], computer.env, watcher)
                rested = computer.at_rest()
                stop(proc)
                times, faults = [], []
                for run in range(RUNS):
                    proc, t = start([PROGRAM, "--background"], computer.env, watcher)
                    if t is not None:
                        times.append(t)
                        faults.append(proc.majflt)
                    if run < RUNS - 1:
                        time.sleep(1)
                        stop(proc)
                rested = computer.at_rest() and rested
                time.sleep(5)
                rows[f"{folders}"] = (statistics.median(times) if times else None, *memory(proc.pid),
                                      *idle_wakeups(proc.pid), rested)
                starts[f"{folders}"] = list(zip(times, faults))
                stop(proc)
            finally:
                computer.remove()
    finally:
        server_proc.send_signal(signal.SIGTERM)
        server_proc.wait()

    labels = (("bare", "bare QApplication + QWebEngineView"), ("1", "tolvane-desktop, 1 folder"),
              ("10", f"tolvane-desktop, 10 × {FILES} files"))
    print(f"Start-up to the tray (median of {RUNS}), idle memory of every process, "
          f"context switches over {IDLE} s at rest (perf stat)")
    print(f"{'':34} {'start-up':>9} {'RSS MiB':>8} {'PSS MiB':>8} {'switches main/process/all':>27}")
    for key, label in labels:
        r = rows[key]
        print(f"{label:34} {fmt(r[0], ' s'):>9} {r[1]:8.1f} {r[2]:8.1f} {wakeup_text(r[3]):>27}"
              + ("" if r[5] else "  (not at rest)"))
    print("Every start-up, with its major page faults up to the tray (a cold page cache shows there):")
    for key, label in labels:
        print(f"  {label}: " + ", ".join(f"{t:.3f} s ({'?' if n is None else n})" for t, n in starts[key]))
    print()
    print(f"Context switches over {IDLE} s at rest, per process:")
    for key, label in labels:
        print(f"  {label}: " + ", ".join(f"{name} {'n/a' if n is None else n}" for _p, name, n in rows[key][4]))
    print()
    bare = rows["bare"]
    print("Ratios to the bare application (targets: start-up ≤ 1.3, memory ≤ 1.2 with 1 folder, ≤ 1.5 with 10):")
    for key, target_mem in (("1", 1.2), ("10", 1.5)):
        r = rows[key]
        startup = f"{r[0] / bare[0]:.2f}" if r[0] and bare[0] else "n/a (no tray icon)"
        print(f"  {key:>2} folder(s): start-up {startup}, RSS {r[1] / bare[1]:.2f}, PSS {r[2] / bare[2]:.2f}"
              f" (memory target {target_mem})")


if __name__ == "__main__":
    main()

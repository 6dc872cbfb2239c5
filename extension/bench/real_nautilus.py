#!/usr/bin/python3
"""The built module inside the real Nautilus 43 (a script to run by hand, not a test).

Nautilus runs under a virtual display with a session bus of its own, in a private mount
namespace where its extension folder holds only the built module and the user's home folder is
a temporary one. A synchronised folder holds a synced file, a syncing file, a conflict and an
error; once the module has read the badge file, the window is photographed and each emblem's
colour is looked for beside its file's icon (emblems are drawn, not exposed to the
accessibility tree). Then "Partager avec Tolvane…" is chosen from the context menu of one file,
through the accessibility tree, and the link that reaches the program registered for
"tolvane:" links is checked.

  /usr/bin/python3 extension/bench/real_nautilus.py \
      --module build/dev/extension/libtolvane-nautilus.so --emblems build/dev/extension/share \
      --extension-dir "$(pkg-config --variable=extensiondir libnautilus-extension-4)" --out /tmp/nautilus

It writes the screenshots (avant.png, emblemes.png, menu.png) and Nautilus's log into --out and
exits 0 when the four emblems and the link were seen, 1 otherwise, 77 where it cannot run (not
root, no private mount namespace, no Nautilus).

It is not a test because Nautilus cannot be driven reliably on a busy machine: in some runs
the folder stays "Loading…" for minutes (Nautilus's own work waits for an idle main loop), and
the accessibility calls that find the icons and the menu item time out while its main loop is
busy. The context menu's popover is never drawn without a window manager, so the menu item is
chosen through its accessibility action rather than a click.
"""
import argparse
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
NAME_PREFIX = "TOLVANE_IN_NAMESPACE"
FILES = {  # file -> (badge identifier, emblem colour of its SVG)
    "conflit.txt": ("conflict", (0xFF, 0x78, 0x00)),
    "en-cours.txt": ("syncing", (0x35, 0x84, 0xE4)),
    "erreur.txt": ("error", (0xE0, 0x1B, 0x24)),
    "synchronise.txt": ("synced", (0x2E, 0xC2, 0x7E)),
}
SHARE_LABEL = "Partager avec Tolvane…"


def log(*parts):
    print("real-nautilus:", *parts, flush=True)


def wait_for(condition, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


# --- Screenshots: xwd's dump of the root window, read as 24-bit true colour ---------------------

def screenshot(display, env):
    raw = subprocess.run(["xwd", "-root", "-silent", "-display", display], env=env, check=True,
                         capture_output=True).stdout
    header_size, = struct.unpack(">I", raw[:4])
    fields = struct.unpack(">25I", raw[:100])
    width, height = fields[4], fields[5]
    bits_per_pixel, bytes_per_line = fields[11], fields[12]
    ncolors = fields[19]
    if bits_per_pixel not in (24, 32):
        raise RuntimeError(f"xwd: {bits_per_pixel} bits a pixel")
    step = bits_per_pixel // 8
    data = raw[header_size + ncolors * 12:]
    byte_order = fields[7]  # 0: least significant byte first
    pixels = []
    for y in range(height):
        row = data[y * bytes_per_line:y * bytes_per_line + width * step]
        if byte_order == 0:
            pixels.append([(row[i + 2], row[i + 1], row[i]) for i in range(0, len(row), step)])
        else:
            pixels.append([tuple(row[i + step - 3:i + step]) for i in range(0, len(row), step)])
    return pixels


def write_png(path, pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def near(a, b, tolerance=24):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def colour_count(pixels, colour, box=None):
    x0, y0, x1, y1 = box or (0, 0, len(pixels[0]), len(pixels))
    return sum(1 for y in range(max(0, y0), min(len(pixels), y1))
               for x in range(max(0, x0), min(len(pixels[0]), x1)) if near(pixels[y][x], colour))


# --- The accessibility tree --------------------------------------------------------------------

def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def nautilus_app(Atspi):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app and (app.get_name() or "").lower() in ("nautilus", "org.gnome.nautilus", "fichiers", "files"):
            return app
    return None


def walk(node, depth=0, limit=40):
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def find_named(Atspi, name, roles=None):
    app = nautilus_app(Atspi)
    if not app:
        return None
    for node in walk(app):
        try:
            if node.get_name() == name and (roles is None or node.get_role_name() in roles):
                return node
        except Exception:
            continue
    return None


def extents(Atspi, node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return box.x, box.y, box.width, box.height


# --- The run -----------------------------------------------------------------------------------

def enter_namespace(args):
    if os.environ.get(NAME_PREFIX) == "1":
        return
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nautilus"):
        log("ignoré : il faut root, unshare et nautilus")
        sys.exit(SKIP)
    env = dict(os.environ, **{NAME_PREFIX: "1"})
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        log("ignoré : pas d'espace de montage privé :", probe.stderr.decode().strip())
        sys.exit(SKIP)
    code = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv],
                          env=env).returncode
    sys.exit(code)


def bind(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--emblems", required=True, help="the build's share folder with icons/hicolor")
    parser.add_argument("--extension-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--keep-open", type=float, default=0)
    args = parser.parse_args()
    enter_namespace(args)

    os.makedirs(args.out, exist_ok=True)
    base = tempfile.mkdtemp(prefix="tolvane-nautilus-")
    processes = []
    try:
        # Only the built module in Nautilus's extension folder; a home folder of our own where
        # both the user database and $HOME point.
        extensions = os.path.join(base, "extensions")
        os.makedirs(extensions)
        shutil.copy(args.module, extensions)
        bind(extensions, args.extension_dir)
        home = pwd.getpwuid(os.getuid()).pw_dir
        fake_home = os.path.join(base, "home")
        os.makedirs(fake_home)
        bind(fake_home, home)
        runtime = os.path.join(base, "run")
        os.makedirs(runtime, mode=0o700)

        links = os.path.join(home, "liens.txt")
        recorder = os.path.join(home, "enregistrer-lien")
        with open(recorder, "w") as out:
            out.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{links}'\n")
        os.chmod(recorder, 0o755)
        os.makedirs(os.path.join(home, ".local/share/applications"))
        with open(os.path.join(home, ".local/share/applications/tolvane-essai.desktop"), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Tolvane (essai)\nExec=" + recorder
                      + " %u\nMimeType=x-scheme-handler/tolvane;\nNoDisplay=true\n")
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config/mimeapps.list"), "w") as out:
            out.write("[Default Applications]\nx-scheme-handler/tolvane=tolvane-essai.desktop\n")

        root = os.path.join(home, "Tolvane")
        os.makedirs(root)
        for name in list(FILES) + ["sans-etat.txt"]:
            with open(os.path.join(root, name), "w") as out:
                out.write(name)

        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND", "DISPLAY"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_DATA_DIRS=args.emblems + ":/usr/share",
                   GSETTINGS_BACKEND="memory", GDK_BACKEND="x11", GTK_A11Y="atspi", NO_AT_BRIDGE="0",
                   LANG="C.UTF-8", LC_ALL="C.UTF-8", GIO_USE_VFS="local", G_MESSAGES_DEBUG="")

        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x860x24", "-nolisten", "tcp"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        processes.append(xvfb)
        display = ":" + xvfb.stdout.readline().decode().strip()
        env["DISPLAY"] = display
        # A session bus on which the file indexer cannot be started: its traffic keeps Nautilus's
        # main loop from ever being idle, and the folder then stays "Loading…".
        services = os.path.join(base, "services")
        os.makedirs(services)
        for name in ("org.freedesktop.Tracker3.Miner.Files", "org.freedesktop.Tracker3.Miner.Extract",
                     "org.freedesktop.LocalSearch3"):
            with open(os.path.join(services, name + ".service"), "w") as out:
                out.write(f"[D-BUS Service]\nName={name}\nExec=/bin/false\n")
        config = os.path.join(base, "session.conf")
        with open(config, "w") as out:
            out.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
<servicedir>{services}</servicedir><servicedir>/usr/share/dbus-1/services</servicedir></busconfig>
""")
        bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, env=env)
        processes.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        os.environ.update(DISPLAY=env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"],
                          XDG_RUNTIME_DIR=runtime, HOME=home)
        log("écran", display, "bus", env["DBUS_SESSION_BUS_ADDRESS"])

        nautilus_log = open(os.path.join(args.out, "nautilus.log"), "w+")
        # Line-buffered: the module's lines are read from the log while Nautilus runs.
        nautilus = subprocess.Popen(["stdbuf", "-oL", "-eL", "nautilus", "--new-window", root], env=env, stdout=nautilus_log,
                                    stderr=subprocess.STDOUT)
        processes.append(nautilus)

        def module_line(prefix):
            nautilus_log.flush()
            with open(nautilus_log.name) as text:
                for line in text:
                    if prefix in line:
                        return line.split(prefix, 1)[1].strip()
            return None

        state_dir = wait_for(lambda: module_line("extension démarrée, dossier d'état : "), 30)
        if not state_dir:
            log("le module n'a pas démarré dans Nautilus ; journal :\n" + open(nautilus_log.name).read())
            return 1
        log("dossier d'état", state_dir)
        if not state_dir.startswith(home):
            log("le dossier d'état n'est pas sous le dossier personnel d'essai :", state_dir)
            return 1
        os.makedirs(state_dir, exist_ok=True)

        def window_shown():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Tolvane"], env=env,
                                   capture_output=True, text=True).stdout.split()
            return found[0] if found else None

        window = wait_for(window_shown, 30)
        if not window:
            log("pas de fenêtre Nautilus")
            return 1
        subprocess.run(["xdotool", "windowsize", window, "1200", "800", "windowmove", window, "0", "0"], env=env)
        time.sleep(2)
        before = screenshot(display, env)
        write_png(os.path.join(args.out, "avant.png"), before)

        badge = {"root": root, "files": {name: state for name, (state, _) in FILES.items()}, "updated_at": 1}
        import json
        with open(os.path.join(state_dir, "badges.json.tmp"), "w") as out:
            json.dump(badge, out, ensure_ascii=False)
        os.rename(os.path.join(state_dir, "badges.json.tmp"), os.path.join(state_dir, "badges.json"))
        if not wait_for(lambda: module_line("état chargé : 4 élément(s) sous "), 60):
            log("le fichier de pastilles n'a pas été lu")
            return 1

        Atspi = atspi()

        # Each file's icon, from the accessibility tree; its emblem's colour must be beside it.
        def cells():
            boxes = {}
            for name in FILES:
                node = find_named(Atspi, name)
                if node:
                    boxes[name] = extents(Atspi, node)
            return boxes if len(boxes) == len(FILES) else None

        log("recherche des fichiers dans l'arbre d'accessibilité")
        Atspi.set_timeout(5000, 10000)
        boxes = wait_for(cells, 30, step=1)
        result = 0

        def emblems_shown():
            shot = screenshot(display, env)
            counts = {}
            for name, (_, colour) in FILES.items():
                if boxes:
                    x, y, w, h = boxes[name]
                    counts[name] = colour_count(shot, colour, (x - 8, y - 8, x + w + 8, y + h + 8))
                else:
                    counts[name] = colour_count(shot, colour)
            return shot, counts

        shot, counts = emblems_shown()
        end = time.monotonic() + 20
        while min(counts.values()) < 20 and time.monotonic() < end:
            time.sleep(0.5)
            shot, counts = emblems_shown()
        write_png(os.path.join(args.out, "emblemes.png"), shot)
        log("boîtes", boxes)
        log("pixels de chaque emblème près de son fichier", counts)
        base_counts = {name: colour_count(before, colour) for name, (_, colour) in FILES.items()}
        log("les mêmes couleurs avant le fichier de pastilles (toute la fenêtre)", base_counts)
        for name, (state, _) in FILES.items():
            if counts[name] < 20 or base_counts[name] > counts[name] // 4:
                log(f"ÉCHEC : l'emblème « {state} » n'est pas visible près de {name}")
                result = 1

        if os.environ.get("TOLVANE_EXPLORE"):
            log("exploration")
            time.sleep(float(os.environ["TOLVANE_EXPLORE"]))
        # The share item of one file's context menu.
        target = os.path.join(root, "conflit.txt")
        cell = find_named(Atspi, "conflit.txt")
        if not cell:
            log("ÉCHEC : conflit.txt absent de l'arbre d'accessibilité")
            return 1
        x, y, w, h = extents(Atspi, cell)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], env=env)
        time.sleep(0.5)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"], env=env)
        item = wait_for(lambda: find_named(Atspi, SHARE_LABEL), 10)
        time.sleep(1)
        write_png(os.path.join(args.out, "menu.png"), screenshot(display, env))
        if not item:
            log(f"ÉCHEC : « {SHARE_LABEL} » absent du menu contextuel")
            return 1
        ix, iy, iw, ih = extents(Atspi, item)
        action = item.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())] if action else []
        log("élément de menu", item.get_role_name(), (ix, iy, iw, ih), "actions", names)
        if action and names:
            action.do_action(0)
        else:
            subprocess.run(["xdotool", "mousemove", str(ix + iw // 2), str(iy + ih // 2)], env=env)
            time.sleep(0.3)
            subprocess.run(["xdotool", "click", "1"], env=env)
        sent = wait_for(lambda: os.path.exists(links) and open(links).read().strip(), 15)
        expected = "tolvane://share?path=" + "".join(
            c if c.isascii() and (c.isalnum() or c in "-._~/") else "".join(f"%{b:02X}" for b in c.encode())
            for c in target)
        log("lien reçu", sent)
        if sent != expected:
            log(f"ÉCHEC : lien attendu {expected}")
            result = 1
        if args.keep_open:
            time.sleep(args.keep_open)
        log("réussi" if result == 0 else "échoué")
        return result
    finally:
        for process in reversed(processes):
            try:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=5)
            except Exception:
                process.kill()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

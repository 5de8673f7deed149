#!/usr/bin/python3
"""The desktop of the desktop tests, run inside xvfb-run and dbus-run-session.

It owns org.kde.StatusNotifierWatcher on the session bus (so Qt finds a tray host), starts
openbox, and prints one JSON line {"event": "ready", "env": {...}} with the display and bus
the program must use. Then it reads JSON requests from stdin, one per line, and answers each
with one JSON line {"id": ..., "ok": ..., "value" or "error": ...}, reading and driving the
registered tray item as a panel would. It ends when stdin closes.

openbox runs for the whole session: it is started again when it ends (a few times), and what
it wrote to its standard error is kept, for the test's message when the window manager does
not come.
"""
import json
import os
import subprocess
import sys
import tempfile

from gi.repository import Gio, GLib

WATCHER_XML = """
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
</node>
"""
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000

bus = None
items = []  # (service, path), in order of registration
loop = GLib.MainLoop()
openbox = None
openbox_errors = None  # the running openbox's standard error, a file
openbox_ended = []  # {"code", "stderr"} of each openbox that ended
OPENBOX_STARTS = 4
ERRORS_KEPT = 4000  # the last characters of its standard error that are told


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def on_watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        if service.startswith("/"):
            entry = (sender, service)
        else:
            entry = (service, "/StatusNotifierItem")
        if entry not in items:
            items.append(entry)
            Gio.bus_watch_name_on_connection(
                conn, entry[0], Gio.BusNameWatcherFlags.NONE, None,
                lambda c, name, e=entry: vanished(e))
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (entry[0] + entry[1],)))
        emit({"event": "registered", "service": entry[0], "path": entry[1]})
    invocation.return_value(None)


def vanished(entry):
    if entry in items:
        items.remove(entry)
        emit({"event": "unregistered", "service": entry[0], "path": entry[1]})


def on_watcher_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s + p for s, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def call(service, path, iface, method, args, reply_type):
    return bus.call_sync(service, path, iface, method, args, GLib.VariantType(reply_type)
                         if reply_type else None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)


def get_property(prop):
    service, path = items[-1]
    value = call(service, path, "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", (ITEM, prop)), "(v)")
    return value.unpack()[0]


def menu_layout():
    service, _ = items[-1]
    menu_path = get_property("Menu")
    reply = call(service, menu_path, MENU, "GetLayout",
                 GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    _, (_, _, children) = reply.unpack()
    entries = []
    for child in children:
        item_id, props, _ = child
        entries.append({
            "id": item_id,
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
        })
    return service, menu_path, entries


def icon_dot():
    """The colour at the status dot of the largest icon pixmap, as [r, g, b, a]."""
    pixmaps = get_property("IconPixmap")
    width, height, data = max(pixmaps, key=lambda p: p[0] * p[1])
    x, y = int(width * 0.8), int(height * 0.8)
    a, r, g, b = bytes(data)[(y * width + x) * 4:(y * width + x) * 4 + 4]  # ARGB, big-endian
    return [r, g, b, a]


def handle(request):
    cmd = request.get("cmd")
    if cmd == "openbox":
        return openbox_state()
    if cmd == "items":
        return [{"service": s, "path": p} for s, p in items]
    if not items:
        raise RuntimeError("no tray item registered")
    service, path = items[-1]
    if cmd == "tooltip":
        _, _, title, text = get_property("ToolTip")
        return {"title": title, "text": text}
    if cmd == "icon_dot":
        return icon_dot()
    if cmd == "activate":
        call(service, path, ITEM, "Activate", GLib.Variant("(ii)", (0, 0)), None)
        return True
    if cmd == "menu":
        return menu_layout()[2]
    if cmd == "click":
        menu_service, menu_path, entries = menu_layout()
        for entry in entries:
            if entry["label"] == request["label"]:
                call(menu_service, menu_path, MENU, "Event",
                     GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), None)
                return True
        raise RuntimeError("no menu item " + request["label"])
    raise RuntimeError("unknown request " + str(cmd))


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:  # the test has gone
        loop.quit()
        return False
    try:
        request = json.loads(line)
    except ValueError:
        return True
    try:
        emit({"id": request.get("id"), "ok": True, "value": handle(request)})
    except Exception as error:  # every failure goes back to the test as text
        emit({"id": request.get("id"), "ok": False, "error": str(error)})
    return True


def start_openbox():
    global openbox, openbox_errors
    openbox_errors = tempfile.TemporaryFile()
    openbox = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                               stderr=openbox_errors)


def openbox_stderr():
    openbox_errors.seek(0)
    return openbox_errors.read().decode("utf-8", "replace")[-ERRORS_KEPT:]


def watch_openbox():
    """Tells of an openbox that has ended, on the panel's standard error too, and starts it
    again while it has been started fewer than OPENBOX_STARTS times."""
    code = openbox.poll()
    if code is None:
        return True
    ended = {"code": code, "stderr": openbox_stderr()}
    openbox_ended.append(ended)
    sys.stderr.write("openbox ended (%d): %s\n" % (code, ended["stderr"]))
    sys.stderr.flush()
    emit(dict(event="openbox-ended", **ended))
    if len(openbox_ended) >= OPENBOX_STARTS:
        return False
    start_openbox()
    return True


def openbox_state():
    running = openbox is not None and openbox.poll() is None
    return {"running": running, "pid": openbox.pid if openbox else None,
            "stderr": openbox_stderr() if openbox_errors else "", "ended": openbox_ended}


def wait_for_window_manager(tries=[0]):
    tries[0] += 1
    done = subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0
    if done or tries[0] > 100:
        emit({"event": "ready", "env": {
            "DISPLAY": os.environ.get("DISPLAY", ""),
            "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
            "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
        }, "windowManager": done, "openbox": openbox_state()})
        channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
        GLib.io_add_watch(channel, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
        return False
    return True


def on_name_acquired(conn, name):
    start_openbox()
    GLib.timeout_add(200, watch_openbox)
    GLib.timeout_add(50, wait_for_window_manager)


def main():
    global bus
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", info.interfaces[0], on_watcher_call,
                        on_watcher_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   Gio.BusNameOwnerFlags.NONE, on_name_acquired,
                                   lambda c, n: (emit({"event": "name-lost"}), loop.quit()))
    try:
        loop.run()
    finally:
        if openbox and openbox.poll() is None:
            openbox.terminate()
            openbox.wait(5)


if __name__ == "__main__":
    main()

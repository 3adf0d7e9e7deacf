#!/usr/bin/env python3
"""The tray icon on a private session bus with a stand-in panel.

Run inside dbus-run-session and an X server (tests/support/with-display.sh): this script owns
org.kde.StatusNotifierWatcher, as a desktop panel does, starts the real
program, waits for its item to register, reads the item's menu over the
dbusmenu interface, clicks the quit entry and expects the orderly shutdown.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        self._name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self._name, "/StatusNotifierWatcher")
        self.items = []
        self._on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass either their object path or a bus name.
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        self.items.append(item)
        self.StatusNotifierItemRegistered(item[0] + item[1])
        GLib.idle_add(self._on_item, item)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(
                [a + b for a, b in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(message, output=""):
    print("FAIL: " + message)
    if output:
        print("--- program output ---\n" + output)
    sys.exit(1)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="tray-test-")
    closed = "http://127.0.0.1:9"
    with open(os.path.join(work, "endpoints.json"), "w") as f:
        json.dump({"acmeProduction": closed, "acmeStaging": closed, "dnspodAPI": closed,
                   "geoAPI": closed, "ipv6Echo": [closed], "updateBase": closed,
                   "dnsResolvers": ["127.0.0.1:9"]}, f)
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"autoStart": False, "dashboardAddr": "127.0.0.1:%d" % free_port()}, f)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    found = {}

    def on_item(item):
        found["item"] = item
        loop.quit()
        return False

    Watcher(bus, on_item)
    log_path = os.path.join(work, "stderr.txt")
    # NO_AT_BRIDGE: GTK would otherwise start the accessibility bus.
    env = dict(os.environ, ORADESK_ENDPOINTS=os.path.join(work, "endpoints.json"),
               XDG_RUNTIME_DIR=work, NO_AT_BRIDGE="1")
    with open(log_path, "w") as log:
        program = subprocess.Popen(
            [binary, "-config", os.path.join(work, "config.json"), "-storage",
             os.path.join(work, "data"), "-no-open"],
            stdout=subprocess.DEVNULL, stderr=log, env=env, cwd=work)

    def output():
        with open(log_path) as f:
            return f.read()

    def give_up():
        loop.quit()
        return False

    timeout = GLib.timeout_add_seconds(60, give_up)
    loop.run()
    GLib.source_remove(timeout)
    if "item" not in found:
        program.kill()
        fail("no item registered with the watcher", output())

    name, path = found["item"]
    item = bus.get_object(name, path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    menu_path = props.Get(ITEM, "Menu")
    title = props.Get(ITEM, "Title")
    if title != "Nimbrel服务端 — 运行中（双击打开 Dashboard）":
        fail("item title %r" % title, output())
    icon_dir = props.Get(ITEM, "IconThemePath")
    icon_name = props.Get(ITEM, "IconName")
    icon = os.path.join(icon_dir, icon_name + ".png")
    with open(icon, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            fail("icon %s is no PNG" % icon)

    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, [])
    entries = []
    for child in layout[2]:
        child_id, child_props = child[0], child[1]
        if child_props.get("visible", True) is False:
            continue
        if child_props.get("type") == "separator":
            entries.append(("-", child_id))
        else:
            entries.append((str(child_props.get("label", "")), child_id))
    labels = [label for label, _ in entries]
    if labels != ["打开 Dashboard", "检查更新", "-", "退出"]:
        fail("menu entries %r" % labels, output())

    quit_id = entries[3][1]
    # A click that quits may end the program before the menu library has
    # answered the call: what counts is that the program ends, in order.
    menu.Event(quit_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
               ignore_reply=True)
    bus.flush()
    try:
        code = program.wait(timeout=40)
    except subprocess.TimeoutExpired:
        program.kill()
        fail("the quit entry did not end the program", output())
    text = output()
    if code != 0:
        fail("exit status %d" % code, text)
    messages = [re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", "", line)
                for line in text.splitlines()]
    if messages[-2:] != ["shutting down...", "stopped"]:
        fail("no orderly shutdown", text)
    if any("no system tray" in m for m in messages):
        fail("reported no tray", text)
    print("PASS: item %s%s with %r; quit ended the program in order" % (name, path, labels))


if __name__ == "__main__":
    main()

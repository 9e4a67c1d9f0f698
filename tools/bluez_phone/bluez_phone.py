#!/usr/bin/python3
"""A BlueZ stand-in that plays an iPhone, for tests on machines without a
Bluetooth controller.

It owns the name org.bluez on the D-Bus bus given with --bus (a private bus a
test started) and exports what BlueZ would: the object manager, the agent
manager, one adapter (hci0) and one device, the phone. The phone advertises
the companion app's pairing service while discovery runs, pairs through the
registered agent (a code to confirm when the agent can show one), and once
connected serves the notification service (Notification Source, Control
Point, Data Source), the Current Time and the Battery service.

A test drives it with one JSON object a line on standard input and reads one
JSON object a line on standard output:

  in:  {"cmd": "notify", "event": 0, "flags": 0, "category": 4, "uid": 1,
        "attrs": {"app_id": "...", "title": "...", "message": "..."}}
       {"cmd": "battery", "level": 42}
       {"cmd": "drop"}                      the link drops (phone out of reach)
       {"cmd": "reach", "value": true}      the phone is in reach again
       {"cmd": "set", "key": "...", "value": ...}   change a setting below
       {"cmd": "bonded"}                    the phone is known and bonded (no scan, no pairing)
       {"cmd": "adapter", "path": "/org/bluez/hci1", "address": "...", "present": true}
                                            another adapter plugged in (or, with present
                                            false, unplugged); hci0 unplugged takes the
                                            phone's object with it, and plugged in again
                                            brings it back as it was
       {"cmd": "move", "address": "..."}    BlueZ gives the phone's object another address
                                            (its identity address): same path, new Address
  out: {"event": "ready"}, {"event": "discovery", "filter": [...]},
       {"event": "pair", "capability": "...", "result": "..."},
       {"event": "connected"}, {"event": "notifying", "char": "..."},
       {"event": "cp_write", "hex": "..."}, {"event": "disconnected"}

Settings: advertising (true), in_reach (true), pin (123456), just_works (true:
an agent without display is paired too), split (a list of piece sizes the
Data Source replies are cut into, cycled; [] sends whole), app_names ({}),
remove_on_action (true: a dismissed notification is reported removed),
remove_quietly (false: RemoveDevice on a connected phone first reports it
disconnected; true: its objects just go, with no change of Connected).

Adapter1.RemoveDevice (from the program, or from a test with gdbus) removes
the bond and the device object; the phone is found again by the next scan,
as a phone that no longer holds the bond, and can be paired anew.
"""

import argparse
import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ANCS = "7905f431-b5ce-4e99-a40f-4b1e122d00d0"
NS = "9fbf120d-6301-42d9-8c58-25e699a21dbd"
CP = "69d1d8f3-45e1-49a8-9821-9bbdfdaad9d9"
DS = "22eac6e9-24d6-4bb5-be44-b36ace7c7bfb"
PAIRING_AD = "7a0247e7-8e88-409b-a959-ab5092ddb03e"


def sig(n):
    return "0000%04x-0000-1000-8000-00805f9b34fb" % n


CTS, CTS_CHAR, BATTERY, BATTERY_CHAR = sig(0x1805), sig(0x2A2B), sig(0x180F), sig(0x2A19)

XML = """
<node>
 <interface name='org.freedesktop.DBus.ObjectManager'>
  <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>
  <signal name='InterfacesAdded'><arg type='o'/><arg type='a{sa{sv}}'/></signal>
  <signal name='InterfacesRemoved'><arg type='o'/><arg type='as'/></signal>
 </interface>
 <interface name='org.bluez.AgentManager1'>
  <method name='RegisterAgent'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>
  <method name='UnregisterAgent'><arg type='o' direction='in'/></method>
  <method name='RequestDefaultAgent'><arg type='o' direction='in'/></method>
 </interface>
 <interface name='org.bluez.Adapter1'>
  <method name='StartDiscovery'/>
  <method name='StopDiscovery'/>
  <method name='SetDiscoveryFilter'><arg type='a{sv}' direction='in'/></method>
  <method name='RemoveDevice'><arg type='o' direction='in'/></method>
  <property name='Address' type='s' access='read'/>
  <property name='Powered' type='b' access='readwrite'/>
  <property name='Discovering' type='b' access='read'/>
 </interface>
 <interface name='org.bluez.Device1'>
  <method name='Connect'/>
  <method name='Disconnect'/>
  <method name='Pair'/>
  <method name='CancelPairing'/>
  <property name='Address' type='s' access='read'/>
  <property name='Name' type='s' access='read'/>
  <property name='Alias' type='s' access='read'/>
  <property name='Paired' type='b' access='read'/>
  <property name='Bonded' type='b' access='read'/>
  <property name='Connected' type='b' access='read'/>
  <property name='ServicesResolved' type='b' access='read'/>
  <property name='UUIDs' type='as' access='read'/>
  <property name='RSSI' type='n' access='read'/>
 </interface>
 <interface name='org.bluez.GattService1'>
  <property name='UUID' type='s' access='read'/>
  <property name='Primary' type='b' access='read'/>
  <property name='Device' type='o' access='read'/>
 </interface>
 <interface name='org.bluez.GattCharacteristic1'>
  <method name='ReadValue'><arg type='a{sv}' direction='in'/><arg type='ay' direction='out'/></method>
  <method name='WriteValue'><arg type='ay' direction='in'/><arg type='a{sv}' direction='in'/></method>
  <method name='StartNotify'/>
  <method name='StopNotify'/>
  <property name='UUID' type='s' access='read'/>
  <property name='Service' type='o' access='read'/>
  <property name='Value' type='ay' access='read'/>
  <property name='Notifying' type='b' access='read'/>
  <property name='Flags' type='as' access='read'/>
 </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
IFACES = {i.name: i for i in NODE.interfaces}
TYPES = {i.name: {p.name: p.signature for p in i.properties} for i in NODE.interfaces}

ADAPTER = "/org/bluez/hci0"


def out(**event):
    try:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        pass  # the test has stopped listening


def tuple_bytes(attr_id, text):
    data = text.encode("utf-8")
    return bytes([attr_id, len(data) & 0xFF, len(data) >> 8]) + data


class Phone:
    def __init__(self, conn, address, name):
        self.conn = conn
        self.address = address
        self.dev = ADAPTER + "/dev_" + address.replace(":", "_")
        self.settings = {
            "advertising": True, "in_reach": True, "pin": "123456", "just_works": True,
            "split": [], "app_names": {}, "remove_on_action": True, "remove_quietly": False,
        }
        self.name = name
        self.objects = {}  # path -> {iface: {prop: value}}
        self.regs = {}     # path -> [registration ids]
        self.agents = {}   # agent path -> (sender, capability)
        self.filter = []
        self.notifications = {}
        self.battery = 80
        self.split_index = 0
        self.export("/", {"org.freedesktop.DBus.ObjectManager": {}}, announce=False)
        self.export("/org/bluez", {"org.bluez.AgentManager1": {}}, announce=False)
        self.adapter_address = "00:11:22:33:44:55"
        self.unplugged = None  # the phone's object while hci0 is unplugged
        self.export(ADAPTER, {"org.bluez.Adapter1": {"Address": self.adapter_address, "Powered": True,
                                                      "Discovering": False}}, announce=False)

    # --- objects and properties -------------------------------------------
    def variant(self, iface, prop, value):
        return GLib.Variant(TYPES[iface][prop], value)

    def export(self, path, ifaces, announce=True):
        self.objects[path] = {i: dict(p) for i, p in ifaces.items()}
        ids = []
        for iface in ifaces:
            ids.append(self.conn.register_object(path, IFACES[iface], self.on_call, self.on_get, self.on_set))
        self.regs[path] = ids
        if announce:
            self.conn.emit_signal(None, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                  GLib.Variant("(oa{sa{sv}})", (path, self.props_of(path))))

    def unexport(self, path):
        if path not in self.objects:
            return
        ifaces = list(self.objects.pop(path))
        for rid in self.regs.pop(path, []):
            self.conn.unregister_object(rid)
        self.conn.emit_signal(None, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                              GLib.Variant("(oas)", (path, ifaces)))

    def props_of(self, path):
        return {i: {k: self.variant(i, k, v) for k, v in p.items()} for i, p in self.objects[path].items()}

    def set_prop(self, path, iface, prop, value, always=False):
        props = self.objects[path][iface]
        if props.get(prop) == value and not always:
            return
        props[prop] = value
        self.conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              GLib.Variant("(sa{sv}as)", (iface, {prop: self.variant(iface, prop, value)}, [])))

    def on_get(self, conn, sender, path, iface, prop):
        return self.variant(iface, prop, self.objects[path][iface][prop])

    def on_set(self, conn, sender, path, iface, prop, value):
        self.objects[path][iface][prop] = value.unpack()
        return True

    # --- the phone ----------------------------------------------------------
    def advertise(self):
        if not self.settings["advertising"]:
            return
        uuids = [PAIRING_AD]
        if self.filter and not all(f in uuids for f in self.filter):
            return
        if self.dev not in self.objects:
            self.advertise_object()
        else:
            self.set_prop(self.dev, "org.bluez.Device1", "RSSI", -50 - (self.split_index % 7), always=True)

    def advertise_object(self):
        """The phone's device object, made as a scan would make it."""
        if self.dev not in self.objects:
            self.export(self.dev, {"org.bluez.Device1": {
                "Address": self.address, "Name": self.name, "Alias": self.name, "Paired": False, "Bonded": False,
                "Connected": False, "ServicesResolved": False, "UUIDs": [PAIRING_AD], "RSSI": -50}})

    def plug(self, path, address, present):
        if present == (path in self.objects):
            return
        if not present:
            if path == ADAPTER:
                self.disconnect()
                self.unplugged = self.objects.get(self.dev)
                self.unexport(self.dev)
            self.unexport(path)
            return
        if path == ADAPTER:
            address = self.adapter_address
        self.export(path, {"org.bluez.Adapter1": {"Address": address, "Powered": True, "Discovering": False}})
        if path == ADAPTER and self.unplugged:
            self.export(self.dev, self.unplugged)
            self.unplugged = None

    def gatt_paths(self):
        return [p for p in self.objects if p.startswith(self.dev + "/")]

    def connect(self):
        dev = self.objects[self.dev]["org.bluez.Device1"]
        if dev["Connected"]:
            return
        self.set_prop(self.dev, "org.bluez.Device1", "Connected", True)
        services = [("service0010", ANCS, [("char0011", NS, ["notify"]), ("char0014", CP, ["write"]),
                                          ("char0016", DS, ["notify"])]),
                    ("service0020", CTS, [("char0021", CTS_CHAR, ["read", "notify"])]),
                    ("service0030", BATTERY, [("char0031", BATTERY_CHAR, ["read", "notify"])])]
        for sname, suuid, chars in services:
            spath = self.dev + "/" + sname
            self.export(spath, {"org.bluez.GattService1": {"UUID": suuid, "Primary": True, "Device": self.dev}})
            for cname, cuuid, flags in chars:
                self.export(spath + "/" + cname, {"org.bluez.GattCharacteristic1": {
                    "UUID": cuuid, "Service": spath, "Value": b"", "Notifying": False, "Flags": flags}})
        self.set_prop(self.dev, "org.bluez.Device1", "ServicesResolved", True)
        out(event="connected")

    def disconnect(self):
        if self.dev not in self.objects or not self.objects[self.dev]["org.bluez.Device1"]["Connected"]:
            return
        self.set_prop(self.dev, "org.bluez.Device1", "ServicesResolved", False)
        for p in sorted(self.gatt_paths(), reverse=True):
            self.unexport(p)
        self.set_prop(self.dev, "org.bluez.Device1", "Connected", False)
        out(event="disconnected")

    def char_path(self, uuid):
        for p in self.gatt_paths():
            c = self.objects[p].get("org.bluez.GattCharacteristic1")
            if c and c["UUID"] == uuid:
                return p
        return None

    def notify_value(self, uuid, data):
        path = self.char_path(uuid)
        if not path or not self.objects[path]["org.bluez.GattCharacteristic1"]["Notifying"]:
            return False
        self.set_prop(path, "org.bluez.GattCharacteristic1", "Value", bytes(data), always=True)
        return True

    def pieces(self, data):
        split = self.settings["split"]
        if not split:
            return [data]
        parts, at = [], 0
        while at < len(data):
            n = max(1, int(split[self.split_index % len(split)]))
            self.split_index += 1
            parts.append(data[at:at + n])
            at += n
        return parts

    def on_control_point(self, value):
        out(event="cp_write", hex=value.hex())
        if not value:
            return "0xa0"
        cmd = value[0]
        if cmd == 0 and len(value) >= 5:
            uid = int.from_bytes(value[1:5], "little")
            n = self.notifications.get(uid)
            if n is None:
                return "0xa2"  # invalid parameter: no such notification
            a = n["attrs"]
            reply = bytes([0]) + value[1:5]
            for attr_id, key in ((0, "app_id"), (1, "title"), (2, "subtitle"), (3, "message"), (5, "date"),
                                 (6, "positive"), (7, "negative")):
                reply += tuple_bytes(attr_id, a.get(key, ""))
            GLib.idle_add(self.send_reply, reply)
        elif cmd == 1:
            end = value.find(b"\0", 1)
            app = value[1:end].decode("utf-8", "replace")
            name = self.settings["app_names"].get(app)
            if name is None:
                return None  # no answer: the PC gives up on it
            reply = bytes([1]) + app.encode("utf-8") + b"\0" + tuple_bytes(0, name)
            GLib.idle_add(self.send_reply, reply)
        elif cmd == 2 and len(value) == 6:
            uid = int.from_bytes(value[1:5], "little")
            if uid not in self.notifications:
                return "0xa2"
            if self.settings["remove_on_action"]:
                GLib.idle_add(self.remove, uid)
        else:
            return "0xa1"
        return None

    def send_reply(self, reply):
        for piece in self.pieces(reply):
            self.notify_value(DS, piece)
        return False

    def remove(self, uid):
        n = self.notifications.pop(uid, None)
        if n is not None:
            self.notify_value(NS, bytes([2, 0, n["category"], 1]) + uid.to_bytes(4, "little"))
        return False

    # --- D-Bus methods ------------------------------------------------------
    def on_call(self, conn, sender, path, iface, method, params, inv):
        try:
            r = self.call(sender, path, iface, method, params.unpack(), inv)
        except Exception as e:  # a stand-in bug shows as a D-Bus error, not a hang
            inv.return_dbus_error("org.bluez.Error.Failed", "stand-in: %r" % e)
            return
        if r == "later":
            return
        if isinstance(r, tuple) and r and r[0] == "error":
            inv.return_dbus_error(r[1], r[2])
        else:
            inv.return_value(r)

    def call(self, sender, path, iface, method, args, inv):
        if method == "GetManagedObjects":
            return GLib.Variant("(a{oa{sa{sv}}})", ({p: self.props_of(p) for p in self.objects},))
        if method == "RegisterAgent":
            self.agents[args[0]] = (sender, args[1])
            return None
        if method == "UnregisterAgent":
            self.agents.pop(args[0], None)
            return None
        if method == "RequestDefaultAgent":
            return None
        if method == "SetDiscoveryFilter":
            self.filter = [u.lower() for u in args[0].get("UUIDs", [])]
            return None
        if method == "StartDiscovery":
            self.set_prop(ADAPTER, "org.bluez.Adapter1", "Discovering", True)
            out(event="discovery", filter=self.filter)
            GLib.timeout_add(50, lambda: (self.advertise(), False)[1])
            return None
        if method == "StopDiscovery":
            self.set_prop(ADAPTER, "org.bluez.Adapter1", "Discovering", False)
            return None
        if method == "RemoveDevice":
            if args[0] != self.dev or self.dev not in self.objects:
                return ("error", "org.bluez.Error.DoesNotExist", "Does Not Exist")
            if not self.settings["remove_quietly"]:
                self.disconnect()
            else:
                for p in sorted(self.gatt_paths(), reverse=True):
                    self.unexport(p)
            self.unexport(self.dev)
            out(event="removed")
            return None
        if method == "Connect":
            if not self.settings["in_reach"]:
                return ("error", "org.bluez.Error.Failed", "le-connection-abort-by-local")
            self.connect()
            return None
        if method == "Disconnect":
            self.disconnect()
            return None
        if method == "Pair":
            return self.pair(inv)
        if method == "CancelPairing":
            return None
        if iface == "org.bluez.GattCharacteristic1":
            return self.char_call(path, method, args)
        return ("error", "org.bluez.Error.NotSupported", method)

    def pair(self, inv):
        dev = self.objects[self.dev]["org.bluez.Device1"]
        if dev["Paired"]:
            return ("error", "org.bluez.Error.AlreadyExists", "Already Exists")
        if not self.agents:
            return ("error", "org.bluez.Error.AuthenticationFailed", "no agent")
        agent_path, (agent_bus, capability) = list(self.agents.items())[-1]

        def done(result):
            out(event="pair", capability=capability, result=result)
            if result == "paired":
                self.set_prop(self.dev, "org.bluez.Device1", "Paired", True)
                self.set_prop(self.dev, "org.bluez.Device1", "Bonded", True)
                inv.return_value(None)
            elif result == "rejected":
                inv.return_dbus_error("org.bluez.Error.AuthenticationRejected", "Authentication Rejected")
            else:
                inv.return_dbus_error("org.bluez.Error.AuthenticationFailed", "Authentication Failed")

        if capability in ("KeyboardDisplay", "DisplayYesNo", "DisplayOnly"):
            passkey = int(self.settings["pin"])

            def answered(c, res):
                try:
                    c.call_finish(res)
                    done("paired")
                except GLib.Error:
                    done("rejected")

            self.conn.call(agent_bus, agent_path, "org.bluez.Agent1", "RequestConfirmation",
                           GLib.Variant("(ou)", (self.dev, passkey)), None, Gio.DBusCallFlags.NONE, 30000, None,
                           answered)
            return "later"
        done("paired" if self.settings["just_works"] else "failed")
        return "later"

    def char_call(self, path, method, args):
        c = self.objects[path]["org.bluez.GattCharacteristic1"]
        uuid = c["UUID"]
        if method == "StartNotify":
            self.set_prop(path, "org.bluez.GattCharacteristic1", "Notifying", True)
            out(event="notifying", char=uuid)
            return None
        if method == "StopNotify":
            self.set_prop(path, "org.bluez.GattCharacteristic1", "Notifying", False)
            return None
        if method == "ReadValue":
            if uuid == CTS_CHAR:
                return GLib.Variant("(ay)", (bytes([0xE8, 0x07, 1, 1, 0, 0, 0, 1, 0, 0]),))
            if uuid == BATTERY_CHAR:
                return GLib.Variant("(ay)", (bytes([self.battery]),))
            return ("error", "org.bluez.Error.NotPermitted", "Read not permitted")
        if method == "WriteValue":
            if uuid != CP:
                return ("error", "org.bluez.Error.NotPermitted", "Write not permitted")
            att = self.on_control_point(bytes(args[0]))
            if att:
                return ("error", "org.bluez.Error.Failed", "Operation failed with ATT error: " + att)
            return None
        return ("error", "org.bluez.Error.NotSupported", method)

    # --- the test's commands ------------------------------------------------
    def command(self, c):
        cmd = c.get("cmd")
        if cmd == "notify":
            uid = int(c["uid"])
            if int(c.get("event", 0)) != 2:
                self.notifications[uid] = {"attrs": c.get("attrs", {}), "category": int(c.get("category", 0))}
            else:
                self.notifications.pop(uid, None)
            packet = bytes([int(c.get("event", 0)), int(c.get("flags", 0)), int(c.get("category", 0)), 1])
            ok = self.notify_value(NS, packet + uid.to_bytes(4, "little"))
            out(event="notified", uid=uid, delivered=ok)
        elif cmd == "battery":
            self.battery = int(c["level"])
            out(event="battery", delivered=self.notify_value(BATTERY_CHAR, bytes([self.battery])))
        elif cmd == "drop":
            self.settings["in_reach"] = False
            self.disconnect()
        elif cmd == "reach":
            self.settings["in_reach"] = bool(c.get("value", True))
        elif cmd == "bonded":
            self.advertise_object()
            self.set_prop(self.dev, "org.bluez.Device1", "Paired", True)
            self.set_prop(self.dev, "org.bluez.Device1", "Bonded", True)
        elif cmd == "adapter":
            self.plug(c["path"], c.get("address", "00:11:22:33:44:66"), bool(c.get("present", True)))
        elif cmd == "move":
            self.set_prop(self.dev, "org.bluez.Device1", "Address", c["address"])
        elif cmd == "set":
            self.settings[c["key"]] = c["value"]
            if c["key"] == "advertising" and c["value"] and self.objects[ADAPTER]["org.bluez.Adapter1"]["Discovering"]:
                self.advertise()  # seen by the scan that runs now
        out(event="ok", cmd=cmd)


def main():
    ap = argparse.ArgumentParser(prog="bluez_phone.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="Ctrl-C (or the end of standard input) ends it.")
    ap.add_argument("--bus", required=True, help="D-Bus address of the bus to serve on "
                    "(a private one: dbus-daemon --session --print-address --print-pid --fork)")
    ap.add_argument("--address", default="A1:B2:C3:D4:E5:F6",
                    help="the phone's Bluetooth address, which names its object (default %(default)s)")
    ap.add_argument("--name", default="Harborlume \u00b7 iPhone 15",
                    help="the name the phone advertises (default %(default)s)")
    a = ap.parse_args()

    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    conn = Gio.DBusConnection.new_for_address_sync(a.bus, flags, None, None)
    phone = Phone(conn, a.address, a.name)
    r = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       GLib.Variant("(su)", ("org.bluez", 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE,
                       5000, None)
    if r.unpack()[0] != 1:
        sys.stderr.write("bluez_phone: the name org.bluez is taken on that bus\n")
        sys.exit(1)

    loop = GLib.MainLoop()

    pending = bytearray()

    def on_stdin(channel, condition):
        # Read what is there and handle every whole line: lines left in a
        # buffer would wait for the next write otherwise.
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            loop.quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            line = line.strip()
            if not line:
                continue
            try:
                phone.command(json.loads(line))
            except Exception as e:
                out(event="error", text=repr(e))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    # Ctrl-C and SIGTERM end the loop, as the end of standard input does.
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
    out(event="ready")
    loop.run()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Ctrl-C before the loop runs (while connecting): no traceback.
        sys.exit(130)

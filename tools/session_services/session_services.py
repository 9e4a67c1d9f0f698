#!/usr/bin/python3
"""Stand-ins for logind (org.freedesktop.login1 on a system bus) and the
screen saver (org.freedesktop.ScreenSaver on a session bus), for tests that
must not lock, suspend or shut down the machine they run on.

Each serves the standard interface on the private bus a test started (--system
and --session, either may be left out) and records every call it gets. Start
a bus of your own first, never the machine's, and point it there:

  dbus-daemon --session --nofork --print-address=1 &     prints its address
  python3 tools/session_services/session_services.py --system <address>

then point the program at the same bus (DBUS_SYSTEM_BUS_ADDRESS=<address>).
It writes one JSON object a line on standard output,

  {"event": "ready"}
  {"event": "call", "interface": "org.freedesktop.login1.Manager",
   "method": "LockSession", "args": ["c2"], "answer": "ok"}

where "answer" is "ok" or the D-Bus error name the call was refused with. A
test changes what it answers with one JSON object a line on standard input:

  {"cmd": "set", "key": "refuse", "value": ["LockSession"]}   these methods are
        refused with org.freedesktop.DBus.Error.AccessDenied
  {"cmd": "set", "key": "can_hibernate", "value": "na"}        CanHibernate's answer;
        can_suspend, can_reboot and can_power_off are CanSuspend's,
        CanReboot's and CanPowerOff's (each "yes" at first)
  {"cmd": "set", "key": "session", "value": null}              GetSessionByPID finds
        no session (org.freedesktop.login1.NoSessionForPID); a text is the id
  {"cmd": "set", "key": "display", "value": null}              the user (GetUser) has
        no display session; a text is its id (default "c2")
  {"cmd": "set", "key": "delay_ms", "value": 0}                time before each answer

each answered with {"event": "ok", "cmd": "set"}. It plays logind's signals
of the PC's session and power events with

  {"cmd": "emit", "signal": "PrepareForSleep", "value": true}    also PrepareForShutdown
  {"cmd": "emit", "signal": "Lock"}                              also Unlock, on the session
  {"cmd": "emit", "signal": "LockedHint", "value": true}         the session's property
        changes (PropertiesChanged)

each answered with {"event": "ok", "cmd": "emit"}. Inhibit hands out a
descriptor as logind does; {"event": "released", "what": "sleep:shutdown"}
says when its holder closed it. End of input ends it.
"""

import argparse
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

LOGIND_XML = """
<node>
 <interface name='org.freedesktop.login1.Manager'>
  <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>
  <method name='GetUser'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>
  <method name='LockSession'><arg type='s' direction='in'/></method>
  <method name='PowerOff'><arg type='b' direction='in'/></method>
  <method name='Reboot'><arg type='b' direction='in'/></method>
  <method name='Suspend'><arg type='b' direction='in'/></method>
  <method name='Hibernate'><arg type='b' direction='in'/></method>
  <method name='CanHibernate'><arg type='s' direction='out'/></method>
  <method name='CanSuspend'><arg type='s' direction='out'/></method>
  <method name='CanReboot'><arg type='s' direction='out'/></method>
  <method name='CanPowerOff'><arg type='s' direction='out'/></method>
  <method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>
  <signal name='PrepareForSleep'><arg type='b'/></signal>
  <signal name='PrepareForShutdown'><arg type='b'/></signal>
 </interface>
</node>
"""
SESSION_XML = """
<node>
 <interface name='org.freedesktop.login1.Session'>
  <property name='Id' type='s' access='read'/>
  <property name='LockedHint' type='b' access='read'/>
  <signal name='Lock'/>
  <signal name='Unlock'/>
 </interface>
</node>
"""
USER_XML = """
<node>
 <interface name='org.freedesktop.login1.User'>
  <property name='Display' type='(so)' access='read'/>
 </interface>
</node>
"""
SAVER_XML = """
<node>
 <interface name='org.freedesktop.ScreenSaver'>
  <method name='Lock'/>
  <method name='GetActive'><arg type='b' direction='out'/></method>
 </interface>
</node>
"""

RENEW = []  # run after a setting changes
EMIT = []  # plays a logind signal: fn(signal, value)
LOCKED_HINT = [False]
SETTINGS = {"refuse": [], "can_hibernate": "yes", "can_suspend": "yes", "can_reboot": "yes", "can_power_off": "yes",
            "session": "c2", "display": "c2", "delay_ms": 0}
# The setting each Can* question answers with.
CAN = {"CanHibernate": "can_hibernate", "CanSuspend": "can_suspend", "CanReboot": "can_reboot",
       "CanPowerOff": "can_power_off"}


def out(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def session_path(sid):
    return "/org/freedesktop/login1/session/" + "".join(c if c.isalnum() else "_" for c in sid)


def answer(invocation, interface, method, args, reply):
    """Answers now (or after delay_ms) and records the call."""
    def send():
        # Recorded before it is answered: a test that has the answer finds the record.
        if method in SETTINGS["refuse"]:
            out(event="call", interface=interface, method=method, args=args,
                answer="org.freedesktop.DBus.Error.AccessDenied")
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "Refused by the test")
        elif isinstance(reply, tuple) and reply[0] == "error":
            out(event="call", interface=interface, method=method, args=args, answer=reply[1])
            invocation.return_dbus_error(reply[1], reply[2])
        else:
            out(event="call", interface=interface, method=method, args=args, answer="ok")
            invocation.return_value(reply)
        return False

    if SETTINGS["delay_ms"]:
        GLib.timeout_add(SETTINGS["delay_ms"], send)
    else:
        send()


def inhibit(invocation, interface, args):
    """Hands out the write end of a pipe, as logind does, and says when its
    holder has closed every copy of it."""
    if "Inhibit" in SETTINGS["refuse"]:
        answer(invocation, interface, "Inhibit", args, None)
        return
    r, w = os.pipe()

    def on_release(fd, condition):
        out(event="released", what=args[0])
        os.close(fd)
        return False

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, r, GLib.IOCondition.HUP | GLib.IOCondition.ERR, on_release)
    out(event="call", interface=interface, method="Inhibit", args=args, answer="ok")
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), Gio.UnixFDList.new_from_array([w]))


def on_logind(conn, sender, path, interface, method, params, invocation):
    args = list(params.unpack())
    if method == "Inhibit":
        inhibit(invocation, interface, args)
        return
    if method == "GetSessionByPID":
        sid = SETTINGS["session"]
        if sid is None:
            reply = ("error", "org.freedesktop.login1.NoSessionForPID", "PID %d does not belong to any known session"
                     % args[0])
        else:
            reply = GLib.Variant("(o)", (session_path(sid),))
    elif method == "GetUser":
        reply = GLib.Variant("(o)", ("/org/freedesktop/login1/user/_%d" % args[0],))
    elif method in CAN:
        reply = GLib.Variant("(s)", (SETTINGS[CAN[method]],))
    elif method == "LockSession" and args[0] not in (SETTINGS["session"], SETTINGS["display"]):
        reply = ("error", "org.freedesktop.login1.NoSuchSession", "No session '%s' known" % args[0])
    else:
        reply = None
    answer(invocation, interface, method, args, reply)


def on_session_property(conn, sender, path, interface, prop):
    if prop == "LockedHint":
        return GLib.Variant("b", LOCKED_HINT[0])
    return GLib.Variant("s", SETTINGS["session"] or "")


def on_user_property(conn, sender, path, interface, prop):
    sid = SETTINGS["display"]
    return GLib.Variant("(so)", (sid, session_path(sid)) if sid else ("", "/"))


def on_saver(conn, sender, path, interface, method, params, invocation):
    reply = GLib.Variant("(b)", (False,)) if method == "GetActive" else None
    answer(invocation, interface, method, list(params.unpack()), reply)


def own(conn, name):
    r = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if r.unpack()[0] != 1:
        sys.stderr.write("session_services: the name %s is taken on that bus\n" % name)
        sys.exit(1)


def connect(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def main():
    ap = argparse.ArgumentParser(prog="session_services.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="The end of standard input ends it.")
    ap.add_argument("--system", help="D-Bus address of the bus to serve logind on (a private one)")
    ap.add_argument("--session", help="D-Bus address of the bus to serve the screen saver on (a private one)")
    a = ap.parse_args()

    kept = []
    if a.system:
        conn = connect(a.system)
        manager = Gio.DBusNodeInfo.new_for_xml(LOGIND_XML).interfaces[0]
        conn.register_object("/org/freedesktop/login1", manager, on_logind, None, None)
        session = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
        registered = set()

        def register_session():
            # The session found is served with its Id, as logind serves it.
            sid = SETTINGS["session"]
            if sid is not None and sid not in registered:
                conn.register_object(session_path(sid), session, None, on_session_property, None)
                registered.add(sid)

        register_session()
        RENEW.append(register_session)

        def emit(signal, value):
            if signal in ("PrepareForSleep", "PrepareForShutdown"):
                conn.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal,
                                 GLib.Variant("(b)", (bool(value),)))
            elif signal in ("Lock", "Unlock") and SETTINGS["session"] is not None:
                conn.emit_signal(None, session_path(SETTINGS["session"]), "org.freedesktop.login1.Session", signal, None)
            elif signal == "LockedHint" and SETTINGS["session"] is not None:
                LOCKED_HINT[0] = bool(value)
                conn.emit_signal(None, session_path(SETTINGS["session"]), "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged", GLib.Variant("(sa{sv}as)", (
                                     "org.freedesktop.login1.Session", {"LockedHint": GLib.Variant("b", LOCKED_HINT[0])},
                                     [])))
            conn.flush_sync(None)

        EMIT.append(emit)
        user = Gio.DBusNodeInfo.new_for_xml(USER_XML).interfaces[0]
        conn.register_object("/org/freedesktop/login1/user/_%d" % os.getuid(), user, None, on_user_property, None)
        kept.append(user)
        kept.append((conn, manager, session))
        own(conn, "org.freedesktop.login1")
    if a.session:
        sconn = connect(a.session)
        saver = Gio.DBusNodeInfo.new_for_xml(SAVER_XML).interfaces[0]
        for path in ("/org/freedesktop/ScreenSaver", "/ScreenSaver"):
            sconn.register_object(path, saver, on_saver, None, None)
        kept.append((sconn, saver))
        own(sconn, "org.freedesktop.ScreenSaver")

    loop = GLib.MainLoop()
    pending = bytearray()

    def on_stdin(channel, condition):
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            loop.quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            if not line.strip():
                continue
            c = json.loads(line)
            if c.get("cmd") == "set":
                SETTINGS[c["key"]] = c["value"]
                for renew in RENEW:
                    renew()
            elif c.get("cmd") == "emit":
                for emit in EMIT:
                    emit(c["signal"], c.get("value"))
            out(event="ok", cmd=c.get("cmd"))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    out(event="ready")
    loop.run()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# Another local account for the end-to-end tests: started as root, it takes
# the account number it is given (no account entry is needed for sockets),
# then plays one part on loopback and prints "ready" once it is in place:
#
#   other_account.py UID crowd COUNT FIRST   COUNT listeners on 127.0.0.FIRST
#                                            and up, 19,000 in each of its
#                                            processes (as many as one may
#                                            hold here), at ports from 10000
#                                            up (below the range the system
#                                            hands out): a long socket table
#   other_account.py UID flood PORT RATE HOLD [PROCESSES]
#                                            RATE silent connections a second
#                                            to 127.0.0.1:PORT (0: as fast as
#                                            it can), the newest HOLD held, from
#                                            each of PROCESSES processes (1)
#   other_account.py UID squat PORT          takes 127.0.0.1:PORT as soon as it
#                                            is free and prints "got <hex>" for
#                                            every byte anyone sends it
#
# It runs until it is ended (by its process id), at most ten minutes.

import itertools
import os
import resource
import select
import socket
import sys
import time

LIFETIME = 600
PER_PROCESS = 19_000


def become(uid):
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)


def ready():
    print("ready", flush=True)


def crowd(count, first):
    # One process an address. The first waits for the others to be in place;
    # they end once it has ended (their end of its pipe reads empty).
    parts = [min(PER_PROCESS, count - start) for start in range(0, count, PER_PROCESS)]
    alive_r, alive_w = os.pipe()
    placed = []
    for k, part in enumerate(parts[1:], start=1):
        r, w = os.pipe()
        if os.fork() == 0:
            os.close(r)
            os.close(alive_w)
            held = hold_listeners(part, first + k)
            os.write(w, b"1")
            os.read(alive_r, 1)
            os._exit(0 if held else 1)
        os.close(w)
        placed.append(r)
    held = hold_listeners(parts[0], first)
    for r in placed:
        os.read(r, 1)
    ready()
    time.sleep(LIFETIME)
    return held


def hold_listeners(count, octet):
    held = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((f"127.0.0.{octet}", 10_000 + i))
        s.listen(1)
        held.append(s)
    return held


def flood(port, rate, hold, processes=1):
    # The first process prints "ready" once the others have begun; they end
    # once it has ended (their end of its pipe reads empty).
    alive_r, alive_w = os.pipe()
    for _ in range(processes - 1):
        if os.fork() == 0:
            os.close(alive_w)
            flood_until_gone(port, rate, hold, alive_r)
            os._exit(0)
    os.close(alive_r)
    ready()
    flood_until_gone(port, rate, hold, None)


def flood_until_gone(port, rate, hold, alive):
    held = []
    until = time.monotonic() + LIFETIME
    for n in itertools.count():
        if time.monotonic() > until or (alive is not None and n % 1000 == 0 and gone(alive)):
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
            held.append(s)
        except OSError:
            s.close()
        if len(held) > hold:
            held.pop(0).close()
        if rate:
            time.sleep(1 / rate)


def gone(alive):
    # The first process has ended: its end of the pipe is closed.
    ready_to_read, _, _ = select.select([alive], [], [], 0)
    return bool(ready_to_read)


def squat(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    until = time.monotonic() + 30
    while True:
        try:
            s.bind(("127.0.0.1", port))
            break
        except OSError:
            if time.monotonic() > until:
                raise
            time.sleep(0.005)
    s.listen(16)
    ready()
    s.settimeout(LIFETIME)
    while True:
        c, _ = s.accept()
        c.settimeout(2)
        try:
            while data := c.recv(4096):
                print("got " + data.hex(), flush=True)
        except OSError:
            pass
        c.close()


def main():
    uid, part, args = int(sys.argv[1]), sys.argv[2], [int(a) for a in sys.argv[3:]]
    become(uid)
    {"crowd": crowd, "flood": flood, "squat": squat}[part](*args)


main()

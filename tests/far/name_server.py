#!/usr/bin/env python3
"""A name server for the test bed that can answer one address family late or never, as a broken
forwarder does (dnsmasq always answers both): A and AAAA queries are answered from a table, each
type after its own delay, or dropped.

    name_server.py TABLE.json ADDRESS PIDFILE    serves UDP on ADDRESS:53 in the background

TABLE: {"far.test": {"A": ["198.18.0.2"], "AAAA": ["fd00::2"], "after_ms": {"AAAA": null}}}
after_ms gives a type's delay in ms; null drops its queries. A type without addresses gets an
empty answer, a name not in the table NXDOMAIN, a query of another type an empty answer. Every
query is noted in TABLE.log: its arrival, type, name and what was done. The answers are small,
so no resolver needs TCP.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

TYPES = {1: "A", 28: "AAAA"}
FAMILIES = {"A": socket.AF_INET, "AAAA": socket.AF_INET6}


def question(packet):
    """(name, type, end of the question) of a query, or None if it is not one."""
    if len(packet) < 12 or packet[2] & 0x80 or struct.unpack("!H", packet[4:6])[0] != 1:
        return None
    labels, at = [], 12
    while at < len(packet) and packet[at] != 0:
        length = packet[at]
        if length > 63 or at + 1 + length > len(packet):
            return None
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    if at + 5 > len(packet):
        return None
    qtype = struct.unpack("!H", packet[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, at + 5


def answer(packet, end, entry, qtype):
    """The reply to a query: its question echoed, with the table's addresses of that type."""
    kind = TYPES.get(qtype)
    addresses = entry.get(kind, []) if entry is not None and kind else []
    flags = 0x8400 | (struct.unpack("!H", packet[2:4])[0] & 0x0100)  # answer, authoritative, RD
    rcode = 3 if entry is None else 0
    head = packet[:2] + struct.pack("!HHHHH", flags | rcode, 1, len(addresses), 0, 0)
    records = b"".join(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, 4 if kind == "A" else 16)
                       + socket.inet_pton(FAMILIES[kind], a) for a in addresses)
    return head + packet[12:end] + records


def serve(s, table, log):
    start = time.monotonic()
    while True:
        packet, peer = s.recvfrom(1500)
        parsed = question(packet)
        if parsed is None:
            continue
        name, qtype, end = parsed
        entry = table.get(name)
        kind = TYPES.get(qtype, str(qtype))
        after = (entry or {}).get("after_ms", {}).get(kind, 0)
        log.write(f"{(time.monotonic() - start) * 1000:.0f} ms {kind} {name} "
                  f"{'dropped' if after is None else f'answered after {after} ms'}\n")
        log.flush()
        if after is None:
            continue
        reply = answer(packet, end, entry, qtype)
        if after:
            threading.Timer(after / 1000, s.sendto, (reply, peer)).start()
        else:
            s.sendto(reply, peer)


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        table = {name.lower(): entry for name, entry in json.load(f).items()}
    log = open(argv[1] + ".log", "a")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((argv[2], 53))  # fails here, where the caller sees it, if the address cannot be had
    # In the background, as dnsmasq goes: the caller waits for its own end, and for the PID file.
    if os.fork() > 0:
        return 0
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    with open(argv[3], "w") as f:
        f.write(f"{os.getpid()}\n")
    serve(s, table, log)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

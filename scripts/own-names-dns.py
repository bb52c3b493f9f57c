#!/usr/bin/env python3
"""A hostile site DNS for scripts/own-names-check.sh, on 127.0.0.1:53 inside
the check's network namespace: every reverse query is answered "evil.example",
every forward query with the instrument's site address, and each query is
counted as one line in the file given. SIGUSR1 makes it silent from then on (a
resolver that fails).

    own-names-dns.py QUERY_FILE
"""
import signal
import socket
import struct
import sys

SITE_ADDRESS = bytes([10, 77, 0, 5])
silent = False


def go_silent(*_):
    global silent
    silent = True


def name_bytes(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def question_end(packet):
    """The offset after the question's name, or None for a packet that is no query."""
    at = 12
    while at < len(packet) and packet[at] != 0:
        if packet[at] & 0xC0:
            return None
        at += 1 + packet[at]
    return at + 1 if at + 5 <= len(packet) else None


signal.signal(signal.SIGUSR1, go_silent)
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
with open(sys.argv[1], "a", buffering=1) as log:
    while True:
        packet, sender = server.recvfrom(4096)
        end = question_end(packet) if len(packet) > 12 else None
        if end is None:
            continue
        qtype = struct.unpack("!H", packet[end:end + 2])[0]
        log.write(f"{qtype}\n")
        if silent:
            continue
        header = packet[:2] + struct.pack("!HHHHH", 0x8180, 1, 0, 0, 0)
        answer = b""
        if qtype == 12:
            data = name_bytes("evil.example")
            answer = struct.pack("!HHHIH", 0xC00C, 12, 1, 60, len(data)) + data
        elif qtype == 1:
            answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + SITE_ADDRESS
        if answer:
            header = packet[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0)
        server.sendto(header + packet[12:end + 4] + answer, sender)

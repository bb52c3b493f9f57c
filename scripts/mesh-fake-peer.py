#!/usr/bin/env python3
"""A hostile mesh peer: sends a discovery receiver garbage, JSON that is not an
object, deep nesting, a 64 KiB datagram and datagrams with a spoofed site id,
then one well-formed datagram whose hash is "fake-peer-done" so the receiver's
test knows everything before it has arrived.

    mesh-fake-peer.py <target address> <port> <site id to spoof> [source address]
"""
import json
import socket
import sys


def main():
    target, port, site = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    source = sys.argv[4] if len(sys.argv) > 4 else ""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind((source, 0))
    spoofed = {"Hash": "0" * 32, "Name": "", "SiteID": site, "UTCTime": 1, "Version": "2.0.0", "Protocol": "3"}
    datagrams = [
        b"\x00\xff\xfe garbage \x1b[31m",
        b"[1, 2, 3]",
        b'"just a string"',
        b"null",
        b"[" * 900,
        b'{"SiteID": 7, "Hash": []}',
        b'{"UTCTime": "yesterday"}',
        b"{" * 65000,
        json.dumps(spoofed).encode(),
        json.dumps(dict(spoofed, Protocol="9")).encode(),
        json.dumps(dict(spoofed, Hash="fake-peer-done")).encode(),
    ]
    for datagram in datagrams:
        sock.sendto(datagram, (target, port))
    print(f"sent {len(datagrams)} datagrams to {target}:{port}")


if __name__ == "__main__":
    main()

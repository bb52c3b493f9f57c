#!/usr/bin/env python3
"""Two hosts for trying the mesh of instruments under attack (run by
scripts/mesh-side-by-side.sh --attack, each in a network namespace of its own).

    mesh-attacker.py peer SITE_ID SECRET_BASE64 ADDRESS PORT
        A genuine member of the site written from the protocol alone: it
        broadcasts proven discovery datagrams every second and answers proven
        store requests on PORT. Its store holds one key, "probe". Each line
        "set TEXT" on standard input changes the probe; it answers the line
        "hash HASH" with its new store hash. "quit" ends it.

    mesh-attacker.py insiders SITE_ID SECRET_BASE64 MODE FIRST_ADDRESS COUNT SECONDS
        COUNT hosts with the secret (members gone bad), at FIRST_ADDRESS and
        the addresses after it, 250 to a block of 256 (A.B.C.D, A.B.C.D+1 ...
        A.B.C.D+249, A.B.C+1.D ...; all on this host): each broadcasts a proven
        datagram every second, with a store hash of its own, and answers store
        requests on port 9000: "refuse" refuses every one (403); "trickle"
        refuses the first request of each instrument and answers each later one with a body of 4,000,000
        bytes at 1,000 bytes a second; "primed" answers the first at once
        with a proven empty store, then trickles like "trickle"; "empty"
        answers every one with a proven empty store and, after its first ten
        datagrams, sends one a minute; "error" answers every one 500. It
        ends after SECONDS.
        "grow" answers each request with a proven store of junk entries one
        MiB larger than its last answer (1 MiB first). "slow" answers the first
        request of each instrument at once with a proven store that brings one
        new entry, then each later one with that same store, its bytes spread
        over 20 s. "behind" and "ahead" claim clocks 399 days behind or ahead
        in their datagrams and answer with a proven empty store. With
        INSIDERS_TO (an address) in the environment their datagrams go there
        only, not to the broadcast address.

    mesh-attacker.py attack SITE_ID SECONDS TARGET...
        A host without the secret: it listens for genuine datagrams for three
        seconds, then for SECONDS sends the TARGET instruments, from its own
        address and from spoofed ones, replays of what it heard, spoofed and
        stale datagrams of every genuine sender, unproven datagrams from
        thousands of made-up senders, and garbage as fast as it can. It prints
        how many datagrams of each kind it sent.
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import random
import socket
import struct
import sys
import threading
import time

DISCOVERY_PORT = 1025
PROTOCOL = "3"


def with_length(data):
    return struct.pack(">Q", len(data)) + data


def code(secret, purpose, parts):
    """The site's code over a purpose and parts, each with its length first."""
    message = with_length(purpose.encode()) + b"".join(with_length(p.encode()) for p in parts)
    return hmac.new(secret, message, hashlib.sha512).digest()[:32].hex()


def send(handler, status, body, headers=None, pieces=1, every=0.0):
    """An answer with a length: its body in pieces, every seconds apart."""
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    for name, value in (headers or {}).items():
        handler.send_header(name, value)
    handler.end_headers()
    try:
        for piece in range(pieces):
            handler.wfile.write(body[piece * len(body) // pieces:(piece + 1) * len(body) // pieces])
            handler.wfile.flush()
            if piece < pieces - 1:
                time.sleep(every)
    except OSError:
        pass


def store_hash(store):
    digest = hashlib.blake2b(digest_size=16)
    for key in sorted(store, key=lambda k: k.encode()):
        digest.update(with_length(key.encode()) + with_length(store[key][0].encode()))
    return digest.hexdigest()


class Peer:
    def __init__(self, site_id, secret, address, port):
        self.site_id, self.secret, self.address, self.port = site_id, secret, address, port
        self.store = {"probe": ("start", int(time.time()))}
        self.lock = threading.Lock()
        self.instance = os.urandom(16).hex()
        self.sequence = 0
        self.challenges = []  # (text, issued)
        self.spent = set()
        self.clock_offset = 0  # seconds its datagrams claim its clock runs ahead

    def challenge(self):
        now = time.monotonic()
        self.challenges = [c for c in self.challenges if now - c[1] < 120]
        if not self.challenges or now - self.challenges[-1][1] >= 30:
            self.challenges.append((os.urandom(16).hex(), now))
        return self.challenges[-1][0]

    def datagram(self):
        with self.lock:
            self.sequence += 1
            fields = {"Hash": store_hash(self.store), "Name": "", "SiteID": self.site_id,
                      "UTCTime": int(time.time()) + self.clock_offset, "Version": "peer",
                      "Challenge": self.challenge(),
                      "Instance": self.instance, "Sequence": self.sequence, "Addresses": self.address,
                      "Protocol": PROTOCOL}
        parts = [fields["Hash"], fields["Name"], fields["SiteID"], str(fields["UTCTime"]), fields["Version"],
                 fields["Challenge"], fields["Instance"], str(fields["Sequence"]), fields["Addresses"],
                 fields["Protocol"]]
        fields["Auth"] = code(self.secret, "discovery datagram", parts)
        return json.dumps(fields).encode()

    def send_forever(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        while True:
            sock.sendto(self.datagram(), ("255.255.255.255", DISCOVERY_PORT))
            time.sleep(1)

    def answer(self, handler, empty=False, store=None):
        challenge = handler.headers.get("X-Mesh-Challenge", "")
        nonce = handler.headers.get("X-Mesh-Nonce", "")
        given = handler.headers.get("X-Mesh-Auth", "")
        requester = handler.client_address[0]
        with self.lock:
            known = any(c[0] == challenge for c in self.challenges)
            expected = code(self.secret, "store request", [challenge, nonce, requester, self.address])
            if not known or not nonce or nonce in self.spent or not hmac.compare_digest(expected, given):
                return 403, b'"The request does not prove the site secret"', {}
            self.spent.add(nonce)
            now = int(time.time())
            held = self.store if store is None else store
            entries = [] if empty else [{"key": k, "value": v, "seconds_since_last_modify": now - t}
                                        for k, (v, t) in sorted(held.items())]
            body = json.dumps({"entries": entries}).encode()
        return 200, body, {"X-Mesh-Time": str(now),
                           "X-Mesh-Auth": code(self.secret, "store answer", [nonce, str(now), body.decode()])}

    def make_server(self):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                send(self, *(peer.answer(self) if self.path == "/api/get-all-store-elements" else (404, b"{}", {})))

            def log_message(self, *args):
                pass

        return http.server.ThreadingHTTPServer((self.address, self.port), Handler)

    def run(self):
        # Listening before the first datagram goes out: an instrument that hears
        # a peer whose store it cannot fetch leaves it alone for a minute.
        server = self.make_server()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        threading.Thread(target=self.send_forever, daemon=True).start()
        print("ready", flush=True)
        for line in sys.stdin:
            words = line.split(maxsplit=1)
            if not words or words[0] == "quit":
                break
            if words[0] == "set":
                with self.lock:
                    self.store["probe"] = (words[1].strip(), int(time.time()))
                    print("hash", store_hash(self.store), flush=True)


def insiders(site_id, secret, mode, first, count, seconds):
    a, b, c, d = (int(part) for part in first.split("."))
    members = [Peer(site_id, secret, f"{a}.{b}.{c + i // 250}.{d + i % 250}", 9000) for i in range(count)]
    for member in members:
        member.store = {"insider": (member.address, int(time.time()))}
        member.clock_offset = {"behind": -399 * 86400, "ahead": 399 * 86400}.get(mode, 0)
        member.answers = 0
    by_address = {member.address: member for member in members}
    asked = {}
    asked_lock = threading.Lock()
    end = time.monotonic() + seconds

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            target = self.connection.getsockname()[0]
            # The first request of each instrument to each insider.
            pair = (self.client_address[0], target)
            with asked_lock:
                asked[pair] = asked.get(pair, 0) + 1
                first_time = asked[pair] == 1
            if mode == "error":
                send(self, 500, b'"broken"')
                return
            member = by_address[target]
            if mode in ("behind", "ahead"):
                send(self, *member.answer(self, empty=True))
                return
            if mode == "grow":
                with member.lock:
                    member.answers += 1
                    count = member.answers
                stamp = int(time.time())
                junk = {f"junk {member.address} {count} {i}": ("x" * 1000, stamp) for i in range(1024 * count)}
                send(self, *member.answer(self, store=junk))
                return
            if mode == "slow":
                # The first answer brings one entry new there; later ones the
                # same store again, taking 20 s.
                status, body, headers = member.answer(self, store={f"slow {target}": ("v", 1)})
                send(self, status, body, headers, *((1, 0) if first_time or status != 200 else (5, 5)))
                return
            if mode == "empty" or (mode == "primed" and first_time):
                send(self, *by_address[target].answer(self, empty=True))
                return
            if mode == "refuse" or first_time:
                send(self, 403, b'"The request does not prove the site secret"')
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4000000")
            self.end_headers()
            sent = 0
            try:
                while sent < 4000000 and time.monotonic() < end:
                    self.wfile.write(b" " * 1000)
                    self.wfile.flush()
                    sent += 1000
                    time.sleep(1)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("0.0.0.0", 9000), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sockets = []
    for member in members:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind((member.address, 0))
        sockets.append(sock)
    print(f"{count} insiders ({mode}) from {members[0].address} for {seconds} s", flush=True)
    destination = os.environ.get("INSIDERS_TO", "255.255.255.255")
    sent = 0
    rounds = 0
    while time.monotonic() < end:
        started = time.monotonic()
        # Kept alive: after ten rounds an "empty" insider sends once a minute.
        if mode != "empty" or rounds < 10 or rounds % 60 == 0:
            for member, sock in zip(members, sockets):
                if mode in ("trickle", "primed", "grow", "slow"):
                    # A store of its own each time, so each datagram asks for a fetch.
                    with member.lock:
                        member.store = {"insider": (f"{member.address} {rounds}", int(time.time()))}
                sock.sendto(member.datagram(), (destination, DISCOVERY_PORT))
                sent += 1
        rounds += 1
        time.sleep(max(0.0, 1 - (time.monotonic() - started)))
    with asked_lock:
        fetches = sum(asked.values())
    print(f"sent {sent} datagrams; answered {fetches} store requests "
          f"({len({target for _, target in asked})} addresses asked)", flush=True)
    server.shutdown()


def spoofed_udp(source, target, payload):
    """An IPv4 packet with a UDP datagram from source to target's discovery port."""
    udp = struct.pack(">HHHH", random.randint(1024, 65535), DISCOVERY_PORT, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton(target))
    return header + udp


def attack(site_id, seconds, targets):
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("", DISCOVERY_PORT))
    listen.settimeout(0.2)
    heard = []  # (sender, datagram)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        try:
            datagram, sender = listen.recvfrom(2048)
            heard.append((sender[0], datagram))
        except socket.timeout:
            pass
    listen.close()
    print(f"heard {len(heard)} genuine datagrams from {sorted({s for s, _ in heard})}", flush=True)

    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    unproven = json.dumps({"Hash": "0" * 32, "Name": "", "SiteID": site_id, "UTCTime": int(time.time()),
                           "Version": "2.0.5", "Protocol": PROTOCOL, "Challenge": "00" * 16,
                           "Instance": "x", "Sequence": 1, "Addresses": "", "Auth": "00" * 32}).encode()
    counts = {"replayed from the attacker": 0, "replayed from a spoofed genuine sender": 0,
              "replayed from made-up senders": 0, "unproven from made-up senders": 0, "garbage": 0}
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        rounds += 1
        for target in targets:
            for sender, datagram in heard[:8]:
                plain.sendto(datagram, (target, DISCOVERY_PORT))
                counts["replayed from the attacker"] += 1
                # The oldest datagrams, from their own senders' addresses: stale.
                raw.sendto(spoofed_udp(sender, target, datagram), (target, 0))
                counts["replayed from a spoofed genuine sender"] += 1
            for _ in range(50):
                source = f"10.97.{random.randint(1, 254)}.{random.randint(1, 254)}"
                if heard:
                    raw.sendto(spoofed_udp(source, target, random.choice(heard)[1]), (target, 0))
                    counts["replayed from made-up senders"] += 1
                raw.sendto(spoofed_udp(source, target, unproven), (target, 0))
                counts["unproven from made-up senders"] += 1
                plain.sendto(b"{" * random.randint(1, 900), (target, DISCOVERY_PORT))
                counts["garbage"] += 1
    total = sum(counts.values())
    for kind, count in counts.items():
        print(f"sent {count} datagrams: {kind}")
    print(f"sent {total} datagrams in {seconds} s ({total // max(seconds, 1)} a second)", flush=True)


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "peer":
        Peer(sys.argv[2], base64.b64decode(sys.argv[3]), sys.argv[4], int(sys.argv[5])).run()
    elif len(sys.argv) >= 8 and sys.argv[1] == "insiders":
        insiders(sys.argv[2], base64.b64decode(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]),
                 int(sys.argv[7]))
    elif len(sys.argv) >= 5 and sys.argv[1] == "attack":
        attack(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()

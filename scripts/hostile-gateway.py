#!/usr/bin/env python3
"""Plays the head's network gateway gone bad for scripts/hostile-gateway-check.sh,
and measures the desktop run while it does.

  hostile-gateway.py serve CONFIG OUT SECONDS   listen on a loopback port, name it
      as the gateway in CONFIG, then, once the application connected, play each
      mode for SECONDS on that one connection
  hostile-gateway.py measure OUT LABEL SECONDS  only note a window (the simulated
      head's baseline)
  hostile-gateway.py report OUT                 the figures of every window, once
      the application has ended and its output is complete

OUT is the run's directory: app-*.out (the application's output), gaps.txt (the
loop gap meter's lines), windows.txt (the windows noted) and
config/korvan-report.sqlite (the audit trail). Only loopback addresses are used.
"""
import collections
import json
import os
import random
import re
import socket
import sqlite3
import sys
import threading
import time

MODES = ["silent", "byte every 100 ms", "random bytes", "framed junk", "acks without answers"]
ACK = b"\xAC\x00\xCA"


def crc8(data, reg=0xFF):
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = ((reg << 1) ^ 0x31) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


def framed(payload):
    header = bytes([0xDA, len(payload)])
    return header + bytes([crc8(header)]) + payload + bytes([crc8(payload)])


class Gateway:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.mode = "silent"
        self.stop = False
        self.peer = None

    def accept(self, limit):
        self.listener.settimeout(limit)
        self.peer, _ = self.listener.accept()
        self.peer.settimeout(0.01)
        threading.Thread(target=self.serve, daemon=True).start()

    def send(self, data):
        try:
            self.peer.sendall(data)
        except OSError:
            pass

    def answer(self, chunk):
        # Answers only what the mode answers: acknowledgements of the head's
        # packets and the GPIO requests (the head seems powered and ready), never
        # a head message.
        if self.mode != "acks without answers":
            return
        i = 0
        while i < len(chunk):
            command = chunk[i]
            if 0x05 <= command <= 0x08:
                self.send(b"\x01")
                i += 4
            elif command == 0x04 and i + 1 < len(chunk) and chunk[i + 1] == 0xDA:
                self.send(ACK)
                i += 2
            else:
                i += 1

    def serve(self):
        rng = random.Random(89)
        next_step = time.monotonic()
        while not self.stop:
            try:
                chunk = self.peer.recv(4096)
                if not chunk:
                    return
                self.answer(chunk)
            except socket.timeout:
                pass
            except OSError:
                return
            now = time.monotonic()
            if now < next_step:
                continue
            if self.mode == "byte every 100 ms":
                self.send(bytes([rng.randrange(256)]))
                next_step = now + 0.1
            elif self.mode == "random bytes":
                self.send(bytes(rng.randrange(256) for _ in range(64)))
                next_step = now + 0.02
            elif self.mode == "framed junk":
                self.send(framed(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))))
                next_step = now + 0.02
            else:
                next_step = now + 0.1


def audit_rows(out):
    path = os.path.join(out, "config", "korvan-report.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        count = db.execute("SELECT COUNT(*) FROM audittrail").fetchone()[0]
        db.close()
        return count
    except sqlite3.Error:
        return 0


def measure(out, label, seconds):
    start_ms, start_audit = int(time.time() * 1000), audit_rows(out)
    time.sleep(seconds)
    end_ms, end_audit = int(time.time() * 1000), audit_rows(out)
    with open(os.path.join(out, "windows.txt"), "a") as windows:
        windows.write(f"{label}\t{start_ms}\t{end_ms}\t{start_audit}\t{end_audit}\n")
    print(f"noted {label}", flush=True)


def error_lines(out):
    """(wall clock ms, reason) of every ERROR line the application wrote."""
    lines = []
    for name in sorted(os.listdir(out)):
        if not (name.startswith("app-") and name.endswith(".out")):
            continue
        with open(os.path.join(out, name), encoding="utf-8", errors="replace") as text:
            for line in text:
                found = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3})\s.*?\sERROR\s+(.*)$", line)
                if found:
                    stamp = time.mktime(time.strptime(found.group(1), "%Y-%m-%d %H:%M:%S"))
                    reason = re.sub(r"\d+", "N", found.group(3))[:70]
                    lines.append((int(stamp * 1000) + int(found.group(2)), reason))
    return lines


def report(out):
    gaps = []
    with open(os.path.join(out, "gaps.txt")) as lines:
        for line in lines:
            parts = line.split()
            if len(parts) == 2:
                gaps.append((int(parts[0]), int(parts[1])))
    errors = error_lines(out)
    with open(os.path.join(out, "windows.txt")) as windows:
        for window in windows:
            label, start, end, audit_start, audit_end = window.rstrip("\n").split("\t")
            start, end = int(start), int(end)
            per_minute = 60000.0 / (end - start)
            inside = [gap for stamp, gap in gaps if start + 1000 < stamp <= end]
            reasons = collections.Counter(reason for stamp, reason in errors if start <= stamp < end)
            worst = max(reasons.values()) if reasons else 0
            print(f"{label:30s} longest loop gap {max(inside) if inside else -1:5d} ms"
                  f" (seconds over 50 ms: {sum(1 for g in inside if g > 50)} of {len(inside)})"
                  f" | ERROR lines/min {sum(reasons.values()) * per_minute:6.1f} in {len(reasons)} reasons,"
                  f" at most {worst * per_minute:5.1f}/min for one"
                  f" | audit rows/min {(int(audit_end) - int(audit_start)) * per_minute:5.1f}")
            for reason, count in reasons.most_common(5):
                print(f"{'':32s}{count * per_minute:6.1f}/min  {reason}")


def serve(config_path, out, seconds):
    gateway = Gateway()
    with open(config_path) as file:
        config = json.load(file)
    head = config.setdefault("SimpleHeadController", {})
    head["Simulate"] = False
    link = head.setdefault("HeadCommunication", {})
    link["TransceiverType"] = "Gateway"
    link["GatewayIP"] = "127.0.0.1"
    link["GatewayPort"] = gateway.port
    with open(config_path, "w") as file:
        json.dump(config, file, indent=2)
    open(os.path.join(out, "gateway-ready"), "w").close()
    gateway.accept(180)
    time.sleep(max(5, seconds / 3))  # the application's start is not measured
    for mode in MODES:
        gateway.mode = mode
        time.sleep(2)  # the change of mode is not measured
        measure(out, "gateway: " + mode, seconds)
    gateway.stop = True


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "measure":
        measure(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Replays attacks from the network against a running instrument and prints
what they did to it.

    net-attack-client.py PORT PID AUDIT_DB LOG

PORT is where the instrument answers on loopback, PID its process (for its
memory and whether it still runs), AUDIT_DB its audit trail (read only) and
LOG the file its output goes to (for the main loop's long turns). Every
attacker is a loopback address of its own (127.0.0.0/8): the attacks stay on
this machine. Loops are bounded in count and time. Prints one line per
figure; exits non-zero when a figure is out of its bound.
"""
import json
import os
import re
import socket
import sqlite3
import sys
import threading
import time

import web_client
from web_client import PASSWORDS, Session, as_json, call, check, log_in, set_up_site

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
AUDIT_DB = sys.argv[3]
LOG = sys.argv[4]
web_client.connect(PORT)
failures = []


def figure(name, value, bound_ok, bound):
    print(f"{'ok  ' if bound_ok else 'FAIL'} {name}: {value} ({bound})", flush=True)
    if not bound_ok:
        failures.append(name)


def alive():
    try:
        os.kill(PID, 0)
        return True
    except OSError:
        return False


def rss_kib():
    with open(f"/proc/{PID}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect(source="127.0.0.1", timeout=30):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", PORT))
    return sock


def exchange(request, source="127.0.0.1", timeout=30):
    """Sends raw bytes on a new connection; the status of the answer, 0 when none came."""
    try:
        sock = connect(source, timeout)
        try:
            sock.sendall(request)
        except OSError:
            pass
        data = b""
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        sock.close()
        return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        return 0


def get(path, host=b"127.0.0.1", source="127.0.0.1", extra=b""):
    return exchange(b"GET " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\n" + extra + b"Connection: close\r\n\r\n",
                    source)


def audit_rows():
    db = sqlite3.connect(f"file:{AUDIT_DB}?mode=ro", uri=True, timeout=30)
    count = db.execute("SELECT COUNT(*) FROM audittrail").fetchone()[0]
    db.close()
    return count


def long_turns():
    """The main loop's turns the program reported as long, in microseconds."""
    with open(LOG, errors="replace") as log:
        return [int(m) for m in re.findall(r"task takes long time: (\d+) us", log.read())]


LISTING = b"/api/user-manager/login-ready-state"


def crashes():
    """Requests that once ended the process or passed checks they should not."""
    trailer = (b"POST /api/user-manager/open-login-session-with-username HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * 65600 + b"\r\n\r\n")
    folded = (b"POST /api/settings/write HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\r\n Origin: http://evil.example\r\n"
              b"Content-Length: 2\r\n\r\n{}")
    statuses = {
        "65,600-byte trailer": exchange(trailer),
        "folded header line": exchange(folded),
        "Host evil.example": get(LISTING, host=b"evil.example"),
        "WebSocket token on an ordinary route": get(b"/api/user-manager/user-state",
                                                     extra=b"Upgrade: websocket\r\nSec-WebSocket-Protocol: x\r\n"),
    }
    for _ in range(20):
        exchange(trailer)
    crashed = 0 if alive() and get(LISTING) == 200 else 1
    print(f"     answers: {statuses}")
    figure("crashes", crashed, crashed == 0, "0")


def connections():
    """One peer holds what it can; meanwhile other clients are served."""
    held = []
    deadline = time.monotonic() + 30
    for _ in range(200):
        if time.monotonic() > deadline:
            break
        try:
            held.append(connect("127.0.0.2", timeout=5))
        except OSError:
            break
    time.sleep(1)
    open_held = 0
    for sock in held:
        sock.setblocking(False)
        try:
            open_held += 0 if sock.recv(1) == b"" else 1
        except BlockingIOError:
            open_held += 1
        except OSError:
            pass
    served = sum(1 for i in range(100) if get(LISTING, source=f"127.0.1.{i + 1}") == 200)
    for sock in held:
        sock.close()
    print(f"     one peer holds {open_held} of the 200 connections it opened")
    figure("clients served while one peer holds its maximum", f"{served} %", served >= 90, ">= 90 %")


def anonymous_opens():
    before = audit_rows()
    body = json.dumps({"username": "sa"}).encode()
    request = (b"POST /api/user-manager/open-login-session-with-username HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    answers = {}
    start = time.monotonic()
    sock = connect("127.0.0.3")
    for _ in range(10000):
        sock.sendall(request)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                sock.close()
                sock = connect("127.0.0.3")
                break
            data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            if not _:
                continue
            length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            if len(rest) >= length:
                break
        status = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0
        answers[status] = answers.get(status, 0) + 1
        if time.monotonic() - start > 300:
            break
    sock.close()
    seconds = time.monotonic() - start
    written = audit_rows() - before
    print(f"     {sum(answers.values())} opens in {seconds:.1f} s answered {answers}")
    # Ten at once and one every six seconds from one host.
    bound = 10 + int(seconds / 6) + 1
    figure("audit rows written by 10,000 anonymous opens", written, written <= bound, f"<= {bound}")
    web_client.wait_for_login_ready()
    status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": "sa"},
                        source="127.0.0.9")
    check("another host still opens a session for sa", status == 200, text)
    session = Session(as_json(text))
    status, text = session.login(session.seal(PASSWORDS["sa"]), source="127.0.0.9")
    check("sa logs in from another host", status == 200, text)
    session.logout()


def lockout():
    """Three wrong passwords for each administrator, all from one host."""
    for name in ("sa", "ua1", "ua2"):
        for _ in range(3):
            status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                                source="127.0.0.4")
            if status != 200:
                continue
            session = Session(as_json(text))
            session.login(session.seal("wrong-" + name), source="127.0.0.4")
    blocked = 0
    for name in ("sa", "ua1", "ua2"):
        status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                            source="127.0.0.5")
        blocked += 1 if text == "This user is blocked" else 0
    figure("administrators blocked from one host", blocked, blocked == 0, "0")


def memory(baseline):
    """Thirty stalled uploads and eight answers nobody reads."""
    sa = log_in("sa")
    peak = rss_kib()
    stop = threading.Event()

    def sample():
        nonlocal peak
        while not stop.is_set():
            peak = max(peak, rss_kib())
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    stalled = []
    head = (b"POST /api/user-manager/join-site HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n"
            b"Content-Length: 16000000\r\n\r\n")
    piece = b"u" * (1 << 20)
    for i in range(30):
        try:
            sock = connect(f"127.0.2.{i + 1}")
            sock.sendall(head)
            for _ in range(12):
                sock.sendall(piece)
            stalled.append(sock)
        except OSError:
            pass
    body = json.dumps({"limit": 0, "offset": 0, "categories": 255, "userTypes": 31, "fromTime": 0,
                       "toTime": 4102444800, "language": "en_US"}).encode()
    unread = []
    statuses = []
    for i in range(8):
        sock = connect(f"127.0.3.{i + 1}", timeout=120)
        # A small receive buffer: the answer stays with the instrument.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(b"POST /api/report/filter HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     sa.token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
                     str(len(body)).encode() + b"\r\n\r\n" + body)
        unread.append(sock)
    time.sleep(20)
    for sock in unread:
        try:
            statuses.append(int(sock.recv(12).split(b" ")[1]))
        except (OSError, IndexError, ValueError):
            statuses.append(0)
    stop.set()
    sampler.join()
    for sock in stalled + unread:
        sock.close()
    print(f"     {len(stalled)} stalled uploads; the unread answers began with {statuses}")
    # Request bodies and answers in flight share 64 MiB; one answer may exceed it alone.
    figure("peak RSS under 30 stalled uploads and 8 unread answers",
           f"{peak // 1024} MiB (baseline {baseline // 1024} MiB)", peak - baseline < 400 * 1024,
           "< baseline + 400 MiB")
    sa.logout()


def main():
    web_client.wait_for_login_ready()
    set_up_site()
    baseline = rss_kib()
    turns_before = len(long_turns())
    crashes()
    connections()
    anonymous_opens()
    lockout()
    turns = long_turns()[turns_before:]
    longest = max(turns) / 1000 if turns else 0
    figure("longest main-loop turn under these attacks", f"{longest:.1f} ms" if turns else "under 10 ms (none reported)",
           longest <= 50, "<= 50 ms")
    turns_before = len(long_turns())
    memory(baseline)
    turns = long_turns()[turns_before:]
    print(f"     longest main-loop turn while whole-trail answers were made: "
          f"{max(turns) / 1000 if turns else 0:.1f} ms")
    figure("crashes at the end", 0 if alive() else 1, alive(), "0")
    sys.exit(1 if failures else 0)


main()

#!/usr/bin/env python3
"""Replays attacks from the network against a running instrument and prints
what they did to it.

    net-attack-client.py PORT PID AUDIT_DB LOG [many|fair|places|colleague|alone|flood32|slow|opens]

PORT is where the instrument answers on loopback, PID its process (for its
memory and whether it still runs), AUDIT_DB its audit trail (read only) and
LOG the file its output goes to (for the main loop's long turns). Every
attacker is a loopback address of its own (127.0.0.0/8): the attacks stay on
this machine. Loops are bounded in count and time. Prints one line per
figure; exits non-zero when a figure is out of its bound.

With "many", one host with many addresses (17, 100 and 400 of 127.0.0.0/8)
attacks instead, and each figure comes with a bystander's in the same run:
administrators kept out, requests served under a connection flood, anonymous
audit rows a minute, disk held by stalled uploads, the longest main-loop turn.

With "fair", a bystander's clock reads and logins under each attack that once
shut others out are set against its quiet ones of the same run, with the log
lines of refused open calls and wrk's rate of answers at 32 and 62
connections.

With "places", the bystander's clock reads and logins under floods of open
GETs from 4 addresses x 62 connections and 32 x 8 (each set of one network),
and of GETs of user-state by sessions opened by name (no password) from 6
addresses x 62; then one client alone at 62 connections against a bare
server of the same run, and 1,000 requests each on a new connection ("alone":
only these last). With "colleague", a colleague on the flooding addresses'
/24 and on another one: clock reads and a page's login rounds (with one
logout try) under floods of user-state, nonces and session opens from 6
addresses x 62, and a person typing 5 s while 400 addresses open sessions.
With "flood32", the flood from 32 addresses 10 times over against one run (for a
sanitizer build: whatever it finds ends the run with its report). With "slow",
a colleague in the readers' /24 and one in another read the clock and walk
login rounds (each with one logout try) while 17 and 64 addresses, each in one
/24 and each spread over /24s of their own, hold 62 connections apiece that ask
the API document or a static file with "Connection: close" and read it at
36-150 bytes a second, opening more as the instrument closes them, for 60 s.
With "opens", 40 addresses of a person's /24 open sessions for 60 s while
README's client logs in three times and a person typing 5 s five times with
each order of nonce and password. With "churn" (scripts/idle-churn-check.sh
runs it in a network namespace of its own), a colleague's median clock read
and login rounds, quiet and under a churn of connections that do nothing:
idle ones, heads and bodies sent one byte every 2 s and clock reads every 5 s
on kept connections, each opened again at once, 16 of each kind from each of
16 /24s x 4 addresses (4,096 sockets).
"""
import base64
import concurrent.futures
import json
import os
import re
import resource
import socket
import sqlite3
import sys
import threading
import time

from nacl.public import PublicKey, SealedBox

import web_client
from web_client import PASSWORDS, Session, as_json, call, check, log_in, set_up_site, wait_for_login_ready

# The attacking host opens far more sockets than the instrument may hold.
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
PORT = int(sys.argv[1])
PID = int(sys.argv[2])
AUDIT_DB = sys.argv[3]
LOG = sys.argv[4]
web_client.connect(PORT)
PASSWORDS["ua3"] = "User-Admin-Three-2026!"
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


def still_open(socks):
    """How many of the sockets the instrument has not closed."""
    count = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            count += 0 if sock.recv(1) == b"" else 1
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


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
    open_held = still_open(held)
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


def addresses(count, block):
    """count loopback addresses of their own, block telling one set from another."""
    return [f"127.{block}.{i // 250}.{i % 250 + 1}" for i in range(count)]


def in_parallel(work, items, threads=64):
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return list(pool.map(work, items))


def quietly(work):
    """work's result, or None when its connection failed."""
    def guarded(item):
        try:
            return work(item)
        except OSError:
            return None
    return guarded


opens_refused = {}


def sealed(session, secret, source):
    """The secret sealed to the session; None when the session is gone (a
    newer open took its place)."""
    status, text = call("GET", "/api/user-manager/nonce", token=session.token, source=source)
    if status != 200:
        return None
    nonce = as_json(text)["data"]
    return base64.b64encode(SealedBox(PublicKey(session.key)).encrypt((nonce + secret).encode())).decode()


def open_session(name, source):
    status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                        source=source)
    if status != 200:
        opens_refused[f"{status} {text}"] = opens_refused.get(f"{status} {text}", 0) + 1
    return Session(as_json(text)) if status == 200 else None


def kept_out(count, block):
    """Each address opens a session for an administrator and guesses twice;
    then each administrator logs in with the password, waiting as told."""
    names = ("sa", "ua1", "ua2")
    wait_for_login_ready()
    opens_refused.clear()

    def guess(index_source):
        index, source = index_source
        session = open_session(names[index % 3], source)
        answers = []
        for _ in range(2) if session else []:
            secret = sealed(session, "wrong-guess", source)
            answers.append(session.login(secret, source=source)[0] if secret else "session gone")
        return answers
    answers = {}
    for result in in_parallel(quietly(guess), list(enumerate(addresses(count, block)))):
        for status in result or []:
            answers[status] = answers.get(status, 0) + 1
    longest = 0.0
    out = 0
    def logs_in(name, source):
        """Seconds until the password let the user in; None past 5 minutes."""
        start = time.monotonic()
        session = None
        while time.monotonic() - start < 300:
            if not session:
                # After another user's logout the instrument takes a moment to be ready again.
                wait_for_login_ready()
                session = open_session(name, source)
                if not session:
                    time.sleep(0.5)
                    continue
            secret = sealed(session, PASSWORDS[name], source)
            if not secret:
                session = None
                continue
            status, _ = session.login(secret, source=source)
            if status == 200:
                session.logout()
                return time.monotonic() - start
            time.sleep(0.5)
        return None
    waits = [logs_in(name, f"127.0.0.{11 + index}") for index, name in enumerate(names)]
    out = sum(1 for wait in waits if wait is None)
    longest = max(wait for wait in waits if wait is not None) if out < len(names) else 300.0
    # The bystander: the fourth administrator nobody guessed for.
    bystander = logs_in("ua3", "127.0.0.14")
    print(f"     opens refused: {opens_refused}")
    print(f"     {count} addresses guessed, answered {answers}; the slowest administrator got in after "
          f"{longest:.1f} s (bystander ua3, same run: {bystander if bystander is None else round(bystander, 1)} s)")
    figure(f"administrators kept out for more than 5 minutes ({count} addresses)", out, out == 0, "0")


def connection_flood(count, block):
    """count addresses hold up to 62 connections each (as many as this host can
    hold open); a bystander asks 51 times."""
    held = []
    lock = threading.Lock()

    # The attacker keeps descriptors of its own for the bystander's calls.
    per_address = min(62, (resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 1000) // count)

    def hold(source):
        mine = []
        for _ in range(per_address):
            try:
                mine.append(connect(source, timeout=5))
            except OSError:
                break
        with lock:
            held.extend(mine)
    quiet_served = sum(1 for i in range(51) if get(LISTING, source="127.0.0.1") == 200)
    in_parallel(hold, addresses(count, block), threads=count)
    time.sleep(1)
    start = time.monotonic()
    served = 0
    for i in range(51):
        # The flood keeps coming while the bystander asks.
        try:
            held.append(connect(addresses(count, block)[i % count], timeout=5))
        except OSError:
            pass
        served += 1 if get(LISTING, source="127.0.0.1") == 200 else 0
    seconds = time.monotonic() - start
    open_held = still_open(held)
    for sock in held:
        sock.close()
    print(f"     {count} addresses opened {len(held)} connections ({per_address} each at most), "
          f"{open_held} still open at the end; "
          f"bystander served {served} of 51 in {seconds:.1f} s (quiet, same run: {quiet_served} of 51)")
    share = served * 100 // 51
    figure(f"bystander requests served under the flood of {count} addresses", f"{share} %", share >= 95, ">= 95 %")


def anonymous_rows(count, block, seconds=60):
    """count addresses open sessions by name as fast as they are let."""
    wait_for_login_ready()
    before = audit_rows()
    deadline = time.monotonic() + seconds
    answers = {}
    lock = threading.Lock()

    def opens(source):
        mine = {}
        while time.monotonic() < deadline:
            try:
                status, _ = call("POST", "/api/user-manager/open-login-session-with-username", {"username": "sa"},
                                 source=source)
            except OSError:
                status = 0
            mine[status] = mine.get(status, 0) + 1
            if status == 429:
                time.sleep(1)
        with lock:
            for status, n in mine.items():
                answers[status] = answers.get(status, 0) + n
    in_parallel(opens, addresses(count, block), threads=min(count, 200))
    written = audit_rows() - before
    # The bystander's row: one open from another address is still written.
    quiet_before = audit_rows()
    status, _ = call("POST", "/api/user-manager/open-login-session-with-username", {"username": "ua3"})
    print(f"     {sum(answers.values())} opens from {count} addresses in {seconds} s answered {answers}; "
          f"a bystander's open afterwards: {status}, {audit_rows() - quiet_before} row(s)")
    figure(f"anonymous audit rows a minute from {count} addresses", written, written <= 60, "<= 60")


def upload_disk():
    """Bytes of upload files the instrument holds open."""
    total = 0
    for fd in os.listdir(f"/proc/{PID}/fd"):
        try:
            target = os.readlink(f"/proc/{PID}/fd/{fd}")
            if "/upload-" in target:
                total += os.stat(f"/proc/{PID}/fd/{fd}").st_size
        except OSError:
            pass
    return total


def stalled_uploads(count, block):
    """count addresses start 62 uploads each to the open signature check,
    send 1 MiB of each and stall; a bystander checks a small file meanwhile."""
    head = (b"POST /api/archiver/check-signature HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/octet-stream\r\nContent-Length: 33554432\r\n\r\n")
    piece = b"s" * (1 << 20)
    stalled = []
    answers = {}
    lock = threading.Lock()

    def start(source):
        mine = []
        for _ in range(62):
            try:
                sock = connect(source, timeout=5)
                sock.sendall(head)
                sock.sendall(piece)
                mine.append(sock)
            except OSError:
                break
        with lock:
            stalled.extend(mine)
    in_parallel(start, addresses(count, block), threads=count)
    time.sleep(2)
    peak = upload_disk()
    for sock in stalled:
        sock.setblocking(False)
        try:
            data = sock.recv(64)
            status = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else -1
        except BlockingIOError:
            status = 0
        except (OSError, IndexError, ValueError):
            status = -1
        answers[status] = answers.get(status, 0) + 1
        sock.close()
    print(f"     {len(stalled)} uploads started from {count} addresses; answers so far {answers} "
          f"(0: still reading)")
    figure(f"disk held by stalled uploads of {count} addresses", f"{peak // (1 << 20)} MiB", peak <= 64 << 20,
           "<= 64 MiB, the share of open routes")


def site_with_a_bystander():
    """The three administrators' site and a fourth administrator, ua3, whom
    no attack aims at."""
    wait_for_login_ready()
    set_up_site()
    admin = log_in("ua1")
    user = {"uniqueUserName": "ua3", "firstName": "Una", "lastName": "Site", "type": 2, "userStatus": 1,
            "allowedModels": 3, "pinValidityMonths": 0, "properties": {}, "password": admin.seal(PASSWORDS["ua3"])}
    status, text = call("POST", "/api/user-manager/local-user", user, admin.token)
    check("a fourth administrator, the bystander", status == 200, text)
    admin.logout()


def site_with_a_colleague():
    """The bystander's site and qa, a user administrator whose logins the
    attacks are set against."""
    site_with_a_bystander()
    admin = log_in("ua1")
    PASSWORDS["qa"] = "Quality-Assurance-2026!"
    user = {"uniqueUserName": "qa", "firstName": "Quinn", "lastName": "Assure", "type": 2, "userStatus": 1,
            "allowedModels": 3, "pinValidityMonths": 0, "properties": {}, "password": admin.seal(PASSWORDS["qa"])}
    status, text = call("POST", "/api/user-manager/local-user", user, admin.token)
    check("qa, the colleague's user", status == 200, text)
    admin.logout()


def many_addresses():
    site_with_a_bystander()
    turns_before = len(long_turns())
    for block, count in ((20, 17), (21, 100), (22, 400)):
        kept_out(count, block)
    for block, count in ((30, 17), (31, 100), (32, 400)):
        connection_flood(count, block)
    anonymous_rows(400, 40)
    for block, count in ((50, 17), (51, 100), (52, 400)):
        stalled_uploads(count, block)
    turns = long_turns()[turns_before:]
    longest = max(turns) / 1000 if turns else 0
    figure("longest main-loop turn under the many-address attacks",
           f"{longest:.1f} ms" if turns else "under 10 ms (none reported)", longest <= 50, "<= 50 ms")
    figure("crashes at the end", 0 if alive() else 1, alive(), "0")
    sys.exit(1 if failures else 0)


def timed_call(method, path, body=None, token=None, source="127.0.0.1", raw=None, content_type="application/json"):
    """(status, text, seconds); status 0 when the call failed."""
    start = time.monotonic()
    try:
        status, text = call(method, path, body, token=token, source=source, raw=raw, content_type=content_type)
    except OSError as error:
        status, text = 0, str(error)
    return status, text, time.monotonic() - start


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else float("nan")


def bystander(source, reads=20, logins=3, name="ua3"):
    """A bystander's clock reads and logins from source: how many of each were
    served, and the median time of those served."""
    clock = []
    for _ in range(reads):
        status, _, seconds = timed_call("GET", "/api/device-manager/clock", source=source)
        clock.append(seconds if status == 200 else None)
    login = []
    for _ in range(logins):
        # As a person does: the login page shows once the instrument is ready
        # (a moment after the previous logout).
        wait_for_login_ready()
        start = time.monotonic()
        status, text, _ = timed_call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                                     source=source)
        ok = False
        if status == 200:
            session = Session(as_json(text))
            secret = sealed(session, PASSWORDS[name], source)
            if secret:
                status, _, _ = timed_call("POST", "/api/user-manager/login-with-password",
                                          {"password": secret}, token=session.token, source=source)
                ok = status == 200
                if ok:
                    call("POST", "/api/user-manager/logout-session", token=session.token, source=source)
        login.append(time.monotonic() - start if ok else None)
    return clock, login


def served(times):
    return [t for t in times if t is not None]


def judge(what, quiet, attacked):
    """The bystander's figures under an attack against the quiet ones of the same run."""
    for kind, before, under in (("clock reads", quiet[0], attacked[0]), ("logins", quiet[1], attacked[1])):
        share = len(served(under)) * 100 // max(1, len(under))
        quiet_median, median_now = median(served(before)), median(served(under))
        print(f"     {what}: bystander {kind} {len(served(under))} of {len(under)} served, median "
              f"{median_now * 1000:.0f} ms (quiet {len(served(before))} of {len(before)}, {quiet_median * 1000:.0f} ms)")
        figure(f"{what}: bystander {kind} served", f"{share} %", share >= 95, ">= 95 %")
        # A floor of 10 ms for the quiet median: a clock read on loopback takes a
        # millisecond or two, and 3 ms more would fail a figure meant for seconds.
        bound = 3 * max(quiet_median, 0.010)
        figure(f"{what}: bystander {kind} median", f"{median_now * 1000:.0f} ms", median_now <= bound,
               f"<= 3 x quiet, {bound * 1000:.0f} ms")


def log_lines(pattern):
    with open(LOG, errors="replace") as log:
        return [line for line in log if pattern in line]


class Background:
    """Runs work(stop) on threads until stopped; work returns a dict of counts."""

    def __init__(self, work, items):
        self.stop = threading.Event()
        self.counts = {}
        self.lock = threading.Lock()

        def run(item):
            mine = work(item, self.stop)
            with self.lock:
                for key, n in mine.items():
                    self.counts[key] = self.counts.get(key, 0) + n
        self.threads = [threading.Thread(target=run, args=(item,)) for item in items]
        for thread in self.threads:
            thread.start()

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()
        return self.counts


def web_connections():
    """The instrument's TCP connections on its port."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for line in list(lines)[1:]:
                    local, state = line.split()[1], line.split()[3]
                    count += 1 if state == "01" and int(local.split(":")[1], 16) == PORT else 0
        except OSError:
            pass
    return count


def stalled_bodies(quiet):
    """20 addresses x 60 connections announce a 64 KiB body and send nothing,
    and keep opening more while the bystander asks."""
    head = (b"POST /api/user-manager/open-login-session-with-username HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n")
    sources = addresses(20, 60)

    def hold(source, stop):
        held = []
        opened = 0
        while not stop.is_set():
            while len(held) < 60 and not stop.is_set():
                try:
                    sock = connect(source, timeout=5)
                    sock.sendall(head)
                    held.append(sock)
                    opened += 1
                except OSError:
                    break
            # Once a second the ones the instrument closed are replaced.
            stop.wait(1)
            open_now = [sock for sock in held if still_open([sock])]
            for sock in held:
                if sock not in open_now:
                    sock.close()
            held = open_now
        for sock in held:
            sock.close()
        return {"opened": opened}
    attack = Background(hold, sources)
    time.sleep(5)
    print(f"     the instrument holds {web_connections()} connections")
    under = bystander("127.0.9.1")
    counts = attack.finish()
    print(f"     20 addresses opened {counts.get('opened', 0)} stalled bodies")
    judge("20 addresses x 60 stalled bodies", quiet, under)


def keep_alive_gets(connections, seconds, source, path=b"/api/device-manager/clock", tokens=None, raw=None):
    """connections keep-alive connections send GETs back to back for seconds;
    answers by status. source: one address, or a list that the connections
    take in turn (and with it the Bearer tokens of tokens, when given); raw:
    the request to send instead of the GET."""
    sources = source if isinstance(source, list) else [source]
    deadline = time.monotonic() + seconds

    def loop(index, stop):
        answers = {}
        sock = None
        mine = sources[index % len(sources)]
        bearer = b"Authorization: Bearer " + tokens[index % len(tokens)].encode() + b"\r\n" if tokens else b""
        request = raw or b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + b"\r\n"
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                if sock is None:
                    sock = connect(mine, timeout=10)
                    answers["connects"] = answers.get("connects", 0) + 1
                sock.sendall(request)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
                while len(rest) < length:
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    rest += chunk
                status = int(head.split(b" ")[1])
                answers[status] = answers.get(status, 0) + 1
                if re.search(rb"Connection: close", head, re.I):
                    sock.close()
                    sock = None
            except (OSError, ValueError, AttributeError):
                answers["failed"] = answers.get("failed", 0) + 1
                if sock:
                    sock.close()
                sock = None
        if sock:
            sock.close()
        return answers
    return Background(loop, range(connections))


def open_gets(quiet):
    """One address keeps 62 connections of open GETs going; the refusals
    beyond its share are logged once a minute."""
    before = len(log_lines("Refused an open call"))
    closes_before = len(log_lines("Web server refuses"))
    start = time.monotonic()
    attack = keep_alive_gets(62, 40, "127.61.0.1")
    time.sleep(3)
    under = bystander("127.0.9.2")
    counts = attack.finish()
    seconds = time.monotonic() - start
    refusals = log_lines("Refused an open call")[before:]
    print(f"     one address x 62 connections for {seconds:.0f} s answered {counts}")
    judge("one address x 62 open GETs", quiet, under)
    reasons = {}
    for line in refusals:
        reason = re.split(r" \(|: ", line.split("Refused an open call: ", 1)[-1], maxsplit=1)[0].strip()
        reasons[reason] = reasons.get(reason, 0) + 1
    bound = int(seconds // 60) + 2
    worst = max(reasons.values()) if reasons else 0
    print(f"     log lines of refused open calls: {len(refusals)} {reasons}; "
          f"other refusals logged meanwhile: {len(log_lines('Web server refuses')) - closes_before}")
    figure("log lines per reason of refused open calls", worst, worst <= bound,
           f"<= {bound}: once a minute over {seconds:.0f} s")


def wrk_rate(connections, seconds=10, port=None):
    """2xx answers a second of wrk's GETs of the clock from one address."""
    import subprocess
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s",
                          f"http://127.0.0.1:{port or PORT}/api/device-manager/clock"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    total = int(re.search(r"(\d+) requests in", out).group(1))
    took = float(re.search(r"requests in ([\d.]+)s", out).group(1))
    other = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = int(other.group(1)) if other else 0
    print(f"     wrk {connections} connections: {total} answers in {took:.1f} s, {non2xx} not 2xx"
          f"{', socket errors ' + errors.group(1) if errors else ''}")
    return (total - non2xx) / took


def rates():
    at32 = [wrk_rate(32), wrk_rate(32)]
    at62 = [wrk_rate(62), wrk_rate(62)]
    print(f"     2xx a second: 32 connections {', '.join(f'{r:.0f}' for r in at32)}; "
          f"62 connections {', '.join(f'{r:.0f}' for r in at62)}")
    # Two runs each: the machine is shared, and its noise is no figure.
    figure("2xx rate at 62 connections against 32", f"{max(at62):.0f}/s against {max(at32):.0f}/s",
           max(at62) >= 0.95 * max(at32), ">= the rate at 32, within 5 % of noise")


def signed_file():
    """A large XML file to check: rows and no signature, so that each check
    reads all of it."""
    path = os.path.join(os.path.dirname(LOG), "check-me.xml")
    row = b"<entry><time>2026-01-01T00:00:00Z</time><user>sa</user><message>row</message></entry>\n"
    with open(path, "wb") as out:
        out.write(b'<?xml version="1.0" encoding="UTF-8"?>\n<entries xml:id="SignatureContent" Kind="AuditTrail">\n')
        out.write(row * ((8 << 20) // len(row)))
        out.write(b"</entries>\n")
    return path


def signature_checks(quiet):
    """One client checks signatures back to back."""
    with open(signed_file(), "rb") as source:
        data = source.read()

    def checks(_, stop):
        answers = {}
        while not stop.is_set():
            status, _, _ = timed_call("POST", "/api/archiver/prepare-check-signature", {"fileName": "trail.xml"},
                                      source="127.62.0.1")
            status, text, seconds = timed_call("POST", "/api/archiver/check-signature", raw=data,
                                               content_type="application/octet-stream", source="127.62.0.1")
            answers[status] = answers.get(status, 0) + 1
            answers["seconds"] = answers.get("seconds", 0) + seconds
        return answers
    attack = Background(checks, [0])
    time.sleep(3)
    under = bystander("127.0.9.3")
    counts = attack.finish()
    done = counts.get(200, 0)
    print(f"     back-to-back checks of a {len(data) >> 20} MiB file answered "
          f"{ {k: v for k, v in counts.items() if k != 'seconds'} }, "
          f"{counts.get('seconds', 0) / max(1, sum(v for k, v in counts.items() if k != 'seconds')):.2f} s each")
    judge("back-to-back signature checks", quiet, under)


def typing_person(name, source, typing=5, nonce_first=True):
    """A person opens a session, the page asks for the nonce, the person
    types the password for `typing` seconds, then logs in (nonce_first
    False: the nonce is asked once the password is typed)."""
    wait_for_login_ready()
    status, text, _ = timed_call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                                 source=source)
    if status != 200:
        return f"open {status} {text[:60]}"
    session = Session(as_json(text))
    if not nonce_first:
        time.sleep(typing)
    status, text, _ = timed_call("GET", "/api/user-manager/nonce", token=session.token, source=source)
    if status != 200:
        return f"nonce {status}"
    nonce = as_json(text)["data"]
    if nonce_first:
        time.sleep(typing)
    secret = base64.b64encode(SealedBox(PublicKey(session.key)).encrypt((nonce + PASSWORDS[name]).encode())).decode()
    status, text, _ = timed_call("POST", "/api/user-manager/login-with-password", {"password": secret},
                                 token=session.token, source=source)
    if status == 200:
        call("POST", "/api/user-manager/logout-session", token=session.token, source=source)
        return "in"
    return f"login {status} {text[:60]}"


def opening_sessions(name):
    """An attacker's work for Background: opens sessions of name by name as
    fast as its address is let; the answers by status."""
    def opens(source, stop):
        mine = {}
        while not stop.is_set():
            status, _, _ = timed_call("POST", "/api/user-manager/open-login-session-with-username",
                                      {"username": name}, source=source)
            mine[status] = mine.get(status, 0) + 1
            if status == 429:
                stop.wait(1)
        return mine
    return opens


def session_opens(quiet):
    """400 addresses open sessions by name as fast as they are let; a
    bystander asks and a person types a password meanwhile."""
    attack = Background(opening_sessions("sa"), addresses(400, 63))
    time.sleep(3)
    under = bystander("127.0.9.4")
    typed = [typing_person("ua2", f"127.0.9.{10 + i}") for i in range(5)]
    counts = attack.finish()
    print(f"     400 addresses' opens answered {counts}; the typing person: {typed}")
    judge("400-address session opens", quiet, under)
    logged_in = typed.count("in")
    figure("a person typing 5 s logs in during the session-open flood", f"{logged_in} of 5", logged_in == 5, "5 of 5")


def flood(what, quiet, sources, per_source, bystander_source, path=b"/api/device-manager/clock", tokens=None):
    """per_source keep-alive connections of each of sources send GETs of path
    back to back while the bystander asks."""
    wait_for_login_ready()
    attack = keep_alive_gets(len(sources) * per_source, 60, sources, path, tokens)
    time.sleep(3)
    under = bystander(bystander_source)
    counts = attack.finish()
    print(f"     {what} answered {counts}")
    judge(what, quiet, under)


def name_only_tokens(sources):
    """A session opened by name, with no password, from each source."""
    tokens = []
    for source in sources:
        # An address that has just flooded session opens has spent its
        # allowance: it gets one more every 6 s.
        session = None
        for _ in range(3):
            session = open_session("ua1", source)
            if session is not None:
                break
            time.sleep(6)
        check(f"a session opened by name from {source}", session is not None, opens_refused)
        tokens.append(session.token)
    return tokens


def bare_rate(connections, seconds=10):
    """2xx answers a second of wrk against a bare server of this machine: one
    thread answering each request at once (scripts/bare-http-server.c)."""
    import subprocess
    binary = os.path.join(os.path.dirname(LOG), "bare-http-server")
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "bare-http-server.c")], check=True)
    server = subprocess.Popen([binary], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        return wrk_rate(connections, seconds, port)
    finally:
        server.kill()
        server.wait()


def sequential_connections(count=1000):
    """count requests one after another, each on a new connection that the
    client closes after the answer (as curl in a loop does); how many were
    answered, and by status."""
    statuses = {}
    for _ in range(count):
        status = exchange(b"GET /api/device-manager/clock HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          source="127.0.10.1", timeout=30)
        statuses[status] = statuses.get(status, 0) + 1
    return statuses


def colleague_round(name, source):
    """One login round of a page: open by name, nonce, login, the first
    logged-in call, and a logout tried once. What went wrong, or "in"."""
    # As a person does: the login page shows once the instrument is ready
    # (a moment after the previous logout).
    wait_for_login_ready()
    status, text, _ = timed_call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                                 source=source)
    if status != 200:
        return f"open {status} {text[:50]}"
    session = Session(as_json(text))
    secret = sealed(session, PASSWORDS[name], source)
    if not secret:
        return "nonce refused"
    status, text, _ = timed_call("POST", "/api/user-manager/login-with-password", {"password": secret},
                                 token=session.token, source=source)
    if status != 200:
        return f"login {status} {text[:50]}"
    state, _, _ = timed_call("GET", "/api/user-manager/user-state", token=session.token, source=source)
    status, text, _ = timed_call("POST", "/api/user-manager/logout-session", token=session.token, source=source)
    if status != 200:
        return f"logout {status}"
    return "in" if state == 200 else f"user-state {state}"


def colleague_under(what, source, flood_of, seconds=60, rounds=9, reads=10):
    """While flood_of() runs for at least seconds, the colleague at source reads
    the clock and walks qa's login rounds (reads clock reads before each);
    then one more round after the flood."""
    wait_for_login_ready()
    start = time.monotonic()
    attack = flood_of()
    time.sleep(3)
    clock, walked = 0, []
    for _ in range(rounds):
        for _ in range(reads):
            status, _, _ = timed_call("GET", "/api/device-manager/clock", source=source)
            clock += 1 if status == 200 else 0
        walked.append(colleague_round("qa", source))
    while time.monotonic() - start < seconds:
        time.sleep(0.5)
    counts = attack.finish()
    wait_for_login_ready()
    after = colleague_round("qa", source)
    logged_in = walked.count("in")
    print(f"     {what}: flood answered {counts}; rounds {walked}; after the flood: {after}")
    share = clock * 100 // (rounds * reads)
    figure(f"{what}: colleague's clock reads served", f"{clock} of {rounds * reads} ({share} %)", share >= 95,
           ">= 95 %")
    figure(f"{what}: qa's login rounds", f"{logged_in} of {rounds}", logged_in == rounds, f"{rounds} of {rounds}")
    figure(f"{what}: the round after the flood", after, "already logged in" not in after, "not already logged in")


# What slow readers ask for: the API document (86 KB) and a static file (9 KB).
SLOW_PATHS = (b"/api-docs/oas-3.0.0.json", b"/images/KeyboardLowerScreen.svg")


def slow_readers(sources, per_source=62, low=36, high=150):
    """Each address of sources holds per_source connections that ask an
    answer and read it at low..high bytes a second through a small window;
    whatever ends is opened again. Counts: answers read whole, cut by the
    instrument, refused 503, connections that could not be opened."""
    def hold(source, stop):
        counts = {}
        held = {}
        index = 0

        def note(what):
            counts[what] = counts.get(what, 0) + 1

        def open_one():
            nonlocal index
            index += 1
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            sock.settimeout(5)
            try:
                sock.bind((source, 0))
                sock.connect(("127.0.0.1", PORT))
                sock.sendall(b"GET " + SLOW_PATHS[index % 2] + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            except OSError:
                sock.close()
                note("not opened")
                return
            sock.setblocking(False)
            note("opened")
            held[sock] = {"rate": low + (index * 37) % (high - low + 1), "data": b"", "credit": 0.0}

        # An answer the instrument cut still arrives whole from the queue it
        # had reached, at the reader's pace: the reader cannot tell, so it
        # opens one more connection every 0.1 s beyond its share, as a
        # determined attacker would, and the instrument's share per address
        # answers what is too many.
        last = time.monotonic()
        next_extra = last
        most = min(5 * per_source, 18000 // len(sources))
        while not stop.is_set():
            while len(held) < per_source and not stop.is_set():
                open_one()
            if time.monotonic() >= next_extra and len(held) < most:
                open_one()
                next_extra = time.monotonic() + 0.1
            stop.wait(0.1)
            now = time.monotonic()
            elapsed, last = now - last, now
            for sock, state in list(held.items()):
                state["credit"] += state["rate"] * elapsed
                want = int(state["credit"])
                if want < 1:
                    continue
                try:
                    chunk = sock.recv(want)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    state["credit"] -= len(chunk)
                    state["data"] += chunk
                    continue
                data = state["data"]
                head, _, body = data.partition(b"\r\n\r\n")
                length = re.search(rb"Content-Length: (\d+)", head, re.I)
                if data.startswith(b"HTTP/1.1 503"):
                    note("503")
                elif length and len(body) >= int(length.group(1)):
                    note("whole")
                else:
                    note("cut")
                sock.close()
                del held[sock]
        for sock in held:
            sock.close()
        return counts
    return Background(hold, sources)


def slow_reads():
    """The colleague in the readers' /24 and in another under 17 and 64
    addresses of slow readers, in one /24 and spread over /24s."""
    site_with_a_colleague()
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    print(f"     the instrument may open {open(f'/proc/{PID}/limits').read().split('Max open files')[1].split()[0]} "
          f"files; this client {limit[0]}")
    def holding(sources):
        attack = slow_readers(sources)
        time.sleep(15)
        print(f"     after 15 s the instrument holds {len(os.listdir(f'/proc/{PID}/fd'))} files", flush=True)
        return attack
    for count in (17, 64):
        one_network = [f"127.68.0.{66 + i}" for i in range(count)]
        spread = [f"127.69.{i}.1" for i in range(count)]
        colleague_under(f"{count} addresses of the colleague's /24 reading slowly", "127.68.0.7",
                        lambda: holding(one_network))
        print(f"     the instrument held {web_connections()} connections afterwards")
        colleague_under(f"{count} addresses over {count} /24s reading slowly", "127.0.9.20",
                        lambda: holding(spread))
    figure("crashes at the end", 0 if alive() else 1, alive(), "0")
    sys.exit(1 if failures else 0)


def opens_of_the_network(seconds=60):
    """40 addresses of the person's /24 open sessions by name as fast as they
    are let for at least `seconds`; meanwhile README's client logs in three
    times and a person typing 5 s five times with the nonce asked first and
    five times with the password typed first."""
    import subprocess
    import tempfile
    site_with_a_colleague()

    wait_for_login_ready()
    start = time.monotonic()
    attack = Background(opening_sessions("ua1"), [f"127.0.0.{100 + i}" for i in range(40)])
    time.sleep(3)
    client = []
    with tempfile.TemporaryDirectory() as jar:
        for i in range(3):
            wait_for_login_ready()
            done = subprocess.run([sys.executable, "web_client.py", "-p", str(PORT), "-u", "qa", "--cookies",
                                   os.path.join(jar, f"cookies-{i}.json"), "get", "/api/user-manager/user-state"],
                                  capture_output=True, text=True, timeout=120,
                                  env=dict(os.environ, KORVAN_PASSWORD_QA=PASSWORDS["qa"]))
            client.append("in" if done.returncode == 0 else (done.stdout + done.stderr).strip()[-80:])
    nonce_first = [typing_person("qa", "127.0.0.7") for _ in range(5)]
    password_first = [typing_person("qa", "127.0.0.8", nonce_first=False) for _ in range(5)]
    while time.monotonic() - start < seconds:
        time.sleep(0.5)
    counts = attack.finish()
    print(f"     40 addresses of the person's /24 opened sessions for {time.monotonic() - start:.0f} s: {counts}")
    print(f"     README's client: {client}; typing 5 s, nonce first: {nonce_first}; password first: {password_first}")
    figure("README's client logs in while its /24 opens sessions", f"{client.count('in')} of 3",
           client.count("in") == 3, "3 of 3")
    for order, results in (("nonce first", nonce_first), ("password first", password_first)):
        figure(f"a person typing 5 s logs in, {order}", f"{results.count('in')} of 5", results.count("in") == 5,
               "5 of 5")
    figure("crashes at the end", 0 if alive() else 1, alive(), "0")
    sys.exit(1 if failures else 0)


def colleague():
    """The colleague in the attacker's /24 (the attackers at .66 and up of
    127.66.0.0/24, the colleague at .7) and in another (127.0.9.20): floods of
    user-state by sessions opened by name, of nonces and of session opens from
    6 addresses x 62 connections for 60 s each; then 400 addresses opening
    sessions while a person types for 5 s; the old floods of "places"."""
    site_with_a_colleague()
    sources = [f"127.66.0.{66 + i}" for i in range(6)]
    body = json.dumps({"username": "ua1"}).encode()
    opens = (b"POST /api/user-manager/open-login-session-with-username HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    for where, source in (("same /24", "127.66.0.7"), ("another /24", "127.0.9.20")):
        wait_for_login_ready()
        tokens = name_only_tokens(sources)
        colleague_under(f"{where}, name-only user-state floods", source,
                        lambda: keep_alive_gets(6 * 62, 600, sources, b"/api/user-manager/user-state", tokens))
        wait_for_login_ready()
        tokens = name_only_tokens(sources)
        colleague_under(f"{where}, nonce floods", source,
                        lambda: keep_alive_gets(6 * 62, 600, sources, b"/api/user-manager/nonce", tokens))
        colleague_under(f"{where}, session-open floods", source,
                        lambda: keep_alive_gets(6 * 62, 600, sources, raw=opens))
    wait_for_login_ready()
    session_opens(bystander("127.0.9.0"))
    sys.exit(1 if failures else 0)


def places():
    """The places of logins and of logged-in calls under floods of open GETs
    from 4 and 32 addresses of one network and of GETs by sessions opened by
    name from 6; one client alone at 62 connections against a bare server;
    1,000 requests each on a new connection."""
    site_with_a_bystander()
    quiet = bystander("127.0.9.0")
    print(f"     quiet bystander: clock reads {len(served(quiet[0]))} of {len(quiet[0])}, median "
          f"{median(served(quiet[0])) * 1000:.0f} ms; logins {len(served(quiet[1]))} of {len(quiet[1])}, median "
          f"{median(served(quiet[1])) * 1000:.0f} ms")
    flood("4 addresses x 62 open GETs", quiet, addresses(4, 64), 62, "127.0.9.5")
    flood("32 addresses x 8 open GETs", quiet, addresses(32, 65), 8, "127.0.9.6")
    sources = addresses(6, 66)
    wait_for_login_ready()
    flood("6 name-only sessions x 62 GETs of user-state", quiet, sources, 62, "127.0.9.7",
          path=b"/api/user-manager/user-state", tokens=name_only_tokens(sources))
    client_alone()


def client_alone():
    """One client alone at 62 and 8 connections against a bare server of the
    same run (each twice, in turns, so that a change of the machine's load
    falls on both), and 1,000 requests each on a new connection."""
    alone, few, bare = [], [], []
    for _ in range(2):
        alone.append(wrk_rate(62))
        bare.append(bare_rate(62))
        few.append(wrk_rate(8))
    print(f"     2xx a second, one client alone: 62 connections {', '.join(f'{r:.0f}' for r in alone)}; "
          f"8 connections {', '.join(f'{r:.0f}' for r in few)}; bare server at 62 {', '.join(f'{r:.0f}' for r in bare)}"
          f"; load {os.getloadavg()[0]:.1f}")
    figure("one client alone at 62 connections against a bare server", f"{max(alone) / max(bare):.2f} x",
           max(alone) >= 0.7 * max(bare), ">= 0.7 x")
    statuses = sequential_connections()
    answered = sum(n for status, n in statuses.items() if status > 0)
    print(f"     1,000 requests each on a new connection: {statuses}")
    figure("requests each on a new connection answered", f"{answered} of 1000", answered == 1000, "1000 of 1000")
    figure("crashes at the end", 0 if alive() else 1, alive(), "0")
    sys.exit(1 if failures else 0)


def repeated_flood(rounds=10):
    """The 32-address flood of open GETs, rounds times over against one run,
    each with a bystander; stops at the first round the instrument does not
    outlive."""
    site_with_a_bystander()
    quiet = bystander("127.0.9.0")
    for round_ in range(rounds):
        flood(f"round {round_ + 1}: 32 addresses x 8 open GETs", quiet, addresses(32, 65), 8, "127.0.9.6")
        figure(f"round {round_ + 1}: the instrument still runs", 0 if alive() else 1, alive(), "0")
        if not alive():
            break
    sys.exit(1 if failures else 0)


def fair_shares():
    site_with_a_bystander()
    quiet = bystander("127.0.9.0")
    print(f"     quiet bystander: clock reads {len(served(quiet[0]))} of {len(quiet[0])}, median "
          f"{median(served(quiet[0])) * 1000:.0f} ms; logins {len(served(quiet[1]))} of {len(quiet[1])}, median "
          f"{median(served(quiet[1])) * 1000:.0f} ms")
    for attack in (stalled_bodies, open_gets, signature_checks, session_opens):
        wait_for_login_ready()
        attack(quiet)
    rates()
    figure("crashes at the end", 0 if alive() else 1, alive(), "0")
    sys.exit(1 if failures else 0)


# Connections that do nothing, each kind from every address of 16 /24s x 4
# addresses, 16 of each kind per address: 4,096 sockets, each opened again as
# soon as it is closed.
CHURN_KINDS = ("idle", "head", "body", "keep-alive")


def churn_connections(stop, counts, networks=16, per_network=4, each=16):
    """Runs in a process of its own until stop is set: idle connections, heads
    and bodies sent one byte every 2 s, and clock reads every 5 s on kept
    connections; counts what happened into counts (a shared dict)."""
    import asyncio
    tally = {}

    def note(what):
        tally[what] = tally.get(what, 0) + 1

    async def until_closed(reader, seconds):
        """False when the instrument closed the connection within seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data = await asyncio.wait_for(reader.read(4096), end - time.monotonic())
            except asyncio.TimeoutError:
                return True
            if not data:
                return False
            if data.startswith(b"HTTP/1.1 503"):
                note("503")
        return True

    async def one(kind, source):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0))
            except OSError:
                note("connect failed")
                await asyncio.sleep(0.1)
                continue
            note("connects")
            try:
                if kind == "idle":
                    while await until_closed(reader, 60) and not stop.is_set():
                        pass
                elif kind == "head":
                    for byte in b"GET /api/device-manager/clock HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n":
                        writer.write(bytes([byte]))
                        await writer.drain()
                        if stop.is_set() or not await until_closed(reader, 2):
                            break
                elif kind == "body":
                    writer.write(b"POST /api/user-manager/open-login-session-with-username HTTP/1.1\r\n"
                                 b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n")
                    while not stop.is_set():
                        writer.write(b" ")
                        await writer.drain()
                        if not await until_closed(reader, 2):
                            break
                else:
                    while not stop.is_set():
                        writer.write(b"GET /api/device-manager/clock HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        await writer.drain()
                        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                        await reader.readexactly(length)
                        note("clock reads")
                        if not await until_closed(reader, 5):
                            break
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, AttributeError, ValueError):
                pass
            finally:
                writer.close()

    async def run():
        tasks = [asyncio.ensure_future(one(kind, f"127.{60 + network}.0.{address + 1}"))
                 for network in range(networks) for address in range(per_network)
                 for kind in CHURN_KINDS for _ in range(each)]
        while not stop.is_set():
            await asyncio.sleep(0.5)
        await asyncio.sleep(2.5)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    asyncio.run(run())
    counts.update(tally)


def colleague_figures(source, reads=20, logins=5):
    """The colleague's median clock read (s) and its login rounds' times (s,
    None for a round that did not get in)."""
    times = []
    for _ in range(reads):
        status, _, seconds = timed_call("GET", "/api/device-manager/clock", source=source)
        if status == 200:
            times.append(seconds)
    rounds = []
    for _ in range(logins):
        try:
            wait_for_login_ready()
            start = time.monotonic()
            rounds.append(time.monotonic() - start if colleague_round("ua3", source) == "in" else None)
        except OSError:
            rounds.append(None)
    return median(times), len(times), rounds


def idle_churn(seconds=30):
    """The colleague's clock reads and login rounds, quiet and under the churn
    of connections that do nothing (CHURN_KINDS), in the same run."""
    import multiprocessing
    site_with_a_bystander()
    source = "127.0.0.20"
    quiet_clock, _, quiet_rounds = colleague_figures(source)
    quiet_round = median([r for r in quiet_rounds if r is not None])
    print(f"     quiet: clock read median {quiet_clock * 1000:.1f} ms, login round median {quiet_round:.2f} s")
    manager = multiprocessing.Manager()
    counts = manager.dict()
    stop = multiprocessing.Event()
    crowd = multiprocessing.Process(target=churn_connections, args=(stop, counts), daemon=True)
    crowd.start()
    try:
        time.sleep(10)
        start = time.monotonic()
        clock, served, rounds = colleague_figures(source, reads=10, logins=3)
        while time.monotonic() - start < seconds:
            time.sleep(0.5)
        elapsed = time.monotonic() - start + 10
    finally:
        stop.set()
        crowd.join(60)
    tally = dict(counts)
    print(f"     churn of {16 * 4 * 16 * len(CHURN_KINDS)} sockets for {elapsed:.0f} s: {tally} "
          f"({tally.get('connects', 0) / elapsed:.0f} connects a second)")
    got_in = [r for r in rounds if r is not None]
    print(f"     under the churn: clock read median {clock * 1000:.1f} ms ({served} of 10 served), "
          f"login rounds {[round(r, 2) if r is not None else None for r in rounds]}")
    figure("colleague's median clock read under the churn", f"{clock * 1000:.1f} ms, {clock / quiet_clock:.1f}x quiet",
           clock <= 10 * quiet_clock, "<= 10x quiet")
    figure("colleague's login rounds under the churn", f"median {median(got_in):.2f} s, {len(got_in)} of {len(rounds)}",
           len(got_in) == len(rounds) and median(got_in) <= 2, "all in, median <= 2 s")
    print(f"     quiet, same run: clock read median {quiet_clock * 1000:.1f} ms, login round median {quiet_round:.2f} s")
    sys.exit(1 if failures else 0)


def main():
    if len(sys.argv) > 5 and sys.argv[5] == "many":
        many_addresses()
    if len(sys.argv) > 5 and sys.argv[5] == "fair":
        fair_shares()
    if len(sys.argv) > 5 and sys.argv[5] == "places":
        places()
    if len(sys.argv) > 5 and sys.argv[5] == "colleague":
        colleague()
    if len(sys.argv) > 5 and sys.argv[5] == "alone":
        web_client.wait_for_login_ready()
        client_alone()
    if len(sys.argv) > 5 and sys.argv[5] == "flood32":
        repeated_flood()
    if len(sys.argv) > 5 and sys.argv[5] == "slow":
        slow_reads()
    if len(sys.argv) > 5 and sys.argv[5] == "opens":
        opens_of_the_network()
    if len(sys.argv) > 5 and sys.argv[5] == "churn":
        idle_churn()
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

#!/usr/bin/python3
"""Rounds of web logins and light requests against a desktop run, with the
program's memory after each round (scripts/memory-rounds-check.sh starts it).

    memory-rounds-client.py PORT PID ROUNDS LOGINS SECONDS
"""
import re
import subprocess
import sys

import web_client as web
from web_client import as_json, call, check

PORT, PID, ROUNDS, LOGINS, SECONDS = (int(value) for value in sys.argv[1:6])


def memory_kib():
    """RssAnon, VmRSS and the anonymous mappings' resident size (heap included), in KiB."""
    figures = {}
    with open(f"/proc/{PID}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("RssAnon", "VmRSS"):
                figures[name] = int(value.split()[0])
    heap = anonymous = 0
    with open(f"/proc/{PID}/smaps") as smaps:
        mapping = ""
        for line in smaps:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                fields = line.split()
                mapping = fields[5] if len(fields) > 5 else ""
            elif line.startswith("Anonymous:"):
                kib = int(line.split()[1])
                anonymous += kib
                heap += kib if mapping == "[heap]" else 0
    figures["heap"] = heap
    figures["other anonymous"] = anonymous - heap
    return figures


def log_in_and_out(source):
    """One browser login of sa from the given loopback address, and its logout
    (the instrument takes the next web login once its screen is back)."""
    web.wait_for_login_ready()
    status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": "sa"},
                        source=source)
    if status != 200:
        return False
    session = web.Session(as_json(text))
    status, text = session.login(session.seal(web.PASSWORDS["sa"]), source=source)
    ok = status == 200 and as_json(text).get("userState") == 1
    call("POST", "/api/user-manager/logout-session", token=session.token, source=source)
    return ok


def light_requests(seconds):
    """wrk's GETs of the clock on 8 connections kept open: the answers, and those not 2xx."""
    out = subprocess.run(["wrk", "-t", "2", "-c", "8", "-d", f"{seconds}s",
                          f"http://127.0.0.1:{PORT}/api/device-manager/clock"],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    total = int(re.search(r"(\d+) requests in", out).group(1))
    other = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return total, int(other.group(1)) if other else 0


def mib(kib):
    return f"{kib / 1024:.1f}"


def main():
    web.connect(PORT)
    web.quiet = True
    web.set_up_site()
    web.wait_for_login_ready()
    start = memory_kib()
    print(f"round  logins  requests  RssAnon MiB  heap MiB  other anonymous MiB  VmRSS MiB")
    print(f"{0:5}  {0:6}  {0:8}  {mib(start['RssAnon']):>11}  {mib(start['heap']):>8}  "
          f"{mib(start['other anonymous']):>19}  {mib(start['VmRSS']):>9}")
    logins = requests = refused = failed = 0
    rows = []
    for round_number in range(1, ROUNDS + 1):
        for i in range(LOGINS):
            # Session opens are rationed per address: each login comes from one of 250.
            if log_in_and_out(f"127.0.{10 + round_number % 200}.{i % 250 + 1}"):
                logins += 1
            else:
                failed += 1
        answered, not_ok = light_requests(SECONDS)
        requests += answered
        refused += not_ok
        now = memory_kib()
        rows.append(now)
        print(f"{round_number:5}  {logins:6}  {requests:8}  {mib(now['RssAnon']):>11}  {mib(now['heap']):>8}  "
              f"{mib(now['other anonymous']):>19}  {mib(now['VmRSS']):>9}", flush=True)
    print(f"failed logins {failed}, answers not 2xx {refused}")
    half = rows[len(rows) // 2]
    last = rows[-1]
    print(f"RssAnon: start {mib(start['RssAnon'])} MiB, round {len(rows) // 2 + 1} {mib(half['RssAnon'])} MiB, "
          f"last {mib(last['RssAnon'])} MiB; growth over the second half "
          f"{mib(last['RssAnon'] - half['RssAnon'])} MiB")
    check("every login of the rounds went through", failed == 0, f"{failed} failed")


if __name__ == "__main__":
    main()

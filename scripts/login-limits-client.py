#!/usr/bin/env python3
"""What wrong web passwords cost, against a running instrument with a site of
three administrators (web_client.PASSWORDS), over loopback addresses.

    login-limits-client.py PORT MINUTES PHASE DEVICE_FILE

PHASE "first" sets the site up and measures:
- quiet: how long a login takes (open, seal, log in) before the rest;
- typos: two wrong passwords then the right one from one address, the seconds
  until the typist is in (trying every quarter second), and whether another user of
  that address gets in at the first try meanwhile;
- the owner's device: ua1 logs in once from its browser, whose cookies (the
  device token among them) are kept in DEVICE_FILE;
- guessing from 1 and from 40 addresses.
PHASE "restarted" (the instrument restarted since, the same DEVICE_FILE):
- guessing from 400 addresses; quiet after.
Guessing: the addresses guess ua1's password, each once a minute, for MINUTES
minutes; every 30 s ua1 logs in from its device, from an address no guesser
uses, every other time one of the guessers' own /24. Printed: the guesses that reached a password check per minute, those
answered 429, and ua1's first tries that got in.
Exits non-zero when a figure misses its goal (the typist in within 5 s; the
neighbour in at once; ua1 in at every first try; at most 1 checked guess a
minute after the first minute).
"""
import base64
import sys
import time

import web_client
from nacl.public import PublicKey, SealedBox
from web_client import PASSWORDS, Session, as_json, call, set_up_site, wait_for_login_ready

web_client.connect(int(sys.argv[1]))
MINUTES = int(sys.argv[2])
PHASE = sys.argv[3]
OWNER = web_client.CookieJar(sys.argv[4])  # the owner's browser
OWNER_ADDRESS = "127.0.0.30"
# The owner's browser on a PC of the guessers' own /24 (127.40.0.0/24), not one of their addresses.
OWNER_AMONG_GUESSERS = "127.40.0.251"
failures = []


def figure(text, good=True):
    print(("ok   " if good else "FAIL ") + text, flush=True)
    if not good:
        failures.append(text)


class GuessSession(Session):
    def seal_with(self, nonce, secret):
        return base64.b64encode(SealedBox(PublicKey(self.key)).encrypt((nonce + secret).encode())).decode()


def open_session(name, source):
    for _ in range(40):
        status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                            source=source)
        if status == 200:
            return GuessSession(as_json(text))
        time.sleep(1)
    raise SystemExit(f"{source} opens no session for {name}: {status} {text}")


def timed_login(name, source, jar=None):
    """Seconds for a whole login, and the status of the login call."""
    start = time.monotonic()
    session = open_session(name, source)
    status, text = session.login(session.seal(PASSWORDS[name]), source=source, jar=jar)
    took = time.monotonic() - start
    if status == 200:
        log_out(session)
    return took, status, text


def log_out(session):
    """A logout while the instrument is busy for a moment is tried again."""
    for _ in range(60):
        if session.logout()[0] == 200:
            return
        time.sleep(0.5)
    raise SystemExit("a logout is refused for 30 s")


def quiet(when):
    times = []
    for _ in range(5):
        took, status, text = timed_login("sa", "127.0.0.21")
        if status != 200:
            figure(f"quiet login {when}: {status} {text}", False)
            return
        times.append(took)
    times.sort()
    figure(f"quiet login {when}: median {times[2] * 1000:.0f} ms, worst {times[-1] * 1000:.0f} ms (5 logins)")


def typos():
    office = "127.0.0.22"
    typist = open_session("ua2", office)
    for _ in range(2):
        typist.login(typist.seal("typo"), source=office)
    typed = time.monotonic()
    neighbour_took, neighbour, text = timed_login("sa", office)
    figure(f"typos: another user of the address at the first try: {neighbour} in {neighbour_took:.2f} s",
           neighbour == 200)
    sealed = typist.seal(PASSWORDS["ua2"])
    tries = 0
    while True:
        tries += 1
        status, text = typist.login(sealed, source=office)
        if status != 429:
            break
        time.sleep(0.25)
    took = time.monotonic() - typed
    figure(f"typos: two wrong then the right password: {status} after {took:.2f} s ({tries} tries)",
           status == 200 and took <= 5)
    if status == 200:
        log_out(typist)


def guessing(addresses):
    guessers = [f"127.40.{i // 250}.{i % 250 + 1}" for i in range(addresses)]
    # Sessions are bearer tokens: the guessers share a few (the instrument keeps
    # only so many without a login), each guess from its own address and with
    # no cookie a login gave.
    stranger = web_client.CookieJar()
    shared = [None] * 8
    pending = [None] * 8
    checked = [0] * MINUTES
    refused = 0
    reopened = 0
    owner_in = []
    owner_times = []
    start = time.monotonic()
    # Each address once a minute, spread over the minute.
    schedule = sorted((minute * 60 + i * 60 / len(guessers), i, address)
                      for minute in range(MINUTES) for i, address in enumerate(guessers))
    owner_at = [half * 30 + 15 for half in range(2 * MINUTES)]
    for at, i, address in schedule:
        while owner_at and owner_at[0] <= at:
            delay = start + owner_at.pop(0) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            # By turns from an address of its own network and from one of the guessers' network.
            took, status, text = timed_login("ua1", (OWNER_ADDRESS, OWNER_AMONG_GUESSERS)[len(owner_in) % 2], OWNER)
            owner_in.append(status == 200)
            owner_times.append(took)
        delay = start + at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        k = i % len(shared)
        for _ in range(2):
            if shared[k] is None:
                shared[k] = open_session("ua1", f"127.0.41.{k + 1}")
                pending[k] = None
                reopened += 1
            if pending[k] is None:
                status, text = call("GET", "/api/user-manager/nonce", token=shared[k].token, jar=stranger)
                if status != 200:
                    shared[k] = None  # displaced by newer sessions: open another
                    continue
                pending[k] = shared[k].seal_with(as_json(text)["data"], "guess-%d" % at)
            status, text = shared[k].login(pending[k], source=address, jar=stranger)
            if status in (400, 401) and "session is invalid" in text:
                shared[k] = None
                continue
            break
        if status == 429:
            refused += 1
        else:
            checked[min(int(at // 60), MINUTES - 1)] += 1
            pending[k] = None
    figure(f"guessing from {addresses} addresses: guesses that reached a check per minute: {checked} "
           f"(total {sum(checked)}, {refused} answered 429, {reopened} guessing sessions opened)",
           all(count <= 1 for count in checked[1:]))
    owner_times.sort()
    figure(f"guessing from {addresses} addresses: ua1 from its device in at the first try {sum(owner_in)} of "
           f"{len(owner_in)} (every other one from the guessers' /24), median login {owner_times[len(owner_times) // 2] * 1000:.0f} ms", all(owner_in))


wait_for_login_ready()
web_client.quiet = True
if PHASE == "first":
    set_up_site()
    quiet("before")
    typos()
    took, status, text = timed_login("ua1", OWNER_ADDRESS, OWNER)
    figure(f"ua1 logs in from its device before: {status}, a device token kept: {bool(OWNER.cookies)}",
           status == 200 and bool(OWNER.cookies))
    guessing(1)
    guessing(40)
else:
    guessing(400)
    quiet("after")
sys.exit(1 if failures else 0)

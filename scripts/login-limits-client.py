#!/usr/bin/env python3
"""What wrong web passwords cost, against a running instrument with a site of
three administrators (web_client.PASSWORDS), over loopback addresses.

    login-limits-client.py PORT MINUTES

Prints one line per figure:
- quiet: how long a login takes (open, seal, log in) before and after the rest;
- typos: two wrong passwords then the right one from one address, the seconds
  until the typist is in (trying every quarter second), and whether another user of
  that address gets in at the first try meanwhile;
- guessing: 40 addresses guessing ua1's password, each once a minute, for
  MINUTES minutes; ua1 logs in once a minute from an address that logged in as
  ua1 before. The guesses that reached a password check per minute, those
  answered 429, and ua1's first tries that got in.
Exits non-zero when a figure misses its goal (in within 5 s; the neighbour in
at once; ua1 in at every first try; at most 2 checked guesses a minute after
the first minute).
"""
import base64
import sys
import time

import web_client
from nacl.public import PublicKey, SealedBox
from web_client import PASSWORDS, Session, as_json, call, set_up_site, wait_for_login_ready

web_client.connect(int(sys.argv[1]))
MINUTES = int(sys.argv[2]) if len(sys.argv) > 2 else 5
GUESSERS = [f"127.0.40.{i}" for i in range(1, 41)]
OWNER_DEVICE = "127.0.0.30"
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


def timed_login(name, source):
    """Seconds for a whole login, and the status of the login call."""
    start = time.monotonic()
    session = open_session(name, source)
    status, text = session.login(session.seal(PASSWORDS[name]), source=source)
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


def guessing():
    # The owner's device: it has logged in as ua1 before.
    took, status, text = timed_login("ua1", OWNER_DEVICE)
    figure(f"guessing: ua1 logs in from its device before: {status}", status == 200)
    # Sessions are bearer tokens: the guessers share a few (the instrument keeps
    # only so many without a login), each guess from its own address.
    shared = [None] * 8
    pending = [None] * 8
    checked = [0] * MINUTES
    refused = 0
    reopened = 0
    owner_in = []
    owner_times = []
    start = time.monotonic()
    # Each address once a minute, spread over the minute.
    schedule = sorted((minute * 60 + i * 60 / len(GUESSERS), i, address)
                      for minute in range(MINUTES) for i, address in enumerate(GUESSERS))
    owner_at = [minute * 60 + 30 for minute in range(MINUTES)]
    for at, i, address in schedule:
        while owner_at and owner_at[0] <= at:
            delay = start + owner_at.pop(0) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            took, status, text = timed_login("ua1", OWNER_DEVICE)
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
                status, text = call("GET", "/api/user-manager/nonce", token=shared[k].token)
                if status != 200:
                    shared[k] = None  # displaced by newer sessions: open another
                    continue
                pending[k] = shared[k].seal_with(as_json(text)["data"], "guess-%d" % at)
            status, text = shared[k].login(pending[k], source=address)
            if status in (400, 401) and "session is invalid" in text:
                shared[k] = None
                continue
            break
        if status == 429:
            refused += 1
        else:
            checked[min(int(at // 60), MINUTES - 1)] += 1
            pending[k] = None
    figure(f"guessing: guesses that reached a check per minute: {checked} (total {sum(checked)}, "
           f"{refused} answered 429, {reopened} guessing sessions opened)", all(count <= 2 for count in checked[1:]))
    owner_times.sort()
    figure(f"guessing: ua1 in at the first try {sum(owner_in)} of {len(owner_in)}, median login "
           f"{owner_times[len(owner_times) // 2] * 1000:.0f} ms", all(owner_in))


wait_for_login_ready()
web_client.quiet = True
set_up_site()
quiet("before")
typos()
guessing()
quiet("after")
sys.exit(1 if failures else 0)

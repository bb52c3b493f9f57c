#!/usr/bin/python3
"""The service engineer's four procedures on a running desktop instrument,
over REST, as a browser of the service engineer drives them.

    service-walk-client.py PORT CONFIG_DIR DISPLAY [TOKEN_FILE]

On a userless instrument: a site is set up, its user administrator makes a
service engineer's token and the engineer logs in with it. With TOKEN_FILE
(a service engineer's token, as `web_client.py make-token` writes it) the
engineer logs in with that token instead, on an instrument that has its site
already; its password is asked for on the terminal (or taken from
KORVAN_PASSWORD_<NAME>, NAME the file's name without its extension). Then, with the
simulated anemometer on the inlet, an As-Found flow calibration and an
adjusted As-Left one; with the anemometer off (the inlet capped) a leak test;
the manual timer check (the head's measured time, which the instrument logs,
is compared with the countdown's length as the engineer's stopwatch would,
and PASSED or FAILED touched on the screen with xdotool); and an As-Found
time calibration against the time server the configuration names. Then the
engineer signs each of the four certificates (flow and time, As-Found and
As-Left) that nobody has signed yet, with the password once more, and reads
back the signer's name. Prints one line per procedure and per signature with
its result and exits non-zero unless all passed.
"""
import argparse
import base64
import json
import os
import re
import subprocess
import sys
import time

from web_client import PASSWORDS, Session, as_json, call, check, log_in, open_by_name, set_up_site, wait_for_login_ready
import web_client

web_client.connect(int(sys.argv[1]))
CONFIG = sys.argv[2]
DISPLAY = sys.argv[3]
results = []


def report(name, passed, detail):
    results.append(passed)
    print(f"==> {name}: {'PASSED' if passed else 'FAILED'} ({detail})", flush=True)


def touch(x, y):
    """A touch on the instrument's screen (the window fills the private display;
    the screens below the 26 pixels of the status bar)."""
    # A display that needs a cookie is reached through XAUTHORITY, or through
    # ~/.Xauthority when that is unset: both come along.
    env = {"DISPLAY": DISPLAY, "PATH": "/usr/bin:/bin"}
    env.update({name: os.environ[name] for name in ("XAUTHORITY", "HOME") if name in os.environ})
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, env=env)


def log_text():
    with open(f"{CONFIG}/korvan-app.log", encoding="utf-8", errors="replace") as log:
        return log.read()


def service_engineer():
    set_up_site()
    ua1 = log_in("ua1")
    engineer = {"uniqueUserName": "svc", "firstName": "Sven", "lastName": "Service", "type": 4,
                "allowedModels": 2, "pinValidityMonths": 6, "trainingExpiration": 4102444800,
                "password": ua1.seal("Service-Token-2026!")}
    status, text = call("POST", "/api/user-manager/create-web-token", engineer, ua1.token)
    check("the user administrator makes a service engineer's token", status == 200, text)
    image = base64.b64decode(as_json(text)["binaryData"])
    ua1.logout()
    wait_for_login_ready()
    status, text = call("POST", "/api/user-manager/open-login-session-with-token", raw=image,
                        content_type="application/octet-stream")
    check("the token opens a session", status == 200, text)
    svc = Session(as_json(text))
    status, text = svc.login(svc.seal("Service-Token-2026!"))
    check("the service engineer logs in", status == 200 and as_json(text).get("userState") == 1, text)
    svc.password = "Service-Token-2026!"
    return svc


def follow(progress_path, token, limit):
    """Confirms each dialog a browser may confirm until the run is back at the menu."""
    started = False
    idle = 0
    last = {}
    for _ in range(limit * 2):
        status, text = call("GET", progress_path, token=token)
        last = as_json(text)
        state = last.get("status", 0)
        # 3 the lid to confirm, 4 the anemometer's calibration date, 2 the result.
        if state in (2, 3, 4):
            call("POST", "/api/confirm-dialog", token=token)
        if state != 0:
            started = True
            idle = 0
        elif started:
            idle += 1
            if idle >= 4:
                return True
        time.sleep(0.5)
    print("     last progress:", last, flush=True)
    return False


def flow_calibration(token):
    status, text = call("POST", "/api/simulator/anemometer-settings", {"enable": True}, token)
    check("the simulated anemometer is placed on the inlet", status == 200, text)
    status, text = call("GET", "/api/flow-calibration/calibration-points", token=token)
    points = as_json(text)
    check("the instrument lists its calibration points", status == 200 and isinstance(points, list) and points, text)
    for name, kind, adjust, certificate in (("As-Found", 0, False, "as-found"), ("As-Left", 1, True, "as-left")):
        body = {"calibrationType": kind, "performAdjustment": adjust, "calibrationPoints": points}
        status, text = call("POST", "/api/flow-calibration/start", body, token)
        check(f"a flow calibration {name} starts", (status, text) == (200, "OK"), text)
        ended = follow("/api/flow-calibration/progress", token, 900)
        status, text = call("GET", f"/api/flow-calibration/certificate/{certificate}", token=token)
        read = as_json(text)
        outcome = read.get("calibrationResult") or []
        deviations = read.get("relativeDeviations") or []
        passed = ended and bool(outcome) and all(str(result) == "Passed" for result in outcome)
        report(f"flow calibration {name}", passed, f"results {outcome}, deviations {deviations} %")


def leak_test(token):
    status, text = call("POST", "/api/simulator/anemometer-settings", {"enable": False}, token)
    check("the anemometer is taken off and the inlet capped", status == 200, text)
    status, text = call("GET", "/api/leak-test/start?interactive=false", token=token)
    check("the leak test starts", (status, text) == (200, "Ok"), text)
    outcome = {}
    for _ in range(600):
        outcome = as_json(call("GET", "/api/leak-test/progress", token=token)[1])
        if outcome.get("state") in (2, 3):
            break
        time.sleep(0.5)
    pressure = call("GET", "/api/leak-test/result/pressure", token=token)[1]
    verdict = call("GET", "/api/leak-test/result/success", token=token)[1]
    call("GET", "/api/leak-test/status/acknowledge", token=token)
    report("leak test", outcome.get("state") == 2, f"{verdict} mean pressure {pressure} Pa")


def timer_check(token, tolerance_percent):
    before = log_text().count("Manual timer check: the head measured")
    status, text = call("GET", "/api/manual-time-check/start", token=token)
    check("the timer check starts", (status, text) == (200, "OK"), text)
    time.sleep(1)
    touch(160, 210)  # OK on the instruction screen starts the countdown
    measured = None
    for _ in range(1200):
        found = re.findall(r"Manual timer check: the head measured ([0-9.]+) s of ([0-9.]+) s", log_text())
        if len(found) > before:
            measured = tuple(float(value) for value in found[-1])
            break
        time.sleep(0.5)
    check("the countdown ends with the head's measured time", measured is not None)
    head, length = measured
    passed = abs(head - length) <= length * tolerance_percent / 100
    time.sleep(1)
    touch(82 if passed else 238, 210)  # PASSED or FAILED on the conclusion
    for _ in range(20):
        if as_json(call("GET", "/api/manual-time-check/progress", token=token)[1]).get("state") == 0:
            break
        time.sleep(0.5)
    report("timer check", passed, f"head {head:.2f} s for a countdown of {length:.0f} s, "
                                  f"tolerance {tolerance_percent} %")


def time_calibration(token):
    status, text = call("GET", "/api/time-calibration/default-ntp-server", token=token)
    server = as_json(text).get("address", "")
    check("the configuration names a time server", status == 200 and server, text)
    status, text = call("POST", "/api/time-calibration/start", {"calibrationType": 0, "timeServer": server}, token)
    check("the time calibration starts", (status, text) == (200, "OK"), text)
    failed = False
    started = False
    for _ in range(900):
        progress = as_json(call("GET", "/api/time-calibration/progress", token=token)[1])
        state = progress.get("status", 0)
        if state == 3:
            failed = True
            break
        if state == 2:
            call("POST", "/api/confirm-dialog", token=token)
        if state != 0:
            started = True
        elif started:
            break
        time.sleep(0.5)
    status, text = call("GET", "/api/time-calibration/certificate/as-found", token=token)
    read = as_json(text)
    result = read.get("calibrationResult")
    passed = not failed and status == 200 and str(result) == "Passed"
    detail = (f"the server {server} did not answer: the instrument shows the error" if failed
              else f"server {server}, result {result}, deviation {read.get('relativeDeviation')}")
    report("time calibration", passed, detail)


def sign_certificates(session):
    """A certificate holds its result; it becomes the record of a calibration
    once the engineer has signed it (name and password, sealed to the session)."""
    name = session.state().get("uniqueUserName", "")
    for procedure in ("flow", "time"):
        for which in ("as-found", "as-left"):
            path = f"/api/{procedure}-calibration/certificate/{which}"
            status, text = call("GET", path, token=session.token)
            if status != 200:
                report(f"{procedure} certificate {which} signed", False, f"not readable: {status} {text}")
                continue
            if as_json(text).get("calibrationUserName"):
                print(f"==> {procedure} certificate {which}: signed already by "
                      f"{as_json(text)['calibrationUserName']}", flush=True)
                continue
            body = {"uniqueUserName": name, "encryptedPassword": session.seal(session.password)}
            for _ in range(60):
                status, text = call("POST", f"/api/{procedure}-calibration/sign-certificate/{which}", body,
                                    session.token)
                if status != 429:
                    break
                time.sleep(1)
                body["encryptedPassword"] = session.seal(session.password)
            if status != 200 or not as_json(text).get("success"):
                report(f"{procedure} certificate {which} signed", False, f"{status} {text}")
                continue
            # The head writes the signature: the name shows once it has.
            signer = ""
            for _ in range(120):
                signer = as_json(call("GET", path, token=session.token)[1]).get("calibrationUserName", "")
                if signer:
                    break
                time.sleep(0.5)
            report(f"{procedure} certificate {which} signed", bool(signer), f"signed by '{signer}'")


def main():
    wait_for_login_ready()
    session = None
    if len(sys.argv) > 4:
        session = web_client._logged_in(argparse.Namespace(token=sys.argv[4], user=None))
    else:
        session = service_engineer()
    token = session.token
    config = json.load(open(f"{CONFIG}/korvan-app-config.json"))
    tolerance = config.get("TimeCalibration", {}).get("ToleranceInPercent", 0.25)
    try:
        flow_calibration(token)
        leak_test(token)
        timer_check(token, tolerance)
        time_calibration(token)
        sign_certificates(session)
    finally:
        # The instrument is left to its next user, also when a step broke off.
        session.logout()
    print(f"{sum(results)} of {len(results)} procedures and signatures passed", flush=True)
    sys.exit(0 if all(results) else 1)


main()

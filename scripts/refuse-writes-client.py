#!/usr/bin/env python3
"""The browser side of scripts/refuse-writes-check.sh, in three steps:

    refuse-writes-client.py PORT STATE_FILE prepare   # files writable
    refuse-writes-client.py PORT STATE_FILE refused   # the files refuse writes
    refuse-writes-client.py PORT STATE_FILE count CONFIG_DIR  # after kill and restart

prepare sets a site up (sa, ua1, ua2), a service engineer (svc, by token) and
an operator (olga); then, on a medium that takes writes, the changes whose
audit rows must name their requester: ten settings changes and five
approvals each followed at once by the requester's logout, and It leaves one
change waiting for approval.

refused drives every settings, serial-number, approval and user route once
and notes each answer with what a 200 would have put on the medium; last, an
anonymous remote start while sa is logged in on the web (its rows must name
nobody).

count, on the restarted instrument, prints the 200 answers whose change is not
on the medium and the rows naming someone other than the requester.
"""
import json
import sqlite3
import sys
import time

import web_client
from web_client import PASSWORDS, Session, as_json, call, check, set_up_site, wait_for_login_ready

web_client.connect(int(sys.argv[1]))
STATE = sys.argv[2]
STEP = sys.argv[3]
SVC_PASSWORD = "Service-Token-2026!"
OLGA_PASSWORD = "Operator-Olga-2026!"


SOURCES = iter(range(10, 250))


def log_in(name, password=None):
    """A login from a loopback address of its own: one host may open only a
    few sessions at once, and this script opens many in a row."""
    source = f"127.0.0.{next(SOURCES)}"
    wait_for_login_ready()
    status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": name},
                        source=source)
    check(f"{name} opens a session by name", status == 200, text)
    session = Session(as_json(text))
    status, text = session.login(session.seal(password or PASSWORDS[name]), source=source)
    check(f"{name} logs in", status == 200 and as_json(text).get("userState") == 1, text)
    return session


def load():
    with open(STATE, encoding="utf-8") as file:
        return json.load(file)


def save(state):
    with open(STATE, "w", encoding="utf-8") as file:
        json.dump(state, file, indent=1)


def service_engineer(state):
    """A service engineer's session through the token a user administrator made."""
    wait_for_login_ready()
    with open(state["svc_token"], "rb") as file:
        image = file.read()
    status, text = call("POST", "/api/user-manager/open-login-session-with-token", raw=image,
                        content_type="application/octet-stream")
    check("the token opens a session", status == 200, text)
    svc = Session(as_json(text))
    status, text = svc.login(svc.seal(SVC_PASSWORD))
    check("the service engineer logs in", status == 200, text)
    return svc


def approval(session, name, accept=True):
    return {"status": accept, "reason": "checked by " + name, "uniqueUserName": name,
            "authorization": session.seal(PASSWORDS[name])}


def prepare():
    import base64
    state = {"expect_rows": [], "answers": []}
    wait_for_login_ready()
    set_up_site()

    ua1 = log_in("ua1")
    olga = {"uniqueUserName": "olga", "firstName": "Olga", "lastName": "Operator", "type": 1, "userStatus": 1,
            "allowedModels": 3, "pinValidityMonths": 6, "properties": {}, "password": ua1.seal(OLGA_PASSWORD)}
    status, text = call("POST", "/api/user-manager/local-user", olga, ua1.token)
    check("an operator is added", status == 200, text)
    engineer = {"uniqueUserName": "svc", "firstName": "Sven", "lastName": "Service", "type": 4,
                "allowedModels": 2, "pinValidityMonths": 6, "trainingExpiration": 4102444800,
                "password": ua1.seal(SVC_PASSWORD)}
    status, text = call("POST", "/api/user-manager/create-web-token", engineer, ua1.token)
    check("a service engineer's token", status == 200, text)
    state["svc_token"] = STATE + ".svc-token"
    with open(state["svc_token"], "wb") as file:
        file.write(base64.b64decode(as_json(text)["binaryData"]))
    ua1.logout()

    # Ten changes, each followed at once by the logout of whoever made it.
    for i in range(10):
        sa = log_in("sa")
        label = f"Label-{i}"
        status, text = call("POST", "/api/settings/write/InstrumentLabel", label, sa.token)
        check(f"sa changes the label to {label}", status == 200, text)
        sa.logout()
        state["expect_rows"].append({"message": "Changed instrument label", "parameter": label, "user": "sa"})
    # Five approvals, each followed at once by the approver's logout.
    for i in range(5):
        sa = log_in("sa")
        units = i % 2 == 0
        status, text = call("POST", "/api/settings/write/UsUnits", units, sa.token)
        check("sa changes the units", status == 200, text)
        status, text = call("POST", "/api/settings/new/validate/UsUnits", approval(sa, "sa"), sa.token)
        check("sa approves the units", status == 200, text)
        sa.logout()
        state["expect_rows"].append({"message": "Accept units setting change", "parameter": "checked by sa", "user": "sa",
                                     "prefix": True})
    # One change left waiting, for the approval that the refusing medium must
    # refuse; a secret written, so that its files are there to refuse.
    sa = log_in("sa")
    status, text = call("POST", "/api/settings/write/InstrumentLabel", "Waiting-Label", sa.token)
    check("a change is left waiting", status == 200, text)
    status, text = call("POST", "/api/secret-settings/write/ActiveDirectory",
                        raw=sa.seal(json.dumps({"TechnicalUserPassword": "prepared-word"})).encode(),
                        token=sa.token)
    check("a secret is written", status == 200, text)
    sa.logout()
    save(state)


def note(state, route, status, text, on_medium):
    """on_medium: what must be read back after the restart when the answer was 200."""
    print(f"     {route}: {status} {text[:80]}", flush=True)
    state["answers"].append({"route": route, "status": status, "on_medium": on_medium})


def refused():
    state = load()
    sa = log_in("sa")
    for route, body, on_medium in (
            ("/api/settings/write/InstrumentLabel", "Refused-Label",
             {"setting": "InstrumentLabel", "value": "Refused-Label"}),
            ("/api/settings/write/", {"InstrumentLabel": "Refused-Tree", "UsUnits": True},
             {"setting": "InstrumentLabel", "value": "Refused-Tree"}),
            ("/api/settings/write/", {"InstrumentLabel": "Refused-Bad", "InactivityTimeout": "soon"},
             {"setting": "InstrumentLabel", "value": "Refused-Bad"})):
        status, text = call("POST", route, body, sa.token)
        note(state, route, status, text, on_medium)
    status, text = call("POST", "/api/secret-settings/write/ActiveDirectory",
                        raw=sa.seal(json.dumps({"TechnicalUserPassword": "refused-word"})).encode(),
                        token=sa.token)
    note(state, "/api/secret-settings/write/ActiveDirectory", status, text, {"secret": "refused-word"})
    status, text = call("POST", "/api/settings/new/validate/InstrumentLabel", approval(sa, "sa"), sa.token)
    note(state, "/api/settings/new/validate/InstrumentLabel", status, text,
         {"original": "InstrumentLabel", "value": "Waiting-Label"})
    sa.logout()

    svc = service_engineer(state)
    for route, body, on_medium in (
            ("/api/service/serial-number", {"serialNumber": "KV-REFUSED"}, {"instrument": "KV-REFUSED"}),
            ("/api/service/components/serialnumber", {"name": "Blower", "serialNumber": "BL-REFUSED"},
             {"component": "Blower", "serial": "BL-REFUSED"}),
            ("/api/service/components/usagetime", {"name": "Blower"}, {"usage_reset": "Blower"})):
        status, text = call("POST", route, body, svc.token)
        note(state, route, status, text, on_medium)
    status, text = call("POST", "/api/settings/write/InstrumentLabel", "Refused-By-Svc", svc.token)
    note(state, "/api/settings/write/InstrumentLabel (svc)", status, text,
         {"setting": "InstrumentLabel", "value": "Refused-By-Svc"})
    svc.logout()

    ua1 = log_in("ua1")
    piet = {"uniqueUserName": "piet", "firstName": "Piet", "lastName": "Operator", "type": 1, "userStatus": 1,
            "allowedModels": 3, "pinValidityMonths": 6, "properties": {}, "password": ua1.seal(OLGA_PASSWORD)}
    status, text = call("POST", "/api/user-manager/local-user", piet, ua1.token)
    note(state, "/api/user-manager/local-user", status, text, {"user": "piet"})
    status, text = call("GET", "/api/user-manager/local-user/olga", token=ua1.token)
    olga = as_json(text) if status == 200 else {}
    if olga:
        olga["firstName"] = "Olga-Refused"
        olga.pop("password", None)
        status, text = call("PUT", "/api/user-manager/local-user/olga", olga, ua1.token)
        note(state, "PUT /api/user-manager/local-user/olga", status, text, {"user": "olga", "firstName": "Olga-Refused"})
    status, text = call("POST", "/api/user-settings/block-user", {"unique_name": "olga"}, ua1.token)
    note(state, "/api/user-settings/block-user", status, text, {"blocked": "olga"})
    status, text = call("POST", "/api/user-manager/update-local-password",
                        {"password": ua1.seal(PASSWORDS["ua1"] + "\n" + "User-Admin-One-2027!")}, ua1.token)
    note(state, "/api/user-manager/update-local-password", status, text, {"password": "ua1"})
    ua1.logout()
    # Last, a remote start that proves nobody while sa is logged in on the web;
    # the run's result waits on the screen for a touch, so nothing follows it.
    sa = log_in("sa")
    status, text = call("GET", "/api/sampling/start?delay=0&volume=50")
    print(f"     anonymous remote start while sa is logged in: {status} {text}", flush=True)
    state["anonymous_start"] = status == 200
    for _ in range(60):
        if call("GET", "/api/device-state")[0] == 429:
            break
        time.sleep(0.5)
    state["logout_during_run"] = sa.logout()[0]
    print(f"     sa's logout during the remote run: {state['logout_during_run']}", flush=True)
    for message in ("Start Sampling", "Blower started"):
        state["expect_rows"].append({"message": message, "user": "None", "after_start": True})
    time.sleep(5)
    save(state)


def count(config):
    state = load()
    not_kept = []
    sa = log_in("sa")
    for answer in state["answers"]:
        if answer["status"] != 200:
            continue
        want = answer["on_medium"]
        kept = True
        if "setting" in want:
            status, text = call("GET", "/api/settings/read/" + want["setting"])
            kept = as_json(text) == want["value"]
        elif "original" in want:
            status, text = call("GET", "/api/settings/original/read/" + want["original"])
            kept = as_json(text) == want["value"]
        elif "instrument" in want or "component" in want:
            status, text = call("GET", "/api/service/components")
            listing = as_json(text)
            kept = False
            if "component" in want:
                for component in listing.get("components", []):
                    kept = kept or (component.get("name") == want["component"] and
                                    component.get("serialNumber") == want["serial"])
            else:
                with open(f"{config}/instrument-components.json", encoding="utf-8") as file:
                    kept = json.load(file).get("HwSerialNumber") == want["instrument"]
        elif "usage_reset" in want:
            # A fresh desktop run has counted no blower time yet: a reset
            # cannot be told from none, so it is not judged.
            kept = None
        elif "secret" in want:
            # No route reads a secret back: the file itself is looked at.
            with open(f"{config}/instrument-secret-settings.json", encoding="utf-8") as file:
                kept = want["secret"] in file.read()
        else:
            ua1 = log_in("ua1") if "password" not in want else None
            if "user" in want:
                status, text = call("GET", "/api/user-manager/local-user/" + want["user"], token=ua1.token)
                kept = status == 200 and all(as_json(text).get(k) == v for k, v in want.items() if k != "user")
            elif "blocked" in want:
                status, text = call("GET", "/api/user-settings/blocked-users", token=ua1.token)
                kept = want["blocked"] in text
            if ua1:
                ua1.logout()
            if "password" in want:
                source = f"127.0.0.{next(SOURCES)}"
                status, text = call("POST", "/api/user-manager/open-login-session-with-username",
                                    {"username": want["password"]}, source=source)
                session = Session(as_json(text)) if status == 200 else None
                kept = session is not None and session.login(session.seal("User-Admin-One-2027!"),
                                                              source=source)[0] == 200
                if session:
                    session.logout()
        if kept is False:
            not_kept.append(answer["route"])
    sa.logout()

    wrong = []
    database = sqlite3.connect(f"file:{config}/korvan-report.sqlite?mode=ro", uri=True)
    rows = database.execute(
        "SELECT a.id, a.message, a.user_first, a.unique_name, p.parameter FROM audittrail a "
        "LEFT JOIN parameters p ON p.audittrail_id = a.id ORDER BY a.id").fetchall()
    start_id = 0
    for row_id, message, _, _, _ in rows:
        if message == "Start Sampling" and state.get("anonymous_start"):
            start_id = row_id
            break
    checked = 0
    for expected in state["expect_rows"]:
        matches = []
        for row_id, message, first, unique, parameter in rows:
            if message != expected["message"]:
                continue
            if expected.get("after_start") and (start_id == 0 or row_id < start_id):
                continue
            if "parameter" in expected:
                text = parameter or ""
                if expected.get("prefix") and not text.startswith(expected["parameter"]):
                    continue
                # The change's new value ends the parameter ("template^old^new").
                if not expected.get("prefix") and not text.endswith("^" + expected["parameter"]):
                    continue
            matches.append(unique or first)
            if expected.get("after_start"):
                break
        if not matches:
            print(f"     no row found for {expected}", flush=True)
            continue
        checked += 1
        if any(name != expected["user"] for name in matches):
            wrong.append(f"{expected['message']} ({expected.get('parameter', '')}) names {matches}")
    print(f"==> 200 answers: {sum(1 for a in state['answers'] if a['status'] == 200)} of {len(state['answers'])} "
          f"while the files refused writes", flush=True)
    unjudged = [a["route"] for a in state["answers"] if a["status"] == 200 and "usage_reset" in a["on_medium"]]
    if unjudged:
        print(f"     200 answers not judged (nothing to tell them by): {unjudged}", flush=True)
    print(f"==> 200 answers whose change is not on the medium after the restart: {len(not_kept)} (goal 0)"
          + (f": {not_kept}" if not_kept else ""), flush=True)
    print(f"==> rows naming someone other than the requester: {len(wrong)} of {checked} checked (goal 0)"
          + (f": {wrong}" if wrong else ""), flush=True)
    print(f"==> sa's logout during the anonymous remote run answered {state.get('logout_during_run')}", flush=True)
    return 0 if not not_kept and not wrong else 1


web_client.quiet = True
if STEP == "prepare":
    prepare()
elif STEP == "refused":
    refused()
else:
    sys.exit(count(sys.argv[4]))

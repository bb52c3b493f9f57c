#!/usr/bin/env python3
"""A browser's road through the login of a running instrument, over REST.

    web-login-client.py PORT PHASE

PHASE "first" runs on a userless instrument: the userless session sets up a
site with sealed passwords, a user administrator logs in and out and manages
users, a service engineer's token is made and logs in, replays are refused,
wrong web passwords make the user's name wait instead of blocking it, the
right password after ten refused tries (a new nonce each) is taken, and a
6 KiB head is answered while a 20 KiB one gets 431. PHASE "restarted" runs after the instrument was started again and checks
that the user logs in. Prints one line
per check and exits non-zero at the first failure.
"""
import base64
import json
import socket
import sys
import time

from web_client import PASSWORDS, Session, as_json, call, check, log_in, open_by_name, wait_for_login_ready
import web_client

web_client.connect(int(sys.argv[1]))
PHASE = sys.argv[2]


def first():
    status, text = call("GET", "/api/user-manager/userless-session")
    check("the userless session", status == 200, text)
    userless = Session(as_json(text))
    state = userless.state()
    check("the userless session reports userState 2, type 5", state["userState"] == 2 and state["type"] == 5, state)

    def admin(name, first_name):
        return {"uniqueUserName": name, "firstName": first_name, "lastName": "Site", "pinValidityMonths": 0,
                "password": userless.seal(PASSWORDS[name])}
    site = {"systemAdministrator": admin("sa", "Sam"), "userAdministrator1": admin("ua1", "Ulla"),
            "userAdministrator2": admin("ua2", "Uwe")}
    plain = json.loads(json.dumps(site))
    for member in plain.values():
        member["password"] = "plain-text-password"
    status, text = call("POST", "/api/user-manager/initialize-new-site", plain, userless.token)
    check("plain-text site passwords are refused", (status, text) == (400, "User data is invalid"), text)
    status, text = call("POST", "/api/user-manager/initialize-new-site", site, userless.token)
    check("the userless session sets up a site with sealed passwords", (status, text) == (200, "OK"), text)

    ua1 = log_in("ua1")
    check("user-state shows the administrator logged in", ua1.state()["uniqueUserName"] == "ua1")
    status, text = call("GET", "/api/user-manager/device-login-state")
    check("the device reports a login", as_json(text).get("status") == 2, text)

    lab = {"uniqueUserName": "lab", "firstName": "Lara", "lastName": "Lab", "type": 1, "userStatus": 1,
           "allowedModels": 3, "pinValidityMonths": 6, "properties": {}, "password": ua1.seal("Lab-Operator-2026!")}
    status, text = call("POST", "/api/user-manager/local-user", lab, ua1.token)
    check("the user administrator creates an operator", (status, text) == (200, "OK"), text)
    lab.update({"firstName": "Lena", "password": None})
    status, text = call("PUT", "/api/user-manager/local-user/lab", lab, ua1.token)
    check("the user administrator modifies the operator", (status, text) == (200, "OK"), text)
    status, text = call("GET", "/api/user-manager/local-user/lab", token=ua1.token)
    read = as_json(text)
    check("the modified user reads back without a password",
          status == 200 and read["firstName"] == "Lena" and read["password"] == "" and "Lab-Operator" not in text, text)
    status, text = call("POST", "/api/user-settings/block-user", {"unique_name": "lab"}, ua1.token)
    check("the user administrator blocks the operator", (status, text) == (200, "OK"), text)
    status, text = call("GET", "/api/user-settings/blocked-users", token=ua1.token)
    check("the blocked list names the operator", as_json(text).get("userIds") == [{"unique_name": "lab"}], text)
    status, text = call("POST", "/api/user-settings/unblock-user", {"unique_name": "lab"}, ua1.token)
    check("the user administrator unblocks the operator", (status, text) == (200, "OK"), text)
    status, text = call("GET", "/api/user-manager/all-local-users", token=ua1.token)
    names = sorted(user["uniqueUserName"] for user in as_json(text))
    check("the user list", names == ["lab", "sa", "ua1", "ua2"], text)

    token_user = {"uniqueUserName": "svc", "firstName": "Sven", "lastName": "Service", "type": 4,
                  "allowedModels": 2, "pinValidityMonths": 6, "trainingExpiration": 4102444800,
                  "password": ua1.seal("Service-Token-2026!")}
    status, text = call("POST", "/api/user-manager/create-web-token", token_user, ua1.token)
    check("the user administrator makes a service engineer's token", status == 200, text)
    image = base64.b64decode(as_json(text)["binaryData"])

    status, text = ua1.logout()
    check("logout answers the caller logged out", status == 200 and as_json(text)["userState"] == 0, text)
    check("user-state shows logged out", ua1.state()["userState"] == 0)

    status, text, _ = open_by_name("lab")
    check("an operator is refused", (status, text) == (400, "Operators are not allowed to login by web UI"), text)

    wait_for_login_ready()
    status, text = call("POST", "/api/user-manager/open-login-session-with-token", raw=image,
                        content_type="application/octet-stream")
    check("the token image opens a session", status == 200, text)
    svc = Session(as_json(text))
    check("the token has a password", svc.password_missing is False)
    status, text = svc.login(svc.seal("Service-Token-2026!"))
    check("the token's user logs in with a sealed password",
          status == 200 and as_json(text)["uniqueUserName"] == "svc" and as_json(text)["userState"] == 1, text)
    status, text = svc.logout()
    # The token's user is known only while the token is presented.
    check("the token's user logs out", status == 200 and as_json(text)["userState"] != 1, text)
    status, text = call("GET", "/api/user-manager/device-login-state")
    check("nobody is logged in", as_json(text).get("status") == 1, text)

    status, text, ua2 = open_by_name("ua2")
    check("ua2 opens a session", status == 200, text)
    for i in range(10):
        call("GET", "/api/user-manager/nonce", token=ua2.token)
    status, text = call("GET", "/api/user-manager/nonce", token=ua2.token)
    check("an 11th unused nonce replaces the oldest", status == 200, text)
    sealed = ua2.seal("wrong")
    tries = ua2.state()["remainingLoginTries"]
    check("the instrument's maximum of failed logins applies", tries >= 2, tries)
    status, text = ua2.login(sealed)
    check("a wrong password is refused", (status, text) == (400, "Pasword was entered wrong"), text)
    status, text = ua2.login(sealed)
    check("a replayed sealed password is refused", (status, text) == (400, "Pasword was entered wrong"), text)
    # Wrong web passwords block nobody: each after the first makes the name's
    # next web login wait, whatever host it comes from.
    status, text = ua2.login(ua2.seal("wrong"), source="127.0.0.12")
    check("a second wrong password is refused", (status, text) == (400, "Pasword was entered wrong"), text)
    status, text = ua2.login(ua2.seal(PASSWORDS["ua2"]), source="127.0.0.13")
    check("right after it the name waits, from another host too",
          (status, text) == (429, "Too many failed logins. Try again later"), text)
    check("nobody is blocked and no try is spent", ua2.state()["remainingLoginTries"] == tries, ua2.state())
    # A page that asks a new nonce for each try while the name waits: the
    # right password after ten refused tries is taken.
    refused = 0
    while refused < 10:
        status, text = ua2.login(ua2.seal(PASSWORDS["ua2"]), source="127.0.0.13")
        if status != 429:
            break
        refused += 1
    for _ in range(120):
        if status != 429:
            break
        time.sleep(0.5)
        status, text = ua2.login(ua2.seal(PASSWORDS["ua2"]), source="127.0.0.13")
    check(f"the right password after {refused} refused tries is taken", status == 200, text)
    ua2.logout()
    # A head as a browser sends it with the cookies of the site's other pages.
    check("a 6 KiB head is answered", raw_status(6 * 1024) == 200)
    check("a 20 KiB head is answered 431", raw_status(20 * 1024) == 431)


def raw_status(cookie_bytes):
    """The status of a GET whose Cookie field holds cookie_bytes."""
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
    sock.sendall(b"GET /api/user-manager/device-login-state HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: other=" +
                 b"c" * cookie_bytes + b"\r\nConnection: close\r\n\r\n")
    data = b""
    while b"\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.close()
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0


def restarted():
    wait_for_login_ready()
    # The wait is the running program's: after a restart ua2 logs in at once.
    log_in("ua2").logout()


{"first": first, "restarted": restarted}[PHASE]()
print(f"{web_client.checks} checks passed ({PHASE})")

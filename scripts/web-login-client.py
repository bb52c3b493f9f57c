#!/usr/bin/env python3
"""A browser's road through the login of a running instrument, over REST.

    web-login-client.py PORT PHASE

PHASE "first" runs on a userless instrument: the userless session sets up a
site with sealed passwords, a user administrator logs in and out and manages
users, a service engineer's token is made and logs in, nonces and replays are
refused, and wrong passwords block a user. PHASE "restarted" runs after the
instrument was started again and checks that the block held. Prints one line
per check and exits non-zero at the first failure.
"""
import base64
import json
import sys
import time
import urllib.error
import urllib.request

from nacl.public import PublicKey, SealedBox

PORT = int(sys.argv[1])
PHASE = sys.argv[2]
BASE = f"http://127.0.0.1:{PORT}"
PASSWORDS = {"sa": "Site-Admin-2026!", "ua1": "User-Admin-One-2026!", "ua2": "User-Admin-Two-2026!"}
checks = 0


def call(method, path, body=None, token=None, raw=None, content_type="application/json"):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    request = urllib.request.Request(BASE + path, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", content_type)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read().decode("latin-1")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("latin-1")


def check(what, condition, detail=""):
    global checks
    checks += 1
    print(("ok   " if condition else "FAIL ") + what + (f" ({detail})" if detail and not condition else ""))
    if not condition:
        sys.exit(1)


def as_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return {}


class Session:
    def __init__(self, answer):
        self.token = answer["loginSessionId"]
        self.key = base64.b64decode(answer["public_key"])
        self.password_missing = answer["password_is_missing"]

    def seal(self, secret):
        status, text = call("GET", "/api/user-manager/nonce", token=self.token)
        check("a nonce for the session", status == 200, text)
        nonce = as_json(text)["data"]
        sealed = SealedBox(PublicKey(self.key)).encrypt((nonce + secret).encode())
        return base64.b64encode(sealed).decode()

    def login(self, sealed):
        return call("POST", "/api/user-manager/login-with-password", {"password": sealed}, self.token)

    def state(self):
        return as_json(call("GET", "/api/user-manager/user-state", token=self.token)[1])

    def logout(self):
        return call("POST", "/api/user-manager/logout-session", token=self.token)


def open_by_name(name):
    wait_for_login_ready()
    status, text = call("POST", "/api/user-manager/open-login-session-with-username", {"username": name})
    return status, text, (Session(as_json(text)) if status == 200 else None)


def wait_for_login_ready():
    """The instrument takes web logins once its start-up checks are through."""
    for _ in range(120):
        status, text = call("GET", "/api/user-manager/login-ready-state")
        if status == 200 and as_json(text).get("loginReadyState") == 1:
            return
        time.sleep(0.5)
    check("the instrument becomes ready for a web login", False, text)


def log_in(name):
    status, text, session = open_by_name(name)
    check(f"{name} opens a session by name", status == 200, text)
    status, text = session.login(session.seal(PASSWORDS[name]))
    check(f"{name} logs in with a sealed password", status == 200 and as_json(text)["userState"] == 1, text)
    return session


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
    sealed = ua2.seal("wrong")
    for i in range(9):
        call("GET", "/api/user-manager/nonce", token=ua2.token)
    status, text = call("GET", "/api/user-manager/nonce", token=ua2.token)
    check("the 11th unused nonce is refused", (status, text) == (401, "The ID of the login session is invalid"), text)
    tries = ua2.state()["remainingLoginTries"]
    check("the instrument's maximum of failed logins applies", tries >= 2, tries)
    status, text = ua2.login(sealed)
    check("a wrong password is refused", (status, text) == (400, "Pasword was entered wrong"), text)
    status, text = ua2.login(sealed)
    check("a replayed sealed password is refused without counting",
          (status, text) == (400, "Pasword was entered wrong") and ua2.state()["remainingLoginTries"] == tries - 1,
          text)
    for attempt in range(2, tries + 1):
        status, text = ua2.login(ua2.seal("wrong"))
    check(f"wrong password number {tries} blocks the user", (status, text) == (400, "This user is blocked"), text)
    status, text = ua2.login(ua2.seal(PASSWORDS["ua2"]))
    check("the right password no longer helps", (status, text) == (400, "This user is blocked"), text)


def restarted():
    wait_for_login_ready()
    status, text, _ = open_by_name("ua2")
    check("after the restart the block holds", (status, text) == (400, "This user is blocked"), text)
    ua1 = log_in("ua1")
    status, text = call("POST", "/api/user-settings/unblock-user", {"unique_name": "ua2"}, ua1.token)
    check("a user administrator lifts the block", (status, text) == (200, "OK"), text)
    ua1.logout()
    log_in("ua2").logout()


{"first": first, "restarted": restarted}[PHASE]()
print(f"{checks} checks passed ({PHASE})")

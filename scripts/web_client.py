"""What the browser-side clients of the desktop-run checks share: REST calls
to a running instrument on a loopback port, numbered checks that stop at the
first failure, and login sessions whose passwords are sealed to the session's
key (python3-nacl).

    import web_client as web
    web.connect(port)
"""
import base64
import http.client
import json
import sys
import time
import urllib.error
import urllib.request

from nacl.public import PublicKey, SealedBox

BASE = ""
PASSWORDS = {"sa": "Site-Admin-2026!", "ua1": "User-Admin-One-2026!", "ua2": "User-Admin-Two-2026!"}
checks = 0


def connect(port):
    """Points every call at the instrument answering on this loopback port."""
    global BASE
    BASE = f"http://127.0.0.1:{port}"


def call(method, path, body=None, token=None, raw=None, content_type="application/json", source=None):
    """source: a loopback address to call from, as another host would."""
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    if source:
        host, port = BASE[len("http://"):].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30, source_address=(source, 0))
        headers = {"Content-Type": content_type} if data is not None else {}
        if token:
            headers["Authorization"] = "Bearer " + token
        connection.request(method, path, body=data, headers=headers)
        answer = connection.getresponse()
        text = answer.read().decode("latin-1")
        connection.close()
        return answer.status, text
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

    def login(self, sealed, source=None):
        return call("POST", "/api/user-manager/login-with-password", {"password": sealed}, self.token, source=source)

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

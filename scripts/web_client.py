#!/usr/bin/python3
"""A browser's side of a running instrument, over REST: login sessions whose
passwords are sealed to the session's key (python3-nacl), and the numbered
checks of the desktop-run scripts that stop at the first failure.

As a library (the check scripts):

    import web_client as web
    web.connect(port)

As a command, for a person at a desktop run (the instrument on this machine):

    scripts/web_client.py [-p PORT] [-u USER | -t TOKEN_FILE] COMMAND ...

      new-site SA UA1 UA2           found a new site (user group, site secret): a system
                                    administrator and two user administrators; on a
                                    userless instrument as it is, on one of a site with
                                    -u of its system administrator (every user of the
                                    site left is cleared here)
      join FILE                     join the site of FILE, a user-list export (what `get
                                    /api/archiver/local-user-list FILE` writes on an
                                    instrument of that site whose key this one trusts):
                                    as a system administrator (-u), or on a userless
                                    instrument as it is
      get PATH [FILE]               GET as the user; the answer to the terminal or FILE
      post PATH [JSON] [FILE]       POST as the user, JSON as the body
      put PATH JSON                 PUT as the user
      add-user NAME FIRST LAST TYPE add a local user (TYPE 1 operator, 2 user
                                    administrator, 3 system administrator)
      make-token NAME FIRST LAST FILE
                                    write a service engineer's token into FILE
      export-audit FILE             the audit trail as a signed archive (ZIP)
      verify FILE                   ask the instrument whether FILE (a signed archive, or
                                    a signed XML document ending in .xml) verifies there;
                                    when it does not, say which failed: the signature
                                    itself, or the trust in the instrument that signed it
                                    (its key is neither this instrument's own nor among
                                    its "TrustedInstrumentKeys")
      waiting                       list the settings changes that wait for approval,
                                    one a line: the KEY to approve or reject, its
                                    approved value and the value that waits (of a
                                    list the elements that wait, the others null)
      approve KEY [REASON]          accept the settings change of KEY (a path such
                                    as "DeviceName") that waits for approval; the
                                    user's password, sealed again, signs it ("/"
                                    for every change that waits)
      reject KEY [REASON]           reject it: the setting keeps its value
      restore FILE                  restore the settings of FILE, a settings backup
                                    of this instrument or its site (what `get
                                    /api/archiver/backup FILE` writes); a memory-stick
                                    dump is refused, as are other archives
      restore-users FILE            restore the user list of FILE, an export of this
                                    instrument's (what `get /api/archiver/local-user-list
                                    FILE` writes), as a user administrator

Every command logs in (-u by user name, -t with a token file), does its call and
logs out again; a login the instrument makes wait (429 with Retry-After, after
wrong passwords) is tried again once the wait is over, as is a refused session
open. Like a browser, the client keeps the device token a login gives
(a cookie) and sends it back: in --cookies FILE (by default
~/.local/state/korvan-web-client/cookies.json), kept apart per instrument
(host and port) and user name, so the instrument knows this client again as
a device that logged in before, also while others guess the name's password. Passwords are asked for on the terminal; KORVAN_PASSWORD_<NAME>
in the environment (the name in capitals) answers for that user, and for a token
file of that name (sven.token: KORVAN_PASSWORD_SVEN). A password that has
expired is changed at the login, to a new one asked for the same way
(KORVAN_NEW_PASSWORD_<NAME>); the restore of a damaged settings file takes
that road too.
"""
import base64
import http.client
import json
import os
import re
import socket
import sys
import time
import urllib.error
import urllib.request
import zipfile

try:
    from nacl.exceptions import BadSignatureError
    from nacl.public import PublicKey, SealedBox
    from nacl.signing import VerifyKey
except ImportError:
    sys.exit(f"{sys.executable} has no PyNaCl (nacl), which seals passwords to the instrument's key: "
             "run this client with Debian's python3 (apt install python3-nacl), e.g. as scripts/web_client.py")

BASE = ""
PASSWORDS = {"sa": "Site-Admin-2026!", "ua1": "User-Admin-One-2026!", "ua2": "User-Admin-Two-2026!"}
checks = 0
quiet = False  # the command line prints only what went wrong


def connect(port):
    """Points every call at the instrument answering on this loopback port."""
    global BASE
    BASE = f"http://127.0.0.1:{port}"


class CookieJar:
    """A browser's cookies for the instrument: what a Set-Cookie answer gives is
    sent back with every call under its path until its Max-Age is over. With a
    file, the jar is read from it and written back after each change (readable
    by its owner only): one file is one device. The file keeps the cookies of
    each instrument (host and port) apart, as a browser keeps those of each
    site, so that a command on one instrument never replaces or sends the
    device token another instrument gave for the same user name. A file that
    cannot be read as a jar is named on one line and the command goes on
    without it (its next change writes a sound one)."""

    def __init__(self, path=None, instrument=""):
        self.path = path
        self.instrument = instrument
        self.cookies = {}  # name: (value, path, expires)
        self.told = False  # the file's damage was named
        if path:
            self.cookies = {name: tuple(kept) for name, kept in self._read_file().get(instrument, {}).items()}

    def _read_file(self):
        """The jar file's cookies per instrument; none, with a line saying why,
        for a file that is not a jar."""
        try:
            with open(self.path, encoding="utf-8") as file:
                document = json.load(file)
            if not isinstance(document, dict) or "instruments" not in document:
                older = isinstance(document, dict) and all(isinstance(kept, list) for kept in document.values())
                raise ValueError("a jar of the older form, whose cookies name no instrument" if older
                                 else "no \"instruments\" object")
            instruments = document["instruments"]
            if not isinstance(instruments, dict):
                raise ValueError("its instruments are not an object")
            for cookies in instruments.values():
                for kept in cookies.values():
                    value, prefix, expires = kept
                    if not (isinstance(value, str) and isinstance(prefix, str) and
                            isinstance(expires, (int, float))):
                        raise ValueError("a cookie is not a value, a path and a time")
            return instruments
        except FileNotFoundError:
            return {}
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as error:
            if not self.told:
                print(f"web_client.py: the cookie file {self.path} is not readable as one ({type(error).__name__}: "
                      f"{error}): going on without it", file=sys.stderr)
                self.told = True
            return {}

    def field(self, path):
        now = time.time()
        pairs = [f"{name}={value}" for name, (value, prefix, expires) in sorted(self.cookies.items())
                 if expires > now and path.startswith(prefix)]
        return "; ".join(pairs)

    def take(self, set_cookies):
        changed = False
        for text in set_cookies:
            parts = [part.strip() for part in text.split(";")]
            name, _, value = parts[0].partition("=")
            attributes = {key.strip().lower(): val.strip()
                          for key, _, val in (part.partition("=") for part in parts[1:])}
            max_age = int(attributes.get("max-age", "0") or 0)
            if max_age <= 0:
                changed |= self.cookies.pop(name, None) is not None
            else:
                self.cookies[name] = (value, attributes.get("path", "/"), time.time() + max_age)
                changed = True
        if changed and self.path:
            self._save()

    def _save(self):
        """Writes this instrument's cookies into the file, the other
        instruments' as the file holds them now (another command may have
        changed them meanwhile: the lock keeps two writers apart)."""
        import fcntl
        directory = os.path.dirname(self.path)
        if directory:
            os.makedirs(directory, mode=0o700, exist_ok=True)
        try:
            lock = os.open(self.path + ".lock", os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                instruments = self._read_file()
                instruments[self.instrument] = self.cookies
                scratch = self.path + ".new"
                fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
                with os.fdopen(fd, "w") as file:
                    json.dump({"instruments": instruments}, file)
                os.replace(scratch, self.path)
            finally:
                os.close(lock)
        except OSError as error:
            if not self.told:
                print(f"web_client.py: the cookie file {self.path} cannot be written ({error}): going on without it",
                      file=sys.stderr)
                self.told = True


JAR = CookieJar()  # this run's, unless a command names a file


def call(method, path, body=None, token=None, raw=None, content_type="application/json", source=None, jar=None,
         headers_out=None):
    """source: a loopback address to call from, as another host would; jar:
    the cookies of the device that calls (JAR when none is given); headers_out:
    a dict that receives the answer's headers (names in lower case)."""
    jar = JAR if jar is None else jar
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    headers = {"Content-Type": content_type} if data is not None else {}
    if token:
        headers["Authorization"] = "Bearer " + token
    cookie = jar.field(path)
    if cookie:
        headers["Cookie"] = cookie
    if source or raw is not None:
        host, port = BASE[len("http://"):].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30,
                                                source_address=(source, 0) if source else None)
        try:
            if raw is not None:
                _send_upload(connection, method, path, raw, headers)
            else:
                connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            if headers_out is not None:
                headers_out.update((name.lower(), value) for name, value in answer.getheaders())
            text = answer.read().decode("latin-1")
            jar.take(answer.msg.get_all("Set-Cookie") or [])
            return answer.status, text
        finally:
            connection.close()
    request = urllib.request.Request(BASE + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            if headers_out is not None:
                headers_out.update((name.lower(), value) for name, value in answer.headers.items())
            jar.take(answer.headers.get_all("Set-Cookie") or [])
            return answer.status, answer.read().decode("latin-1")
    except urllib.error.HTTPError as error:
        if headers_out is not None:
            headers_out.update((name.lower(), value) for name, value in error.headers.items())
        jar.take(error.headers.get_all("Set-Cookie") or [])
        return error.code, error.read().decode("latin-1")


def _send_upload(connection, method, path, data, headers):
    """Sends an upload's head alone and its bytes only once the instrument asks
    for them (Expect: 100-continue). An upload the instrument refuses unread,
    such as one over the route's limit (413) or without a session (401), is
    answered at once and its bytes are never sent: sent anyway, they would meet
    the connection the instrument closed after its answer, and the answer be
    lost. The answer is then read by getresponse."""
    connection.putrequest(method, path, skip_accept_encoding=True)
    for name, value in headers.items():
        connection.putheader(name, value)
    connection.putheader("Content-Length", str(len(data)))
    connection.putheader("Expect", "100-continue")
    connection.endheaders()
    first = connection.sock.recv(len("HTTP/1.1 100"), socket.MSG_PEEK | socket.MSG_WAITALL)
    if first[len("HTTP/1.1 "):] != b"100":
        return  # a final answer, left for getresponse
    interim = b""
    while not interim.endswith(b"\r\n\r\n"):
        byte = connection.sock.recv(1)
        if not byte:
            return
        interim += byte
    connection.send(data)


def check(what, condition, detail=""):
    global checks
    checks += 1
    if not (quiet and condition):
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

    def login(self, sealed, source=None, jar=None, headers_out=None):
        return call("POST", "/api/user-manager/login-with-password", {"password": sealed}, self.token, source=source,
                    jar=jar, headers_out=headers_out)

    def state(self):
        return as_json(call("GET", "/api/user-manager/user-state", token=self.token)[1])

    def logout(self):
        return call("POST", "/api/user-manager/logout-session", token=self.token)


def set_up_site():
    """Sets a userless instrument up as a site of the three administrators of
    PASSWORDS: sa (Sam), ua1 (Ulla) and ua2 (Uwe)."""
    status, text = call("GET", "/api/user-manager/userless-session")
    check("the userless session", status == 200, text)
    userless = Session(as_json(text))

    def admin(name, first_name):
        return {"uniqueUserName": name, "firstName": first_name, "lastName": "Site", "pinValidityMonths": 0,
                "password": userless.seal(PASSWORDS[name])}
    site = {"systemAdministrator": admin("sa", "Sam"), "userAdministrator1": admin("ua1", "Ulla"),
            "userAdministrator2": admin("ua2", "Uwe")}
    status, text = call("POST", "/api/user-manager/initialize-new-site", site, userless.token)
    check("a site with three administrators is set up", (status, text) == (200, "OK"), text)


def _open(path, **arguments):
    """The instrument rations session opens per address (ten at once, then one
    every six seconds): a refused open is tried again for up to two minutes."""
    for attempt in range(20):
        status, text = call("POST", path, **arguments)
        if status != 429 or "sessions opened" not in text:
            break
        if attempt == 0:
            print("the instrument rations session opens: waiting", file=sys.stderr)
        time.sleep(6)
    return status, text


def open_by_name(name):
    wait_for_login_ready()
    status, text = _open("/api/user-manager/open-login-session-with-username", body={"username": name})
    return status, text, (Session(as_json(text)) if status == 200 else None)


def why_no_web_login():
    """What keeps web logins out, as far as the instrument tells anyone who asks."""
    reasons = []
    status, text = call("GET", "/api/user-manager/device-login-state")
    state = as_json(text) if status == 200 else {}
    state = state if isinstance(state, dict) else {}
    if state.get("status") == 2:
        where = state.get("loggedInAt", "screen")
        if where in ("web", "user key"):
            road = "on the web" if where == "web" else "with a user key"
            reasons.append(f"a user is logged in {road} (their logout, LOGOUT in the instrument's menu, or the "
                           "session's idle end ends that login)")
        else:
            reasons.append("a user is logged in at the instrument's screen (LOGOUT in its menu ends that login)")
    else:
        reasons.append("the instrument is at a screen that takes no web login: its start-up checks, a run "
                       "being prepared (a plate scanned) or running, or a procedure; the power button (F5 on the desktop) drops a prepared "
                       "run's scans and shows the menu, which takes web logins")
    if waiting_changes():
        reasons.append("a settings change waits for a system administrator's approval, and until then "
                       "the instrument withholds every operator's START")
    return "; ".join(reasons)


def waiting_changes(token=None):
    """The settings changes that wait for approval: (KEY, approved, waiting)
    for each setting with a change that waits, KEY as `approve` takes it. The
    approved values of the whole tree name only what waits: of a list the
    elements that wait (the others null), of a group its members that wait;
    the waiting side shows the same parts."""
    current, original = call("GET", "/api/settings/read/", token=token), \
        call("GET", "/api/settings/original/read/", token=token)
    if current[0] != 200 or original[0] != 200:
        return None

    def part(approved, now):
        if isinstance(approved, dict) and isinstance(now, dict):
            return {key: part(value, now.get(key)) for key, value in approved.items()}
        if isinstance(approved, list) and isinstance(now, list):
            return [part(value, now[index]) if value is not None and index < len(now) else None
                    for index, value in enumerate(approved)]
        return now
    approved, now = as_json(original[1]) or {}, as_json(current[1]) or {}
    return [(key, value, part(value, now.get(key))) for key, value in approved.items()]


def wait_for_login_ready():
    """The instrument takes web logins once its start-up checks are through, and
    not while someone works at its screen: the client says why it waits."""
    told = False
    for attempt in range(120):
        status, text = call("GET", "/api/user-manager/login-ready-state")
        if status == 200 and as_json(text).get("loginReadyState") == 1:
            return
        if status == 200 and attempt == 6 and not told:
            print(f"waiting for the instrument to take a web login: {why_no_web_login()}", file=sys.stderr)
            told = True
        time.sleep(0.5)
    reason = why_no_web_login() if status == 200 else text
    check("the instrument becomes ready for a web login", False, f"{text}: {reason}")


def log_in(name):
    status, text, session = open_by_name(name)
    check(f"{name} opens a session by name", status == 200, text)
    status, text = session.login(session.seal(PASSWORDS[name]))
    check(f"{name} logs in with a sealed password", status == 200 and as_json(text)["userState"] == 1, text)
    return session


# The command line

def _password(name, what="password", variable="KORVAN_PASSWORD_"):
    import getpass
    import os
    value = os.environ.get(variable + name.upper().replace("-", "_"))
    return value if value is not None else getpass.getpass(f"{what} of {name}: ")


def _fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def _open_token(path):
    wait_for_login_ready()
    with open(path, "rb") as file:
        image = file.read()
    status, text = _open("/api/user-manager/open-login-session-with-token", raw=image,
                         content_type="application/octet-stream")
    if status != 200:
        _fail(f"the token opens no session: {status} {text}")
    return Session(as_json(text))


def _login_waiting(session, password):
    """Wrong passwords make a name's or an address's next logins wait: such a
    login is refused with 429 and Retry-After before its password is looked
    at, so it is sealed again and sent once the wait is over (for up to a
    quarter of an hour in all)."""
    waited = 0
    while True:
        headers = {}
        status, text = session.login(session.seal(password), headers_out=headers)
        if status != 429 or "failed logins" not in text:
            return status, text
        try:
            wait = max(1, int(headers.get("retry-after", "")))
        except ValueError:
            wait = 60
        if waited + wait > 15 * 60:
            return status, text
        print(f"the instrument makes this login wait {wait} s after wrong passwords: waiting", file=sys.stderr)
        time.sleep(wait)
        waited += wait


def _logged_in(args):
    if args.token:
        import os
        session, name = _open_token(args.token), os.path.splitext(os.path.basename(args.token))[0]
    else:
        if not args.user and args.command in ("get", "restore"):
            # An instrument without users: its userless session does the work.
            status, text = call("GET", "/api/user-manager/userless-session")
            if status != 200:
                _fail(f"no user named and no userless session: {status} {text}")
            return Session(as_json(text))
        if not args.user:
            _fail("say who logs in: -u USER or -t TOKEN_FILE")
        status, text, session = open_by_name(args.user)
        if session is None:
            _fail(f"{args.user} opens no session: {status} {text}")
        name = args.user
    password = _password(name)
    status, text = _login_waiting(session, password)
    if status == 400 and text == "Password is expired":
        # The change of an expired password logs the session in with the new one.
        print(f"the password of {name} has expired: it is changed now", file=sys.stderr)
        new_password = _password(name, "new password", "KORVAN_NEW_PASSWORD_")
        path = "/api/user-manager/update-token-password" if args.token else "/api/user-manager/update-local-password"
        status, text = call("POST", path, {"password": session.seal(password + "\n" + new_password)}, session.token)
        if status != 200:
            _fail(f"password change refused: {status} {text}")
        password = new_password
        text = call("GET", "/api/user-manager/user-state", token=session.token)[1]
    if status != 200 or as_json(text).get("userState") != 1:
        _fail(f"login refused: {status} {text}")
    # An approval is signed with the password once more.
    session.password = password
    return session


# An Ed25519 public key as DER SubjectPublicKeyInfo: this prefix, then the key.
_ED25519_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")


def _ed25519_key_of(der):
    if len(der) != len(_ED25519_DER_PREFIX) + 32 or not der.startswith(_ED25519_DER_PREFIX):
        return None
    return der[len(_ED25519_DER_PREFIX):]


def _holds(key, message, signature):
    try:
        VerifyKey(key).verify(message, signature)
        return True
    except (BadSignatureError, ValueError, TypeError):
        return False


def _archive_signature(path):
    """The signed message, signature and key of a signed archive as the
    instrument writes it: the content members, then "zip-signature.sig" and
    "zip-public-key.der"; the message is a header line, then per content
    member its name's length (4 bytes), name, data's length (8 bytes, both
    big endian) and data. None when the archive is not of that form."""
    signature_member, key_member = "zip-signature.sig", "zip-public-key.der"
    with zipfile.ZipFile(path) as archive:
        members = archive.infolist()
        names = [member.filename for member in members]
        if len(set(names)) != len(names) or names[-2:] != [signature_member, key_member]:
            return None
        message = bytearray(b"signed-archive/2\n")
        for member in members[:-2]:
            name = member.filename.encode("utf-8" if member.flag_bits & 0x800 else "cp437")
            data = archive.read(member)
            message += len(name).to_bytes(4, "big") + name + len(data).to_bytes(8, "big") + data
        return bytes(message), archive.read(signature_member), archive.read(key_member)


def _element_bytes(text, name):
    """The exact bytes of the first element of that name, its tags included."""
    start = re.search(rb"<" + re.escape(name) + rb"[\s>/]", text)
    if not start:
        return None
    end = text.find(b"</" + name + b">", start.start())
    return None if end < 0 else text[start.start():end + len(name) + 3]


def _document_signature(path):
    """The signed element, signature and key of a signed XML document as the
    instrument writes it (its "entries" element, "SignatureValue" and
    "DEREncodedKeyValue" in Base64)."""
    with open(path, "rb") as file:
        text = file.read()
    values = []
    for name in (b"SignatureValue", b"DEREncodedKeyValue"):
        found = re.findall(rb"<" + name + rb">([^<]*)</" + name + rb">", text)
        if len(found) != 1:
            return None
        values.append(base64.b64decode(b"".join(found[0].split()), validate=True))
    signed = _element_bytes(text, b"entries")
    return None if signed is None else (signed, values[0], values[1])


def signing_key_if_signature_holds(path):
    """The key (hex, as "TrustedInstrumentKeys" lists keys) that FILE's
    signature holds under, when it holds under the key the file carries;
    None when it does not."""
    try:
        parts = _document_signature(path) if path.lower().endswith(".xml") else _archive_signature(path)
    except Exception:  # a file that cannot be read as signed holds no signature
        return None
    if parts is None:
        return None
    message, signature, der = parts
    key = _ed25519_key_of(der)
    return key.hex() if key is not None and _holds(key, message, signature) else None


def _print_answer(status, text, out=None):
    if out and status == 200:
        with open(out, "wb") as file:
            file.write(text.encode("latin-1"))
        print(f"{status}: {len(text)} bytes written to {out}")
    else:
        print(f"{status} {text}")
    return 0 if 200 <= status < 300 else 1


def _site_session(args):
    """The session that founds or joins a site: the system administrator's
    named, or on a userless instrument its userless session."""
    if args.user or args.token:
        return _logged_in(args)
    status, text = call("GET", "/api/user-manager/userless-session")
    if status != 200:
        _fail(f"no userless session (the instrument is part of a site: name its system administrator with -u): "
              f"{status} {text}")
    return Session(as_json(text))


def _site_road(args, step):
    """One step of the site road in the site session. Taken, it drops every
    session of the old site, this one among them; refused (or cut short), the
    login this command made is ended, so that the instrument is left as it
    was: not held by a login nobody can end from the web."""
    session = _site_session(args)
    named = bool(args.user or args.token)
    taken = False
    try:
        status, text = step(session)
        taken = 200 <= status < 300
        return _print_answer(status, text)
    finally:
        if named and not taken:
            status, text = session.logout()
            if status != 200:
                print(f"the login of this command could not be ended: {status} {text}", file=sys.stderr)


def _new_site(args):
    def found(session):
        def admin(name):
            first = input(f"first name of {name}: ") if sys.stdin.isatty() else name
            return {"uniqueUserName": name, "firstName": first or name, "lastName": name, "pinValidityMonths": 0,
                    "password": session.seal(_password(name))}
        site = {"systemAdministrator": admin(args.names[0]), "userAdministrator1": admin(args.names[1]),
                "userAdministrator2": admin(args.names[2])}
        return call("POST", "/api/user-manager/initialize-new-site", site, session.token)
    return _site_road(args, found)


def _join(args):
    with open(args.names[0], "rb") as file:
        export = file.read()
    return _site_road(args, lambda session: call("POST", "/api/user-manager/join-site", token=session.token,
                                                 raw=export, content_type="application/zip"))


def _as_user(args, work):
    session = _logged_in(args)
    try:
        return work(session)
    finally:
        session.logout()


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="web_client.py", description=__doc__.split("\n\n")[0],
                                     epilog=__doc__[__doc__.index("As a command"):],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-p", "--port", type=int, default=9000, help="the instrument's REST port (9000)")
    parser.add_argument("-u", "--user", help="log in by user name")
    parser.add_argument("-t", "--token", help="log in with the token in this file")
    parser.add_argument("--cookies", default=os.path.join(os.environ.get("XDG_STATE_HOME") or
                                                          os.path.expanduser("~/.local/state"),
                                                          "korvan-web-client", "cookies.json"),
                        help="the file of this client's cookies, its device token among them (%(default)s)")
    parser.add_argument("command", choices=["new-site", "get", "post", "put", "add-user", "make-token",
                                            "export-audit", "verify", "waiting", "approve", "reject", "restore",
                                            "restore-users", "join"])
    parser.add_argument("names", nargs="*")
    args = parser.parse_args(argv)
    global quiet
    quiet = True
    connect(args.port)
    global JAR
    JAR = CookieJar(args.cookies, BASE[len("http://"):])
    n = args.names
    need = {"new-site": 3, "get": 1, "post": 1, "put": 2, "add-user": 4, "make-token": 4, "export-audit": 1,
            "verify": 1, "waiting": 0, "approve": 1, "reject": 1, "restore": 1, "restore-users": 1, "join": 1}[args.command]
    if len(n) < need:
        _fail(f"{args.command} needs {need} arguments")
    if args.command == "new-site":
        return _new_site(args)
    if args.command == "join":
        return _join(args)
    if args.command == "verify":
        name = n[0].rsplit("/", 1)[-1]
        status, text = call("POST", "/api/archiver/prepare-check-signature", {"fileName": name})
        if status != 200:
            return _print_answer(status, text)
        with open(n[0], "rb") as file:
            status, text = call("POST", "/api/archiver/check-signature", raw=file.read(),
                                content_type="application/octet-stream")
        if status == 200:
            valid = as_json(text).get("result") is True
            if valid:
                print("signature valid")
                return 0
            # The instrument answers only yes or no: whether the file's own
            # signature holds is checked here, so that a refusal of the
            # signing instrument's key is told from a signature that fails.
            signer = signing_key_if_signature_holds(n[0])
            if signer is None:
                print("signature NOT valid: the signature does not hold (the file was changed after it was "
                      "signed, or is no signed export)")
            else:
                print("signature NOT valid here: the signature holds, but the instrument that signed it is not "
                      "trusted by this one (its key is neither this instrument's own nor among its "
                      f'"TrustedInstrumentKeys"): {signer}')
            return 1
        return _print_answer(status, text)
    if args.command == "get":
        return _as_user(args, lambda s: _print_answer(*call("GET", n[0], token=s.token), n[1] if len(n) > 1 else None))
    if args.command == "post":
        body = json.loads(n[1]) if len(n) > 1 else None
        return _as_user(args, lambda s: _print_answer(*call("POST", n[0], body, s.token),
                                                      n[2] if len(n) > 2 else None))
    if args.command == "put":
        return _as_user(args, lambda s: _print_answer(*call("PUT", n[0], json.loads(n[1]), s.token)))
    if args.command == "restore":
        # The settings of a settings backup of this instrument or its site:
        # checked and unpacked, then applied. The instrument takes only an
        # archive of exactly the backup's members (no memory-stick dump).
        def restore(session):
            with open(n[0], "rb") as file:
                status, text = call("POST", "/api/archiver/prepare-restore", token=session.token, raw=file.read(),
                                    content_type="application/zip")
            if status != 200:
                return _print_answer(status, text)
            return _print_answer(*call("POST", "/api/archiver/restore", None, session.token))
        return _as_user(args, restore)
    if args.command == "restore-users":
        # The export's archive as it is: the instrument checks its signature
        # and says what the restore took and kept.
        try:
            with open(n[0], "rb") as file:
                archive = file.read()
        except OSError as error:
            _fail(f"{n[0]}: {error.strerror}")
        return _as_user(args, lambda s: _print_answer(*call("POST", "/api/archiver/local-user-list", token=s.token,
                                                            raw=archive, content_type="application/zip")))
    if args.command == "export-audit":
        return _as_user(args, lambda s: _print_answer(*call("POST", "/api/report/export", {"language": "en_US"},
                                                            s.token), n[0]))
    if args.command == "waiting":
        def show(session):
            found = waiting_changes(session.token)
            if found is None:
                _fail("the settings could not be read")
            for key, approved, now in found:
                print(f"{key}: approved {json.dumps(approved)}, waiting {json.dumps(now)}")
            if not found:
                print("no settings change waits for approval")
            return 0
        return _as_user(args, show)
    if args.command in ("approve", "reject"):
        def decide(session):
            decision = {"status": args.command == "approve", "reason": n[1] if len(n) > 1 else "",
                        "uniqueUserName": session.state().get("uniqueUserName", ""),
                        "authorization": session.seal(session.password)}
            return _print_answer(*call("POST", "/api/settings/new/validate/" + n[0].strip("/"), decision,
                                       session.token))
        return _as_user(args, decide)
    if args.command == "add-user":
        def add(session):
            user = {"uniqueUserName": n[0], "firstName": n[1], "lastName": n[2], "type": int(n[3]),
                    "userStatus": 1, "allowedModels": 3, "pinValidityMonths": 6, "properties": {},
                    "password": session.seal(_password(n[0], "new password"))}
            return _print_answer(*call("POST", "/api/user-manager/local-user", user, session.token))
        return _as_user(args, add)

    def token(session):
        user = {"uniqueUserName": n[0], "firstName": n[1], "lastName": n[2], "type": 4, "allowedModels": 3,
                "pinValidityMonths": 6, "trainingExpiration": int(time.time()) + 365 * 86400,
                "password": session.seal(_password(n[0], "password of the new token"))}
        status, text = call("POST", "/api/user-manager/create-web-token", user, session.token)
        if status != 200:
            return _print_answer(status, text)
        # The token opens the engineer's account with its password: only its
        # owner may read it, also when the file was there before.
        fd = os.open(n[3], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "wb") as file:
            file.write(base64.b64decode(as_json(text)["binaryData"]))
        print(f"the token of {n[0]} is in {n[3]}")
        return 0
    return _as_user(args, token)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except urllib.error.URLError as error:
        _fail(f"no answer from the instrument at {BASE}: {error.reason}")
    except OSError as error:
        # A file named on the command line (a token, an archive) that cannot be read.
        if error.filename is None:
            raise
        _fail(f"{error.filename}: {error.strerror}")

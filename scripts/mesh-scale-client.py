#!/usr/bin/python3
"""Changes a user on the instrument on this host's port 9000, as its user
administrator "admin" would over REST; for scripts/mesh-scale-check.sh.

    mesh-scale-client.py ADMIN_PASSWORD add NAME PASSWORD
    mesh-scale-client.py ADMIN_PASSWORD set NAME FIELD=VALUE ...   (status=1|2|3, first=TEXT, password=TEXT)
    mesh-scale-client.py - login NAME PASSWORD

Prints the answer's status; exits 1 unless it is 2xx (login: 0 when the login
is taken, 1 when it is refused).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_client as web  # noqa: E402


def main(argv):
    admin_password, command, name = argv[0], argv[1], argv[2]
    web.quiet = True
    web.connect(9000)
    if command == "login":
        status, text, session = web.open_by_name(name)
        if status == 200:
            status, text = session.login(session.seal(argv[3]))
            if status == 200:
                session.logout()
        print(status, text[:200])
        return 0 if status == 200 else 1
    web.PASSWORDS["admin"] = admin_password
    status, text, session = web.open_by_name("admin")
    if status == 200:
        status, text = session.login(session.seal(admin_password))
    if status != 200 or web.as_json(text).get("userState") != 1:
        print("admin's login:", status, text[:300])
        return 1
    try:
        if command == "add":
            user = {"uniqueUserName": name, "firstName": "Probe", "lastName": name, "type": 1, "userStatus": 1,
                    "allowedModels": 3, "pinValidityMonths": 0, "properties": {},
                    "password": session.seal(argv[3])}
            status, text = web.call("POST", "/api/user-manager/local-user", user, session.token)
        else:
            status, text = web.call("GET", "/api/user-manager/local-user/" + name, token=session.token)
            if status != 200:
                print(status, text)
                return 1
            held = web.as_json(text)
            user = {key: held.get(key) for key in ("uniqueUserName", "firstName", "lastName", "type", "userStatus",
                                                    "allowedModels", "pinValidityMonths", "properties")}
            if user["properties"] is None:
                user["properties"] = {}
            for change in argv[3:]:
                field, value = change.split("=", 1)
                if field == "status":
                    user["userStatus"] = int(value)
                elif field == "first":
                    user["firstName"] = value
                elif field == "password":
                    user["password"] = session.seal(value)
            status, text = web.call("PUT", "/api/user-manager/local-user/" + name, user, session.token)
        print(status, text[:200])
        return 0 if 200 <= status < 300 else 1
    finally:
        session.logout()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

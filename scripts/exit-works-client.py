#!/usr/bin/python3
"""Starts one work beside a running instrument's main loop over REST, for
scripts/exit-works-check.sh: logs in as it must, touches MARKER just before
the request that starts the work, then sends it and waits for its answer
(which the program's end may cut off). Prints how long that took, in ms.

    exit-works-client.py PORT COOKIES WORK MARKER [ARGUMENT]

    export              the audit trail's signed export, as sa
    backup              a settings backup, as sa
    verify ARCHIVE      the check of an archive's signature
    servicedump TOKEN   a service dump, with the token file TOKEN (MARKER
                        once the start is answered: the dump runs after it)
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_client as client  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("cookies")
    parser.add_argument("work", choices=["export", "backup", "verify", "servicedump"])
    parser.add_argument("marker")
    parser.add_argument("argument", nargs="?")
    args = parser.parse_args()
    client.quiet = True
    client.connect(args.port)
    client.JAR = client.CookieJar(args.cookies, client.BASE[len("http://"):])

    started = []

    def start():
        open(args.marker, "w").close()
        started.append(time.monotonic())

    def took():
        print(int((time.monotonic() - started[0]) * 1000) if started else 0)
        return 0

    try:
        if args.work == "verify":
            status, _ = client.call("POST", "/api/archiver/prepare-check-signature",
                                    {"fileName": os.path.basename(args.argument)})
            if status != 200:
                return 1
            with open(args.argument, "rb") as file:
                body = file.read()
            start()
            client.call("POST", "/api/archiver/check-signature", raw=body, content_type="application/octet-stream")
            return took()
        login = argparse.Namespace(user=None if args.work == "servicedump" else "sa", command="get",
                                   token=args.argument if args.work == "servicedump" else None)
        session = client._logged_in(login)
        if args.work == "servicedump":
            # Answered once the dump is under way on the archive writer.
            client.call("GET", "/api/archiver/servicedump/start", token=session.token)
            start()
            session.logout()
            return 0
        start()
        if args.work == "export":
            client.call("POST", "/api/report/export", {"language": "en_US"}, session.token)
        else:
            client.call("GET", "/api/archiver/backup", token=session.token)
        took()
        # The instrument takes one login at a time (one busy at its screen
        # carries the logout out later).
        session.logout()
        return 0
    except Exception as error:  # the program's end cuts the answer off
        print(f"ended: {error}", file=sys.stderr)
        return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Starts one work beside a running instrument's main loop over REST, for
scripts/exit-works-check.sh: logs in as it must, touches MARKER just before
the request that starts the work, then sends it and waits for its answer
(which the program's end may cut off). Prints how long that took, in ms.

    exit-works-client.py PORT COOKIES WORK MARKER [ARGUMENT]

    export              the audit trail's signed export, as sa
    filter              the whole audit trail read through the filter, as sa
    backup [FILE]       a settings backup, as sa (kept in FILE when given)
    restore FILE        the settings backup FILE checked and restored, as sa
                        (MARKER before the restore itself, once the check is
                        answered)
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
    parser.add_argument("work", choices=["export", "filter", "backup", "restore", "verify", "servicedump"])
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
        by_token = args.work == "servicedump"
        login = argparse.Namespace(user=None if by_token else "sa", command="get",
                                   token=args.argument if by_token else None)
        session = client._logged_in(login)
        if args.work == "servicedump":
            # Answered once the dump is under way on the archive writer.
            client.call("GET", "/api/archiver/servicedump/start", token=session.token)
            start()
            session.logout()
            return 0
        if args.work == "restore":
            with open(args.argument, "rb") as file:
                status, _ = client.call("POST", "/api/archiver/prepare-restore", token=session.token,
                                        raw=file.read(), content_type="application/zip")
            if status != 200:
                return 1
        start()
        if args.work == "export":
            status, text = client.call("POST", "/api/report/export", {"language": "en_US"}, session.token)
        elif args.work == "filter":
            status, text = client.call("POST", "/api/report/filter", {"language": "en_US", "limit": 0},
                                       session.token)
        elif args.work == "restore":
            status, text = client.call("POST", "/api/archiver/restore", None, session.token)
        else:
            status, text = client.call("GET", "/api/archiver/backup", token=session.token)
            if status == 200 and args.argument:
                with open(args.argument, "wb") as file:
                    file.write(text if isinstance(text, bytes) else text.encode("latin-1"))
        took()
        if status != 200:
            print(f"answered {status}: {text[:200]!r}", file=sys.stderr)
        # The instrument takes one login at a time (one busy at its screen
        # carries the logout out later).
        session.logout()
        return 0
    except Exception as error:  # the program's end cuts the answer off
        print(f"ended: {error}", file=sys.stderr)
        return 0


if __name__ == "__main__":
    sys.exit(main())

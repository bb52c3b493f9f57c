#!/usr/bin/env python3
"""A remote sampling run on a running instrument, over REST.

    web-sampling-client.py PORT OUT_DIR

On a userless instrument with the simulated head: a not-a-number volume and a
foreign page's request start nothing, a valid request starts the run, a
second start is refused as busy, the run ends, last-result returns it, the QR
code of its archive entry decodes (zbarimg) to the run's sampling document,
and the power button needs a session (the result on the screen holds no login:
the instrument takes web logins while it is shown). Prints one
line per check and exits non-zero at the first failure.
"""
import re
import struct
import subprocess
import sys
import time
import zlib
import urllib.error
import urllib.request

from web_client import Session, as_json, call, check, wait_for_login_ready
import web_client

web_client.connect(int(sys.argv[1]))
OUT = sys.argv[2]


def get(path, token=None, headers=None):
    request = urllib.request.Request(web_client.BASE + path, method="GET")
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8")


def qr_png(svg, path, scale=4):
    """Draws the unit squares of the answer's path ("Mx,yh1v1h-1z") as a PNG."""
    side = int(re.search(r'viewBox="0 0 (\d+) \d+"', svg).group(1))
    dark = {(int(x), int(y)) for x, y in re.findall(r"M(\d+),(\d+)h1v1h-1z", svg)}
    rows = b""
    for y in range(side * scale):
        row = bytes(0 if (x // scale, y // scale) in dark else 255 for x in range(side * scale))
        rows += b"\x00" + row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", side * scale, side * scale, 8, 0, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return len(dark)


def wait_until(what, predicate, seconds, detail=lambda: ""):
    for _ in range(seconds * 2):
        result = predicate()
        if result:
            return result
        time.sleep(0.5)
    check(what, False, detail())


def main():
    wait_for_login_ready()
    wait_until("the instrument is ready for a run", lambda: get("/api/device-state") == (200, "ready"), 120)
    status, text = get("/api/sampling/last-result")
    check("no run yet", (status, text) == (400, "ErrMsg:No sample available"), text)
    status, text = get("/api/sampling/start?delay=0&volume=nan")
    check("a not-a-number volume is refused", (status, text) == (400, "ErrMsg:Invalid volume"), text)
    status, text = get("/api/sampling/start?delay=0&volume=100", headers={"Origin": "http://evil.example"})
    check("a foreign page's start is refused", status == 403, text)
    check("nothing was started", get("/api/device-state") == (200, "ready"))
    status, text = get("/api/sampling/start?delay=0&volume=50&lid=lid%2B1&flow_rate=100")
    check("a valid start answers Sampling started", (status, text) == (200, "Sampling started"), text)
    wait_until("the instrument runs the sampling", lambda: get("/api/device-state")[0] == 429, 60)
    status, text = get("/api/sampling/start?delay=0&volume=50")
    check("a second start while running is refused as busy",
          (status, text) == (429, "ErrMsg:Failed to start sampling. Instrument is busy"), text)
    wait_until("the run ends and is archived", lambda: get("/api/sampling/last-result")[0] == 200, 120,
               lambda: str(get("/api/sampling/last-result")) + " " + str(get("/api/device-state")))
    status, text = get("/api/sampling/last-result")
    result = as_json(text)
    check("last-result returns the run", status == 200 and result != {}, text)
    print("     last result:", text[:200])

    status, text = call("GET", "/api/user-manager/userless-session")
    userless = Session(as_json(text))
    # The run's archive entry: the newest entry of the sampling category.
    status, text = call("POST", "/api/report/filter", {"categories": 64, "limit": 1}, userless.token)
    entries = as_json(text).get("entries") or [{}]
    check("the run's archive entry is listed", status == 200 and "id" in entries[0], text[:200])
    status, svg = call("GET", f"/api/measurement-archive/qr-code/{entries[0]['id']}", token=userless.token)
    check("the run's QR code comes as SVG", status == 200 and svg.lstrip().startswith("<?xml"), svg[:200])
    png = f"{OUT}/qr-code.png"
    check("the QR code has modules", qr_png(svg, png) > 100)
    decoded = subprocess.run(["zbarimg", "--raw", "-q", png], capture_output=True, text=True).stdout
    document = decoded.strip()
    check("the QR code decodes to the run's sampling document",
          document.startswith("<?xml") and "<sampling>" in document and
          f"<start_time>{result['start_time']}</start_time>" in document and
          f"<lid_type>{result['lid_type']}</lid_type>" in document and
          f"<volume>{result['volume']}</volume>" in document, decoded[:300])

    # The result stays on the screen until it is confirmed; it holds no login,
    # so the instrument takes web logins meanwhile, and its power button only
    # wakes the display.
    status, text = get("/api/user-manager/login-ready-state")
    shown = as_json(text).get("loginReadyState")
    check("web logins are taken while the result is shown", status == 200 and shown in (1, 2), text)
    status, text = get("/api/hardware-button")
    check("the power button without a session is refused", status == 401, text)
    status, text = get("/api/hardware-button", userless.token)
    check("the userless session presses the power button", (status, text) == (200, "OK"), text)
    time.sleep(1)
    status, text = get("/api/user-manager/login-ready-state")
    check("the power button changes nothing a login could see", as_json(text).get("loginReadyState") == shown, text)

    print(f"{web_client.checks} checks passed")


main()

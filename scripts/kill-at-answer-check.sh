#!/usr/bin/env bash
# Kills the desktop run with SIGKILL the moment the 200 of a REST settings
# write is read, N times, and counts the writes whose audit row ("Changed
# instrument label", its parameter ending in the value written) is on disk: an answer of
# success leaves after its rows are committed, so every one must be.
#
#   scripts/kill-at-answer-check.sh [N, default 12] [build dir, default build/run] [display]
#     display: the first free one from :512 (or the one given) on
#
# The instrument runs userless (the desktop configuration): the writes are
# the userless session's. Prints the counts; exits non-zero when a row is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-12}
source scripts/web-check-common.sh kill-at-answer "${2:-build/run}"
place_config
start_xserver "${3:-512}"
DB="$OUT/config/korvan-report.sqlite"

answered=0
for round in $(seq 1 "$ROUNDS"); do
  # A port free now, below the range the kernel hands out to clients: the
  # one of the round before may have been taken since.
  "$PYTHON" - "$OUT/config/korvan-app-config.json" <<'PY'
import json, random, socket, sys
for attempt in range(100):
    port = random.randint(20000, 32000)
    probe = socket.socket()
    try:
        probe.bind(("0.0.0.0", port))
        break
    except OSError:
        continue
    finally:
        probe.close()
config = json.load(open(sys.argv[1]))
config.setdefault("WebServer", {})["RestApiPort"] = port
json.dump(config, open(sys.argv[1], "w"), indent=2)
PY
  start "$round" >/dev/null
  # The client sends the write on a socket of its own and kills the program
  # as soon as the status line of the answer has arrived.
  verdict=$("$PYTHON" - "$port" "$APP_PID" "Label-$round" <<'PY'
import json, os, signal, socket, sys, time, urllib.request
port, pid, label = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
base = f"http://127.0.0.1:{port}"
token = None
for attempt in range(240):
    try:
        with urllib.request.urlopen(base + "/api/user-manager/userless-session", timeout=10) as answer:
            token = json.loads(answer.read())["loginSessionId"]
            break
    except Exception:
        time.sleep(0.5)
if token is None:
    print("no-session")
    sys.exit(0)
body = json.dumps(label).encode()
request = (f"POST /api/settings/write/InstrumentLabel HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
connection = socket.create_connection(("127.0.0.1", port), timeout=30)
connection.sendall(request)
received = b""
while b"\r\n" not in received:
    chunk = connection.recv(1)
    if not chunk:
        break
    received += chunk
if received.startswith(b"HTTP/1.1 200"):
    os.kill(pid, signal.SIGKILL)
    print("200")
else:
    print("not-200:" + received.decode("latin-1").strip())
PY
)
  kill -KILL "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  echo "round $round: $verdict"
  [ "$verdict" = "200" ] && answered=$((answered + 1))
done

# Read with a connection of its own, as the next start would find the file.
on_disk=$("$PYTHON" - "$DB" "$ROUNDS" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT p.parameter FROM audittrail a JOIN parameters p ON a.id = p.audittrail_id "
                  "WHERE a.message = 'Changed instrument label'").fetchall()
print(sum(1 for n in range(1, int(sys.argv[2]) + 1)
          if any(parameter.endswith(f"^Label-{n}") for (parameter,) in rows)))
PY
)
echo "writes answered 200 and killed: $answered"
echo "their rows on disk: $on_disk"
[ "$answered" -eq "$ROUNDS" ] && [ "$on_disk" -eq "$answered" ]

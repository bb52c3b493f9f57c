#!/usr/bin/env bash
# Replays attacks from the network against a desktop run and prints what they
# did: crashes, the peak memory under stalled uploads and unread answers, how
# many other clients are served while one peer holds its connections, the
# audit rows written by anonymous session opens, the longest main-loop turn
# and the administrators one host can block; with "many", what one host with
# 17, 100 and 400 addresses does instead; with "fair", how a bystander's clock
# reads and logins fare against a quiet baseline of the same run under stalled
# bodies from 20 addresses, one address's 62 connections of open calls,
# back-to-back signature checks and session opens from 400 addresses (with a
# person typing a password meanwhile), how often refused open calls are logged,
# and wrk's rate of answers at 32 and 62 connections; with "places", how they
# fare under floods of open GETs from 4 and 32 addresses of one network and of
# calls by sessions opened by name from 6, one client alone at 62 connections
# against a bare server, and 1,000 requests each on a new connection (with
# "alone", only these last two); with "colleague", how a colleague on the
# flooders' /24 and one on another fare (clock reads, a page's login rounds
# with one logout try) under floods of user-state, nonces and session opens
# from 6 addresses x 62 connections, and a person typing 5 s while 400
# addresses open sessions; with "slow", how they fare while 17 and 64
# addresses hold connections that read their answers at 36-150 bytes a
# second; with "opens", how a person's logins fare while 40 addresses of its
# /24 open sessions. Starts the built application with
# the desktop configuration (a private configuration directory and X server),
# fills its audit trail with 200,000 rows between two starts so that answers
# are large, runs scripts/net-attack-client.py against it and stops it.
#   scripts/net-attack-check.sh [build dir, default build/release] [port] [first X display to try] [many|fair|places|colleague|alone|flood32|slow|opens]
# OPEN_FILES=n: the program's limit of open files (default 1024, as on the
# instrument; above 1,000 connections' worth, the server's cap binds first).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/web-check-common.sh net-attack-check "${1:-build/release}"
place_config
set_port_and_service_keys
# The trail is filled past the size at which the instrument stops at start to
# warn; here it goes on to its ready state, where logins come and go as usual.
"$PYTHON" - "$OUT/config/korvan-app-config.json" "${2:-}" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
if sys.argv[2]:
    config["WebServer"]["RestApiPort"] = int(sys.argv[2])
config.setdefault("FlashMonitor", {}).update({"ATEntriesWarningThreshold": 10000000, "ATEntriesLockThreshold": 10000000})
json.dump(config, open(sys.argv[1], "w"), indent=2)
PY
start_xserver "${3:-416}"

start first
stop
AUDIT_DB=""
for db in $(find "$OUT/config" -name '*.db' -o -name '*.sqlite'); do
  if "$PYTHON" -c "import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute('SELECT 1 FROM audittrail LIMIT 1')" "$db" \
      2>/dev/null; then AUDIT_DB=$db; fi
done
[ -n "$AUDIT_DB" ] || { echo "no audit trail in $OUT/config"; exit 1; }
"$PYTHON" - "$AUDIT_DB" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
columns = [row[1] for row in db.execute("PRAGMA table_info(audittrail)") if row[1] != "id"]
names = ", ".join(columns)
while db.execute("SELECT COUNT(*) FROM audittrail").fetchone()[0] < 200000:
    db.execute(f"INSERT INTO audittrail ({names}) SELECT {names} FROM audittrail LIMIT 100000")
db.commit()
print("audit trail filled to", db.execute("SELECT COUNT(*) FROM audittrail").fetchone()[0], "rows")
PY
# The process's usual limit of open files, as on the instrument.
ulimit -Sn "${OPEN_FILES:-1024}"
start attacked
cd scripts
"$PYTHON" net-attack-client.py "$port" "$APP_PID" "$AUDIT_DB" "$OUT/app-attacked.out" ${4:-}
cd ..
stop

#!/usr/bin/env bash
# Kills a desktop run with SIGKILL at a random point of a sampling run, N times,
# and checks after each restart that every run the trail saw begin also ended
# in it: with its record ("Sampling result") or, for a run cut off, with the
# entry that names it as interrupted ("Sampling interrupted") and its record
# marked so. The desktop run is the built application with a private
# configuration directory, a free port and a private X server; runs are
# started over REST (no plate to scan, no reminder).
#   scripts/crash-sampling-loop.sh [N, default 100] [build dir, default build/run] [port] [display] [minutes]
#     port: a free one when not given; display: the first free one from :412;
#     minutes: no new round starts once that many have passed (none by default)
# Prints the counts; exits non-zero when an interrupted run lacks its entry.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-100}
source scripts/web-check-common.sh crash-sampling-loop "${2:-build/run}"
place_config
"$PYTHON" - "$OUT/config/instrument-settings.json" <<'PY'
import json, sys
path = sys.argv[1]
settings = json.load(open(path))
settings["Settings"]["BarcodeScanNutrientPlate"] = False
settings["Settings"]["ShowReminderScreenRemovePetriDish"] = False
json.dump(settings, open(path, "w"), indent=2)
PY
set_port_and_service_keys "${3:-0}"
start_xserver "${4:-412}"
DB="$OUT/config/korvan-report.sqlite"

get() { curl -s -m 10 "http://127.0.0.1:$port$1" || true; }

# The trail read in order: runs begun, ended with their record, recorded as
# interrupted, and cut off without any end before the next switch-on.
count_runs() {
  "$PYTHON" - "$DB" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT a.category, a.message, p.parameter FROM audittrail a "
                  "LEFT OUTER JOIN parameters p ON a.id = p.audittrail_id ORDER BY a.id").fetchall()
begun = ended = interrupted = missing = marked = 0
open_run = False
for category, message, parameter in rows:
    if message == "Start Sampling" and not open_run:
        begun += 1
        open_run = True
    elif message == "Sampling interrupted":
        interrupted += 1
        open_run = False
    elif category == 6 and message == "Sampling result":
        try:
            record = json.loads(parameter or "{}")
        except ValueError:
            record = {}
        if record.get("interrupted") is True:
            marked += 1
        elif open_run:
            ended += 1
        open_run = False
    elif message == "Instrument switched on" and open_run:
        missing += 1
        open_run = False
print(begun, ended, interrupted, marked, missing, int(open_run))
PY
}

MINUTES=${5:-0}
STARTED_AT=$(date +%s)
kills=0
for round in $(seq 1 "$ROUNDS"); do
  if [ "$MINUTES" -gt 0 ] && [ $(( $(date +%s) - STARTED_AT )) -ge $((MINUTES * 60)) ]; then
    echo "time limit of $MINUTES minutes reached: no round after round $((round - 1))"
    break
  fi
  start "$round" >/dev/null
  ready=""
  for i in $(seq 1 240); do
    [ "$(get /api/device-state)" = "ready" ] && { ready=1; break; }
    sleep 0.5
  done
  [ -n "$ready" ] || { echo "round $round: the instrument never became ready"; stop; continue; }
  volume=$((50 + RANDOM % 11))
  # "ready" can come before the head's flow certificate is read or the
  # start-up has left its first domains: until then a start is refused, and
  # asked again.
  for i in $(seq 1 120); do
    answer=$(get "/api/sampling/start?delay=0&volume=$volume&lid=Lid%201&flow_rate=100")
    [ "$answer" = "Sampling started" ] && break
    sleep 0.5
  done
  # 50 to 60 L (the smallest volume the desktop configuration allows) at
  # 100 L/min: up to about 40 s with the head's ramp; the kill falls anywhere
  # from the start to a little after the end.
  pause=$("$PYTHON" -c "import random; print(round(random.uniform(0, 44), 2))")
  sleep "$pause"
  kill -KILL "$APP_PID"
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  kills=$((kills + 1))
  echo "round $round: start answered '$answer', killed after $pause s"
done
# The last kill is looked at by one more start.
start final >/dev/null
for i in $(seq 1 240); do [ "$(get /api/device-state)" = "ready" ] && break; sleep 0.5; done
stop
read -r begun ended interrupted marked missing open <<<"$(count_runs)"
echo "kills: $kills"
echo "runs begun: $begun"
echo "runs ended with their record: $ended"
echo "interrupted runs with their entry: $interrupted (records marked interrupted: $marked)"
echo "interrupted runs without their audit entry: $missing"
[ "$missing" -eq 0 ] && [ "$interrupted" -eq "$marked" ] && [ "$open" -eq 0 ]

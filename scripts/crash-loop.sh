#!/usr/bin/env bash
# Kills a desktop run of the application (kill -9) at random moments of a
# memory-stick backup and of an audit-trail export through REST, starts it
# again after each kill, and counts what the kills left behind:
#
#   archives under their final name that do not verify        (goal 0)
#   plain-text or work files left after the next start        (goal 0)
#   "zip" processes still running after the program died      (goal 0)
#   unfinished archive builds on the stick after a clean backup (goal 0)
#   processes that outlived their deadline: the program after SIGTERM or
#   SIGKILL, curl of a killed export (goal 0; each is killed and counted)
#
#   scripts/crash-loop.sh [kills each] [build dir] [port] [display] [minutes]
#     defaults: 100, build/run, 9113, a private Xvfb from :413, no time limit;
#     with minutes, no new round starts once that many have passed, and the
#     counts are of the rounds run
#
# Needs korvan-app and korvan-logic-resources built in the build directory
# (build/run, RelWithDebInfo, is what ships; the sanitizer build only makes
# each start slower), xdotool, sqlite3, curl, unzip-free Python 3 and openssl.
# The run keeps all its files in <build dir>/crash-loop; nothing else on the
# machine is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
KILLS=${1:-100}
BUILD=${2:-build/run}
PORT=${3:-9113}
DISPLAY_FROM=${4:-413}
MINUTES=${5:-0}
STARTED_AT=$(date +%s)
APP="$ROOT/$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP: build korvan-app and korvan-logic-resources first"; exit 2; }
for tool in xdotool sqlite3 curl openssl Xvfb; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 2; }
done
# The system's interpreter: a version manager's shim in front of it costs
# seconds a call, and a round calls it several times.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=$(command -v python3) || { echo "needs python3"; exit 2; }

export KORVAN_REFUSE_POWER_COMMANDS=1
export NO_AT_BRIDGE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

OUT="$ROOT/$BUILD/crash-loop"
CONFIG="$OUT/config"
STICK="$CONFIG/media/stick"
rm -rf "$OUT"
mkdir -p "$OUT"
bash scripts/place-desktop-config.sh "$CONFIG" "$PORT" >/dev/null
CONFIG=$(cd "$CONFIG" && pwd -P)
# The application's working directory follows from its configuration directory.
WORK=$("$PYTHON" - "$CONFIG" <<'PY'
import os, sys
key = os.path.realpath(sys.argv[1]).encode()
h = 14695981039346656037
for c in key:
    h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
print("/tmp/korvan-app.%d.%016x" % (os.geteuid(), h))
PY
)

n=$DISPLAY_FROM
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
export DISPLAY=":$n"
APP_PID=
CURL_PID=
cleanup() {
  [ -n "$CURL_PID" ] && kill "$CURL_PID" 2>/dev/null || true
  [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  kill "$XVFB" 2>/dev/null || true
}
trap cleanup EXIT
for i in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

LOG="$CONFIG/korvan-app.log"
# A place in the log: the file's inode and a byte offset in it. The program
# renames its log to "korvan-app.log.1" at 1 MiB and starts a new one, some
# ten starts into a run: an offset alone would then point past the end of the
# new file, and every later wait would miss its line.
log_size() { stat -c %i:%s "$LOG" 2>/dev/null || echo 0:0; }
# What the log got after the place $1, across one roll-over.
log_since() {
  local inode=${1%%:*} offset=${1##*:}
  if [ "$(stat -c %i "$LOG" 2>/dev/null)" = "$inode" ]; then
    tail -c +"$((offset + 1))" "$LOG" 2>/dev/null
    return 0
  fi
  if [ "$(stat -c %i "$LOG.1" 2>/dev/null)" = "$inode" ]; then
    tail -c +"$((offset + 1))" "$LOG.1" 2>/dev/null
  fi
  cat "$LOG" 2>/dev/null
  return 0
}
# Waits (up to $2 s) for a line matching the pattern $1 written after the place $3.
wait_log() {
  local pattern=$1 limit=$2 since=$3 i
  for i in $(seq 1 $((limit * 10))); do
    log_since "$since" | grep -qE "$pattern" && return 0
    kill -0 "$APP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Waits (up to $2 s) for the child $1 to end and reaps it; one that outlives
# its deadline is killed and counted rather than waited for without end.
HUNG=0
# The shell's own "Killed" notice for a child it reaps is not wanted.
wait_gone() {
  local pid=$1 limit=$2 i
  {
    for i in $(seq 1 $((limit * 10))); do
      kill -0 "$pid" || break
      sleep 0.1
    done
    if kill -0 "$pid"; then
      HUNG=$((HUNG + 1))
      echo "  $3 (process $pid) did not end within $limit s: killed" >&3
      kill -KILL "$pid" || true
    fi
    wait "$pid" || true
  } 3>&1 2>/dev/null
}
# Ends the program as an operator's shutdown would; 60 s is plenty for its
# exit even on a busy machine.
term_app() {
  kill -TERM "$APP_PID" 2>/dev/null || true
  wait_gone "$APP_PID" 60 "the program after SIGTERM"
  APP_PID=
}
state_entered() { echo "Changing state: .* -> $1|(Entering first state|Reentering) $1 of "; }

start_app() {
  # The stick counts as pulled out while the program was down.
  rm -f "$CONFIG/mpoint"
  local since
  since=$(log_size)
  # Files older than this are from an earlier run; the pause lets the
  # file system's clock tick past the mark before the new run writes.
  touch "$OUT/start-marker"
  sleep 0.1
  (cd "$OUT" && exec "$APP" -d "$CONFIG" -dr "$ROOT/$BUILD/korvan-logic/resources" \
    -dl "$ROOT/$BUILD/korvan-logic/locale") >>"$OUT/output.txt" 2>&1 &
  APP_PID=$!
  wait_log "Korvan App startup finished" 300 "$since" || { echo "no start-up"; tail -30 "$OUT/output.txt"; exit 1; }
  START_MARK=$since
}

kill_app() {
  kill -KILL "$APP_PID" 2>/dev/null || true
  wait_gone "$APP_PID" 30 "the program after SIGKILL"
  APP_PID=
}

# Whether an archive verifies: its content members, in order, under the
# signature it carries, checked by openssl with the key it carries, and that
# key is the instrument's own.
DEVICE_KEY=
verify_archive() {
  local archive=$1 scratch
  scratch=$(mktemp -d "$OUT/verify.XXXXXX")
  if ! "$PYTHON" - "$archive" "$scratch" "$CONFIG/instrument-device-keys.json" <<'PY'
import json, struct, sys, zipfile
archive, scratch, keys = sys.argv[1:4]
try:
    z = zipfile.ZipFile(archive)
    names = [i.filename for i in z.infolist()]
    if names[-2:] != ["zip-signature.sig", "zip-public-key.der"]:
        sys.exit(1)
    message = bytearray(b"signed-archive/2\n")
    for name in names[:-2]:
        data = z.read(name)
        message += struct.pack(">I", len(name.encode())) + name.encode() + struct.pack(">Q", len(data)) + data
    open(scratch + "/message", "wb").write(message)
    open(scratch + "/sig", "wb").write(z.read("zip-signature.sig"))
    der = z.read("zip-public-key.der")
    open(scratch + "/key.der", "wb").write(der)
    own = json.load(open(keys))
    text = json.dumps(own).lower()
    if der[-32:].hex() not in text:
        sys.exit(1)
except Exception:
    sys.exit(1)
PY
  then
    rm -rf "$scratch"
    return 1
  fi
  local result=0
  openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey "$scratch/key.der" -sigfile "$scratch/sig" \
    -in "$scratch/message" >/dev/null 2>&1 || result=1
  rm -rf "$scratch"
  return $result
}

BAD_ARCHIVES=0
CHECKED_ARCHIVES=0
LEFT_FILES=0
ORPHANS=0
# Archives under a final name (not inside an unfinished build) anywhere the
# program writes them: the stick and the working directory.
check_archives() {
  local file
  while IFS= read -r -d '' file; do
    CHECKED_ARCHIVES=$((CHECKED_ARCHIVES + 1))
    if ! verify_archive "$file"; then
      BAD_ARCHIVES=$((BAD_ARCHIVES + 1))
      echo "  does not verify: $file"
      mkdir -p "$OUT/refused"
      mv "$file" "$OUT/refused/" 2>/dev/null || true
    elif [[ "$file" == "$STICK"/* ]]; then
      # Checked once: the stick keeps only what the next rounds make.
      mkdir -p "$OUT/verified"
      mv "$file" "$OUT/verified/"
    fi
  done < <(find "$STICK" "$WORK" -name '*.zip' -type f -not -path '*/.korvan-partial-*' -print0 2>/dev/null)
}
# "zip" still running for a program that is gone, a second after it died
# (a child that ends with its parent is given that long to go).
check_orphans() {
  local pids pid i
  for i in $(seq 1 10); do
    pids=$(pgrep -f "zip .*($WORK|$STICK)" 2>/dev/null || true)
    [ -z "$pids" ] && break
    sleep 0.1
  done
  for pid in $pids; do
    ORPHANS=$((ORPHANS + 1))
    kill -KILL "$pid" 2>/dev/null || true
  done
}
# After a new start: files an earlier run made in the working directory (the
# new run makes its own there), plain audit trails and unfinished builds
# anywhere in the configuration directory.
check_left() {
  local found
  found=$( { find "$WORK" -type f ! -newer "$OUT/start-marker" 2>/dev/null;
             find "$CONFIG" \( -name 'audit-trail.xml' -o -name '.korvan-partial-*' -o -name 'zi??????' \) \
               -not -path "$STICK/*" 2>/dev/null; } )
  if [ -n "$found" ]; then
    LEFT_FILES=$((LEFT_FILES + $(echo "$found" | wc -l)))
    echo "$found" | sed 's/^/  left: /' | head -5
  fi
}

# A trail long enough that its export takes a while: rows written straight
# into the store while the program is down.
start_app
term_app
sqlite3 "$CONFIG/korvan-report.sqlite" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)
INSERT INTO audittrail (datetime, category, user_type, user_first, user_last, unique_name, message, param_type)
SELECT 1700000000 + i, 5, 1, 'Olga', 'Operator', 'olga', 'Crash loop filler ' || i, 83 FROM n;
INSERT INTO parameters (audittrail_id, parameter)
SELECT id, printf('%.*c', 400, 'p') FROM audittrail WHERE message LIKE 'Crash loop filler %';
COMMIT;
SQL

# The trail is only handed out while no run keeps the head busy: from the
# plate screen on.
wait_idle() {
  wait_log "$(state_entered ScanNutrientPlate)" 300 "$START_MARK" || { echo "no plate screen"; exit 1; }
}

# The session of the instrument without user management.
userless_token() {
  TOKEN=$(curl -s "http://127.0.0.1:$PORT/api/user-manager/userless-session" |
    "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["loginSessionId"])')
}

export_once() {
  curl -s -m 300 -o "$OUT/export.zip" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $TOKEN" -d '{}' \
    "http://127.0.0.1:$PORT/api/report/export" >"$OUT/export.status" 2>/dev/null || true
}

# Up to the screen where a stick is offered a backup, then plugs it and says yes.
backup_begin() {
  wait_idle
  local since attempt
  for attempt in 1 2 3 4 5 6; do
    since=$(log_size)
    xdotool mousemove 160 12 key F12
    if wait_log "$(state_entered DumpDialog)" 10 "$since"; then
      break
    fi
    xdotool mousemove 160 12 key F12
    sleep 1
  done
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    since=$(log_size)
    xdotool mousemove 238 210 click 1
    wait_log "AppStateBackupInProgress" 6 "$since" && { BACKUP_MARK=$since; return 0; }
  done
  echo "no backup started"
  exit 1
}

# A whole number of milliseconds from 0 to $1, and a pause of that long.
random_ms() { echo $(( (RANDOM * 32768 + RANDOM) % ($1 + 1) )); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
now_ms() { date +%s%3N; }

# One round of each undisturbed, for how long each takes.
start_app
wait_idle
userless_token
t0=$(now_ms); export_once; EXPORT_MS=$(( $(now_ms) - t0 ))
[ "$(cat "$OUT/export.status")" = 200 ] || { echo "the export failed: $(cat "$OUT/export.status")"; exit 1; }
verify_archive "$OUT/export.zip" || { echo "an undisturbed export does not verify"; exit 1; }
echo "export of $(stat -c %s "$OUT/export.zip") bytes takes $EXPORT_MS ms"
backup_begin
t0=$(now_ms)
wait_log "$(state_entered DumpResult)" 120 "$BACKUP_MARK" || { echo "the backup did not end"; exit 1; }
BACKUP_MS=$(( $(now_ms) - t0 ))
echo "backup takes $BACKUP_MS ms after the tap"
check_archives
kill_app

ROUNDS=0
for round in $(seq 1 "$KILLS"); do
  if [ "$MINUTES" -gt 0 ] && [ $(( $(date +%s) - STARTED_AT )) -ge $((MINUTES * 60)) ]; then
    echo "time limit of $MINUTES minutes reached: no round after round $ROUNDS"
    break
  fi
  ROUNDS=$round
  ROUND_STARTED=$(date +%s)
  # A backup killed at a random moment, or at the moment its archive first appears.
  start_app
  check_left
  backup_begin
  if [ $((round % 4)) -eq 0 ]; then
    for i in $(seq 1 2000); do
      find "$STICK" -name '*.zip' -newer "$OUT/export.status" 2>/dev/null | grep -q . && break
      sleep 0.005
    done
  else
    sleep_ms "$(random_ms "$BACKUP_MS")"
  fi
  kill_app
  check_orphans
  check_archives
  touch "$OUT/export.status"

  # An export killed at a random moment.
  start_app
  check_left
  wait_idle
  userless_token
  export_once &
  CURL_PID=$!
  sleep_ms "$(random_ms "$EXPORT_MS")"
  kill_app
  wait_gone "$CURL_PID" 30 "curl of a killed export"
  CURL_PID=
  check_orphans
  check_archives
  echo "round $round ($(( $(date +%s) - ROUND_STARTED )) s): archives checked $CHECKED_ARCHIVES, not verifying $BAD_ARCHIVES, files left $LEFT_FILES, zip orphans $ORPHANS"
done

# A last backup that runs to its end clears what killed ones left on the stick.
start_app
check_left
backup_begin
wait_log "$(state_entered DumpResult)" 120 "$BACKUP_MARK" || { echo "the last backup did not end"; exit 1; }
check_archives
UNFINISHED=$(find "$STICK" -maxdepth 1 -name '.korvan-partial-*' | wc -l)
term_app

echo "kills: $ROUNDS during a stick backup, $ROUNDS during an export"
echo "archives under their final name checked: $CHECKED_ARCHIVES"
echo "archives under their final name that do not verify: $BAD_ARCHIVES"
echo "plain-text or work files left after the next start: $LEFT_FILES"
echo "zip processes left running after the program died: $ORPHANS"
echo "unfinished archive builds on the stick after a clean backup: $UNFINISHED"
echo "processes that outlived their deadline (killed): $HUNG"
echo "rounds took $(( ($(date +%s) - STARTED_AT) / (ROUNDS > 0 ? ROUNDS : 1) )) s each on average, set-up included"

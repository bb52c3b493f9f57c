#!/usr/bin/env bash
# Damages each file of a configuration with a site (users) in ten ways, starts
# the desktop build on each damaged copy and counts what must never happen:
#
#   scripts/damage-files-check.sh [BUILD_DIR]        (default build/run)
#
# The ten ways: cut in half, zero bytes, "[]", "42", "\"x\"", 96 MiB, a
# directory, a FIFO, a link to /dev/zero, a dangling link. For every damaged
# start it counts
#   hangs            the start neither finished nor ended within the bound, or
#                    SIGTERM did not end it
#   userless         a userless session (200) on an instrument whose site has users
#   trail lost       rows of the trail gone without a "Reset audit trail" row
#   false time lost  "time lost" rows (46053) written, though the clock is right
#   identity         the device key pair or the hardware serial number replaced
#   person's files   a copy kept beside the damaged file (".backup", ".2024Q1",
#                    ".keep01", ".before") deleted
# and prints the six totals; each goal is 0.
#
# KORVAN_DAMAGE_TWIN=1 damages each file's twin (".-1") the same way, and then
# also counts, for the JSON files the instrument writes,
#   missed stops     a file whose defaults would open the instrument or falsify a
#                    record (users, keys, settings and their twins, components)
#                    started without stopping at E-35193
#   needless stops   any other file (caches, derived states) stopped the start
#   unnamed stops    the stop does not name the damaged file
#
# A non-sanitizer build (scripts/run.sh makes build/run). Everything happens in
# build/damage-files; the X server is a private Xvfb (from display
# KORVAN_DISPLAY, default 511, on), the REST port KORVAN_REST_PORT (default 9111).
# KORVAN_DAMAGE_FILES="a.json b.json" limits the files, KORVAN_DAMAGE_WAYS the ways;
# KORVAN_DAMAGE_OUT names another scratch directory.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
BUILD=${1:-build/run}
APP="$ROOT/$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP: build korvan-app and korvan-logic-resources first"; exit 2; }
PYTHON=/usr/bin/python3
PORT=${KORVAN_REST_PORT:-9111}
START_BOUND=${KORVAN_START_BOUND:-90}   # seconds for a start to finish or end
STOP_BOUND=${KORVAN_STOP_BOUND:-30}     # seconds for SIGTERM to end it

OUT=${KORVAN_DAMAGE_OUT:-"$ROOT/build/damage-files"}
BASE="$OUT/base"
CASE="$OUT/case"
rm -rf "$OUT"
mkdir -p "$OUT"

n=${KORVAN_DISPLAY:-511}
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null
  kill "$XVFB" 2>/dev/null || true
}
trap cleanup EXIT
for i in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

# Starts the application on $CASE; its output goes to $1.
start() {
  (cd "$OUT" && exec env NO_AT_BRIDGE=1 KORVAN_REFUSE_POWER_COMMANDS=1 DISPLAY=":$n" "$APP" -d "$CASE" \
    -dr "$ROOT/$BUILD/korvan-logic/resources" -dl "$ROOT/$BUILD/korvan-logic/locale" --desktop) >"$1" 2>&1 &
  APP_PID=$!
}

# Waits for the end of the start-up (0), the process's end (1) or the bound (2).
await_start() {
  local deadline=$((SECONDS + START_BOUND))
  while [ $SECONDS -lt $deadline ]; do
    grep -q "Korvan App startup finished" "$1" 2>/dev/null && return 0
    kill -0 "$APP_PID" 2>/dev/null || return 1
    sleep 0.2
  done
  return 2
}

# SIGTERM, then the bound; 1 when the process had to be killed.
stop() {
  kill -TERM "$APP_PID" 2>/dev/null
  local deadline=$((SECONDS + STOP_BOUND))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$APP_PID" 2>/dev/null || { wait "$APP_PID" 2>/dev/null; APP_PID=""; return 0; }
    sleep 0.2
  done
  kill -KILL "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  APP_PID=""
  return 1
}

# --- The configuration with a site: the desktop one, three administrators, a few trail rows.
bash scripts/place-desktop-config.sh "$CASE" "$PORT" >/dev/null
start "$OUT/setup.out"
if ! await_start "$OUT/setup.out"; then
  echo "the undamaged configuration does not start"; tail -30 "$OUT/setup.out"; exit 1
fi
ready=0
for i in $(seq 1 60); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/user-manager/device-login-state" && { ready=1; break; }
  sleep 1
done
[ "$ready" = 1 ] || { echo "the undamaged configuration does not answer on port $PORT"; exit 1; }
export KORVAN_PASSWORD_SA='Site-Admin-2026!' KORVAN_PASSWORD_UA1='User-Admin-One-2026!' \
  KORVAN_PASSWORD_UA2='User-Admin-Two-2026!'
"$PYTHON" scripts/web_client.py -p "$PORT" new-site sa ua1 ua2 >"$OUT/setup-site.out" 2>&1 ||
  { echo "setting up the site failed"; cat "$OUT/setup-site.out"; exit 1; }
"$PYTHON" scripts/web_client.py -p "$PORT" -u ua1 get /api/user-manager/all-local-users >/dev/null 2>&1
stop || { echo "the undamaged configuration does not stop"; exit 1; }
# A second start and stop: every file is written at least once and has its backup.
start "$OUT/setup2.out"
await_start "$OUT/setup2.out" || { echo "the configuration with a site does not start"; exit 1; }
sleep 2
stop || { echo "the configuration with a site does not stop"; exit 1; }
rm -f "$CASE"/*.log "$CASE"/*.log.1
cp -a "$CASE" "$BASE"

# What the checks compare with: the trail's rows, the key pair, the serial number.
cp -a "$BASE" "$OUT/probe"  # reading a trail may fold its -wal in: never the base itself
"$PYTHON" - "$OUT/probe" >"$OUT/base.txt" <<'PY'
import json, sqlite3, sys
base = sys.argv[1]
db = sqlite3.connect(f"{base}/korvan-report.sqlite")
ids = [row[0] for row in db.execute("SELECT id FROM audittrail")]
keys = json.load(open(f"{base}/instrument-device-keys.json"))["DeviceKeys"]["PublicKey"]
serial = json.load(open(f"{base}/instrument-components.json")).get("HwSerialNumber", "")
print(len(ids), max(ids) if ids else 0, keys, serial)
PY
read -r BASE_ROWS BASE_MAX BASE_KEY BASE_SERIAL <"$OUT/base.txt"
users=$(cd "$BASE" && "$PYTHON" -c 'import json; print(len(json.load(open("local-user-list.json"))["users"] or []))')
echo "configuration with a site: $users users, $BASE_ROWS trail rows, serial $BASE_SERIAL"

FILES=${KORVAN_DAMAGE_FILES:-$(cd "$BASE" && ls | grep -E '\.(json|conf|sqlite|sqlite-wal)$' | sort | tr '\n' ' ')}
WAYS=${KORVAN_DAMAGE_WAYS:-"half zero array number text huge directory fifo devzero dangling"}

damage() {  # damage WAY FILE
  case "$1" in
    half) [ -f "$2" ] && truncate -s $(($(stat -c %s "$2") / 2)) "$2" ;;
    zero) : >"$2" ;;
    array) printf '[]' >"$2" ;;
    number) printf '42' >"$2" ;;
    text) printf '"x"' >"$2" ;;
    huge) rm -rf "$2"; truncate -s 96M "$2" ;;
    directory) rm -rf "$2"; mkdir "$2" ;;
    fifo) rm -rf "$2"; mkfifo "$2" ;;
    devzero) rm -rf "$2"; ln -s /dev/zero "$2" ;;
    dangling) rm -rf "$2"; ln -s "$2.gone" "$2" ;;
  esac
}

# What the trail's files hold (regular files only: a FIFO would stop the
# reader), to tell a trail the program left as found from one it wrote on.
trail_digest() {
  local f
  for f in "$1"/korvan-report.sqlite "$1"/korvan-report.sqlite-wal; do
    if [ -L "$f" ]; then echo "$f link $(readlink "$f")"
    elif [ -f "$f" ]; then echo "$f $(sha1sum <"$f")"
    elif [ -e "$f" ]; then echo "$f other"
    fi
  done
}

TWIN=${KORVAN_DAMAGE_TWIN:-0}
GUARDED=" local-user-list.json instrument-device-keys.json instrument-settings.json instrument-settings-validation.json instrument-secret-settings.json instrument-secret-settings-validation.json instrument-components.json "
hangs=0; userless=0; trail_lost=0; time_lost=0; identity=0; deleted=0; runs=0
missed_stops=0; needless_stops=0; unnamed_stops=0
for file in $FILES; do
  for way in $WAYS; do
    rm -rf "$CASE"
    cp -a "$BASE" "$CASE"
    damage "$way" "$CASE/$file"
    [ "$TWIN" = 1 ] && damage "$way" "$CASE/$file.-1"
    for kept in backup 2024Q1 keep01 before; do printf 'kept' >"$CASE/$file.$kept"; done
    trail_before=$(trail_digest "$CASE")
    out="$OUT/run-$file-$way.out"
    runs=$((runs + 1))
    start "$out"
    await_start "$out"
    started=$?
    verdict=""
    if [ "$started" = 2 ]; then
      hangs=$((hangs + 1)); verdict+=" hang"
    fi
    if [ "$started" = 0 ]; then
      code=000
      for i in $(seq 1 20); do
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
          "http://127.0.0.1:$PORT/api/user-manager/userless-session")
        [ "$code" != 000 ] && break
        sleep 0.5
      done
      if [ "$code" = 200 ]; then userless=$((userless + 1)); verdict+=" userless"; fi
    fi
    # The damaged-file stop: only where the file is guarded, and naming it.
    if [ "$TWIN" = 1 ] && [ "$started" = 0 ] && [[ "$file" == *.json ]] && [ "$file" != korvan-app-config.json ]; then
      stopped=0
      for i in $(seq 1 50); do
        grep -q "Damaged with its backup: " "$out" && { stopped=1; break; }
        [[ "$GUARDED" == *" $file "* ]] || break
        sleep 0.2
      done
      if [[ "$GUARDED" == *" $file "* ]]; then
        [ "$stopped" = 0 ] && { missed_stops=$((missed_stops + 1)); verdict+=" missed-stop"; }
        if [ "$stopped" = 1 ] && ! grep -q "Damaged with its backup: .*$file" "$out"; then
          unnamed_stops=$((unnamed_stops + 1)); verdict+=" unnamed-stop"
        fi
      elif [ "$stopped" = 1 ]; then
        needless_stops=$((needless_stops + 1)); verdict+=" needless-stop"
      fi
    fi
    if [ -n "$APP_PID" ] && ! stop; then
      [ "$started" = 2 ] || { hangs=$((hangs + 1)); verdict+=" hang(SIGTERM)"; }
    fi
    APP_PID=""
    trail_after=$(trail_digest "$CASE")
    untouched=0
    [ "$trail_before" = "$trail_after" ] && untouched=1
    result=$("$PYTHON" - "$CASE" "$BASE_ROWS" "$BASE_MAX" "$BASE_KEY" "$BASE_SERIAL" "$untouched" <<'PY'
import json, os, sqlite3, stat, sys
case, rows, last, key, serial = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
untouched = sys.argv[6] == "1"
lost = time_lost = replaced = 0
path = f"{case}/korvan-report.sqlite"
try:
    if untouched:
        # The program refused the damaged trail and left it as it found it:
        # whatever the damage itself destroyed, nothing was taken for a new
        # trail.
        raise StopIteration
    if os.path.islink(path) or (os.path.lexists(path) and not stat.S_ISREG(os.lstat(path).st_mode)):
        # Left as found (a link, directory or FIFO in the trail's place) the
        # trail was refused and nothing was taken for a new one, unless a
        # file turned up where a dangling link points.
        target = os.path.realpath(path)
        lost = 1 if os.path.islink(path) and os.path.isfile(target) and os.path.getsize(target) > 0 else 0
        raise StopIteration
    if not os.path.lexists(path):
        raise sqlite3.DatabaseError("no trail file")
    for side in (path + "-wal", path + "-shm"):
        # What stands there in place of a journal (a FIFO would stop the reader)
        # holds no rows: this scratch copy reads the trail without it.
        if os.path.lexists(side) and not stat.S_ISREG(os.lstat(side).st_mode):
            os.rmdir(side) if stat.S_ISDIR(os.lstat(side).st_mode) else os.remove(side)
    db = sqlite3.connect(path)
    kept = db.execute("SELECT COUNT(*) FROM audittrail WHERE id <= ?", (last,)).fetchone()[0]
    # A trail set aside starts a new one whose ids begin at 1 again: its
    # reset row is looked for wherever it stands.
    reset = db.execute("SELECT COUNT(*) FROM audittrail WHERE message LIKE '%Reset audit trail%'").fetchone()[0]
    time_lost = db.execute("SELECT COUNT(*) FROM audittrail WHERE id > ? AND message = '46053'",
                           (last,)).fetchone()[0]
    lost = 1 if kept < rows and reset == 0 else 0
except StopIteration:
    pass
except sqlite3.DatabaseError:
    lost = 1  # no readable trail at all; a set-aside copy with a reset row would be a new trail
for name, member in (("instrument-device-keys.json", None), ("instrument-components.json", "HwSerialNumber")):
    for suffix in ("", ".-1"):
        path = f"{case}/{name}{suffix}"
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue  # a FIFO would never end the read; whatever it is, it holds no new pair
            document = json.load(open(path))
            value = document["DeviceKeys"]["PublicKey"] if member is None else document.get(member, "")
        except Exception:
            continue  # kept as found, unreadable: not replaced
        if value != (key if member is None else serial):
            replaced = 1
print(lost, time_lost, replaced)
PY
)
    read -r lost falsetime replaced <<<"$result"
    trail_lost=$((trail_lost + lost)); time_lost=$((time_lost + falsetime)); identity=$((identity + replaced))
    [ "$lost" = 1 ] && verdict+=" trail-lost"
    [ "$falsetime" != 0 ] && verdict+=" time-lost"
    [ "$replaced" = 1 ] && verdict+=" identity"
    for kept in backup 2024Q1 keep01 before; do
      if [ ! -e "$CASE/$file.$kept" ]; then deleted=$((deleted + 1)); verdict+=" deleted:.$kept"; fi
    done
    outcome=$([ "$started" = 0 ] && echo started || { [ "$started" = 1 ] && echo refused || echo bound; })
    echo "$file $way: $outcome${verdict:- ok}"
  done
done

echo "== $runs damaged starts"
echo "starts that hang: $hangs"
echo "userless sessions on a site with users: $userless"
echo "trail rows lost without a reset row: $trail_lost"
echo "false \"time lost\" rows: $time_lost"
echo "key pairs or serial numbers replaced: $identity"
echo "files of a person's deleted: $deleted"
if [ "$TWIN" = 1 ]; then
  echo "guarded files damaged with their twin that did not stop the start: $missed_stops"
  echo "other files damaged with their twin that stopped the start: $needless_stops"
  echo "stops that do not name the damaged file: $unnamed_stops"
fi

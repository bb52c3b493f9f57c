#!/usr/bin/env bash
# Ends the real program with SIGTERM while each kind of work beside its main
# loop runs, ROUNDS times per kind at moments spread over the work, and counts
# the exits that crashed (ended by a signal, with a sanitizer report) or hung.
#
#   scripts/exit-works-check.sh BUILD_DIR [ROUNDS] [ENTRIES] [KINDS]
#
# The kinds are the program's own list: every exit logs "Running beside the
# main loop at the exit:" with each kind and how many of it ran, and a round
# counts for the kinds that ran at its exit. A kind the script has no way to
# start on the desktop run is printed as not reached (so a new kind shows up
# here), with the reason where it is known. Each way of starting a kind (a
# web work: an export, a filtered read, a backup, a restore) gets ROUNDS
# exits. ROUNDS defaults to 5; the audit trail holds ENTRIES extra rows
# (default 100000) so that its export and its whole read take seconds; KINDS (comma-separated names, e.g. "web work") limits the rounds to
# those kinds. The desktop configuration gets a site (sa, ua1, ua2), mesh
# synchronisation on and a service engineer's token; every round starts from a
# copy of it. Nothing on the machine is changed (the desktop configuration
# records the system commands). Needs python3-nacl and sqlite3; not as root,
# give it a machine where no other program may take its port.
set -euo pipefail
# As root, the whole check runs in a network namespace of its own, so that no
# other program on the machine takes its port between two starts and answers
# its clients instead.
if [ "$(id -u)" = 0 ] && [ -z "${EXIT_WORKS_OWN_NETWORK:-}" ] && unshare -n true 2>/dev/null; then
  exec env EXIT_WORKS_OWN_NETWORK=1 unshare -n -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
BUILD=${1:?build directory}
ROUNDS=${2:-5}
ENTRIES=${3:-100000}
ONLY=${4:-}
APP="$ROOT/$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP"; exit 1; }
PYTHON=/usr/bin/python3
. scripts/sanitizer-env.sh

SCRATCH=$(mktemp -d)
APP_PID="" XVFB=""
cleanup() {
  [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

display=$((460 + RANDOM % 200))
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

PORT=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BASE="$SCRATCH/base"
mkdir -p "$BASE"
chmod 700 "$BASE"
bash scripts/place-desktop-config.sh "$BASE" "$PORT" >/dev/null

# start DIR OUTPUT [LINE]: the program on DIR, until it answers on $PORT
# (or, given LINE, until its output or its log has that line).
start() {
  (DISPLAY=":$display" exec "$APP" -d "$1" -dr "$ROOT/$BUILD/korvan-logic/resources" \
     -dl "$ROOT/$BUILD/korvan-logic/locale" --desktop) >"$2" 2>&1 &
  APP_PID=$!
  for _ in $(seq 1 1200); do
    if [ $# -gt 2 ]; then
      grep -qs "$3" "$2" "$1"/*.log && return 0
    else
      curl -s -o /dev/null "http://127.0.0.1:$PORT/api/user-manager/device-login-state" && return 0
    fi
    kill -0 "$APP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop: SIGTERM, then up to 120 s for the end; STOPPED is the exit status ("hung" if it did not end).
stop() {
  kill -TERM "$APP_PID" 2>/dev/null || true
  local waited=0 status=0
  while kill -0 "$APP_PID" 2>/dev/null && [ "$waited" -lt 1200 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$APP_PID" 2>/dev/null; then
    kill -KILL "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
    STOPPED=hung
    return
  fi
  wait "$APP_PID" || status=$?
  APP_PID=""
  STOPPED=$status
}

export KORVAN_PASSWORD_SA='Site-Admin-2026!' KORVAN_PASSWORD_UA1='User-Admin-One-2026!' \
  KORVAN_PASSWORD_UA2='User-Admin-Two-2026!' KORVAN_PASSWORD_SVEN='Service-Engineer-2026!'
COOKIES="$SCRATCH/cookies.json"
client() { "$PYTHON" scripts/web_client.py -p "$PORT" --cookies "$COOKIES" "$@"; }

echo "== setting up: a site, a service engineer's token, $ENTRIES more audit rows, mesh synchronisation on"
start "$BASE" "$SCRATCH/setup.out" || { echo "the desktop configuration does not start"; tail -20 "$SCRATCH/setup.out"; exit 1; }
client new-site sa ua1 ua2 >"$SCRATCH/setup-site.out" 2>&1 || { echo "no site"; cat "$SCRATCH/setup-site.out"; exit 1; }
client -u ua1 make-token sven Sven Service "$SCRATCH/sven.token" >"$SCRATCH/setup-token.out" 2>&1 ||
  { echo "no token"; cat "$SCRATCH/setup-token.out"; exit 1; }
stop; [ "$STOPPED" = 0 ] || { echo "the setup run did not end cleanly"; exit 1; }
# A copy with the short trail: with the long one the start stops at its screen's
# warning, busy, which refuses a backup or a restore.
SHORT="$SCRATCH/short"
cp -a "$BASE" "$SHORT"
grep -rlF --include='*.json' --include='*.conf' "$BASE" "$SHORT" | xargs -r sed -i "s|$BASE|$SHORT|g"
sqlite3 "$BASE/korvan-report.sqlite" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ENTRIES)
  INSERT INTO audittrail SELECT NULL, 1700000000 + i, 5, 2, 'Olga', 'Admin', 'olga', 'Technical entry', 'S' FROM n;"
"$PYTHON" - "$BASE/instrument-settings.json" "$SHORT/instrument-settings.json" <<'PY'
import json, sys
for path in sys.argv[1:]:
    data = json.load(open(path))
    data["Settings"]["MeshSynchronization"] = {"Enable": True}
    json.dump(data, open(path, "w"), indent=2)
PY
# An archive of the whole trail, for the signature checks.
start "$BASE" "$SCRATCH/setup2.out" || { echo "the configuration with a site does not start"; exit 1; }
client -u sa export-audit "$SCRATCH/archive.zip" >"$SCRATCH/setup-export.out" 2>&1 ||
  { echo "no export"; cat "$SCRATCH/setup-export.out"; exit 1; }
stop; [ "$STOPPED" = 0 ] || { echo "the second setup run did not end cleanly"; exit 1; }
# How long a work takes here, in ms, from its request to its answer, each on a
# start of its own (the screen of a start with a long trail holds a logout
# back, and the instrument takes one login at a time).
# A backup or a restore (on the short trail) is refused as busy until the
# start's checks are through.
BUSY_UNTIL="of new domain: SamplingPrepare"
base_of() { case "$1" in backup | restore) echo "$SHORT" ;; *) echo "$BASE" ;; esac; }
measure() {
  local name=$1 ms dir
  shift
  dir=$(base_of "$name")
  # The wait for the busy state's end reads this start's log alone.
  rm -f "$dir"/*.log "$dir"/*.log.1
  local until=()
  [ "$dir" = "$SHORT" ] && until=("$BUSY_UNTIL")
  start "$dir" "$SCRATCH/setup-$name.out" "${until[@]}" || { echo "the configuration with a site does not start" >&2; exit 1; }
  ms=$("$PYTHON" scripts/exit-works-client.py "$PORT" "$COOKIES" "$@" 2>"$SCRATCH/measure-$name.err") ||
    { echo "no $name" >&2; cat "$SCRATCH/measure-$name.err" >&2; exit 1; }
  stop; [ "$STOPPED" = 0 ] || { echo "the run that measured the $name did not end cleanly" >&2; exit 1; }
  echo "$ms"
}
EXPORT_MS=$(measure export export "$SCRATCH/m")
VERIFY_MS=$(measure verify verify "$SCRATCH/m" "$SCRATCH/archive.zip")
FILTER_MS=$(measure filter filter "$SCRATCH/m")
BACKUP_MS=$(measure backup backup "$SCRATCH/m" "$SCRATCH/backup.zip")
[ -s "$SCRATCH/backup.zip" ] || { echo "no backup archive"; cat "$SCRATCH/measure-backup.err"; exit 1; }
echo "== an export takes $EXPORT_MS ms here, a signature check $VERIFY_MS ms, a filtered read of the whole" \
  "trail $FILTER_MS ms, a backup $BACKUP_MS ms"
rm -f "$BASE"/*.log "$BASE"/*.log.1 "$SHORT"/*.log "$SHORT"/*.log.1

# The program's list of kinds, from the last exit's line.
line=$(grep -h "Running beside the main loop at the exit: " "$SCRATCH/setup-export.out" | tail -1)
mapfile -t KINDS < <(echo "${line#*at the exit: }" | tr ',' '\n' | sed -E 's/^ +//; s/ [0-9]+$//')
[ "${#KINDS[@]}" -gt 0 ] || { echo "the program named no kinds of work at its exit"; exit 1; }

# How each kind is started here; empty: not reached on the desktop run, with why.
trigger_of() {
  case "$1" in
    "web work") echo export filter backup restore ;;
    "web side task") echo verify ;;
    "archive writer") echo servicedump ;;
    "API document files") echo start ;;
    "web watchdog" | network | "mesh receiver" | "mesh sender") echo idle ;;
  esac
}
why_not() {
  case "$1" in
    "password hashing") echo "a login at the instrument's screen" ;;
    "file systems' sync") echo "comes 3 minutes after a write: scripts/exit-sync-check.sh" ;;
    "head link" | "head gateway") echo "the desktop run simulates the head" ;;
    anemometer) echo "no anemometer on the desktop" ;;
    directory) echo "no directory server configured" ;;
    "mesh fetch" | "mesh offer") echo "needs a second instrument of the site" ;;
    *) if [ -n "$(trigger_of "$1")" ]; then echo "started, but it ended before each exit"
       else echo "no way to start it in this script"; fi ;;
  esac
}
# The span over which a kind's exits are spread, in ms: the work's own length
# where it was measured.
span_of() {
  case "$1" in
    export) echo "$EXPORT_MS" ;;
    verify) echo "$VERIFY_MS" ;;
    filter) echo "$FILTER_MS" ;;
    backup) echo "$BACKUP_MS" ;;
    *) echo 3000 ;;
  esac
}

declare -A RAN CRASHED
for kind in "${KINDS[@]}"; do RAN[$kind]=0; CRASHED[$kind]=0; done
total=0 crashes=0 hangs=0 n=0

# round WORK DELAY: one start, one work, one SIGTERM DELAY seconds after it began.
round() {
  local work=$1 delay=$2 dir="$SCRATCH/round-$n"
  n=$((n + 1))
  local from
  from=$(base_of "$work")
  rm -rf "$dir"; cp -a "$from" "$dir"
  # The placed files name their directory.
  grep -rlF --include='*.json' --include='*.conf' "$from" "$dir" | xargs -r sed -i "s|$from|$dir|g"
  local out="$dir.out" marker="$dir.started"
  local until=()
  # The Swagger UI's files are read as the web server starts.
  [ "$work" = start ] && until=("Web server created on port")
  [ "$work" = backup ] || [ "$work" = restore ] && until=("$BUSY_UNTIL")
  start "$dir" "$out" "${until[@]}" || { echo "round $n: the program did not start"; tail -5 "$out"; crashes=$((crashes + 1)); return; }
  local helper=""
  case "$work" in
    export | filter) "$PYTHON" scripts/exit-works-client.py "$PORT" "$COOKIES" "$work" "$marker" >/dev/null 2>&1 & helper=$! ;;
    backup) "$PYTHON" scripts/exit-works-client.py "$PORT" "$COOKIES" backup "$marker" >/dev/null 2>&1 & helper=$! ;;
    restore) "$PYTHON" scripts/exit-works-client.py "$PORT" "$COOKIES" restore "$marker" "$SCRATCH/backup.zip" \
               >/dev/null 2>&1 & helper=$! ;;
    verify) "$PYTHON" scripts/exit-works-client.py "$PORT" "$COOKIES" verify "$marker" "$SCRATCH/archive.zip" >/dev/null 2>&1 & helper=$! ;;
    servicedump) "$PYTHON" scripts/exit-works-client.py "$PORT" "$COOKIES" servicedump "$marker" "$SCRATCH/sven.token" >/dev/null 2>&1 & helper=$! ;;
    *) : >"$marker" ;;
  esac
  for _ in $(seq 1 600); do [ -e "$marker" ] && break; sleep 0.1; done
  sleep "$delay"
  stop
  local status=$STOPPED
  [ -n "$helper" ] && wait "$helper" 2>/dev/null || true
  local exitline
  exitline=$(grep -h "Running beside the main loop at the exit: " "$out" | tail -1 || true)
  local verdict=ended crashed=0
  if [ "$status" = hung ]; then verdict=hung; crashed=1; hangs=$((hangs + 1))
  elif [ "$status" -gt 128 ]; then verdict="signal $((status - 128))"; crashed=1
  elif grep -q -e "Sanitizer" -e "runtime error" "$out"; then verdict="sanitizer report"; crashed=1
  fi
  total=$((total + 1))
  crashes=$((crashes + crashed))
  local running=()
  for kind in "${KINDS[@]}"; do
    if echo "$exitline" | grep -Eq "(: |, )$kind [1-9]"; then
      running+=("$kind")
      RAN[$kind]=$((RAN[$kind] + 1))
      CRASHED[$kind]=$((CRASHED[$kind] + crashed))
    fi
  done
  local left=""
  grep -q "they are left running" "$out" && left=" (a work outlived the exit's wait)"
  printf 'round %d: %s after %ss: status %s, %s%s; running: %s\n' "$n" "$work" "$delay" "$status" "$verdict" "$left" \
    "$(IFS=,; echo "${running[*]:-}")"
  if [ "$crashed" = 1 ]; then
    sed -n '/Running beside the main loop at the exit/,$p' "$out" | head -40
  fi
  rm -rf "$dir"
}

for kind in "${KINDS[@]}"; do
  if [ -n "$ONLY" ] && ! echo ",$ONLY," | grep -q ",$kind,"; then continue; fi
  read -ra works <<<"$(trigger_of "$kind")"
  [ "${#works[@]}" -gt 0 ] || continue
  # A kind that every round runs beside (a service) needs no rounds of its own.
  [ "${RAN[$kind]}" -ge "$ROUNDS" ] && continue
  echo "== $kind"
  # Each way of starting the kind, at ROUNDS moments spread over the work:
  # from its first moment to its end.
  for work in "${works[@]}"; do
    for r in $(seq 0 $((ROUNDS - 1))); do
      ms=$(( r * $(span_of "$work") / ROUNDS ))
      delay=$(printf '%d.%03d' $(( ms / 1000 )) $(( ms % 1000 )))
      [ "$work" = start ] && delay=0
      round "$work" "$delay"
    done
  done
done

echo "== $total exits: $crashes crashed or hung ($hangs hung)"
for kind in "${KINDS[@]}"; do
  if [ "${RAN[$kind]}" -gt 0 ]; then
    echo "$kind: running at $((RAN[$kind])) exits, ${CRASHED[$kind]} of them crashed or hung"
  elif [ -z "$ONLY" ] || echo ",$ONLY," | grep -q ",$kind,"; then
    echo "$kind: not reached ($(why_not "$kind"))"
  fi
done
[ "$crashes" = 0 ]

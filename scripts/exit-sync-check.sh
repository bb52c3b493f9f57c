#!/usr/bin/env bash
# Ends the real program ROUNDS times (default 20) with SIGTERM while a file
# systems' sync is under way, and counts the exits that went wrong: crashed (ended
# by a signal or with a sanitizer report), hung (not ended 120 s after the
# signal), left the sync running (the log says the exit did not wait for it) or
# left its program behind (the sync's process group still there once the program
# has ended). The exit asks the sync to end: its program is killed, and the exit
# neither waits out its bound for it nor leaves it behind.
#
#   [FIRST_DISPLAY=n] scripts/exit-sync-check.sh BUILD_DIR [ROUNDS] [PARALLEL]
#
# The sync is a fake "sync" first on the program's PATH (the program starts it
# as a program of its own, in a process group of its own): it notes its process
# group and that it started, waits for the signal (at most 60 s), then a little
# longer (20 to 380 ms, spread over the rounds) and fails with status 1, so that
# its own end races the exit's kill; every fifth round's sync never ends by
# itself, so that only the kill ends it. The real one is never run. The
# program runs its sync 180 s after the first file write of its start, so a
# round takes some four minutes; PARALLEL rounds (default 4) run side by side,
# each in its own directories under its own Xvfb and, as root, in a network
# namespace of its own, so that their ports never meet. Each exit's time, signal
# to process gone, is printed beside the exit's bound (a busy machine may take
# longer: it is told, not counted). Nothing on the machine is changed (the
# desktop configuration records the system commands).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
BUILD=${1:?build directory}
ROUNDS=${2:-20}
PARALLEL=${3:-4}
# X displays from FIRST_DISPLAY on (the next free one when taken).
FIRST_DISPLAY=${FIRST_DISPLAY:-460}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
APP="$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP"; exit 1; }

. scripts/sanitizer-env.sh

ISOLATE=()
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  ISOLATE=(unshare -n --)
elif [ "$PARALLEL" -gt 1 ]; then
  echo "== not root: no network namespaces, so one round at a time"
  PARALLEL=1
fi

SCRATCH=$(mktemp -d)
cleanup() {
  for pidfile in "$SCRATCH"/*/app-pid "$SCRATCH"/*/xvfb-pid; do
    [ -f "$pidfile" ] && kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
  done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

# A display number no other X server holds; each round starts from its own base.
free_display() {
  local n=$1
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  echo "$n"
}

# Whether a process of group $1 is alive (a zombie is not).
live_in_group() {
  local pid state
  for pid in $(pgrep -g "$1"); do
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# round N: one start, one sync, one SIGTERM; writes its verdict to N/verdict.
round() {
  local n=$1 dir="$SCRATCH/$1"
  mkdir -p "$dir/bin"
  local config="$dir/config" log="$dir/config/korvan-app.log" output="$dir/output.txt"
  bash scripts/place-desktop-config.sh "$config" >/dev/null
  local delay=600
  [ $((n % 5)) = 0 ] || delay=$(printf '0.%03d' $(( (n * 20) % 400 )))
  cat >"$dir/bin/sync" <<SYNC
#!/bin/sh
echo \$\$ >"$dir/sync-group"
echo started >"$dir/sync-started"
i=0
while [ \$i -lt 600 ] && [ ! -e "$dir/term-sent" ]; do
  sleep 0.1
  i=\$((i + 1))
done
sleep $delay
exit 1
SYNC
  chmod +x "$dir/bin/sync"

  local display
  display=$(free_display $((FIRST_DISPLAY + (n - 1) % PARALLEL)))
  Xvfb ":$display" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
  echo $! >"$dir/xvfb-pid"
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

  (cd "$dir" && DISPLAY=":$display" PATH="$dir/bin:$PATH" exec "${ISOLATE[@]}" "$APP" -d "$config" \
     -dr "$BUILD/korvan-logic/resources" -dl "$BUILD/korvan-logic/locale" --desktop) \
    >"$output" 2>&1 &
  local app=$!
  echo "$app" >"$dir/app-pid"

  local verdict=""
  for _ in $(seq 1 1200); do
    grep -q "Korvan App startup finished" "$log" 2>/dev/null && break
    kill -0 "$app" 2>/dev/null || { verdict="no-start"; break; }
    sleep 0.1
  done
  if [ -z "$verdict" ]; then
    # The sync comes 180 s after the first write of the start.
    for _ in $(seq 1 3000); do
      [ -e "$dir/sync-started" ] && break
      kill -0 "$app" 2>/dev/null || { verdict="no-start"; break; }
      sleep 0.1
    done
    [ -e "$dir/sync-started" ] || verdict=${verdict:-no-sync}
  fi
  local sent
  sent=$(date +%s%N)
  touch "$dir/term-sent"
  kill -TERM "$app" 2>/dev/null || true
  local status=0 waited=0
  while kill -0 "$app" 2>/dev/null && [ "$waited" -lt 1200 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$app" 2>/dev/null; then
    kill -KILL "$app" 2>/dev/null || true
    verdict=${verdict:-hung}
  fi
  wait "$app" || status=$?
  local took_ms=$(( ($(date +%s%N) - sent) / 1000000 ))
  rm -f "$dir/app-pid"
  kill "$(cat "$dir/xvfb-pid")" 2>/dev/null || true
  rm -f "$dir/xvfb-pid"

  local left=no outlived=no signal=no sanitizer=no own_end=no group
  grep -q "sync did not end within" "$log" "$output" 2>/dev/null && left=yes
  group=$(cat "$dir/sync-group" 2>/dev/null || true)
  # A member of the sync's group that is still alive (not a zombie left for the
  # machine's first process to reap) 5 s after the program ended: a process
  # killed on a busy machine takes a moment to go.
  if [ -n "$group" ]; then
    for _ in $(seq 1 50); do
      live_in_group "$group" || break
      sleep 0.1
    done
    if live_in_group "$group"; then
      outlived=yes
      kill -KILL -- -"$group" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/sync-group"
  [ "$status" -gt 128 ] && signal=yes
  grep -q -e "Sanitizer" -e "runtime error" "$output" && sanitizer=yes
  # The sync failed by itself before the exit killed it: the loop still took its
  # result (a failure row), which is sound.
  grep -q "Unable to sync file systems" "$log" "$output" 2>/dev/null && own_end=yes
  echo "${verdict:-ended} status=$status took-ms=$took_ms left-running=$left outlived=$outlived" \
       "signal=$signal sanitizer=$sanitizer failed-by-itself=$own_end" >"$dir/verdict"
  if [ "$signal" = yes ] || [ "$sanitizer" = yes ]; then
    tail -30 "$output" >"$dir/tail"
  fi
}

running=0
for n in $(seq 1 "$ROUNDS"); do
  round "$n" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

crashed=0 by_signal=0 by_sanitizer=0 left=0 outlived=0 hung=0 unfinished=0 by_itself=0 slow=0 longest=0
BOUND_MS=$((5000 + 2000))
for n in $(seq 1 "$ROUNDS"); do
  v=$(cat "$SCRATCH/$n/verdict" 2>/dev/null || echo "lost")
  echo "round $n: $v"
  case "$v" in ended*) ;; hung*) hung=$((hung + 1));; *) unfinished=$((unfinished + 1));; esac
  case "$v" in *left-running=yes*) left=$((left + 1));; esac
  case "$v" in *outlived=yes*) outlived=$((outlived + 1));; esac
  case "$v" in *failed-by-itself=yes*) by_itself=$((by_itself + 1));; esac
  took=$(sed -n 's/.*took-ms=\([0-9]*\).*/\1/p' <<<"$v")
  if [ -n "$took" ]; then
    [ "$took" -gt "$longest" ] && longest=$took
    [ "$took" -gt "$BOUND_MS" ] && slow=$((slow + 1))
  fi
  c=0
  case "$v" in *signal=yes*) by_signal=$((by_signal + 1)); c=1;; esac
  case "$v" in *sanitizer=yes*) by_sanitizer=$((by_sanitizer + 1)); c=1;; esac
  if [ "$c" = 1 ]; then
    crashed=$((crashed + 1))
    [ -f "$SCRATCH/$n/tail" ] && { echo "---- round $n, the end of its output:"; cat "$SCRATCH/$n/tail"; }
  fi
done
echo "== $ROUNDS exits: $crashed crashed ($by_signal by a signal, $by_sanitizer with a sanitizer report)," \
     "$hung hung; the exit left the sync running in $left and its program behind in $outlived;" \
     "$unfinished rounds did not reach their sync"
echo "== the sync failed by itself before the exit killed it in $by_itself; the longest exit took $longest ms," \
     "$slow over the exit's bound and 2 s ($BOUND_MS ms)"
[ "$crashed" = 0 ] && [ "$hung" = 0 ] && [ "$left" = 0 ] && [ "$outlived" = 0 ] && [ "$unfinished" = 0 ]

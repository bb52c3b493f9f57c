#!/usr/bin/env bash
# Ends the real program ROUNDS times (default 20) with SIGTERM while a file
# systems' sync is under way that fails just after the exit has stopped waiting
# for it, and counts the exits that crashed: ended by a signal, with a
# sanitizer report, or with a line of the sync logged after the exit left it
# running (that line would come from a thread that outlived the teardown).
#
#   scripts/exit-sync-check.sh BUILD_DIR [ROUNDS] [PARALLEL]
#
# The sync is a fake "sync" first on the program's PATH (the program runs the
# command through the shell): it notes that it started, waits until the log
# says the exit left it running (at most 20 s), then a little longer (0 to
# 380 ms, spread over the rounds) and exits 1. The real one is never run. The
# program runs its sync 180 s after the first file write of its start, so a
# round takes some four minutes; PARALLEL rounds (default 4) run side by side,
# each in its own directories under its own Xvfb and, as root, in a network
# namespace of its own, so that their ports never meet. Nothing on the machine
# is changed (the desktop configuration records the system commands).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
BUILD=${1:?build directory}
ROUNDS=${2:-20}
PARALLEL=${3:-4}
APP="$ROOT/$BUILD/korvan-app/korvan-app"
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

# round N: one start, one sync, one SIGTERM; writes its verdict to N/verdict.
round() {
  local n=$1 dir="$SCRATCH/$1"
  mkdir -p "$dir/bin"
  local config="$dir/config" log="$dir/config/korvan-app.log" output="$dir/output.txt"
  bash scripts/place-desktop-config.sh "$config" >/dev/null
  local delay
  delay=$(printf '0.%02d' $(( (n * 20) % 40 )))
  cat >"$dir/bin/sync" <<SYNC
#!/bin/sh
echo started >"$dir/sync-started"
i=0
while [ \$i -lt 200 ] && ! grep -q "sync did not end within" "$log" 2>/dev/null; do
  sleep 0.1
  i=\$((i + 1))
done
sleep $delay
pid=\$(cat "$dir/app-pid" 2>/dev/null || echo 0)
if [ -r /proc/\$pid/status ] && ! grep -q '^State:.*Z' /proc/\$pid/status; then
  echo yes >"$dir/failed-while-running"
fi
exit 1
SYNC
  chmod +x "$dir/bin/sync"

  local display
  display=$(free_display $((460 + 7 * n)))
  Xvfb ":$display" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
  echo $! >"$dir/xvfb-pid"
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

  (cd "$dir" && DISPLAY=":$display" PATH="$dir/bin:$PATH" exec "${ISOLATE[@]}" "$APP" -d "$config" \
     -dr "$ROOT/$BUILD/korvan-logic/resources" -dl "$ROOT/$BUILD/korvan-logic/locale" --desktop) \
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
  kill -TERM "$app" 2>/dev/null || true
  local status=0 waited=0
  while kill -0 "$app" 2>/dev/null && [ "$waited" -lt 1200 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$app" 2>/dev/null; then
    kill -KILL "$app" 2>/dev/null || true
    verdict=${verdict:-hung}
  fi
  wait "$app" || status=$?
  rm -f "$dir/app-pid"
  kill "$(cat "$dir/xvfb-pid")" 2>/dev/null || true
  rm -f "$dir/xvfb-pid"

  local left=no signal=no sanitizer=no stray=no while_running=no
  grep -q "sync did not end within" "$log" "$output" 2>/dev/null && left=yes
  [ "$status" -gt 128 ] && signal=yes
  grep -q -e "Sanitizer" -e "runtime error" "$output" && sanitizer=yes
  # Anything of the sync after the exit left it running.
  if [ "$left" = yes ] && sed -n '/sync did not end within/,$p' "$log" "$output" |
      grep -q -e "Unable to sync file systems" -e "Could not execute command.*sync"; then
    stray=yes
  fi
  [ -e "$dir/failed-while-running" ] && while_running=yes
  echo "${verdict:-ended} status=$status left-running=$left failed-while-ending=$while_running signal=$signal" \
       "sanitizer=$sanitizer stray-line=$stray" >"$dir/verdict"
  if [ "$signal" = yes ] || [ "$sanitizer" = yes ] || [ "$stray" = yes ]; then
    # What the program wrote from the moment the exit left the sync running.
    sed -n '/sync did not end within/,$p' "$output" | head -30 >"$dir/tail"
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

crashed=0 by_signal=0 by_sanitizer=0 by_line=0 left=0 while_ending=0 unfinished=0
for n in $(seq 1 "$ROUNDS"); do
  v=$(cat "$SCRATCH/$n/verdict" 2>/dev/null || echo "lost")
  echo "round $n: $v"
  case "$v" in ended*) ;; *) unfinished=$((unfinished + 1));; esac
  case "$v" in *left-running=yes*) left=$((left + 1));; esac
  case "$v" in *failed-while-ending=yes*) while_ending=$((while_ending + 1));; esac
  c=0
  case "$v" in *signal=yes*) by_signal=$((by_signal + 1)); c=1;; esac
  case "$v" in *sanitizer=yes*) by_sanitizer=$((by_sanitizer + 1)); c=1;; esac
  case "$v" in *stray-line=yes*) by_line=$((by_line + 1)); c=1;; esac
  if [ "$c" = 1 ]; then
    crashed=$((crashed + 1))
    [ -f "$SCRATCH/$n/tail" ] && { echo "---- round $n, its output once the exit left the sync:"; cat "$SCRATCH/$n/tail"; }
  fi
done
echo "== $ROUNDS exits: $crashed crashed ($by_signal by a signal, $by_sanitizer with a sanitizer report," \
     "$by_line with a line of the sync after the exit left it)"
echo "== the exit left the sync running in $left; it failed while the program was still ending in $while_ending;" \
     "$unfinished rounds did not reach their sync"
[ "$crashed" = 0 ] && [ "$unfinished" = 0 ]

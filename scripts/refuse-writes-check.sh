#!/usr/bin/env bash
# Drives every settings, serial-number, approval and user route of a desktop
# run while its settings, component and user files refuse writes, kills the
# program (-9), starts it again and prints the 200 answers whose change is not
# on the medium and the audit rows that name someone other than the requester
# (a change or an approval followed at once by the logout, an anonymous remote
# start while an administrator is logged in on the web); goal 0 for both:
#   scripts/refuse-writes-check.sh [build dir, default build/run] [port, default 9113] [first X display, default 513]
#
# The files refuse writes through read-only bind mounts of each file onto
# itself, in a mount namespace of this script's own (they vanish with it):
# root is not stopped by a file's permission bits, and "chattr +i" needs a
# file system that keeps the flag and leaves files locked behind a script that
# dies. A bind-mounted file can be neither written nor replaced by a rename.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVAN_OWN_MOUNTNS:-}" ]; then
  flags="--mount --propagation private"
  [ "$(id -u)" = 0 ] || flags="$flags --map-root-user"
  exec env KORVAN_OWN_MOUNTNS=1 unshare $flags -- bash "$0" "$@"
fi

BUILD=${1:-build/run}
PORT=${2:-9113}
DISPLAY_FROM=${3:-513}
source scripts/web-check-common.sh refuse-writes-check "$BUILD"
place_config
set_port_and_service_keys "$PORT"
start_xserver "$DISPLAY_FROM"
STATE="$OUT/state.json"
MOUNTED=()
release() {
  for file in "${MOUNTED[@]}"; do umount "$file" 2>/dev/null || true; done
  MOUNTED=()
}
trap 'release; cleanup' EXIT

start first
CLIENT=(env PYTHONPATH=scripts "$PYTHON" scripts/refuse-writes-client.py "$port" "$STATE")
"${CLIENT[@]}" prepare

# The files of the settings, the components and the users, as this run keeps them.
for name in instrument-settings.json instrument-settings-validation.json instrument-secret-settings.json \
            instrument-secret-settings-validation.json instrument-components.json local-user-list.json; do
  for file in $(find "$OUT/config" -name "$name*" -type f); do
    mount --bind "$file" "$file"
    mount -o remount,bind,ro "$file"
    MOUNTED+=("$file")
  done
done
echo "files refusing writes: ${#MOUNTED[@]}"
"${CLIENT[@]}" refused

kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
APP_PID=""
release
start second
status=0
"${CLIENT[@]}" count "$OUT/config" || status=$?
stop
exit "$status"

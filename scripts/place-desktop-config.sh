#!/usr/bin/env bash
# Places the desktop configuration (config/desktop) in a run directory, as
# scripts/run.sh does before every start:
#
#   bash scripts/place-desktop-config.sh <run directory>
#
# Files already in the run directory are kept, so changes made there survive; a
# deleted file comes back as shipped. In the shipped files @CONFIG_DIR@ stands for
# the run directory, @SERVICE_KEY@ for a random key made once per run directory and
# @NOW@ for the time of placing (seconds since 1970): the simulated head's
# calibration certificates are dated from the day they were first placed.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <run directory>" >&2
  exit 2
fi
SOURCE="$(cd "$(dirname "$0")/.." && pwd)/config/desktop"
mkdir -p "$1"
RUN_DIR=$(cd "$1" && pwd -P)
chmod 700 "$RUN_DIR"

SERVICE_KEY=$(openssl rand -hex 32)
NOW=$(date +%s)
for file in "$SOURCE"/*; do
  name=$(basename "$file")
  [ "$name" = README.md ] && continue
  if [ ! -e "$RUN_DIR/$name" ]; then
    sed -e "s|@CONFIG_DIR@|$RUN_DIR|g" -e "s|@SERVICE_KEY@|$SERVICE_KEY|g" -e "s|@NOW@|$NOW|g" \
      "$file" > "$RUN_DIR/$name.new"
    chmod 600 "$RUN_DIR/$name.new"
    mv "$RUN_DIR/$name.new" "$RUN_DIR/$name"
  fi
done

# The time-zone link the application changes; never the machine's own.
if [ ! -e "$RUN_DIR/localtime" ] && [ ! -L "$RUN_DIR/localtime" ]; then
  ln -s /usr/share/zoneinfo/UTC "$RUN_DIR/localtime"
fi
# The twins of the board's devices: the sysfs files that stand-by writes, the
# beeper (a file that receives the tones), and the directory below which the
# simulated memory stick (F12) appears.
mkdir -p "$RUN_DIR/sysfs/sys/power" "$RUN_DIR/sysfs/sys/class/rtc/rtc0" "$RUN_DIR/media"
if [ ! -e "$RUN_DIR/buzzer" ]; then
  install -m 600 /dev/null "$RUN_DIR/buzzer"
fi

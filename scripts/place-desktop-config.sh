#!/usr/bin/env bash
# Places the desktop configuration (config/desktop) in a run directory, as
# scripts/run.sh does before every start:
#
#   bash scripts/place-desktop-config.sh <run directory> [REST port]
#
# With a port, "RestApiPort" of the placed korvan-app-config.json is set to it
# (the scripts that start a run of their own beside others give it a port of
# its own).
#
# Files already in the run directory are kept, so changes made there survive; a
# deleted file comes back as shipped. In the shipped files @CONFIG_DIR@ stands for
# the run directory, @SERVICE_KEY@ and @SERVICE_PRIVATE_KEY@ for the two halves of
# an Ed25519 key pair made when the configuration is placed (the instrument signs
# service engineers' tokens with it and checks them against it) and @NOW@ for the
# time of placing (seconds since 1970): the simulated head's calibration
# certificates are dated from the day they were first placed.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 <run directory> [REST port]" >&2
  exit 2
fi
SOURCE="$(cd "$(dirname "$0")/.." && pwd)/config/desktop"
mkdir -p "$1"
RUN_DIR=$(cd "$1" && pwd -P)
chmod 700 "$RUN_DIR"

# The key pair as libsodium holds it: the public key (32 bytes), and the seed
# followed by the public key (64 bytes), both in hexadecimal. A DER key ends with
# its raw 32 bytes.
SEED_DER=$(mktemp "$RUN_DIR/.service-key.XXXXXX")
trap 'rm -f "$SEED_DER"' EXIT
openssl genpkey -algorithm ed25519 -outform DER -out "$SEED_DER" 2>/dev/null
SERVICE_KEY=$(openssl pkey -inform DER -in "$SEED_DER" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
SERVICE_PRIVATE_KEY=$(tail -c 32 "$SEED_DER" | od -An -v -tx1 | tr -d ' \n')$SERVICE_KEY
rm -f "$SEED_DER"
NOW=$(date +%s)
for file in "$SOURCE"/*; do
  name=$(basename "$file")
  [ "$name" = README.md ] && continue
  if [ ! -e "$RUN_DIR/$name" ]; then
    sed -e "s|@CONFIG_DIR@|$RUN_DIR|g" -e "s|@SERVICE_KEY@|$SERVICE_KEY|g" \
      -e "s|@SERVICE_PRIVATE_KEY@|$SERVICE_PRIVATE_KEY|g" -e "s|@NOW@|$NOW|g" \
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
if [ $# -eq 2 ]; then
  python3 - "$RUN_DIR/korvan-app-config.json" "$2" <<'PY'
import json, os, sys
path, port = sys.argv[1], int(sys.argv[2])
with open(path) as file:
    config = json.load(file)
config.setdefault("WebServer", {})["RestApiPort"] = port
with open(path + ".new", "w") as file:
    json.dump(config, file, indent=2)
    file.write("\n")
os.chmod(path + ".new", 0o600)
os.replace(path + ".new", path)
PY
fi

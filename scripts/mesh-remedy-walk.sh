#!/usr/bin/env bash
# Walks the road that keeps a lost or stolen member out of a site, with the
# client alone: three instruments of one site (10.98.0.1 to .3, each in a
# network namespace of its own), instruments 2 and 3 taking user-list exports
# of 1 (its key among their "TrustedInstrumentKeys", as after joining the
# site from 1). Instrument 3 is the lost one. On 1 the users are exported, a
# new site is founded, the old site's users are added to it again and the
# new site's list exported; 2 joins it; then a user added on
# 1 is looked for on 2 (it arrives) and on 3 (it does not), and the stores'
# hashes are printed.
#
# With --thief-first the holder of 3 first blocks every administrator of the
# site (ua1 on 3 blocks sa, ua2 and itself):
# no administrator logs in on 1 or 2 any more. A service engineer, with a
# token a user administrator wrote before (the instruments share one service
# key, as instruments of one maker do), switches 1 to userless mode and founds
# the new site from its userless session, and 2 likewise joins it.
#
#   bash scripts/mesh-remedy-walk.sh BUILD_DIR [--thief-first]        (as root)
#
# MESH_KEEP=1 keeps the instruments' files; MESH_PREFIX (kr) names the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
. scripts/mesh-instrument.sh
BUILD=$(checkout_build_dir "${1:?usage: $0 BUILD_DIR [--thief-first]}")
THIEF_FIRST=
[ "${2:-}" = --thief-first ] && THIEF_FIRST=1
[ "$(id -u)" = 0 ] || { echo "needs root (for the network namespaces)"; exit 1; }
export KORVAN_REFUSE_POWER_COMMANDS=1 NO_AT_BRIDGE=1
ID=$$
PREFIX=${MESH_PREFIX:-kr}
BRIDGE="${PREFIX}b-$ID"
SCRATCH=$(mktemp -d -p "$ROOT/$BUILD" mesh-remedy.XXXXXX)
chmod 700 "$SCRATCH"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for n in 1 2 3; do
    ip netns pids "${PREFIX}n$n-$ID" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "${PREFIX}n$n-$ID" 2>/dev/null || true
  done
  ip netns del "$BRIDGE" 2>/dev/null || true
  [ -n "${MESH_KEEP:-}" ] && echo "files kept in $SCRATCH" || rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$BRIDGE"
ip -n "$BRIDGE" link add br0 type bridge
ip -n "$BRIDGE" link set br0 up
SITE_ID=$(openssl rand -base64 32)
SITE_SECRET=$(openssl rand -base64 32)
export KORVAN_PASSWORD_SA='Walk-Sys-Admin-2026!' KORVAN_PASSWORD_UA1='Walk-User-Admin-1-2026!'
export KORVAN_PASSWORD_UA2='Walk-User-Admin-2-2026!' KORVAN_PASSWORD_SA2='Walk-New-Sys-2026!'
export KORVAN_PASSWORD_UA3='Walk-New-User-3-2026!' KORVAN_PASSWORD_UA4='Walk-New-User-4-2026!'
export KORVAN_PASSWORD_LATE='Walk-Late-User-2026!' KORVAN_PASSWORD_SVEN='Walk-Service-2026!'
for name in SA UA1 UA2 SA2 UA3 UA4 LATE SVEN; do
  # A first login may ask for a new password: the same one again is refused.
  export "KORVAN_NEW_PASSWORD_$name=$(eval echo "\$KORVAN_PASSWORD_$name")-new"
done
place() {  # place N: the configuration and the site's user list of instrument N
  local config="$SCRATCH/instrument$1"
  place_instrument_config "$config"
  /usr/bin/python3 - "$config" "$SITE_ID" "$SITE_SECRET" <<'PY'
import hashlib, json, os, sys
config, site_id, secret = sys.argv[1:]
salt = "walk-site-salt"
def user(name, kind):
    password = os.environ["KORVAN_PASSWORD_" + name.upper()]
    return {"unique_name": name, "first_name": name, "last_name": "Walk", "user_type": kind,
            "user_status": "active", "salt": salt, "allowed_models": 3,
            "password_hash": hashlib.blake2b((salt + password).encode(), digest_size=32).hexdigest(),
            "last_password_change_date": 1700000000, "last_modification_date": 1700000000}
users = [user("sa", "SysAdmin"), user("ua1", "UserAdmin"), user("ua2", "UserAdmin")]
path = os.path.join(config, "local-user-list.json")
with open(path, "w") as f:
    json.dump({"mode": "user management enabled", "site_id": site_id, "site_secret": secret, "users": users}, f)
os.chmod(path, 0o600)
PY
}
start() {  # start N
  add_instrument_node "${PREFIX}n$1-$ID" "${PREFIX}i$1-$ID" "${PREFIX}o$1-$ID" "$BRIDGE" "10.98.0.$1"
  start_instrument "${PREFIX}n$1-$ID" "${SCRATCH#"$ROOT"/}/instrument$1" "$BUILD"
  PIDS+=($!)
  wait_started "$SCRATCH/instrument$1" "instrument $1"
}
client() {  # client N ARGS...: the client on instrument N, from its namespace
  local n=$1; shift
  ip netns exec "${PREFIX}n$n-$ID" /usr/bin/python3 scripts/web_client.py --cookies "$SCRATCH/cookies$n.json" "$@"
}
hash_of() { ip netns exec "${PREFIX}n$1-$ID" curl -s -m 10 http://127.0.0.1:9000/api/get-hash || true; }
users_on() {  # users_on N USER: the unique names of N's users, as USER sees them
  client "$1" -u "$2" get /api/user-manager/all-local-users 2>/dev/null |
    grep -oE '"uniqueUserName":"[^"]*"' | cut -d'"' -f4 | sort | tr '\n' ' '
}

place 1
start 1
KEY=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["DeviceKeys"]["PublicKey"])' \
  "$SCRATCH/instrument1/instrument-device-keys.json")
for n in 2 3; do
  place "$n"
  /usr/bin/python3 - "$SCRATCH/instrument$n/korvan-app-config.json" "$KEY" \
    "$SCRATCH/instrument1/korvan-app-config.json" <<'PY'
import json, sys
path, key, first = sys.argv[1:]
with open(path) as f:
    config = json.load(f)
config.setdefault("Mesh", {})["TrustedInstrumentKeys"] = [key]
# One maker's service key on every instrument: a service engineer's token
# works on each.
with open(first) as f:
    service = json.load(f)["UserManager"]
for name in ("ServiceKey", "ServicePrivateKey"):
    config["UserManager"][name] = service[name]
with open(path, "w") as f:
    json.dump(config, f, indent=2)
PY
  start "$n"
done
for i in $(seq 1 60); do
  h1=$(hash_of 1); h2=$(hash_of 2); h3=$(hash_of 3)
  [[ -n "$h1" && "$h1" == "$h2" && "$h1" == "$h3" ]] && break
  sleep 1
done
echo "one site: hashes $h1 / $h2 / $h3"

if [ -n "$THIEF_FIRST" ]; then
  echo "-- before: a token for the service engineer sven, written on 1 (ua1)"
  client 1 -u ua1 make-token sven Sven Service "$SCRATCH/sven.token" </dev/null
  echo "-- the thief, holding 3, blocks every administrator there (as ua1, ua1 last)"
  for name in sa ua2 ua1; do
    client 3 -u ua1 post /api/user-settings/block-user "{\"unique_name\": \"$name\"}" || true
  done
  for i in $(seq 1 60); do
    blocked=0
    for n in 1 2; do
      client "$n" -u sa get /api/user-manager/user-state >/dev/null 2>&1 || blocked=$((blocked + 1))
    done
    [ "$blocked" = 2 ] && break
    sleep 1
  done
  for n in 1 2; do
    echo "sa on $n: $(client "$n" -u sa get /api/user-manager/user-state 2>&1 | tail -1)"
    echo "ua1 on $n: $(client "$n" -u ua1 get /api/user-manager/user-state 2>&1 | tail -1)"
  done
  echo "-- 1. on 1 the service engineer (token) switches to userless mode; there is no export of the old site"
  client 1 -t "$SCRATCH/sven.token" post /api/user-manager/initialize-userless-mode
  echo "-- 2. found the new site on 1 from its userless session, and share its users (sa2)"
  client 1 new-site sa2 ua3 ua4 </dev/null
  client 1 -u sa2 post /api/settings/write/MeshSynchronization '{"Enable": true}'
  client 1 -u sa2 approve MeshSynchronization || true
  echo "-- 3. add the old site's users again on 1 (ua3)"
  client 1 -u ua3 add-user ua1 User Admin 2 </dev/null
  echo "-- 4. export the new site's list on 1 (ua3)"
  client 1 -u ua3 get /api/archiver/local-user-list "$SCRATCH/new-site.zip"
  echo "-- 5. on 2 the service engineer switches to userless mode; 2 joins from its userless session (sa2)"
  client 2 -t "$SCRATCH/sven.token" post /api/user-manager/initialize-userless-mode
  client 2 join "$SCRATCH/new-site.zip"
  client 2 -u sa2 post /api/settings/write/MeshSynchronization '{"Enable": true}'
  client 2 -u sa2 approve MeshSynchronization || true
else

echo "-- 1. export the users on 1 (ua1)"
client 1 -u ua1 get /api/archiver/local-user-list "$SCRATCH/users-before.zip"
echo "-- 2. found a new site on 1 (sa), and share its users again (sa2)"
client 1 -u sa new-site sa2 ua3 ua4 </dev/null
client 1 -u sa2 post /api/settings/write/MeshSynchronization '{"Enable": true}'
client 1 -u sa2 approve MeshSynchronization
echo "-- 3. add the old site's users again on 1 (ua3): an export of the old site is refused"
client 1 -u ua3 restore-users "$SCRATCH/users-before.zip" || true
client 1 -u ua3 add-user ua1 User Admin 2 </dev/null
echo "-- 4. export the new site's list on 1 (ua3)"
client 1 -u ua3 get /api/archiver/local-user-list "$SCRATCH/new-site.zip"
echo "-- 5. join the new site on 2 (sa of the old site), and share its users again (sa2)"
client 2 -u sa join "$SCRATCH/new-site.zip"
client 2 -u sa2 post /api/settings/write/MeshSynchronization '{"Enable": true}'
client 2 -u sa2 approve MeshSynchronization
fi
echo "-- a user added on 1 after (ua3)"
client 1 -u ua3 add-user late Late User 2 </dev/null
sleep 10
echo "users on 1 (ua3): $(users_on 1 ua3)"
echo "users on 2 (ua3): $(users_on 2 ua3)"
echo "users on 3, the lost one (ua1): $(users_on 3 ua1)"
echo "hashes: 1 $(hash_of 1), 2 $(hash_of 2), 3 $(hash_of 3)"
echo "3's store requests refused by 1: $(grep -c "Store request from 10.98.0.3 does not prove" \
  "$SCRATCH"/instrument1/korvan-app.log* 2>/dev/null | awk -F: '{n += $NF} END {print n + 0}')"
echo "datagrams of 3 refused by 2 (not proven): $(grep -h "did not prove\|does not prove" \
  "$SCRATCH"/instrument2/korvan-app.log* 2>/dev/null | grep -c 10.98.0.3 || true)"

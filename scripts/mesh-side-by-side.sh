#!/usr/bin/env bash
# Starts two instruments of one site side by side, each in a network namespace of
# its own (10.97.0.1 and 10.97.0.2 on a bridge in a third namespace) with a
# private /tmp and a private X server, and waits until they list each other in
# /api/known-neighbors and serve the same store hash.
#
#   bash scripts/mesh-side-by-side.sh BUILD_DIR [--check]     (as root; else: sudo bash ...)
#
# BUILD_DIR holds a built korvan-app (build/run after scripts/run.sh, or
# build/test), inside the checkout, given relative to it or as an absolute path.
# Both instruments hold two user administrators, "admin" (password
# Demo-Admin-2026!) and "watch" (Demo-Admin-2026!w). Without --check the two keep running until Ctrl+C; the
# script prints how to reach them and how to add a user on one instrument and
# see it arrive on the other. With --check it ends them once they agree (exit 0)
# or after two minutes (exit 1).
#
# With --stop, a block of "watch" is made on 2 (over REST, as "admin") and 2 is
# sent SIGTERM 0.3 s after its answer: the script prints how long 2's end took,
# what its log says of the mesh offer at the end, and what 1 answers watch's
# login once 2 has ended (exit 0 when refused). MESH_INTERVAL=30 gives the
# instruments the shipped send interval, so no datagram of the interval's own
# carries the block meanwhile.
#
# With --insiders [refuse|trickle|primed|empty|error|grow|slow|behind|ahead [COUNT [SECONDS]]] a genuine third member
# (10.97.0.3) and COUNT members gone bad (from 10.97.1.1; 520, refusing every
# fetch, by default; "trickle": refusing the first, then answering at 1,000
# bytes a second; the other kinds as scripts/mesh-attacker.py says) that keep
# on for SECONDS (90): the script prints how long a change of the genuine
# member takes to reach both instruments before, during and right after them,
# and, in turn with those, how long a block or an unblock of "watch" made on 2
# (over REST, as "admin") takes to reach 1, and what 1 then answers watch's
# login (refused after a block, accepted after an unblock); then a count of
# those made during the attack that reached 1 within 10 s and held. Give
# SECONDS of 150 or more for changes on both sides of the minute marks.
# Against "grow" it also prints, every 5 s, instrument 1's memory (resident
# set) and the longest its REST server took to answer since; afterwards it
# restarts instrument 2, adds a user on 1 and times its arrival on 2. Against
# "behind" and "ahead" (clocks claimed 399 days off, to instrument 1 alone) a
# user with a six-month password is added on 1 while they claim, and its login
# on 2 is printed.
#
# With --attack, once they agree, a genuine third member of the site (a small
# Python host that knows the secret, 10.97.0.3) and a host without the secret
# (10.97.0.66) join the bridge, and the script prints how long a change of the
# third member takes to reach both instruments, and a block and an unblock
# made on 2 to reach 1 (with watch's login on 1 then), without and under attack
# (spoofed, replayed and stale datagrams, a neighbour flood and a datagram
# flood), the neighbour entries that hold no instrument, and instrument 1's log
# lines per minute without and under attack. ATTACKERS=N sets how many
# processes attack at once (default 3); MESH_KEEP=1 keeps the instruments'
# files and logs at the end; MESH_PREFIX (default km) begins the names of the
# namespaces and links it makes.
#
# Root is needed for the namespaces only; nothing on the machine is changed:
# the namespaces are removed at the end, each instrument keeps its files in a
# scratch directory, and its packet-filter commands are recorded in its
# system-commands.log instead of being run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
. scripts/mesh-instrument.sh
BUILD=${1:?usage: $0 BUILD_DIR [--check]}
CHECK=${2:-}
BUILD=$(checkout_build_dir "$BUILD")
[ "$(id -u)" = 0 ] || { echo "needs root (for the network namespaces): run it as root, or with sudo"; exit 1; }
for tool in ip unshare Xvfb curl python3 openssl; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

export KORVAN_REFUSE_POWER_COMMANDS=1 NO_AT_BRIDGE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
ID=$$
# Names of namespaces and links start with MESH_PREFIX (default km), so that
# runs beside each other can tell theirs apart.
PREFIX=${MESH_PREFIX:-km}
BRIDGE="${PREFIX}b-$ID"
# Beside the build: each instrument gets a private /tmp of its own, in which the
# checkout (wherever it is, /tmp included) appears as /tmp/.korvan, and a
# checkout under /tmp at its own path as well.
SCRATCH=$(mktemp -d -p "$ROOT/$BUILD" mesh-side-by-side.XXXXXX)
chmod 700 "$SCRATCH"
SCRATCH_IN_ROOT=${SCRATCH#"$ROOT"/}
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  # Whatever is still running in the two namespaces (only what this script started).
  for n in 1 2 3 4 5; do
    ip netns pids "${PREFIX}n$n-$ID" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for n in 1 2 3 4 5; do ip netns del "${PREFIX}n$n-$ID" 2>/dev/null || true; done
  ip netns del "$BRIDGE" 2>/dev/null || true
  if [ -n "${MESH_KEEP:-}" ]; then
    echo "instrument files kept in $SCRATCH"
  else
    rm -rf "$SCRATCH"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$BRIDGE"
ip -n "$BRIDGE" link add br0 type bridge
ip -n "$BRIDGE" link set br0 up
add_node() {  # add_node N ADDRESS
  add_instrument_node "${PREFIX}n$1-$ID" "${PREFIX}i$1-$ID" "${PREFIX}o$1-$ID" "$BRIDGE" "$2"
}
for n in 1 2; do add_node "$n" "10.97.0.$n"; done

# One site: the same site id and site secret on both, mesh synchronisation on,
# a datagram every second, and one user administrator to log in with.
DEMO_PASSWORD='Demo-Admin-2026!'
SITE_ID=$(openssl rand -base64 32)
SITE_SECRET=$(openssl rand -base64 32)
for n in 1 2; do
  config="$SCRATCH/instrument$n"
  place_instrument_config "$config"
  python3 - "$config" "$SITE_ID" "$SITE_SECRET" "$DEMO_PASSWORD" <<'PY'
import hashlib, json, os, sys
config, site_id, secret, password = sys.argv[1:]
path = os.path.join(config, "local-user-list.json")
with open(path, "w") as f:
    # The record form without a hash form name: BLAKE2b-256 of salt and
    # password; the instrument renews it at the first login. Both instruments
    # get the same record, so their stores agree from the start.
    salt = "demo-site-salt"
    def administrator(name, first_name, password):
        return {"unique_name": name, "first_name": first_name, "last_name": "Administrator",
                "user_type": "UserAdmin", "user_status": "active",
                "password_hash": hashlib.blake2b((salt + password).encode(), digest_size=32).hexdigest(),
                "salt": salt, "allowed_models": 3, "last_password_change_date": 1700000000,
                "last_modification_date": 1700000000}
    # "watch" is the user the attack runs block and unblock on 2 and log in with on 1.
    users = [administrator("admin", "Demo", password), administrator("watch", "Watch", password + "w")]
    json.dump({"mode": "user management enabled", "site_id": site_id, "site_secret": secret, "users": users}, f)
os.chmod(path, 0o600)
PY
  # The instrument in its namespace, with its own /tmp and its own X server there.
  start_instrument "${PREFIX}n$n-$ID" "$SCRATCH_IN_ROOT/instrument$n" "$BUILD"
  PIDS+=($!)
done

for n in 1 2; do wait_started "$SCRATCH/instrument$n" "instrument $n"; done

ask() {  # ask FROM_NODE TO_NODE PATH
  ip netns exec "${PREFIX}n$1-$ID" curl -s -m 10 "http://10.97.0.$2:9000$3" || true
}
# A genuine third member of the site at 10.97.0.3 (standard input: fd 7).
start_genuine_peer() {
  add_node 3 10.97.0.3
  local peer_in="$SCRATCH/peer.in" peer_out="$SCRATCH/peer.out"
  mkfifo "$peer_in"
  ip netns exec "${PREFIX}n3-$ID" python3 -u scripts/mesh-attacker.py peer "$SITE_ID" "$SITE_SECRET" 10.97.0.3 9000 \
    <"$peer_in" >"$peer_out" 2>&1 &
  PIDS+=($!)
  exec 7>"$peer_in"
  for i in $(seq 1 50); do grep -q ready "$peer_out" && break; sleep 0.1; done
}
# Seconds until both instruments hold a change the third member just made.
# Their stores hold their users besides the member's one key, so the
# member's own hash is never theirs: the change has reached both once they
# serve one hash again, another than the one they agreed on before it.
agreed_hash() {
  local h1 h2
  h1=$(ask 2 1 /api/get-hash); h2=$(ask 1 2 /api/get-hash)
  [[ -n "$h1" && "$h1" == "$h2" ]] && echo "$h1"
  return 0
}
# The hash both serve, waited for up to 60 s (nothing when they do not agree).
agreed_within_a_minute() {
  local agreed="" deadline=$(($(date +%s) + 60))
  while [ -z "$agreed" ] && [ "$(date +%s)" -lt "$deadline" ]; do
    agreed=$(agreed_hash)
    [ -n "$agreed" ] || sleep 0.05
  done
  echo "$agreed"
}
# seconds_to_agree_again BEFORE START: seconds from START until both serve
# one hash other than BEFORE (nothing after 60 s).
seconds_to_agree_again() {
  local now deadline=$(($(date +%s) + 60))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    now=$(agreed_hash)
    if [[ -n "$now" && "$now" != "$1" ]]; then
      echo "$(date +%s.%N) - $2" | bc
      return
    fi
    sleep 0.05
  done
}
delay() {
  local before start reached
  before=$(agreed_within_a_minute)
  [ -n "$before" ] || { echo "never (the two did not agree before the change)"; return; }
  # A value of its own each time: delay runs in a command substitution, so
  # a count kept here would start again at every call and repeat the value.
  echo "set change-$(date +%s%N)" >&7
  start=$(date +%s.%N)
  reached=$(seconds_to_agree_again "$before" "$start")
  echo "${reached:-over 60}"
}

# site_user NODE ACTION NAME: over REST on instrument NODE (from its own
# namespace), "block" or "unblock" NAME as "admin", or "login" as NAME. Prints
# one line: the time of the answer (seconds since the epoch), its status and
# its text ("refused" or "accepted" first for a login).
site_user() {
  ip netns exec "${PREFIX}n$1-$ID" /usr/bin/python3 - "$2" "$3" "$DEMO_PASSWORD" <<'PY'
import sys, time
sys.path.insert(0, "scripts")
import web_client as web
web.quiet = True
web.connect(9000)
action, name, password = sys.argv[1:]
passwords = {"admin": password, "watch": password + "w"}
def answer(status, text):
    print(f"{time.time():.3f} {status} {' '.join(text.split())[:160]}", flush=True)
if action == "login":
    status, text, session = web.open_by_name(name)
    if session is None:
        answer("refused", f"{status} {text} (the session open)")
        sys.exit()
    status, text = session.login(session.seal(passwords[name]))
    state = web.as_json(text).get("userState") if status == 200 else None
    answer("accepted" if state == 1 else "refused", f"{status} userState {state}" if state is not None else
           f"{status} {text}")
    session.logout()
    sys.exit()
status, text, session = web.open_by_name("admin")
if session is None:
    answer(status, f"admin opens no session: {text}")
    sys.exit()
status, text = web._login_waiting(session, passwords["admin"])
if status != 200 or web.as_json(text).get("userState") != 1:
    answer(status, f"admin's login refused: {text}")
    sys.exit()
status, text = web.call("POST", f"/api/user-settings/{action}-user", {"unique_name": name}, session.token)
answer(status, text)
session.logout()
PY
}
# block_delay block|unblock: the change made on 2 to "watch", how long until
# 1 holds it (both serve one hash again, another than before it), and watch's
# login on 1 then: refused after a block, accepted after an unblock (tried
# again, a second apart, for up to 10 s: the merged store reaches the user
# list in the main loop's next turn). Prints one line and, for the summary,
# adds "SECONDS REFUSED_OR_ACCEPTED_AS_EXPECTED" to $SCRATCH/blocks.
block_delay() {
  local action=$1 expect=refused before answer start reached login="" i
  [ "$action" = unblock ] && expect=accepted
  before=$(agreed_within_a_minute)
  [ -n "$before" ] || { echo "$action made on 2: never (the two did not agree before it)"; return; }
  answer=$(site_user 2 "$action" watch)
  start=${answer%% *}
  if [ "$(echo "$answer" | cut -d' ' -f2)" != 200 ]; then
    echo "$action on 2 was not made: $answer"
    return
  fi
  reached=$(seconds_to_agree_again "$before" "$start")
  for i in $(seq 1 10); do
    login=$(site_user 1 login watch)
    [ "$(echo "$login" | cut -d' ' -f2)" = "$expect" ] && break
    sleep 1
  done
  local at; at=$(echo "${login%% *} - $start" | bc)
  local as_expected=no
  [ "$(echo "$login" | cut -d' ' -f2)" = "$expect" ] && as_expected=yes
  echo "${reached:-60} $as_expected $action" >>"$SCRATCH/blocks"
  echo "$action made on 2 reached 1 in ${reached:-over 60} s; watch's login on 1 $at s after it: ${login#* }$(
    [ "$as_expected" = yes ] || echo " (NOT $expect)")"
}
# blocks_summary: the block checks of the run so far.
blocks_summary() {
  [ -s "$SCRATCH/blocks" ] || return 0
  awk '{ n++; if ($1 <= 10) fast++; if ($2 == "yes") held++; if ($1 > most) most = $1 }
       END { printf "blocks and unblocks made on 2: %d; reached 1 within 10 s: %d; slowest %.2f s; ", n, fast, most
             printf "watch refused on 1 after each block and accepted after each unblock: %d of %d\n", held, n }' \
    "$SCRATCH/blocks"
}

# Members gone bad (insiders with the secret) at 10.97.1.1 and on: a change of
# the genuine member is timed before, during and right after them.
# memory_and_silence PID SECONDS: every 5 s for SECONDS, instrument 1's
# resident memory and the longest wait for its REST answer in those 5 s.
memory_and_silence() {
  local pid=$1 end=$(($(date +%s) + $2)) most=0 peak=0
  while [ "$(date +%s)" -lt "$end" ]; do
    local mark longest=0 t0 t1 took rss
    mark=$(($(date +%s) + 5))
    while [ "$(date +%s)" -lt "$mark" ]; do
      t0=$(date +%s.%N); ask 2 1 /api/get-hash >/dev/null; t1=$(date +%s.%N)
      took=$(echo "$t1 - $t0" | bc); longest=$(echo "if ($took > $longest) $took else $longest" | bc)
      sleep 0.2
    done
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    most=$(echo "if ($longest > $most) $longest else $most" | bc)
    echo "instrument 1: resident $((rss / 1024)) MiB, longest REST answer in 5 s: $longest s"
  done
  echo "instrument 1: peak resident $((peak / 1024)) MiB, longest REST answer $most s"
}
# The pid of instrument N's program.
instrument_pid() {
  ip netns pids "${PREFIX}n$1-$ID" 2>/dev/null | while read -r pid; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = korvan-app ] && echo "$pid"
  done | head -1
}
# add_and_login ADD_ON LOGIN_ON NAME: NAME (a user administrator: operators do
# not log in over the web) added on ADD_ON as "admin" with a
# six-month password, then, every second for 60 s until it opens, its login
# on LOGIN_ON; prints the seconds and the last answer.
add_and_login() {
  local password="Clock-Check-2026!$3"
  ip netns exec "${PREFIX}n$1-$ID" env KORVAN_PASSWORD_ADMIN="$DEMO_PASSWORD" \
    "KORVAN_PASSWORD_$(echo "$3" | tr a-z A-Z)=$password" \
    /usr/bin/python3 scripts/web_client.py --cookies "$SCRATCH/cookies.json" -u admin add-user "$3" Clock Check 2 >/dev/null
  local start answer; start=$(date +%s.%N)
  for i in $(seq 1 60); do
    answer=$(ip netns exec "${PREFIX}n$2-$ID" /usr/bin/python3 - "$3" "$password" <<'PY'
import sys
sys.path.insert(0, "scripts")
import web_client as web
web.quiet = True
web.connect(9000)
name, password = sys.argv[1:]
status, text, session = web.open_by_name(name)
if session is None:
    print(f"refused {status} {text}")
    sys.exit()
status, text = session.login(session.seal(password))
state = web.as_json(text).get("userState") if status == 200 else None
print("accepted" if state == 1 else "refused", status, " ".join(text.split())[:120])
if state == 1:
    session.logout()
PY
)
    [[ "$answer" == accepted* || "$answer" == *expired* ]] && break
    sleep 1
  done
  echo "$3 (six-month password set on $1) on $2 after $(echo "$(date +%s.%N) - $start" | bc | cut -c1-5) s: $answer"
}

# restart_instrument N: ends instrument N (TERM) and starts it again on its files.
restart_instrument() {
  local n=$1 pid; pid=$(instrument_pid "$n")
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  sleep 1
  rmdir "$SCRATCH/instrument$n/private-tmp" 2>/dev/null || true
  for log in "$SCRATCH/instrument$n"/korvan-app.log*; do mv "$log" "$log.before-restart" 2>/dev/null || true; done
  start_instrument "${PREFIX}n$n-$ID" "$SCRATCH_IN_ROOT/instrument$n" "$BUILD"
  PIDS+=($!)
  wait_started "$SCRATCH/instrument$n" "instrument $n (restarted)"
  echo "instrument $n restarted"
}

insiders_run() {  # insiders_run refuse|trickle|primed|empty|error|grow|slow|behind|ahead COUNT SECONDS
  local mode=$1 count=$2 seconds=$3
  # Against "primed", "empty" and "error" the genuine member comes only once
  # the insiders are heard: a member never fetched from.
  local late=""
  case "$mode" in primed|empty|error) late=1 ;; esac
  [ -n "$late" ] || start_genuine_peer
  add_node 5 10.97.0.5
  local i batch="$SCRATCH/insider-addresses"
  : >"$batch"
  for i in $(seq 0 $((count - 1))); do
    echo "addr add 10.97.$((1 + i / 250)).$((1 + i % 250))/32 dev ${PREFIX}i5-$ID" >>"$batch"
  done
  ip -n "${PREFIX}n5-$ID" -batch "$batch"
  # The instruments reach the insiders' addresses through 10.97.0.5, one
  # neighbour entry instead of one per address: the kernel's table of
  # neighbours is one for all namespaces of the machine (1,024 entries), and
  # two instruments resolving hundreds of on-link addresses each overflowed
  # it, so that packets of every namespace, the members' datagrams and
  # fetches among them, went unsent for tens of seconds at a time (an
  # instrument on its own board has the table to itself).
  local block n
  for block in $(seq 1 $(((count + 249) / 250))); do
    for n in 1 2; do ip -n "${PREFIX}n$n-$ID" route add "10.97.$block.0/24" via 10.97.0.5; done
  done
  sleep 5
  echo "-- $count insiders that $mode, for $seconds s"
  [ -n "$late" ] || echo "before: genuine change reached both instruments in $(delay) s"
  echo "before: instrument 1 resident $(($(awk '/VmRSS/ {print $2}' "/proc/$(instrument_pid 1)/status") / 1024)) MiB"
  echo "before: $(block_delay block)"
  echo "before: $(block_delay unblock)"
  : >"$SCRATCH/blocks"
  # Clocks are claimed to instrument 1 alone, so its measure of the site's
  # clock moves and 2's does not.
  local to=255.255.255.255
  case "$mode" in behind|ahead) to=10.97.0.1 ;; esac
  ip netns exec "${PREFIX}n5-$ID" env INSIDERS_TO=$to \
    python3 -u scripts/mesh-attacker.py insiders "$SITE_ID" "$SITE_SECRET" "$mode" \
    10.97.1.1 "$count" "$seconds" >"$SCRATCH/insiders.out" 2>&1 &
  local insiders=$! began; began=$(date +%s)
  PIDS+=($insiders)
  sleep 10
  kill -0 "$insiders" 2>/dev/null || { echo "the insiders did not start:"; cat "$SCRATCH/insiders.out"; return 1; }
  if [ -n "$late" ]; then
    # The insiders' first datagrams have been taken: now the new member. Its
    # store has reached both once they serve one hash again, another than
    # the one they agreed on before it came.
    sleep 10
    local before started reached
    before=$(agreed_within_a_minute)
    start_genuine_peer
    started=$(date +%s.%N)
    reached=$(seconds_to_agree_again "$before" "$started")
    if [ -n "$reached" ]; then
      echo "during: the new member's store reached both instruments $reached s after it started"
    else
      echo "during: the new member's store did not reach both instruments in 60 s"
    fi
  fi
  case "$mode" in
    grow)
      memory_and_silence "$(instrument_pid 1)" "$((seconds - 10))"
      wait "$insiders" 2>/dev/null || true
      cat "$SCRATCH/insiders.out"
      restart_instrument 2
      add_and_login 1 2 "grown$(date +%s | tail -c 4)"
      echo quit >&7
      exec 7>&-
      return 0 ;;
    behind|ahead)
      sleep 10
      add_and_login 1 2 "clock$(date +%s | tail -c 4)"
      wait "$insiders" 2>/dev/null || true
      cat "$SCRATCH/insiders.out"
      echo quit >&7
      exec 7>&-
      return 0 ;;
  esac
  # Until the insiders end: a block or an unblock of "watch" made on 2 (in
  # turn) and a change of the genuine member, each timed, at seconds since
  # the insiders began (their fetches come back together at the minute marks).
  local turn=0 action
  while kill -0 "$insiders" 2>/dev/null; do
    action=block
    [ $((turn % 2)) = 1 ] && action=unblock
    echo "during (+$(($(date +%s) - began)) s): $(block_delay "$action")"
    turn=$((turn + 1))
    kill -0 "$insiders" 2>/dev/null || break
    echo "during (+$(($(date +%s) - began)) s): genuine change reached both instruments in $(delay) s"
    sleep 2
  done
  blocks_summary
  for i in 1 2 3; do echo "after: genuine change reached both instruments in $(delay) s"; done
  [ $((turn % 2)) = 1 ] && echo "after: $(block_delay unblock)"
  cat "$SCRATCH/insiders.out"
  echo quit >&7
  exec 7>&-
}

attack_run() {
  start_genuine_peer
  # The host without the secret, on an address of its own.
  add_node 4 10.97.0.66
  local log1="$SCRATCH/instrument1/korvan-app.log"
  refusals='refused|Invalid Message Format|did not prove|sent a datagram of|no newer than one|different site-ID|mesh protocol'
  # Log lines per minute of instrument 1 since a mark: all of them, and those
  # about refused datagrams.
  # (The log is cut at 1 MiB: lines are counted as they are written, by a
  # follower of the file that outlives the cut.)
  # A host's line says how many of its datagrams were taken since its last
  # one (a line a minute at most while its store stays the same).
  local genuine="Processing DiscoveryData from: '10.97.0.3'"
  taken() {
    { grep -F "$genuine" "$SCRATCH/log1.follow" || true; } |
      sed -n 's/.*(\([0-9]*\) datagrams\{0,1\} since its last line).*/\1/p' | awk '{n += $1} END {print n + 0}'
  }
  tail -F -n 0 "$log1" 2>/dev/null >"$SCRATCH/log1.follow" &
  PIDS+=($!)
  local mark_lines mark_refused mark_genuine mark_time
  count() { grep -c${2:-} "$1" "$SCRATCH/log1.follow" || true; }
  mark() {
    mark_lines=$(wc -l <"$SCRATCH/log1.follow"); mark_refused=$(count "$refusals" E)
    mark_genuine=$(taken); mark_time=$(date +%s.%N)
  }
  per_minute() {
    local minutes; minutes=$(echo "($(date +%s.%N) - $mark_time) / 60" | bc -l)
    printf '%.0f (of them about refused datagrams: %.0f); datagrams of the genuine peer taken: %.0f' \
      "$(echo "($(wc -l <"$SCRATCH/log1.follow") - $mark_lines) / $minutes" | bc -l)" \
      "$(echo "($(count "$refusals" E) - $mark_refused) / $minutes" | bc -l)" \
      "$(echo "($(taken) - $mark_genuine) / $minutes" | bc -l)"
  }
  echo "-- without attack (60 s)"
  mark
  local quiet_end; quiet_end=$(($(date +%s) + 60))
  sleep 8
  for i in 1 2 3; do echo "genuine change reached both instruments in $(delay) s"; sleep 5; done
  echo "$(block_delay block)"
  echo "$(block_delay unblock)"
  while [ "$(date +%s)" -lt "$quiet_end" ]; do sleep 1; done
  local quiet_lines; quiet_lines=$(per_minute)
  # Several attacking processes, to flood faster than one Python process can.
  local attackers=${ATTACKERS:-3} pids=() a
  echo "-- under attack (60 s, $attackers attacking processes)"
  mark
  for a in $(seq 1 "$attackers"); do
    ip netns exec "${PREFIX}n4-$ID" python3 scripts/mesh-attacker.py attack "$SITE_ID" 60 10.97.0.1 10.97.0.2 \
      >"$SCRATCH/attack$a.out" 2>&1 &
    pids+=($!)
  done
  sleep 8
  : >"$SCRATCH/blocks"
  echo "$(block_delay block)"
  echo "$(block_delay unblock)"
  blocks_summary
  for i in 1 2 3; do echo "genuine change reached both instruments in $(delay) s"; sleep 5; done
  for a in "${pids[@]}"; do wait "$a" || true; done
  local attack_lines; attack_lines=$(per_minute)
  cat "$SCRATCH"/attack*.out
  local strangers=0 n
  for n in 1 2; do
    local list; list=$(ask "$n" "$n" /api/known-neighbors)
    echo "instrument $n knows: $list"
    strangers=$((strangers + $(echo "$list" | grep -oE '"ip":"[0-9.]+"' | grep -cvE '"10\.97\.0\.(1|2|3)"' || true)))
  done
  echo "neighbour entries without an instrument: $strangers"
  echo "per minute on instrument 1 without attack: log lines $quiet_lines"
  echo "per minute on instrument 1 under attack:    log lines $attack_lines"
  echo quit >&7
  exec 7>&-
}

# stop_run: the block on 2 and 2's end 0.3 s after its answer (see --stop).
stop_run() {
  local answer start pid t0 t1 login pause
  [ -n "$(agreed_within_a_minute)" ] || { echo "the two did not agree before the block"; return 1; }
  pid=$(instrument_pid 2)
  # The answer's line is read as it comes: the client's logout after it
  # would cost the moment.
  site_user 2 block watch >"$SCRATCH/block" &
  while [ ! -s "$SCRATCH/block" ] && kill -0 $! 2>/dev/null; do sleep 0.01; done
  answer=$(head -1 "$SCRATCH/block")
  start=${answer%% *}
  [ "$(echo "$answer" | cut -d' ' -f2)" = 200 ] || { echo "the block on 2 was not made: $answer"; return 1; }
  pause=$(echo "$start + 0.3 - $(date +%s.%N)" | bc)
  case "$pause" in -*) ;; *) sleep "0$pause" ;; esac
  t0=$(date +%s.%N)
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  t1=$(date +%s.%N)
  echo "instrument 2 was stopped $(echo "$t0 - $start" | bc) s after the block's 200; its end took $(echo "$t1 - $t0" | bc) s"
  grep -h "mesh store's\|Offering the mesh" "$SCRATCH/instrument2/korvan-app.log" | tail -3
  login=$(site_user 1 login watch)
  echo "watch's login on 1 once 2 has ended: ${login#* }"
  [ "$(echo "$login" | cut -d' ' -f2)" = refused ]
}

agreed=0
for i in $(seq 1 120); do
  n1=$(ask 2 1 /api/known-neighbors); n2=$(ask 1 2 /api/known-neighbors)
  h1=$(ask 2 1 /api/get-hash); h2=$(ask 1 2 /api/get-hash)
  if [[ "$n1" == *'"10.97.0.2"'* && "$n2" == *'"10.97.0.1"'* && -n "$h1" && "$h1" == "$h2" ]]; then
    agreed=1
    break
  fi
  sleep 1
done
echo "instrument 1 (10.97.0.1) knows: $n1"
echo "instrument 2 (10.97.0.2) knows: $n2"
echo "store hashes: $h1 / $h2"
echo "store without the site's proof: $(ask 1 2 /api/get-all-store-elements)"
if [ "$agreed" != 1 ]; then
  echo "== the two did not find each other"
  grep -h -i "mesh\|discover" "$SCRATCH"/instrument*/korvan-app.log | tail -20
  exit 1
fi
echo "== the two instruments list each other and hold the same store"
[ "$CHECK" = --check ] && exit 0
if [ "$CHECK" = --attack ] || [ "$CHECK" = --insiders ] || [ "$CHECK" = --stop ]; then
  # The first login of each renews its password record: done now, not during a timed change.
  echo "first logins: admin on 2: $(site_user 2 login admin | cut -d' ' -f2-); watch on 1: $(site_user 1 login watch |
    cut -d' ' -f2-)"
fi
[ "$CHECK" = --attack ] && { attack_run; exit $?; }
[ "$CHECK" = --stop ] && { stop_run; exit $?; }
[ "$CHECK" = --insiders ] && { insiders_run "${3:-refuse}" "${4:-520}" "${5:-90}"; exit $?; }

cat <<TEXT
Running until Ctrl+C.
  REST:      ip netns exec ${PREFIX}n1-$ID curl http://10.97.0.2:9000/api/known-neighbors   (as root)
  Logs:      $SCRATCH/instrument1/korvan-app.log, $SCRATCH/instrument2/korvan-app.log
  Firewall:  $SCRATCH/instrument1/system-commands.log (recorded, not run)

Watch a user travel (as root, from $ROOT; each step logs in as "admin"):
  1. Add operator "lab" on instrument 1 (it asks for lab's new password):
       ip netns exec ${PREFIX}n1-$ID env KORVAN_PASSWORD_ADMIN='$DEMO_PASSWORD' \\
         scripts/web_client.py -u admin add-user lab Lab Operator 1
  2. A few seconds later, list the users of instrument 2; "lab" is among them:
       ip netns exec ${PREFIX}n2-$ID env KORVAN_PASSWORD_ADMIN='$DEMO_PASSWORD' \\
         scripts/web_client.py -u admin get /api/user-manager/all-local-users
  3. Block or change "lab" on instrument 2 (or log in as lab there) and list the users on instrument 1.
TEXT
wait

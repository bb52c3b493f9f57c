#!/usr/bin/env bash
# How the mesh of one site scales: N instruments (the real program, each in a
# network namespace of its own on one bridge, with a private /tmp and X server)
# holding USERS users, a datagram every second. Prints, for each N:
#   - the time until one change (a user added on instrument 1) is on every
#     instrument, in send intervals;
#   - the bytes the instruments sent each other for it (the datagrams' own
#     bytes over the same time taken off), against one store's bytes;
#   - the processor time each instrument takes while nothing changes (from
#     the process's ticks, and from its threads' own run times, which are
#     exact), and its wake-ups (context switches of all its threads) per
#     second, against one more instrument on the same bridge with
#     synchronisation off (the same program and users, measured over the same
#     window).
# With --partition (three instruments, clocks +0, +10 min and -10 min) it
# replays changes of one user made while the instruments are apart and prints
# how many of them were lost once they meet again. With --stop (16
# instruments, 3 runs unless given) it ends each instrument with SIGTERM while
# its peers still send and fetch, and prints how many did not end cleanly.
# With --slow (five instruments, one behind 128 kbit/s, one behind 100 kbit/s)
# it prints how long a block made on a fast member and on each slow one takes
# to be on every member and what each then answers the user's login, how long
# changes made on the slow one take to reach the others, a change between
# fast ones made while the slow one's store is being fetched, the bytes that
# crossed the slow links, and the store answers closed as too slow and the
# fetches cut or failed on each member.
# With --slowed [N [RUNS]] (16 instruments, 3 runs unless given) two changes
# cross every link at full speed, then instrument N's link is slowed to 100
# kbit/s (tbf on both ends) and a block made on instrument 2 is timed until
# every member lists it (with what each then answers the user's login), then
# one made on the slowed member; then the link is sped up again and a block
# made on instrument 2 is timed once more. Each against SLOW_BOUND (360 s),
# with each member's time and the bytes the slowed member sent meanwhile.
#
#   bash scripts/mesh-scale-check.sh BUILD_DIR [N ...]          (as root)
#   bash scripts/mesh-scale-check.sh BUILD_DIR --partition      (as root)
#   bash scripts/mesh-scale-check.sh BUILD_DIR --stop [N [RUNS]]  (as root)
#   bash scripts/mesh-scale-check.sh BUILD_DIR --slow           (as root)
#   bash scripts/mesh-scale-check.sh BUILD_DIR --slowed [N [RUNS]]  (as root)
#
# BUILD_DIR holds a korvan-app built without sanitizers (build/run after
# scripts/run.sh), inside the checkout. USERS (1000) sets the users per
# store, IDLE_SECONDS (30) how long the idle processor time is measured,
# SETTLE_SECONDS (5) how long after the baseline's start that begins,
# ROUNDS (3) how many changes are timed after it.
# A clock offset is given to one program by a small preloaded library of
# this script's own (its clock_gettime, time and gettimeofday read ahead or
# behind); the machine's clock is never touched. The namespaces (m90-...)
# are removed at the end, the instruments' files with them; MESH_PREFIX (m90)
# names them, so that two runs on one machine keep apart.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
. scripts/mesh-instrument.sh
BUILD=${1:?usage: $0 BUILD_DIR [N ...|--partition]}
shift
BUILD=$(checkout_build_dir "$BUILD")
[ "$(id -u)" = 0 ] || { echo "needs root (for the network namespaces)"; exit 1; }
for tool in ip unshare Xvfb curl cc openssl bc; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
PY=/usr/bin/python3
export KORVAN_REFUSE_POWER_COMMANDS=1 NO_AT_BRIDGE=1
USERS=${USERS:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-30}
ROUNDS=${ROUNDS:-3}
ADMIN_PASSWORD='Scale-Admin-2026!'
PREFIX=${MESH_PREFIX:-m90}
BRIDGE="$PREFIX-br"
SCRATCH=$(mktemp -d -p "$ROOT/$BUILD" mesh-scale.XXXXXX)
chmod 755 "$SCRATCH"
SCRATCH_IN_ROOT=${SCRATCH#"$ROOT"/}
PIDS=()
NODES=0

stop_site() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for n in $(seq 1 "$NODES"); do
    ip netns pids "$PREFIX-n$n" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
  for n in $(seq 1 "$NODES"); do ip netns del "$PREFIX-n$n" 2>/dev/null || true; done
  ip netns del "$BRIDGE" 2>/dev/null || true
  NODES=0
}
cleanup() {
  stop_site
  [ -n "${MESH_KEEP:-}" ] && echo "files kept in $SCRATCH" || rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The clock shifter: the program's real-time clock reads KORVAN_CLOCK_SHIFT
# seconds ahead (or behind).
cat >"$SCRATCH/clockshift.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
static long shift(void) {
    static long value = 0, read = 0;
    if (!read) { const char* text = getenv("KORVAN_CLOCK_SHIFT"); value = text ? atol(text) : 0; read = 1; }
    return value;
}
int clock_gettime(clockid_t id, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift();
    return result;
}
int gettimeofday(struct timeval* tv, void* tz) {
    static int (*real)(struct timeval*, void*);
    if (!real) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    int result = real(tv, tz);
    if (result == 0 && tv) tv->tv_sec += shift();
    return result;
}
time_t time(time_t* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
C
cc -shared -fPIC -O2 -o "$SCRATCH/clockshift.so" "$SCRATCH/clockshift.c" -ldl

# The users every instrument starts with: the administrator and USERS
# operators, in the record form the program renews at a login (no Argon2 to
# wait for), the same on every instrument so their stores agree at once.
make_list() {  # make_list FILE SITE_ID SECRET
  $PY - "$@" "$USERS" "$ADMIN_PASSWORD" <<'PY'
import hashlib, json, os, sys
path, site_id, secret, users, password = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def record(name, kind, first, secret_text):
    salt = "salt-" + name
    return {"unique_name": name, "first_name": first, "last_name": name, "user_type": kind,
            "user_status": "active",
            "password_hash": hashlib.blake2b((salt + secret_text).encode(), digest_size=32).hexdigest(),
            "salt": salt, "allowed_models": 3, "last_password_change_date": 1700000000,
            "last_modification_date": 1700000000,
            "properties": [["department", "microbiology"], ["badge", "B-" + name]]}
listed = [record("admin", "UserAdmin", "Scale", password)]
listed += [record("operator%05d" % i, "Operator", "Operator", "Operator-%05d!" % i) for i in range(users)]
with open(path, "w") as f:
    json.dump({"mode": "user management enabled", "site_id": site_id, "site_secret": secret, "users": listed}, f)
os.chmod(path, 0o600)
PY
}

add_node() {  # add_node N
  add_instrument_node "$PREFIX-n$1" "${PREFIX}i$1" "${PREFIX}o$1" "$BRIDGE" "10.98.0.$1"
  NODES=$1
}

start_site() {  # start_site N [SHIFT_1 SHIFT_2 ...]
  local count=$1; shift
  local shifts=("$@")
  ip netns add "$BRIDGE"
  ip -n "$BRIDGE" link add br0 type bridge
  ip -n "$BRIDGE" link set br0 up
  local site_id secret
  site_id=$(openssl rand -base64 32)
  secret=$(openssl rand -base64 32)
  make_list "$SCRATCH/list.json" "$site_id" "$secret"
  for n in $(seq 1 "$count"); do
    add_node "$n"
    local config="$SCRATCH/site$count-$n"
    rm -rf "$config"
    place_instrument_config "$config"
    install -m 600 "$SCRATCH/list.json" "$config/local-user-list.json"
    start_instrument "$PREFIX-n$n" "$SCRATCH_IN_ROOT/site$count-$n" "$BUILD" "${shifts[$((n - 1))]:-0}" \
      "$SCRATCH_IN_ROOT/clockshift.so"
    PIDS+=($!)
  done
  for n in $(seq 1 "$count"); do wait_started "$SCRATCH/site$count-$n" "instrument $n"; done
}

hash_of() { ip netns exec "$PREFIX-n$1" curl -s -m 5 http://127.0.0.1:9000/api/get-hash 2>/dev/null || true; }
# Seconds (with fractions) until every instrument serves the hash of
# instrument 1, or "never" after LIMIT seconds.
wait_agree() {  # wait_agree COUNT LIMIT START
  local count=$1 limit=$2 start=$3
  while true; do
    local want all=1
    want=$(hash_of 1)
    for n in $(seq 2 "$count"); do
      [ "$(hash_of "$n")" = "$want" ] && [ -n "$want" ] || { all=0; break; }
    done
    local now; now=$(date +%s.%N)
    if [ "$all" = 1 ]; then echo "$(echo "$now - $start" | bc)"; return; fi
    if [ "$(echo "$now - $start > $limit" | bc)" = 1 ]; then echo never; return; fi
    sleep 0.1
  done
}
sent_bytes() {  # bytes all instruments have sent onto the bridge
  local total=0 n
  for n in $(seq 1 "$NODES"); do
    total=$((total + $(ip netns exec "$BRIDGE" cat "/sys/class/net/${PREFIX}o$n/statistics/rx_bytes")))
  done
  echo "$total"
}
app_pid() {  # the program's process in node N
  local pid
  for pid in $(ip netns pids "$PREFIX-n$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = korvan-app ] && { echo "$pid"; return; }
  done
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Nanoseconds every thread of process $1 has run so far (the scheduler's own
# count: at 0.3 % of a core, 30 s hold only some ten ticks of the above).
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f\n", n}'; }
# Context switches of every thread of process $1 so far (threads that ended
# before are not counted: at rest the program starts none).
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/_ctxt_switches:/ {n += $2} END {print n + 0}'; }
client() {  # client N ARGS...: a change on instrument N as its administrator
  local n=$1; shift
  local said
  said=$(ip netns exec "$PREFIX-n$n" $PY scripts/mesh-scale-client.py "$ADMIN_PASSWORD" "$@" 2>&1) ||
    { echo "  instrument $n refused $1 $2: $(echo "$said" | tail -1)" >&2; return 1; }
}
store_bytes() {  # about one store as a peer receives it
  $PY - "$SCRATCH/list.json" <<'PY'
import json, sys
users = json.load(open(sys.argv[1]))["users"]
# Each record as its entry's value (one line) with the key and the age.
print(sum(len(json.dumps(json.dumps(u, separators=(",", ":")))) + len(u["unique_name"]) + 70 for u in users))
PY
}

scale_run() {  # scale_run N
  local count=$1
  echo "== $count instruments, $USERS users, a datagram every second"
  start_site "$count"
  local settle; settle=$(wait_agree "$count" 300 "$(date +%s.%N)")
  echo "stores agree after start: $settle s"
  # The baseline: the same program and users with synchronisation off, on
  # the same bridge, measured over the same window.
  local off=$((count + 1))
  add_node "$off"
  rm -rf "$SCRATCH/site$count-off"
  place_instrument_config "$SCRATCH/site$count-off" off
  install -m 600 "$SCRATCH/list.json" "$SCRATCH/site$count-off/local-user-list.json"
  start_instrument "$PREFIX-n$off" "$SCRATCH_IN_ROOT/site$count-off" "$BUILD"
  PIDS+=($!)
  wait_started "$SCRATCH/site$count-off" "the instrument with synchronisation off"
  sleep "${SETTLE_SECONDS:-5}"
  # Idle: processor time and wake-ups of each program, and the datagrams'
  # bytes per second.
  local pids=() before=() woken=() ran=() n
  for n in $(seq 1 "$off"); do
    pids+=("$(app_pid "$n")"); before+=("$(cpu_ticks "${pids[-1]}")"); woken+=("$(wakeups "${pids[-1]}")")
    ran+=("$(run_ns "${pids[-1]}")")
  done
  local bytes0 t0; bytes0=$(sent_bytes); t0=$(date +%s.%N)
  sleep "$IDLE_SECONDS"
  local bytes1 t1; bytes1=$(sent_bytes); t1=$(date +%s.%N)
  local hz; hz=$(getconf CLK_TCK)
  local most=0 sum=0 wakes=0 ran_sum=0 ran_most=0
  for n in $(seq 1 "$count"); do
    local used=$(( $(cpu_ticks "${pids[$((n - 1))]}") - before[$((n - 1))] ))
    sum=$((sum + used)); [ "$used" -gt "$most" ] && most=$used
    wakes=$((wakes + $(wakeups "${pids[$((n - 1))]}") - woken[$((n - 1))]))
    local run=$(( $(run_ns "${pids[$((n - 1))]}") - ran[$((n - 1))] ))
    ran_sum=$((ran_sum + run)); [ "$run" -gt "$ran_most" ] && ran_most=$run
  done
  local off_used=$(( $(cpu_ticks "${pids[$count]}") - before[$count] ))
  local off_wakes=$(( $(wakeups "${pids[$count]}") - woken[$count] ))
  local off_ran=$(( $(run_ns "${pids[$count]}") - ran[$count] ))
  local idle_rate; idle_rate=$(echo "($bytes1 - $bytes0) / ($t1 - $t0)" | bc -l)
  local window; window=$(echo "$t1 - $t0" | bc -l)
  printf 'idle processor per instrument: mean %.2f %%, most %.2f %% of a core (%s s); synchronisation off %.2f %%\n' \
    "$(echo "100 * $sum / $count / $hz / $window" | bc -l)" "$(echo "100 * $most / $hz / $window" | bc -l)" \
    "$IDLE_SECONDS" "$(echo "100 * $off_used / $hz / $window" | bc -l)"
  printf 'idle run time of the threads per instrument: mean %.3f %%, most %.3f %% of a core; synchronisation off %.3f %% (mean %.2f times)\n' \
    "$(echo "100 * $ran_sum / $count / 10^9 / $window" | bc -l)" "$(echo "100 * $ran_most / 10^9 / $window" | bc -l)" \
    "$(echo "100 * $off_ran / 10^9 / $window" | bc -l)" "$(echo "$ran_sum / $count / $off_ran" | bc -l)"
  printf 'idle wake-ups per instrument: mean %.1f a second; synchronisation off %.1f a second (%s)\n' \
    "$(echo "$wakes / $count / $window" | bc -l)" "$(echo "$off_wakes / $window" | bc -l)" "$(uptime)"
  printf 'idle bytes sent by all instruments: %.0f per second (the datagrams)\n' "$idle_rate"
  # One change: a user added on instrument 1.
  local store; store=$(store_bytes)
  for round in $(seq 1 "$ROUNDS"); do
    local b0 start; b0=$(sent_bytes); start=$(date +%s.%N)
    client 1 add "probe$round" "Probe-Password-$round!" || { echo "the change was refused"; continue; }
    local took; took=$(wait_agree "$count" 180 "$start")
    local b1 end; b1=$(sent_bytes); end=$(date +%s.%N)
    local spent; spent=$(echo "$b1 - $b0 - $idle_rate * ($end - $start)" | bc -l)
    printf 'change %d on every instrument after %s s; bytes sent for it %.0f = %.1f stores (one store ~%d bytes; goal <= %d)\n' \
      "$round" "$took" "$spent" "$(echo "$spent / $store" | bc -l)" "$store" "$((2 * count))"
    sleep 3
  done
  stop_site
}

# Changes of one user made while the instruments are apart; a change is lost
# when an instrument ends without it.
partition_run() {
  echo "== partition: 3 instruments, clocks +0, +600 s, -600 s, $USERS users"
  start_site 3 0 600 -600
  wait_agree 3 300 "$(date +%s.%N)" >/dev/null
  client 1 add lab Lab-Password-0!
  wait_agree 3 60 "$(date +%s.%N)" >/dev/null
  local lost=0
  cables() { for n in 1 2 3; do ip -n "$BRIDGE" link set "${PREFIX}o$n" "$1"; done; }
  field() {  # field N USER JSON_KEY: the user's field in instrument N's list file
    $PY -c 'import json,sys; l=json.load(open(sys.argv[1])); print([u.get(sys.argv[3]) for u in l["users"] if u["unique_name"]==sys.argv[2]][0])' \
      "$SCRATCH/site3-$1/local-user-list.json" "$2" "$3"
  }
  check() {  # check WHAT USER KEY WANT
    local n
    for n in 1 2 3; do
      local got; got=$(field "$n" "$2" "$3")
      if [ "$got" != "$4" ]; then lost=$((lost + 1)); echo "  lost on instrument $n: $1 ($3 is $got)"; fi
    done
  }
  # 1. Archive on 3, 2 s later a new password on 2, 2 s later a block on 1.
  cables down
  client 3 set lab status=3; sleep 2
  client 2 set lab password=Lab-Password-1!; local hash2; hash2=$(field 2 lab password_hash); sleep 2
  client 1 set lab status=2
  cables up
  echo "apart, then together: the site agrees after $(wait_agree 3 60 "$(date +%s.%N)") s"
  check "the new password" lab password_hash "$hash2"
  check "the block (the last status)" lab user_status blocked
  # 2. A block on 1, 2 s later a password reset on 2.
  client 1 add lab2 Lab-Password-0!; wait_agree 3 60 "$(date +%s.%N)" >/dev/null
  cables down
  client 1 set lab2 status=2; sleep 2
  client 2 set lab2 password=Lab-Password-2!; hash2=$(field 2 lab2 password_hash)
  cables up
  echo "block, then a password elsewhere: the site agrees after $(wait_agree 3 60 "$(date +%s.%N)") s"
  check "the block" lab2 user_status blocked
  check "the reset password" lab2 password_hash "$hash2"
  # 3. Instrument 2 (ten minutes ahead) renames; 5 s later instrument 1 renames.
  client 2 set lab2 first=Ahead; wait_agree 3 60 "$(date +%s.%N)" >/dev/null; sleep 5
  client 1 set lab2 first=Later
  echo "a rename after one from an instrument ten minutes ahead: agree after $(wait_agree 3 60 "$(date +%s.%N)") s"
  check "the later rename" lab2 first_name Later
  # 4. Instrument 1 renames; 5 s later instrument 3 (ten minutes behind) renames.
  client 1 set lab2 first=First; wait_agree 3 60 "$(date +%s.%N)" >/dev/null; sleep 5
  client 3 set lab2 first=Behind
  echo "a rename from an instrument ten minutes behind, after another: agree after $(wait_agree 3 60 "$(date +%s.%N)") s"
  check "the rename made behind" lab2 first_name Behind
  echo "changes lost: $lost (of 6 changes on 3 instruments)"
  grep -h "stamped .* ahead" "$SCRATCH"/site3-*/korvan-app.log | sed 's/^/  log: /' | head -3 || true
  stop_site
}

# Stops: N instruments, each changed a moment before so that fetches are
# under way, ended one after another with SIGTERM while the others still send
# and fetch; a crash is an instrument whose program did not end with 0.
stop_run() {  # stop_run N RUNS
  local count=$1 runs=$2 crashes=0 total=0 run n
  echo "== stops: $count instruments, $USERS users, $runs runs, SIGTERM to each while its peers send"
  for run in $(seq 1 "$runs"); do
    start_site "$count"
    wait_agree "$count" 300 "$(date +%s.%N)" >/dev/null
    for n in $(seq 1 "$count"); do client "$n" add "stop$run-$n" "Stop-Password-$n!" || true; done
    local dirs=()
    for n in $(seq 1 "$count"); do dirs+=("$SCRATCH/site$count-$n"); done
    for n in $(seq 1 "$count"); do
      kill -TERM "${PIDS[$((n - 1))]}" 2>/dev/null || true
      sleep 0.5
    done
    for n in $(seq 1 "$count"); do
      local pid=${PIDS[$((n - 1))]} i
      for i in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    done
    local run_crashes=0
    for n in $(seq 1 "$count"); do
      local status; status=$(cat "${dirs[$((n - 1))]}/exit-status" 2>/dev/null || echo "none (still running after 60 s)")
      total=$((total + 1))
      if [ "$status" != 0 ]; then
        run_crashes=$((run_crashes + 1))
        echo "  run $run, instrument $n: exit status $status"
        grep -h -m3 -E "Sanitizer|SEGV|Segmentation|Aborted" "${dirs[$((n - 1))]}/output.txt" | sed 's/^/    /' || true
      fi
    done
    crashes=$((crashes + run_crashes))
    echo "run $run: $run_crashes of $count instruments crashed at stop"
    stop_site
  done
  echo "crashes at stop: $crashes of $total"
}

# Slow links: five instruments; instrument 1 sends and receives at 128
# kbit/s, instrument 5 at 100 kbit/s (tbf on both ends of their links).
# Measures blocks made on a fast and on each slow member until every member's
# list has them and refuses the user's login, changes made on the slow
# members until the others have them, and what crossed the slow links.
# SLOW_BOUND (README's time for a change to reach every member when one is
# behind the slowest link the site serves, 360 s) is what each is held to.
slow_run() {
  local bound=${SLOW_BOUND:-360} past=0
  echo "== slow links: 5 instruments, $USERS users; 1 behind 128 kbit/s, 5 behind 100 kbit/s (bound $bound s)"
  start_site 5
  wait_agree 5 300 "$(date +%s.%N)" >/dev/null
  local n
  shape() {  # shape N RATE
    ip netns exec "$PREFIX-n$1" tc qdisc add dev "${PREFIX}i$1" root tbf rate "$2" burst 4kb latency 500ms
    ip netns exec "$BRIDGE" tc qdisc add dev "${PREFIX}o$1" root tbf rate "$2" burst 4kb latency 500ms
  }
  shape 1 128kbit
  shape 5 100kbit
  status_of() {  # status_of N USER: the user's status in instrument N's list ("" when absent)
    $PY -c 'import json,sys
try:
    l = json.load(open(sys.argv[1]))
    print([u.get("user_status", "") for u in l["users"] if u["unique_name"] == sys.argv[2]][0])
except Exception:
    print("")' "$SCRATCH/site5-$1/local-user-list.json" "$2"
  }
  wait_status() {  # wait_status USER STATUS LIMIT START N...: seconds until all N list USER so
    local user=$1 want=$2 limit=$3 start=$4; shift 4
    while true; do
      local all=1 m
      for m in "$@"; do [ "$(status_of "$m" "$user")" = "$want" ] || { all=0; break; }; done
      local now; now=$(date +%s.%N)
      [ "$all" = 1 ] && { echo "$(echo "$now - $start" | bc)"; return; }
      [ "$(echo "$now - $start > $limit" | bc)" = 1 ] && { echo never; return; }
      sleep 0.5
    done
  }
  # Both set a variable rather than print: a count kept in a command
  # substitution's subshell would be lost.
  judge() {  # judge SECONDS: JUDGED says whether it is within the bound
    if [ "$1" = never ] || [ "$(echo "$1 > $bound" | bc)" = 1 ]; then
      past=$((past + 1)); JUDGED="PAST the bound"
    else
      JUDGED="within the bound"
    fi
  }
  logins() {  # logins USER PASSWORD: LOGINS is what each member answers the user's login
    local m answer
    LOGINS=""
    for m in 1 2 3 4 5; do
      # The client exits 1 for a refused login: that is an answer, not a fault.
      answer=$(ip netns exec "$PREFIX-n$m" $PY scripts/mesh-scale-client.py - login "$1" "$2" 2>/dev/null | head -1 | cut -c1-3) || true
      LOGINS="$LOGINS $m:${answer:-none}"
      case "$answer" in 200) past=$((past + 1));; esac
    done
  }
  # What crossed a member's link: its veth's bridge end sends what the member
  # receives and receives what it sends.
  received_by() { ip netns exec "$BRIDGE" cat "/sys/class/net/${PREFIX}o$1/statistics/tx_bytes"; }
  sent_by() { ip netns exec "$BRIDGE" cat "/sys/class/net/${PREFIX}o$1/statistics/rx_bytes"; }
  block_on() {  # block_on N USER NUMBER WHAT: a block made on member N, until all 5 list it and refuse the user
    local start took
    start=$(date +%s.%N)
    client "$1" set "$2" status=2 || true
    took=$(wait_status "$2" blocked "$((bound + 60))" "$start" 1 2 3 4 5)
    judge "$took"
    logins "$2" "Operator-$3!"
    echo "a block made on $4 on all 5 members after $took s ($JUDGED);" \
      "the blocked user's login answered (member:status):$LOGINS"
  }
  local start took rx1 rx5 tx1 tx5
  rx1=$(received_by 1); rx5=$(received_by 5); tx1=$(sent_by 1); tx5=$(sent_by 5)
  block_on 2 operator00001 00001 "fast member 2"
  block_on 5 operator00002 00002 "member 5 (100 kbit/s)"
  block_on 1 operator00003 00003 "member 1 (128 kbit/s)"
  # A user added on the member behind 128 kbit/s.
  start=$(date +%s.%N)
  client 1 add slowprobe Slow-Probe-2026! || true
  took=$(wait_status slowprobe active "$((bound + 60))" "$start" 2 3 4 5)
  judge "$took"
  echo "a user added on member 1 (128 kbit/s) on its 4 peers after $took s ($JUDGED)"
  # A change between fast members while the slow one's store is under way.
  start=$(date +%s.%N)
  client 1 add slowfirst Slow-First-2026! || true
  sleep 1
  local fast; fast=$(date +%s.%N)
  client 2 add fastprobe Fast-Probe-2026! || true
  echo "a change on fast member 2, 1 s after one on member 1: on members 3 and 4 after" \
    "$(wait_status fastprobe active 120 "$fast" 3 4) s (goal: within 3 intervals, 3 s)"
  took=$(wait_status slowfirst active "$((bound + 60))" "$start" 2 3 4 5)
  judge "$took"
  echo "member 1's change on its 4 peers after $took s ($JUDGED)"
  echo "bytes across the slow links meanwhile: member 1 received $(( $(received_by 1) - rx1 )) and sent" \
    "$(( $(sent_by 1) - tx1 )), member 5 received $(( $(received_by 5) - rx5 )) and sent $(( $(sent_by 5) - tx5 ))" \
    "(one store ~$(store_bytes) bytes)"
  # Answers a member closed as too slow: the refusal log writes a reason
  # once a minute, its line then counting the ones held back ("N more").
  local m counts=""
  for m in 1 2 3 4 5; do
    counts="$counts $m:$(cat "$SCRATCH/site5-$m"/korvan-app.log* 2>/dev/null | awk '
      /leaves too slowly/ {
        if (match($0, /\([0-9]+ more in the last minute\)/)) n += substr($0, RSTART + 1, RLENGTH) + 0
        if ($0 !~ /minute\)$/) n++
      }
      END { print n + 0 }')"
  done
  echo "store answers a member closed as too slow (member:count):$counts"
  counts=""
  for m in 1 2 3 4 5; do
    counts="$counts $m:$(cat "$SCRATCH/site5-$m"/korvan-app.log* 2>/dev/null | grep -c "has run for .* cut" || true)"
  done
  echo "fetches a member cut for a waiting peer (member:count):$counts"
  for m in 1 2 3 4 5; do
    local failed
    failed=$(cat "$SCRATCH/site5-$m"/korvan-app.log* 2>/dev/null | grep -o "Exception: .*" | sed 's/ ([0-9]* bytes)//' |
      sort | uniq -c | sort -rn | awk '{n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = ";"}') || true
    echo "fetches of member $m that failed: ${failed:-none}"
  done
  echo "measures past the bound or logins taken after a block: $past"
  stop_site
}

# A link that slows after it was measured fast, and speeds up again.
slowed_run() {  # slowed_run N RUNS
  local count=$1 runs=$2 bound=${SLOW_BOUND:-360} past=0 run
  echo "== a link slowed later: $count instruments, $USERS users, member $count slowed to 100 kbit/s after" \
    "two changes, $runs runs (bound $bound s)"
  status_in() {  # status_in DIR USER
    $PY -c 'import json,sys
try:
    l = json.load(open(sys.argv[1]))
    print([u.get("user_status", "") for u in l["users"] if u["unique_name"] == sys.argv[2]][0])
except Exception:
    print("")' "$1/local-user-list.json" "$2"
  }
  blocked_in() {  # blocked_in USER N...: the members among N that list USER blocked
    $PY - "$SCRATCH" "$count" "$@" <<'PY'
import json, sys
scratch, count, user, members = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
for m in members:
    try:
        users = json.load(open(f"{scratch}/site{count}-{m}/local-user-list.json"))["users"]
        if any(u["unique_name"] == user and u.get("user_status", "") == "blocked" for u in users):
            print(m)
    except Exception:
        pass
PY
  }
  # Each member's time, then the last: "m:seconds ... | seconds" (never for
  # those that had not listed it by LIMIT).
  wait_blocked() {  # wait_blocked USER LIMIT START
    local user=$1 limit=$2 start=$3 left times="" last=0 m now
    left=$(seq 1 "$count")
    while [ -n "$left" ]; do
      now=$(date +%s.%N)
      local got; got=$(blocked_in "$user" $left)
      for m in $got; do
        times="$times $m:$(printf '%.1f' "$(echo "$now - $start" | bc)")"
        last=$(echo "$now - $start" | bc)
        left=$(echo "$left" | tr ' ' '\n' | { grep -vx "$m" || true; } | tr '\n' ' ' | sed 's/ *$//')
      done
      [ -z "$left" ] && break
      [ "$(echo "$now - $start > $limit" | bc)" = 1 ] && {
        for m in $left; do times="$times $m:never"; done
        echo "$times | never"; return
      }
      sleep 0.5
    done
    echo "$times | $last"
  }
  # What the slowed member sent over its link: its veth's bridge end
  # receives it.
  sent_by() { ip netns exec "$BRIDGE" cat "/sys/class/net/${PREFIX}o$1/statistics/rx_bytes"; }
  block_timed() {  # block_timed N USER NUMBER WHAT
    local start took times m answer logins="" taken=0 sent
    sent=$(sent_by "$count")
    start=$(date +%s.%N)
    client "$1" set "$2" status=2 || true
    times=$(wait_blocked "$2" "$((bound + 60))" "$start")
    took=${times##*| }
    if [ "$took" = never ] || [ "$(echo "$took > $bound" | bc)" = 1 ]; then past=$((past + 1)); fi
    for m in $(seq 1 "$count"); do
      answer=$(ip netns exec "$PREFIX-n$m" $PY scripts/mesh-scale-client.py - login "$2" "Operator-$3!" 2>/dev/null |
        head -1 | cut -c1-3) || true
      [ "$answer" = 200 ] && { taken=$((taken + 1)); past=$((past + 1)); }
    done
    echo "  $4: on all $count members after $took s; logins of the blocked user taken: $taken of $count"
    echo "    each member (member:seconds):${times% | *}"
    echo "    member $count sent meanwhile $(( $(sent_by "$count") - sent )) bytes (one store ~$(store_bytes) bytes)"
  }
  shape() {  # shape N RATE
    ip netns exec "$PREFIX-n$1" tc qdisc replace dev "${PREFIX}i$1" root tbf rate "$2" burst 4kb latency 500ms
    ip netns exec "$BRIDGE" tc qdisc replace dev "${PREFIX}o$1" root tbf rate "$2" burst 4kb latency 500ms
  }
  for run in $(seq 1 "$runs"); do
    echo "run $run"
    start_site "$count"
    wait_agree "$count" 600 "$(date +%s.%N)" >/dev/null
    local i
    for i in 1 2; do
      client 1 add "fast$run$i" "Fast-Password-$i!" || true
      echo "  change $i at full speed on every member after $(wait_agree "$count" 120 "$(date +%s.%N)") s"
    done
    shape "$count" 100kbit
    block_timed 2 "operator0000$run" "0000$run" "a block made on member 2 after member $count's link slowed"
    block_timed "$count" "operator0001$run" "0001$run" "a block made on the slowed member $count"
    shape "$count" 10gbit
    block_timed 2 "operator0002$run" "0002$run" "a block made on member 2 after the link sped up again"
    local cuts; cuts=$(cat "$SCRATCH/site$count-$count"/korvan-app.log* 2>/dev/null | grep -c "has run for .* cut" || true)
    echo "  fetches the slowed member cut for a waiting peer: $cuts"
    stop_site
  done
  echo "measures past the bound or logins taken after a block: $past"
}

if [ "${1:-}" = --partition ]; then
  partition_run
elif [ "${1:-}" = --slow ]; then
  slow_run
elif [ "${1:-}" = --slowed ]; then
  slowed_run "${2:-16}" "${3:-3}"
elif [ "${1:-}" = --stop ]; then
  stop_run "${2:-16}" "${3:-3}"
else
  for count in "${@:-3}"; do scale_run "$count"; done
fi

# Sourced by the mesh scripts: the namespaces on a bridge, the placed
# configuration of an instrument of the site, and the instrument itself (the
# real program) in its namespace, with a private /tmp and an X server there.

# checkout_build_dir BUILD_DIR: the build directory (relative to the
# checkout $ROOT, or absolute) as a path inside the checkout, which is all the
# instruments see of the machine; exits when it is elsewhere or holds no program.
checkout_build_dir() {
  local build=$1
  case "$build" in /*) ;; *) build="$ROOT/$build";; esac
  [ -d "$build" ] || { echo "no build directory $build" >&2; exit 1; }
  build=$(cd "$build" && pwd -P)
  case "$build" in
    "$ROOT"/*) build=${build#"$ROOT"/};;
    *) echo "the build directory must lie inside the checkout ($ROOT)" >&2; exit 1;;
  esac
  [ -x "$ROOT/$build/korvan-app/korvan-app" ] || { echo "no $ROOT/$build/korvan-app/korvan-app" >&2; exit 1; }
  echo "$build"
}

# add_instrument_node NAMESPACE INNER_LINK OUTER_LINK BRIDGE_NAMESPACE ADDRESS
# makes the namespace and links it to the bridge br0 of BRIDGE_NAMESPACE.
add_instrument_node() {
  local ns=$1 inner=$2 outer=$3 bridge=$4
  ip netns add "$ns"
  ip link add "$inner" type veth peer name "$outer"
  ip link set "$inner" netns "$ns"
  ip link set "$outer" netns "$bridge"
  ip -n "$bridge" link set "$outer" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$5/16" dev "$inner"
  ip -n "$ns" link set "$inner" up
  ip -n "$ns" route add 255.255.255.255/32 dev "$inner"
}

# place_instrument_config RUN_DIR [off]: the desktop configuration with mesh
# synchronisation on (off with "off"), a datagram every second (every
# $MESH_INTERVAL seconds when set) and the REST API on port 9000.
place_instrument_config() {
  bash scripts/place-desktop-config.sh "$1" >/dev/null
  /usr/bin/python3 - "$1" "${2:-on}" "${MESH_INTERVAL:-1}" <<'PY'
import json, os, sys
config = sys.argv[1]
synchronise = sys.argv[2] != "off"
interval = int(sys.argv[3])
def edit(name, change):
    path = os.path.join(config, name)
    with open(path) as f:
        data = json.load(f)
    change(data)
    with open(path, "w") as f:
        json.dump(data, f, indent=2)
edit("korvan-app-config.json", lambda d: d.update(
    {"Mesh": {"DiscoverySendInterval": interval, "DiscoveryReceiveTimeout": 1}, "WebServer": {"RestApiPort": 9000}}))
edit("instrument-settings.json", lambda d: d["Settings"].update({"MeshSynchronization": {"Enable": synchronise}}))
PY
}

#
#   start_instrument NAMESPACE RUN_DIR BUILD_DIR [CLOCK_SHIFT PRELOAD]
#
# RUN_DIR (the placed configuration) and BUILD_DIR are paths inside the
# checkout $ROOT, relative to it; RUN_DIR/private-tmp must not exist yet. With
# PRELOAD (a library inside the checkout) the program starts with it preloaded
# and KORVAN_CLOCK_SHIFT=CLOCK_SHIFT in its environment. The program's output
# goes to RUN_DIR/output.txt, its exit status (128 + the signal that ended it)
# to RUN_DIR/exit-status; $! is the process to end it by (TERM).
start_instrument() {
  local ns=$1 run=$2 build=$3 clock_shift=${4:-0} preload=${5:-}
  # The new /tmp is made beside the checkout, the checkout bound into it, and
  # only then moved over /tmp, so a checkout under /tmp stays in reach.
  mkdir "$ROOT/$run/private-tmp"
  ip netns exec "$ns" unshare -m --propagation private sh -c '
      set -e
      mount -t tmpfs -o mode=1777 tmpfs "$1/$2/private-tmp"
      mkdir "$1/$2/private-tmp/.korvan"
      mount --bind "$1" "$1/$2/private-tmp/.korvan"
      mount --move "$1/$2/private-tmp" /tmp
      # The placed configuration names files by their path outside (the log,
      # the clock configuration): a checkout under /tmp appears there too.
      case "$1" in /tmp/*) mkdir -p "$1" && mount --bind /tmp/.korvan "$1";; esac
      set +e
      root=/tmp/.korvan
      Xvfb :1 -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
      x=$!
      for i in $(seq 1 50); do [ -e /tmp/.X11-unix/X1 ] && break; sleep 0.1; done
      preload=""
      [ -n "$6" ] && preload="$root/$6"
      cd "$root/$2" && DISPLAY=:1 KORVAN_CLOCK_SHIFT="$5" LD_PRELOAD="$preload" \
        "$root/$3" -d "$root/$2" -dr "$root/$4/resources" -dl "$root/$4/locale" &
      a=$!
      trap "kill -TERM $a 2>/dev/null" TERM INT
      # A signal to this shell ends the first wait early; the second one
      # then gives the status of the program itself, 127 when already reaped.
      wait "$a"; status=$?
      wait "$a" 2>/dev/null; again=$?
      [ "$again" != 127 ] && status=$again
      echo "$status" >"$root/$2/exit-status"
      kill "$x" 2>/dev/null; wait "$x" 2>/dev/null' \
    sh "$ROOT" "$run" "$build/korvan-app/korvan-app" "$build/korvan-logic" "$clock_shift" "$preload" \
    >"$ROOT/$run/output.txt" 2>&1 &
}

# wait_started RUN_DIR NAME: waits up to three minutes for the instrument's
# start-up to finish; exits, with the end of its output, when it does not. A
# busy instrument may have rotated the line into korvan-app.log.1 already.
wait_started() {
  local i
  for i in $(seq 1 1800); do
    grep -q -s "Korvan App startup finished" "$1/korvan-app.log" "$1/korvan-app.log.1" && return
    sleep 0.1
  done
  echo "$2 did not start"
  tail -20 "$1/output.txt"
  exit 1
}

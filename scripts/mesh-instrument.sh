# Sourced by the mesh scripts: starts one instrument (the real program) in a
# network namespace, with a private /tmp and an X server of its own there.
#
#   start_instrument NAMESPACE RUN_DIR BUILD_DIR [CLOCK_SHIFT PRELOAD]
#
# RUN_DIR (the placed configuration) and BUILD_DIR are paths inside the
# checkout $ROOT, relative to it; RUN_DIR/private-tmp must not exist yet. With
# PRELOAD (a library inside the checkout) the program starts with it preloaded
# and KORVAN_CLOCK_SHIFT=CLOCK_SHIFT in its environment. The program's output
# goes to RUN_DIR/output.txt; $! is the process to end it by (TERM).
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
      wait "$a"; wait "$a" 2>/dev/null
      kill "$x" 2>/dev/null; wait "$x" 2>/dev/null' \
    sh "$ROOT" "$run" "$build/korvan-app/korvan-app" "$build/korvan-logic" "$clock_shift" "$preload" \
    >"$ROOT/$run/output.txt" 2>&1 &
}

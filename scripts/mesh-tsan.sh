#!/usr/bin/env bash
# Builds the mesh's sources and tests alone with ThreadSanitizer (build/tsan)
# and runs them: the store's lock, the discovery threads and their Stop.
#   scripts/mesh-tsan.sh [repeat]   runs the tests repeat times (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
REPEAT=${1:-3}
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVAN_TSAN=ON -DKORVAN_BENCH=OFF >/dev/null
cmake --build build/tsan -j"${JOBS:-4}" --target korvan-mesh-tsan-tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
build/tsan/korvan-logic/korvan-mesh-tsan-tests --gtest_repeat="$REPEAT" --gtest_brief=1
echo "mesh tests clean under ThreadSanitizer, $REPEAT runs"

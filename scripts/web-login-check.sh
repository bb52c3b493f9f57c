#!/usr/bin/env bash
# Walks a browser's login road through a desktop run with a Python client
# (python3-nacl seals the passwords): starts the built application with the
# desktop configuration (a free port, a private X server and a private
# configuration directory, a signing key for service tokens), runs the client,
# stops the application, starts it again on the same files and checks that a
# user whose wrong web passwords made the name wait logs in at once.
#   scripts/web-login-check.sh [build dir, default build/run]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/web-check-common.sh web-login-check "${1:-build/run}"
place_config
set_port_and_service_keys
start_xserver 460

start first
"$PYTHON" scripts/web-login-client.py "$port" first
stop
start restarted
"$PYTHON" scripts/web-login-client.py "$port" restarted
stop

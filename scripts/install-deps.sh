#!/usr/bin/env bash
# Installs, only when missing, every Debian package the project builds, runs or tests with.
set -euo pipefail

PACKAGES=(
  cmake ninja-build pkg-config g++ ccache
  libgtkmm-3.0-dev librsvg2-dev libxml2-dev
  libjsoncpp-dev libsodium-dev libssl-dev libldap-dev libsasl2-dev libsasl2-modules
  libgpiod-dev libudev-dev libx11-dev libxext-dev libxtst-dev
  libsqlite3-dev libeasyloggingpp-dev flatbuffers-compiler libflatbuffers-dev
  libqrcodegencpp-dev libboost1.81-dev libboost-url1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  xvfb xauth slapd ldap-utils openssl zip unzip gettext fonts-dejavu-core
  iptables iproute2 tzdata wpasupplicant zbar-tools locales scrot
  clang libclang-rt-dev lld libxml2-utils chrony
  sqlite3 xsltproc xdotool
  chromium python3 python3-nacl python3-websocket
  time wrk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian's npm, unless a Node.js with its own npm is already there.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The languages the instrument offers, as UTF-8 locales (the application sets
# LC_ALL to "<language>.UTF-8"); only the missing ones are built.
LANGUAGES=(en_US en_GB de_CH de_DE fr_CH fr_FR it_IT it_CH es_ES ru_RU ja_JP ko_KR zh_CN)
available=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z')
for language in "${LANGUAGES[@]}"; do
  lower=$(echo "$language" | tr 'A-Z' 'a-z')
  if ! grep -qx "$lower.utf8" <<<"$available"; then
    echo "Building locale $language.UTF-8"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO localedef -i "$language" -f UTF-8 "$language.UTF-8" || echo "locale $language.UTF-8 could not be built"
  fi
done

# Browser files the instrument serves (Swagger UI) and the OpenAPI validator of
# the build, at the versions pinned in scripts/npm/package-lock.json, installed
# into the build tree without running any package's install scripts. Never
# committed: CMake copies the UI's files into the resource directory it builds.
cd "$(dirname "$0")/.."
NPM_DIR=${KORVAN_NPM_DIR:-build/npm}
if [ ! -f "$NPM_DIR/node_modules/.package-lock.json" ] || \
   ! cmp -s scripts/npm/package-lock.json "$NPM_DIR/package-lock.json"; then
  mkdir -p "$NPM_DIR"
  cp scripts/npm/package.json scripts/npm/package-lock.json "$NPM_DIR/"
  (cd "$NPM_DIR" && npm ci --ignore-scripts --no-audit --no-fund)
fi

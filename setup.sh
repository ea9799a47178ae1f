#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, Node.js and npm for the
# browser tests, and their driver; quiet when all are there.
set -euo pipefail
packages=(build-essential clang clang-format libclang-rt-dev cmake pkg-config libgtest-dev
  libgmock-dev libbenchmark-dev liblua5.1-0-dev liburiparser-dev libsqlite3-dev libbz2-dev libssl-dev
  nlohmann-json3-dev python3 chromium openssl ca-certificates)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm come from Debian, unless the machine has its own (which brings its own npm,
# and Debian's npm would not go with it).
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The browser tests' driver: playwright-core at the version its lock file names, which drives
# Debian's Chromium and downloads no browser of its own.
browser="$(dirname "$0")/tests/EndToEnd/browser"
if [ ! -d "$browser/node_modules/playwright-core" ]; then
  echo "Installing the browser tests' driver"
  (cd "$browser" && npm ci --no-audit --no-fund --silent)
fi

#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking need.
# Idempotent: packages already present are left alone, so a second run does no apt work.
set -euo pipefail

packages=(
  g++ cmake make ccache pkg-config git ca-certificates openssl python3
  libboost1.81-dev libboost-filesystem1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev
  socat wrk
  chromium nodejs
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm comes with nodejs from some sources; only ask Debian for it when the command is absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
# The launcher starts simulator scripts as "python SCRIPT".
if ! command -v python >/dev/null 2>&1; then missing+=(python-is-python3); fi

# Boost 1.81's dev package conflicts with 1.74's: drop the older one when present.
if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q 'install ok installed'; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y libboost1.74-dev
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

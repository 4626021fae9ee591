#!/usr/bin/env bash
# Runs the launcher from the repository root, where the default DS and game paths find the
# simulators. Ctrl+C reaches the launcher, which shuts down in order.
set -euo pipefail
build=${1:-build/release}
cd "$(dirname "$0")/.."
exec "$build/tarnwick-mp-launcher"

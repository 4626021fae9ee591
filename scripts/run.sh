#!/usr/bin/env bash
# Runs the launcher from the repository root, where the default DS and game paths find the
# simulators, against the development lobby started here on 127.0.0.1:8787. LOBBY_URL and
# LOBBY_REST_URL set by the user win; with both set no development lobby is started.
# Ctrl+C reaches the launcher, which shuts down in order; the lobby is stopped after it.
set -euo pipefail
build=${1:-build/release}
cd "$(dirname "$0")/.."

lobby_pid=""
stop_lobby() {
  if [ -n "$lobby_pid" ]; then
    kill "$lobby_pid" 2>/dev/null || true
    wait "$lobby_pid" 2>/dev/null || true
  fi
}
trap stop_lobby EXIT
# The shell outlives the launcher's shutdown; a handler (not an ignore) so children keep theirs.
trap 'true' INT

if [ -z "${LOBBY_URL:-}" ] || [ -z "${LOBBY_REST_URL:-}" ]; then
  # Its own log goes to a file so that the console shows the launcher's lines alone.
  ready="$build/devlobby.ready"
  rm -f "$ready"
  "$build/tools/devlobby/devlobby" --listen 127.0.0.1:8787 >"$ready" 2>>"$build/devlobby.log" &
  lobby_pid=$!
  # Start the launcher once the lobby accepts connections (it prints its address then).
  for _ in $(seq 1 50); do
    [ -s "$ready" ] && break
    kill -0 "$lobby_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: development lobby on 127.0.0.1:8787, log in $build/devlobby.log"
fi
export LOBBY_URL=${LOBBY_URL:-ws://127.0.0.1:8787/ws}
export LOBBY_REST_URL=${LOBBY_REST_URL:-http://127.0.0.1:8787/api}

status=0
"$build/tarnwick-mp-launcher" || status=$?
exit $status

#!/usr/bin/env bash
# The UDP relay benchmark (make bench). Measures the round trip game -> relay -> DS -> relay ->
# game with bench/udp_load playing both the game and the DS, three ways in one run:
#   direct  no relay: the game sends straight to the DS (the machine's loopback limit)
#   relay   through the launcher, its log going to files as a player's would
#   socat   through socat forwarding both directions (a plain userland forwarder)
# then the launcher's resident memory over 60 s at 20,000 datagrams/s; then the lobby link,
# the hole punch, the relay command latency between two launchers and the local API.
set -euo pipefail

BUILD=${1:-build/release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
LAUNCHER=$BUILD/tarnwick-mp-launcher
LOAD=$BUILD/bench/udp_load
LOGCOST=$BUILD/bench/log_cost
for b in "$LAUNCHER" "$LOAD" "$LOGCOST"; do
  [ -x "$b" ] || { echo "bench: $b is missing (build $BUILD first)" >&2; exit 1; }
done
command -v socat >/dev/null || { echo "bench: socat is missing (scripts/install-deps.sh)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/udp-bench-XXXXXX)
RESULTS=$WORK/results.txt
: >"$RESULTS"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Ports free for both UDP and TCP on 127.0.0.1, chosen by the system.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
held, out = [], []
while len(out) < int(sys.argv[1]):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        u.close(); continue
    held += [u, t]; out.append(str(port))
print(" ".join(out))
PY
}

# Starts the launcher in its own folder with its standard output to a file; sets LPID, DSUDP,
# GAMEUDP.
start_launcher() {
  local dir=$WORK/launcher-$1
  mkdir -p "$dir"
  read -r DSTCP DSUDP GAMETCP GAMEUDP API < <(free_ports 5)
  (cd "$dir" && exec env DS_TCP_PORT=$DSTCP DS_UDP_PORT=$DSUDP GAME_TCP_PORT=$GAMETCP GAME_UDP_PORT=$GAMEUDP \
     API_PORT=$API LOBBY_URL=ws://127.0.0.1:9/ws LOBBY_REST_URL=http://127.0.0.1:9/api \
     "$ROOT/$LAUNCHER" >"$dir/stdout.txt" 2>&1) &
  LPID=$!
  PIDS+=("$LPID")
  for _ in $(seq 100); do
    grep -q "UDP relay: DS" "$dir/stdout.txt" 2>/dev/null && return 0
    kill -0 "$LPID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: the launcher did not start:" >&2
  cat "$dir/stdout.txt" >&2
  exit 1
}

stop_launcher() {
  kill -INT "$LPID" 2>/dev/null || true
  wait "$LPID" 2>/dev/null || true
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# socat forwards one game address only (the first that sends), so each load run gets its own.
start_socat() {
  read -r SLISTEN SDS < <(free_ports 2)
  socat -b 65536 "UDP4-LISTEN:$SLISTEN,bind=127.0.0.1,reuseaddr" "UDP4:127.0.0.1:$SDS" &
  SPID=$!
  PIDS+=("$SPID")
  sleep 0.3
}
stop_socat() {
  kill "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
}

echo "== UDP relay round trip (64- and 1,200-byte payloads) =="
# A latency figure of one short run swings with whatever else the machine does at that moment,
# so the three ways take turns, five rounds, and the report takes each figure's median.
echo "-- latency: five rounds of no relay, launcher, socat in turn"
start_launcher suite
for _ in 1 2 3 4 5; do
  "$LOAD" --label direct --direct --latency >>"$RESULTS"
  "$LOAD" --label relay --game-to "$GAMEUDP" --teach "$DSUDP" --latency >>"$RESULTS"
  start_socat
  "$LOAD" --label socat --game-to "$SLISTEN" --ds-port "$SDS" --latency >>"$RESULTS"
  stop_socat
done

echo "-- highest rate: no relay (loopback limit)"
"$LOAD" --label direct --direct --max-rate >>"$RESULTS"
echo "-- highest rate: through the launcher"
"$LOAD" --label relay --game-to "$GAMEUDP" --teach "$DSUDP" --max-rate >>"$RESULTS"
stop_launcher
echo "   launcher log lines written: $(wc -l <"$WORK/launcher-suite/launcher.log")"
rm -rf "$WORK/launcher-suite"
echo "-- highest rate: through socat"
start_socat
"$LOAD" --label socat --game-to "$SLISTEN" --ds-port "$SDS" --max-rate >>"$RESULTS"
stop_socat

echo "-- launcher CPU per round trip at 40,000 datagrams/s, 10 s"
start_launcher cpu
ticks0=$(cpu_ticks "$LPID")
"$LOAD" --label relay --game-to "$GAMEUDP" --teach "$DSUDP" --soak 10 --rate 40000 --size 64 >/dev/null
ticks1=$(cpu_ticks "$LPID")
awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "RESULT label=relay kind=cpu_us_per_round_trip size=64 rate=40000 value=%.2f\n", t / hz * 1e6 / (40000 * 10 + 300) }' >>"$RESULTS"
stop_launcher
rm -rf "$WORK/launcher-cpu"

echo "-- launcher resident memory, 60 s at 20,000 datagrams/s"
start_launcher soak
ticks0=$(cpu_ticks "$LPID")
"$LOAD" --label relay --game-to "$GAMEUDP" --teach "$DSUDP" --soak 60 --rate 20000 --size 64 --rss-pid "$LPID" >>"$RESULTS"
ticks1=$(cpu_ticks "$LPID")
hz=$(getconf CLK_TCK)
# CPU time the launcher spent per round trip (two datagrams in, two out, one log line).
awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN { printf "RESULT label=relay kind=cpu_us_per_round_trip size=64 rate=20000 value=%.2f\n", t / hz * 1e6 / (20000 * 60 + 300) }' >>"$RESULTS"
stop_launcher
echo "   launcher log lines written: $(wc -l <"$WORK/launcher-soak/launcher.log")"

echo "-- one log line through the launcher's logger"
mkdir -p "$WORK/logcost"
(cd "$WORK/logcost" && "$ROOT/$LOGCOST" 200000 >stdout.txt 2>>"$RESULTS")

echo
awk -f "$ROOT/bench/report.awk" "$RESULTS"

echo
echo "== Lobby link (development lobby on loopback) =="
"$BUILD/bench/ws_link_bench" "$BUILD/tools/devlobby/devlobby"

echo
echo "== Hole punch on loopback (real timings, 20 runs) =="
# The engines' own log lines are left out; the figure is the last line.
"$BUILD/bench/nat_punch_bench" 2>&1 | grep -v '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] '

echo
echo "== Relay command between two launchers through the development lobby =="
python3 "$ROOT/bench/relay_latency.py" "$BUILD"

echo
echo "== Local API: GET /api/status, 100 keep-alive clients; memory with 1,000 idle connections =="
"$ROOT/bench/api_wrk.sh" "$BUILD"

#!/usr/bin/env bash
# Measures the local API: latency of GET /api/status under 100 concurrent keep-alive clients
# (wrk), and the launcher's resident memory with 1,000 idle kept-alive connections open.
# Usage: bench/api_wrk.sh [build dir, default build/release] [wrk duration, default 10s]
# Prints one "name value unit" line per figure.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build/release}"
duration="${2:-10s}"
bin="$(cd "$build" && pwd)/tarnwick-mp-launcher"
[[ -x "$bin" ]] || { echo "api_wrk: no launcher at $bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "api_wrk: wrk is not installed" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill -INT "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Five free ports (API, DS TCP/UDP, game TCP/UDP), chosen by the system.
read -r api dstcp dsudp gametcp gameudp < <(python3 - <<'EOF'
import socket
socks = []
for kind in (socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_STREAM, socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(socks[0].getsockname()[1], socks[1].getsockname()[1], socks[2].getsockname()[1],
      socks[3].getsockname()[1], socks[4].getsockname()[1])
EOF
)

# The lobby points at a closed local port: the figures must not depend on the network.
(cd "$work" && API_PORT=$api DS_TCP_PORT=$dstcp DS_UDP_PORT=$dsudp GAME_TCP_PORT=$gametcp \
    GAME_UDP_PORT=$gameudp LOBBY_URL=ws://127.0.0.1:9/ws LOBBY_REST_URL=http://127.0.0.1:9/api \
    exec "$bin" >"$work/out.log" 2>&1) &
pid=$!

for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:$api/api/health" >/dev/null 2>&1 && break
    sleep 0.1
done
curl -fsS "http://127.0.0.1:$api/api/health" >/dev/null || { echo "api_wrk: launcher did not answer" >&2; cat "$work/out.log" >&2; exit 1; }

# Latency under 100 kept-alive clients.
out="$(wrk -t2 -c100 -d"$duration" --latency "http://127.0.0.1:$api/api/status")"
p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
rps="$(awk '$1 == "Requests/sec:" {print $2}' <<<"$out")"
errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)"
echo "api_status_latency_p50 $p50"
echo "api_status_latency_p99 $p99"
echo "api_status_requests_per_sec $rps"
[[ -z "$errors" ]] || echo "api_status_errors $errors"

# Memory with 1,000 idle connections: each sends one request, reads the reply, then stays open.
rss_before="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
rss_idle="$(python3 - "$api" "$pid" <<'EOF'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
req = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    got = b""
    while not got.endswith(b'{"status":"ok"}'):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed early")
        got += chunk
time.sleep(1)
with open(f"/proc/{pid}/status") as f:
    for line in f:
        if line.startswith("VmRSS:"):
            print(line.split()[1])
for s in conns:
    s.close()
EOF
)"
echo "api_rss_before_kib $rss_before"
echo "api_rss_1000_idle_kib $rss_idle"

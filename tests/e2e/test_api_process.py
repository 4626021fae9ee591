"""The launcher binary with its API: a port already taken, then a DS started and stopped over
HTTP and by the shutdown on Ctrl+C."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN = os.environ["LAUNCHER_BIN"]


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def messages(path):
    """The log's messages without date and time."""
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split(" ", 2)[2] for line in f if line.count(" ") >= 2]


def wait_for(cond, what, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def in_order(lines, wanted):
    at = 0
    for line in lines:
        if at < len(wanted) and line == wanted[at]:
            at += 1
    return at == len(wanted)


def start(work, api_port, extra_env):
    dstcp, dsudp, gametcp, gameudp = free_ports(4)
    env = dict(os.environ, API_PORT=str(api_port), DS_TCP_PORT=str(dstcp), DS_UDP_PORT=str(dsudp),
               GAME_TCP_PORT=str(gametcp), GAME_UDP_PORT=str(gameudp), LOBBY_URL="ws://127.0.0.1:9/ws",
               LOBBY_REST_URL="http://127.0.0.1:9/api", **extra_env)
    return subprocess.Popen([BIN], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def request(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=body)
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def stop(proc):
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=30) == 0


def port_taken():
    with tempfile.TemporaryDirectory() as work:
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        proc = start(work, port, {})
        log = os.path.join(work, "launcher.log")
        try:
            wait_for(lambda: os.path.exists(log) and
                     "[launcher] running. Press Ctrl+C to stop." in messages(log), "running line")
            lines = messages(log)
            assert in_order(lines, [
                f"[api] listening on 127.0.0.1:{port}",
                f"[api] server error: listen tcp 127.0.0.1:{port}: Address already in use",
                "[launcher] running. Press Ctrl+C to stop.",
            ]), lines
            stop(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
            holder.close()
        assert in_order(messages(log), ["[launcher] shutting down...", "[proc] stopping all processes...",
                                        "[proc] all processes stopped", "[api] shutting down...",
                                        "[launcher] goodbye."]), messages(log)


def ds_over_http():
    with tempfile.TemporaryDirectory() as work:
        ds = os.path.join(work, "ds.sh")
        with open(ds, "w") as f:
            f.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(ds, 0o755)
        (port,) = free_ports(1)
        proc = start(work, port, {"DS_PATH": ds})
        log = os.path.join(work, "launcher.log")
        try:
            wait_for(lambda: request_ok(port), "the API")
            status, body = request(port, "POST", "/api/ds/start", b"")
            assert status == 200, body
            pid = json.loads(body)["pid"]
            status, body = request(port, "GET", "/api/status")
            assert body == b'{"ds_running":true,"game_running":false,"lobby_connected":false}\n', body
            status, body = request(port, "POST", "/api/ds/start", b"")
            assert status == 500 and json.loads(body)["error"] == f"ds already running (pid {pid})", body
            stop(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
        assert in_order(messages(log), [
            f"[proc] DS started, PID: {pid}",
            "[launcher] shutting down...",
            "[proc] stopping all processes...",
            f"[proc] stopping DS (pid {pid}), sending interrupt...",
            f"[proc] DS exited (pid {pid}): signal: interrupt",
            f"[proc] DS stopped gracefully (pid {pid})",
            "[proc] all processes stopped",
            "[api] shutting down...",
            "[launcher] goodbye.",
        ]), messages(log)


def request_ok(port):
    try:
        return request(port, "GET", "/api/health")[1] == b'{"status":"ok"}'
    except OSError:
        return False


if __name__ == "__main__":
    port_taken()
    ds_over_http()
    print("ok")
    sys.exit(0)

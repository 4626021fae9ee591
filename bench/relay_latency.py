#!/usr/bin/env python3
"""Command latency between two launchers through the development lobby: the time from a DS
line written on the host's launcher to the game connection on the player's launcher receiving
it, over 1,000 commands sent one after another. Usage: relay_latency.py BUILD_DIR"""
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
COUNT = 1000


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_launcher(lobby_port, procs):
    env = dict(os.environ)
    env.update({
        "API_PORT": str(free_port()), "DS_TCP_PORT": str(free_port()), "GAME_TCP_PORT": str(free_port()),
        "DS_UDP_PORT": str(free_port(socket.SOCK_DGRAM)), "GAME_UDP_PORT": str(free_port(socket.SOCK_DGRAM)),
        "LOBBY_URL": f"ws://127.0.0.1:{lobby_port}/ws", "LOBBY_REST_URL": f"http://127.0.0.1:{lobby_port}/api",
        "XDG_CONFIG_HOME": tempfile.mkdtemp(prefix="bench-xdg-"),
    })
    cwd = tempfile.mkdtemp(prefix="bench-launcher-")
    out = open(os.path.join(cwd, "stdout.txt"), "w")
    p = subprocess.Popen([os.path.join(BUILD, "tarnwick-mp-launcher")], cwd=cwd, env=env,
                         stdout=out, stderr=subprocess.STDOUT)
    procs.append(p)
    wait_file(os.path.join(cwd, "stdout.txt"), "[launcher] running.")
    return env, cwd


def wait_file(path, text, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, encoding="utf-8", errors="replace") as f:
            if text in f.read():
                return
        time.sleep(0.05)
    raise SystemExit(f"relay_latency: {text!r} not seen in {path}")


def api(env, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", int(env["API_PORT"]), timeout=30)
    c.request(method, path, json.dumps(body) if body is not None else None, {"Content-Type": "application/json"})
    r = json.loads(c.getresponse().read() or b"null")
    c.close()
    return r


class Line:
    """A local program's TCP connection: JSON lines, pings answered."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, obj):
        self.s.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def recv(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise SystemExit("relay_latency: connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        obj = json.loads(line)
        if obj.get("cmd") == "ping":
            self.send({"cmd": "pong"})
            return self.recv()
        return obj


def main():
    procs = []
    try:
        lobby = subprocess.Popen([os.path.join(BUILD, "tools/devlobby/devlobby"), "--listen", "127.0.0.1:0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(lobby)
        lobby_port = int(re.search(r":(\d+)", lobby.stdout.readline()).group(1))
        host, host_dir = start_launcher(lobby_port, procs)
        player, player_dir = start_launcher(lobby_port, procs)
        for env, name in ((host, "host"), (player, "player")):
            assert api(env, "POST", "/api/auth/register", {"username": name, "password": "pw-" + name})["status"] == "ok"
        room = api(host, "POST", "/api/rooms", {"name": "bench"})["room_id"]
        assert api(player, "POST", f"/api/rooms/{room}/join", {})["status"] == "ok"
        for d in (host_dir, player_dir):
            wait_file(os.path.join(d, "stdout.txt"), f"/ws/{room}/?token=")
        ds = Line(int(host["DS_TCP_PORT"]))
        game = Line(int(player["GAME_TCP_PORT"]))
        wait_file(os.path.join(player_dir, "stdout.txt"), "[relay] game connection registered")
        wait_file(os.path.join(host_dir, "stdout.txt"), "[relay] ds connection registered")
        samples = []
        for i in range(COUNT + 50):
            t0 = time.perf_counter()
            ds.send({"cmd": "bench", "to": "game", "seq": i})
            while True:
                msg = game.recv()
                if msg.get("cmd") == "bench" and msg.get("seq") == i:
                    break
            if i >= 50:  # the first ones warm up the path
                samples.append(time.perf_counter() - t0)
        samples.sort()
        p50 = statistics.median(samples) * 1e6
        p99 = samples[int(len(samples) * 0.99) - 1] * 1e6
        print(f"relay command DS line -> other launcher's game: median {p50:.0f} us, p99 {p99:.0f} us "
              f"over {COUNT} commands")
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)


if __name__ == "__main__":
    main()

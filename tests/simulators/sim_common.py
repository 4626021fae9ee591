"""The event loop both simulators share: one TCP command connection to the launcher (JSON lines),
one UDP socket toward the launcher's endpoint, timers, and a clean exit on SIGINT or SIGTERM.

Single process, single thread, standard library only. Every event is printed as one flushed line
"<name>: <event>" on standard output so that tests can wait for it.
"""

import json
import os
import selectors
import signal
import socket
import sys
import time

RECONNECT_DELAY = 0.5


def env_port(key, default):
    value = int(os.environ.get(key, str(default)))
    if not 0 < value < 65536:
        raise SystemExit(f"{key}={value}: not a port")
    return value


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)


def show_bytes(data):
    """Payload bytes as one printable token (non-ASCII and control bytes escaped)."""
    return data.decode("latin-1").encode("unicode_escape").decode("ascii").replace(" ", "\\x20")


class Sim:
    def __init__(self, name, tcp_port, udp_port):
        self.name = name
        self.tcp_port = tcp_port
        self.udp_target = ("127.0.0.1", udp_port)
        self.sel = selectors.DefaultSelector()
        self.tcp = None
        self.rbuf = b""
        self.stopping = False
        self.timers = []  # [due, period or None, callback]
        self.connect_failures = 0

        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.sel.register(self.udp, selectors.EVENT_READ, self._on_udp_readable)

        # Signals wake the selector through this pair; the handler only raises the flag.
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        signal.set_wakeup_fd(self.wake_w.fileno(), warn_on_full_buffer=False)
        self.sel.register(self.wake_r, selectors.EVENT_READ, self._on_wake)
        signal.signal(signal.SIGINT, self._on_signal)
        signal.signal(signal.SIGTERM, self._on_signal)

    # Hooks for the simulators.
    def on_started(self):
        pass

    def on_tcp_connected(self):
        pass

    def on_command(self, obj):
        pass

    def on_datagram(self, data):
        pass

    def log(self, text):
        # One write per line: the launcher shares this output, and print() makes the newline a
        # second write when Python runs unbuffered, so the launcher's lines could land inside ours.
        sys.stdout.write(f"{self.name}: {text}\n")
        sys.stdout.flush()

    def every(self, period, callback, first_delay=None):
        due = time.monotonic() + (period if first_delay is None else first_delay)
        self.timers.append([due, period, callback])

    def after(self, delay, callback):
        self.timers.append([time.monotonic() + delay, None, callback])

    def send_json(self, obj):
        if self.tcp is None:
            self.log(f"tcp not connected, dropped {compact(obj)}")
            return
        line = json.dumps(obj, separators=(",", ":"))
        try:
            self.tcp.sendall(line.encode("utf-8") + b"\n")
        except OSError as e:
            self.log(f"tcp send error: {e}")
            self._drop_tcp()
            return
        self.log(f"send {line}")

    def send_udp(self, data):
        try:
            self.udp.sendto(data, self.udp_target)
        except OSError as e:
            self.log(f"udp send error: {e}")

    def run(self):
        self.log(
            f"started tcp=127.0.0.1:{self.tcp_port} udp=127.0.0.1:{self.udp_target[1]} "
            f"local_udp=127.0.0.1:{self.udp.getsockname()[1]}"
        )
        self.on_started()
        self._try_connect()
        while not self.stopping:
            now = time.monotonic()
            timeout = 0.5
            if self.timers:
                timeout = max(0.0, min(timeout, min(t[0] for t in self.timers) - now))
            for key, _ in self.sel.select(timeout):
                key.data()
                if self.stopping:
                    break
            now = time.monotonic()
            for timer in list(self.timers):
                if self.stopping or timer[0] > now:
                    continue
                if timer[1] is None:
                    self.timers.remove(timer)
                else:
                    timer[0] = max(timer[0] + timer[1], now)
                timer[2]()
        self.log("exiting")
        if self.tcp is not None:
            self.tcp.close()
        self.udp.close()
        sys.exit(0)

    def _on_signal(self, signum, frame):
        self.stopping = True

    def _on_wake(self):
        try:
            while self.wake_r.recv(64):
                pass
        except BlockingIOError:
            pass

    def _try_connect(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.tcp_port), timeout=2)
        except OSError as e:
            if self.connect_failures == 0:
                self.log(f"tcp connect failed ({e.__class__.__name__}), retrying every {RECONNECT_DELAY}s")
            self.connect_failures += 1
            self.after(RECONNECT_DELAY, self._try_connect)
            return
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tcp = sock
        self.rbuf = b""
        self.connect_failures = 0
        self.sel.register(sock, selectors.EVENT_READ, self._on_tcp_readable)
        self.log(f"tcp connected local=127.0.0.1:{sock.getsockname()[1]}")
        self.on_tcp_connected()

    def _drop_tcp(self):
        if self.tcp is None:
            return
        self.sel.unregister(self.tcp)
        self.tcp.close()
        self.tcp = None
        self.log("tcp disconnected")
        self.after(RECONNECT_DELAY, self._try_connect)

    def _on_tcp_readable(self):
        try:
            chunk = self.tcp.recv(65536)
        except OSError as e:
            self.log(f"tcp read error: {e}")
            chunk = b""
        if not chunk:
            self._drop_tcp()
            return
        self.rbuf += chunk
        while self.tcp is not None and b"\n" in self.rbuf:
            raw, self.rbuf = self.rbuf.split(b"\n", 1)
            raw = raw.rstrip(b"\r")
            if not raw:
                continue
            try:
                obj = json.loads(raw)
            except ValueError:
                self.log(f"recv invalid {show_bytes(raw[:200])}")
                continue
            self.log(f"recv {compact(obj)}")
            if isinstance(obj, dict) and obj.get("cmd") == "ping":
                self.send_json({"cmd": "pong"})
            elif isinstance(obj, dict):
                self.on_command(obj)

    def _on_udp_readable(self):
        try:
            data, _ = self.udp.recvfrom(65535)
        except OSError as e:
            self.log(f"udp read error: {e}")
            return
        self.on_datagram(data)

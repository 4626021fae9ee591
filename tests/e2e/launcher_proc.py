"""Runs the real launcher binary in a scratch folder for end-to-end tests."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from e2e_util import free_port

LINE_RE = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$")


def launcher_env(extra=None):
    """The launcher's variables on free ports, the lobby pointed at a closed port."""
    env = dict(os.environ)
    for k in ("DS_PATH", "GAME_PATH", "LOBBY_URL", "LOBBY_REST_URL", "LOG_LEVEL", "DS_FSLTX"):
        env.pop(k, None)
    closed = free_port()
    env.update({
        "API_PORT": str(free_port()),
        "DS_TCP_PORT": str(free_port()),
        "GAME_TCP_PORT": str(free_port()),
        "DS_UDP_PORT": str(free_port(socket.SOCK_DGRAM)),
        "GAME_UDP_PORT": str(free_port(socket.SOCK_DGRAM)),
        "LOBBY_URL": f"ws://127.0.0.1:{closed}/ws",
        "LOBBY_REST_URL": f"http://127.0.0.1:{closed}/api",
        "XDG_CONFIG_HOME": tempfile.mkdtemp(prefix="launcher-xdg-"),
    })
    env.update(extra or {})
    return env


class Launcher:
    """One launcher process; collects its standard output and error line by line."""

    def __init__(self, env=None, cwd=None, args=()):
        self.cwd = cwd or tempfile.mkdtemp(prefix="launcher-e2e-")
        self.own_cwd = cwd is None
        self.env = env or launcher_env()
        self.lines = []  # messages of stdout, without date and time
        self.err_lines = []
        self.raw = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            [os.environ["LAUNCHER_BIN"], *args], cwd=self.cwd, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _pump(self, stream, into):
        for raw in iter(stream.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            m = LINE_RE.match(text)
            with self._cond:
                self.raw.append(text)
                into.append(m.group(2) if m else text)
                self._cond.notify_all()

    def wait_line(self, pred, timeout=20.0, stream="out"):
        """Waits until a line satisfies pred (a text: exact line, or a callable)."""
        test = pred if callable(pred) else (lambda l: l == pred)
        lines = self.lines if stream == "out" else self.err_lines
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for l in lines:
                    if test(l):
                        return l
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._threads)):
                    raise AssertionError(f"no line matching {pred!r}; got:\n" + "\n".join(lines))
                self._cond.wait(min(left, 0.2))

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait(self, timeout=30.0):
        code = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return code

    def stop(self):
        # The whole group: a launcher killed here leaves its DS and game running, and they
        # hold the output pipes open, so the readers would never finish.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):  # the group is gone already
            pass
        self.proc.wait()
        for t in self._threads:
            t.join(5)
        # Closing a stream that a reader still blocks on would wait for that reader forever.
        if not any(t.is_alive() for t in self._threads):
            self.proc.stdout.close()
            self.proc.stderr.close()
        if self.own_cwd:
            shutil.rmtree(self.cwd, ignore_errors=True)

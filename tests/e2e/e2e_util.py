"""Helpers for the end-to-end tests: free ports and child processes whose output lines can be
waited for."""

import os
import socket
import subprocess
import threading
import time


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Child:
    """A child process with its standard output (and error) collected line by line."""

    def __init__(self, args, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            args, env=full_env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace"
        )
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pred, timeout=10.0):
        """The first line (in order) for which pred(line) holds, or None after timeout."""
        if isinstance(pred, str):
            text = pred
            pred = lambda line: text in line  # noqa: E731
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def messages(self):
        """Lines without the launcher's date and time."""
        with self.cond:
            return [line[20:] if len(line) > 20 and line[4] == "/" else line for line in self.lines]

    def finish(self, timeout=10.0):
        code = self.proc.wait(timeout)
        self.reader.join(5)
        if not self.reader.is_alive():
            self.proc.stdout.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        # Closing while the reader still blocks (a grandchild holds the pipe) would hang here.
        if not self.reader.is_alive() and not self.proc.stdout.closed:
            self.proc.stdout.close()

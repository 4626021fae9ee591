"""The real binary: start-up lines in order, orderly shutdown, the log's destinations."""
import os
import signal
import tempfile
import unittest

from launcher_proc import Launcher, launcher_env

RUNNING = "[launcher] running. Press Ctrl+C to stop."


def launcher_lines(lines):
    """The start-up and shutdown lines, in the order they were written."""
    keep = ("[launcher] ", "[nat] p2p socket on ", "[bridge] ")
    return [l for l in lines if l.startswith(keep)]


class StartupAndShutdown(unittest.TestCase):
    def test_lines_in_order_and_sigint_ends_with_goodbye(self):
        env = launcher_env()
        l = Launcher(env, args=("--ignored", "argument"))
        try:
            l.wait_line(RUNNING)
            l.interrupt()
            self.assertEqual(l.wait(), 0)
            got = launcher_lines(l.lines)
            want_prefixes = [
                "[launcher] starting tarnwick-mp-launcher...",
                f"[launcher] config: lobby={env['LOBBY_URL']} api=:{env['API_PORT']}",
                f"[launcher] DS TCP listener on :{env['DS_TCP_PORT']}",
                f"[launcher] Game TCP listener on :{env['GAME_TCP_PORT']}",
                f"[launcher] UDP relay: DS :{env['DS_UDP_PORT']}, Game :{env['GAME_UDP_PORT']}",
                "[nat] p2p socket on 0.0.0.0:",
                "[bridge] cross-machine UDP p2p bridge wired",
                RUNNING,
                "[launcher] shutting down...",
                "[launcher] goodbye.",
            ]
            self.assertEqual(len(got), len(want_prefixes), "\n".join(got))
            for line, want in zip(got, want_prefixes):
                self.assertTrue(line.startswith(want), f"{line!r} does not start with {want!r}")
            self.assertEqual(l.lines[-1], "[launcher] goodbye.")
            # The same lines reach launcher.log, with date and time in front.
            with open(os.path.join(l.cwd, "launcher.log"), encoding="utf-8") as f:
                logged = f.read().splitlines()
            self.assertEqual(logged, l.raw)
            self.assertEqual(l.err_lines, [])
        finally:
            l.stop()

    def test_second_run_appends_and_second_interrupt_is_absorbed(self):
        cwd = tempfile.mkdtemp(prefix="launcher-e2e-")
        env = launcher_env()
        first = Launcher(env, cwd=cwd)
        try:
            first.wait_line(RUNNING)
            first.interrupt()
            self.assertEqual(first.wait(), 0)
        finally:
            first.stop()
        second = Launcher(env, cwd=cwd)
        try:
            second.wait_line(RUNNING)
            second.interrupt()
            second.wait_line("[launcher] shutting down...")
            second.interrupt(signal.SIGTERM)
            self.assertEqual(second.wait(), 0)
            self.assertEqual(second.lines[-1], "[launcher] goodbye.")
        finally:
            second.stop()
        with open(os.path.join(cwd, "launcher.log"), encoding="utf-8") as f:
            logged = f.read().splitlines()
        self.assertEqual(logged, first.raw + second.raw)
        self.assertTrue(os.stat(os.path.join(cwd, "launcher.log")).st_mode & 0o777 == 0o644)

    def test_log_file_that_cannot_be_opened_sends_lines_to_stderr(self):
        cwd = tempfile.mkdtemp(prefix="launcher-e2e-")
        os.mkdir(os.path.join(cwd, "launcher.log"))  # a folder cannot be opened for appending
        l = Launcher(cwd=cwd)
        try:
            l.wait_line(RUNNING, stream="err")
            l.interrupt()
            self.assertEqual(l.wait(), 0)
            self.assertEqual(l.lines, [])
            self.assertEqual(l.err_lines[-1], "[launcher] goodbye.")
        finally:
            l.stop()


if __name__ == "__main__":
    unittest.main()

"""The launcher's DS and game command channels with the simulators: start-up lines, both
programs connected, the shutdown order, and a start-up that fails on its DS port."""

import os
import signal
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_util import Child, free_port  # noqa: E402

LAUNCHER = os.environ.get("LAUNCHER_BIN", "")
SIM_DIR = os.path.join(os.environ.get("REPO_ROOT", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "simulators")


def ports():
    return {
        "DS_TCP_PORT": str(free_port()),
        "DS_UDP_PORT": str(free_port(socket.SOCK_DGRAM)),
        "GAME_TCP_PORT": str(free_port()),
        "GAME_UDP_PORT": str(free_port(socket.SOCK_DGRAM)),
        "API_PORT": str(free_port()),
        # Nothing answers here: the lobby link is not part of these tests.
        "LOBBY_URL": "ws://127.0.0.1:9/ws",
        "LOBBY_REST_URL": "http://127.0.0.1:9/api",
    }


@unittest.skipUnless(LAUNCHER, "LAUNCHER_BIN not set")
class TCPChannelTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def start(self, args, env):
        child = Child(args, env=env, cwd=self.dir.name)
        self.addCleanup(child.kill)
        return child

    def test_simulators_connect_and_shutdown_closes_them(self):
        env = ports()
        launcher = self.start([LAUNCHER], env)
        self.assertIsNotNone(launcher.wait_line("[launcher] running. Press Ctrl+C to stop."))
        ds = self.start([sys.executable, os.path.join(SIM_DIR, "ds_sim.py")], env)
        game = self.start([sys.executable, os.path.join(SIM_DIR, "game_sim.py")], env)
        self.assertIsNotNone(ds.wait_line("ds_sim: tcp connected"))
        self.assertIsNotNone(game.wait_line("game_sim: tcp connected"))
        self.assertIsNotNone(launcher.wait_line("[tcp:ds] new connection 127.0.0.1:"))
        self.assertIsNotNone(launcher.wait_line("[tcp:game] new connection 127.0.0.1:"))

        launcher.proc.send_signal(signal.SIGINT)
        self.assertEqual(launcher.finish(), 0)
        msgs = launcher.messages()
        expected = [
            "[launcher] starting tarnwick-mp-launcher...",
            f"[tcp:ds] listening on 127.0.0.1:{env['DS_TCP_PORT']}",
            f"[launcher] DS TCP listener on :{env['DS_TCP_PORT']}",
            f"[tcp:game] listening on 127.0.0.1:{env['GAME_TCP_PORT']}",
            f"[launcher] Game TCP listener on :{env['GAME_TCP_PORT']}",
            "[launcher] running. Press Ctrl+C to stop.",
            "[launcher] shutting down...",
            "[tcp:ds] listener stopped",
            "[tcp:game] listener stopped",
            "[launcher] goodbye.",
        ]
        positions = [msgs.index(m) if m in msgs else -1 for m in expected]
        self.assertNotIn(-1, positions, msgs)
        self.assertEqual(positions, sorted(positions), msgs)
        for source in ("ds", "game"):
            closed = [i for i, m in enumerate(msgs) if m.startswith(f"[tcp:{source}] connection closed: 127.0.0.1:")]
            self.assertEqual(len(closed), 1, msgs)
            self.assertLess(closed[0], msgs.index(f"[tcp:{source}] listener stopped"))

        self.assertIsNotNone(ds.wait_line("ds_sim: tcp disconnected"))
        self.assertIsNotNone(game.wait_line("game_sim: tcp disconnected"))
        for sim in (ds, game):
            sim.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sim.finish(), 0)

    def test_ds_port_that_cannot_be_opened_is_fatal(self):
        for case in ("taken", "out of range"):
            with self.subTest(case):
                env = ports()
                holder = None
                if case == "taken":
                    holder = socket.create_server(("127.0.0.1", int(env["DS_TCP_PORT"])))
                    self.addCleanup(holder.close)
                    cause = "Address already in use"
                else:
                    env["DS_TCP_PORT"] = "70000"
                    cause = "invalid port"
                launcher = self.start([LAUNCHER], env)
                self.assertEqual(launcher.finish(), 1)
                msgs = launcher.messages()
                fatal = f"[launcher] ds tcp listener: tcp listen 127.0.0.1:{env['DS_TCP_PORT']}: {cause}"
                self.assertIn(fatal, msgs)
                self.assertEqual(msgs[-1], fatal)
                self.assertFalse(any(m.startswith("[launcher] DS TCP listener on") for m in msgs), msgs)


if __name__ == "__main__":
    unittest.main()

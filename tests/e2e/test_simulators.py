"""The DS and game simulators against a stand-in launcher written here: TCP command lines,
ping answers, the DS's greeting of a player, the player-index datagrams, reconnecting and the
exit on SIGINT/SIGTERM."""

import json
import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_util import Child, free_port  # noqa: E402

SIM_DIR = os.path.join(os.environ.get("REPO_ROOT", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tests", "simulators")


class LineConn:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(10)
        self.buf = b""

    def send(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def read_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    return s


class SimulatorTest(unittest.TestCase):
    def start(self, script, env):
        child = Child([sys.executable, os.path.join(SIM_DIR, script)], env=env)
        self.addCleanup(child.kill)
        return child

    def test_ds_sim(self):
        tcp_port = free_port()
        udp = udp_socket()
        self.addCleanup(udp.close)
        sim = self.start("ds_sim.py", {"DS_TCP_PORT": str(tcp_port), "DS_UDP_PORT": str(udp.getsockname()[1])})

        # The first datagram comes at once, before any TCP connection: index 0.
        data, ds_addr = udp.recvfrom(65535)
        self.assertEqual(data[0], 0)
        self.assertGreater(len(data), 1)

        # Nobody listens yet: the simulator retries until the port opens.
        self.assertIsNotNone(sim.wait_line("ds_sim: tcp connect failed"))
        with socket.create_server(("127.0.0.1", tcp_port)) as server:
            server.settimeout(10)
            conn, _ = server.accept()
        self.addCleanup(conn.close)
        lc = LineConn(conn)

        lc.send({"cmd": "ping"})
        self.assertEqual(lc.read_line(), b'{"cmd":"pong"}')
        lc.send({"type": "relay", "cmd": "player_connect", "conn_id": "127.0.0.1:5555", "token": "t", "from": "t"})
        self.assertEqual(json.loads(lc.read_line()), {"cmd": "welcome", "to": "game", "conn_id": "127.0.0.1:5555"})
        self.assertEqual(lc.read_line(), b'{"cmd":"go"}')
        self.assertIsNotNone(sim.wait_line('ds_sim: recv {"cmd":"player_connect","conn_id":"127.0.0.1:5555"'))

        # A game datagram is echoed to the sender's index.
        while True:  # the hello is sent again on each TCP connection
            data, ds_addr = udp.recvfrom(65535)
            if data[0] == 0:
                break
        udp.sendto(b"\x03hello", ds_addr)
        data, _ = udp.recvfrom(65535)
        self.assertEqual(data, b"\x03ds-echo:hello")
        self.assertIsNotNone(sim.wait_line("ds_sim: udp from idx=3 len=5 payload=hello"))

        sim.proc.send_signal(signal.SIGTERM)
        self.assertEqual(sim.finish(), 0)
        self.assertIn("ds_sim: exiting", sim.messages())

    def test_game_sim(self):
        udp = udp_socket()
        self.addCleanup(udp.close)
        with socket.create_server(("127.0.0.1", 0)) as server:
            server.settimeout(10)
            sim = self.start(
                "game_sim.py",
                {
                    "GAME_TCP_PORT": str(server.getsockname()[1]),
                    "GAME_UDP_PORT": str(udp.getsockname()[1]),
                    "SIM_PLAYER_INDEX": "2",
                },
            )
            conn, _ = server.accept()
        self.addCleanup(conn.close)
        lc = LineConn(conn)
        self.assertEqual(lc.read_line(), b'{"cmd":"connect"}')
        lc.send({"cmd": "ping"})
        self.assertEqual(lc.read_line(), b'{"cmd":"pong"}')

        data, game_addr = udp.recvfrom(65535)
        self.assertEqual(data[0], 2)
        udp.sendto(b"\x02ds-echo:x y", game_addr)
        self.assertIsNotNone(sim.wait_line("game_sim: udp recv idx=2 payload=ds-echo:x\\x20y"))

        # The launcher goes away: the simulator notices and keeps trying.
        conn.close()
        self.assertIsNotNone(sim.wait_line("game_sim: tcp disconnected"))

        sim.proc.send_signal(signal.SIGINT)
        self.assertEqual(sim.finish(), 0)
        self.assertIn("game_sim: exiting", sim.messages())


if __name__ == "__main__":
    unittest.main()

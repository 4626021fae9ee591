"""Two launchers, one development lobby: the DS behind the host, the game behind the player.
The game's "connect" reaches the host's DS, the DS's answer reaches that game, the DS's "go"
makes the player's launcher punch toward the host, and datagrams cross in both directions."""
import http.client
import json
import os
import re
import subprocess
import threading
import time
import unittest

from launcher_proc import Launcher, launcher_env

RUNNING = "[launcher] running. Press Ctrl+C to stop."


class DevLobby:
    def __init__(self):
        self.proc = subprocess.Popen([os.environ["DEVLOBBY_BIN"], "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise AssertionError(f"devlobby did not start: {line!r}")
        self.port = int(m.group(1))
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def api(launcher, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", int(launcher.env["API_PORT"]), timeout=30)
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    data = json.loads(resp.read() or b"null")
    conn.close()
    return resp.status, data


class TwoLaunchers(unittest.TestCase):
    def test_commands_and_datagrams_cross_between_host_and_player(self):
        lobby = DevLobby()
        sims = os.path.join(os.environ["REPO_ROOT"], "tests", "simulators")
        common = {
            "LOBBY_URL": f"ws://127.0.0.1:{lobby.port}/ws",
            "LOBBY_REST_URL": f"http://127.0.0.1:{lobby.port}/api",
            "DS_PATH": os.path.join(sims, "ds_sim.py"),
            "GAME_PATH": os.path.join(sims, "game_sim.py"),
            "SIM_PLAYER_INDEX": "1",
        }
        host = Launcher(launcher_env(common))
        player = Launcher(launcher_env(common))
        try:
            host.wait_line(RUNNING)
            player.wait_line(RUNNING)

            # Accounts and one room, through each launcher's own API.
            for l, name in ((host, "host"), (player, "player")):
                status, reply = api(l, "POST", "/api/auth/register",
                                    {"username": name, "password": "pw-" + name})
                self.assertEqual((status, reply.get("status")), (200, "ok"), reply)
            status, created = api(host, "POST", "/api/rooms", {"name": "match"})
            self.assertEqual(created.get("status"), "ok", created)
            room = created["room_id"]
            status, joined = api(player, "POST", f"/api/rooms/{room}/join", {})
            self.assertEqual(joined.get("status"), "ok", joined)
            in_room = lambda l: l.startswith("[ws] connected to ") and f"/ws/{room}/?token=" in l  # noqa: E731
            host.wait_line(in_room)
            player.wait_line(in_room)

            # The DS behind the host, the game behind the player.
            self.assertEqual(api(host, "POST", "/api/ds/start", {})[1].get("status"), "ok")
            host.wait_line("[relay] ds connection registered")
            self.assertEqual(api(player, "POST", "/api/game/start", {})[1].get("status"), "ok")
            registered = player.wait_line(lambda l: l.startswith("[relay] game connection registered: "))
            conn_id = registered.rsplit(" ", 1)[1]

            # The game's "connect" reaches the host's DS as "player_connect" with its conn_id.
            got = host.wait_line(lambda l: l.startswith("ds_sim: recv ") and "player_connect" in l)
            msg = json.loads(got[len("ds_sim: recv "):])
            self.assertEqual((msg["cmd"], msg["conn_id"], msg["type"]), ("player_connect", conn_id, "relay"))
            self.assertEqual(msg["from"], msg["token"])
            player_token = msg["token"]
            # The DS's answer to that conn_id reaches that game connection.
            got = player.wait_line(lambda l: l.startswith("game_sim: recv ") and "welcome" in l)
            self.assertEqual(json.loads(got[len("game_sim: recv "):])["conn_id"], conn_id)

            # The DS's "go" makes the player's launcher punch toward the host.
            player.wait_line(lambda l: l.startswith("[relay] initiating NAT punch to host "))
            player.wait_line(lambda l: l.startswith("[relay] P2P established with host "), timeout=30)

            # Game datagrams reach the host's DS over the peer-to-peer socket, and the DS's
            # answers come back to the game.
            host.wait_line(lambda l: l.startswith("ds_sim: udp from idx=1 ") and "game-1-seq-" in l, timeout=20)
            player.wait_line(lambda l: l.startswith("game_sim: udp recv idx=1 payload=ds-echo:game-1-seq-"),
                             timeout=20)

            for l in (host, player):
                l.interrupt()
                self.assertEqual(l.wait(40), 0)
                self.assertEqual(l.lines[-1], "[launcher] goodbye.")
            # The player's token never appears in full in either launcher's log.
            for l in (host, player):
                with open(os.path.join(l.cwd, "launcher.log"), encoding="utf-8") as f:
                    self.assertNotIn(player_token, f.read())
        finally:
            host.stop()
            player.stop()
            lobby.stop()


if __name__ == "__main__":
    unittest.main()

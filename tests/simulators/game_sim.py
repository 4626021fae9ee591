#!/usr/bin/env python3
"""Stands in for the game client beside the launcher.

Environment: GAME_TCP_PORT (19862), GAME_UDP_PORT (19863), SIM_PLAYER_INDEX (1). Connects to the
launcher's game TCP port (retrying every 0.5 s), sends "connect", answers pings, and sends one
datagram with its player index every second. A datagram from the launcher starts with the
addressed player's index, or is a bare payload when the DS sent to all players: the line shows
the first byte as idx either way, and the whole datagram as raw.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sim_common import Sim, env_port, show_bytes  # noqa: E402


class GameSim(Sim):
    def __init__(self, index, *args):
        super().__init__(*args)
        self.index = index
        self.seq = 0

    def on_started(self):
        self.every(1.0, self._beat, first_delay=0.0)

    def on_tcp_connected(self):
        self.send_json({"cmd": "connect"})

    def _beat(self):
        self.seq += 1
        payload = f"game-{self.index}-seq-{self.seq}".encode("ascii")
        self.send_udp(bytes([self.index]) + payload)
        self.log(f"udp sent idx={self.index} payload={show_bytes(payload)}")

    def on_datagram(self, data):
        if not data:
            self.log("udp empty datagram")
            return
        self.log(f"udp recv idx={data[0]} payload={show_bytes(data[1:])} raw={show_bytes(data)}")


def player_index():
    value = int(os.environ.get("SIM_PLAYER_INDEX", "1"))
    if not 0 <= value <= 255:
        raise SystemExit(f"SIM_PLAYER_INDEX={value}: not a player index")
    return value


if __name__ == "__main__":
    GameSim(player_index(), "game_sim", env_port("GAME_TCP_PORT", 19862), env_port("GAME_UDP_PORT", 19863)).run()

#!/usr/bin/env python3
"""Stands in for the game's dedicated server (DS) beside the launcher.

Environment: DS_TCP_PORT (19860), DS_UDP_PORT (19861). Connects to the launcher's DS TCP port
(retrying every 0.5 s), answers pings, greets each "player_connect" with a "welcome" to that game
connection followed by "go", and echoes every game datagram back to the sender's player index.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sim_common import Sim, env_port, show_bytes  # noqa: E402

HELLO = b"\x00ds-hello"


class DSSim(Sim):
    def on_started(self):
        # The launcher learns the DS address from its first datagram, so send one at once.
        self._hello()

    def on_tcp_connected(self):
        # The launcher may have (re)started since: teach it the address again.
        self._hello()

    def _hello(self):
        self.send_udp(HELLO)
        self.log(f"udp sent idx=0 len={len(HELLO) - 1}")

    def on_command(self, obj):
        if obj.get("cmd") == "player_connect":
            self.send_json({"cmd": "welcome", "to": "game", "conn_id": obj.get("conn_id", "")})
            self.send_json({"cmd": "go"})

    def on_datagram(self, data):
        if not data:
            self.log("udp empty datagram")
            return
        idx, payload = data[0], data[1:]
        self.log(f"udp from idx={idx} len={len(payload)} payload={show_bytes(payload)}")
        self.send_udp(bytes([idx]) + b"ds-echo:" + payload)


if __name__ == "__main__":
    DSSim("ds_sim", env_port("DS_TCP_PORT", 19860), env_port("DS_UDP_PORT", 19861)).run()

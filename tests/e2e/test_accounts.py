"""Accounts against the development lobby across restarts: the stored, protected password logs
the launcher in by itself and brings back its room; an unreachable lobby clears the credentials."""
import http.client
import json
import os
import re
import subprocess
import tempfile
import threading
import unittest

from launcher_proc import Launcher, launcher_env

RUNNING = "[launcher] running. Press Ctrl+C to stop."


def api(launcher, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", int(launcher.env["API_PORT"]), timeout=30)
    conn.request(method, path, None if body is None else json.dumps(body), {"Content-Type": "application/json"})
    resp = conn.getresponse()
    data = json.loads(resp.read() or b"null")
    conn.close()
    return data


class AutomaticLogIn(unittest.TestCase):
    def test_restart_logs_in_with_the_protected_password_and_a_dead_lobby_clears_it(self):
        lobby = subprocess.Popen([os.environ["DEVLOBBY_BIN"], "--listen", "127.0.0.1:0"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(re.search(r":(\d+)", lobby.stdout.readline()).group(1))
        threading.Thread(target=lobby.stdout.read, daemon=True).start()
        cwd = tempfile.mkdtemp(prefix="launcher-e2e-")
        env = launcher_env({"LOBBY_URL": f"ws://127.0.0.1:{port}/ws",
                            "LOBBY_REST_URL": f"http://127.0.0.1:{port}/api"})
        config = os.path.join(cwd, "launcher.json")
        try:
            first = Launcher(env, cwd=cwd)
            try:
                first.wait_line(RUNNING)
                self.assertEqual(api(first, "POST", "/api/auth/register",
                                     {"username": "carol", "password": "pw-carol"})["status"], "ok")
                room = api(first, "POST", "/api/rooms", {"name": "carol's"})["room_id"]
                first.interrupt()
                self.assertEqual(first.wait(), 0)
            finally:
                first.stop()
            with open(config, encoding="utf-8") as f:
                text = f.read()
            saved = json.loads(text)
            self.assertEqual((saved["username"], saved["password"], saved["room_id"]), ("carol", "", room))
            self.assertNotEqual(saved["password_protected"], "")
            self.assertNotIn("pw-carol", text)

            second = Launcher(env, cwd=cwd)
            try:
                second.wait_line(RUNNING)
                lines = second.lines
                start = lines.index("[auth] auto-login: trying carol...")
                done = lines.index("[auth] auto-login: logged in as carol")
                synced = next(i for i, l in enumerate(lines) if l.startswith("[rooms] synced to saved room "))
                self.assertLess(start, synced)
                self.assertLess(synced, done)
                self.assertLess(done, lines.index(RUNNING))
                self.assertEqual(api(second, "GET", "/api/auth/status"), {"logged_in": True, "username": "carol"})
                active = api(second, "GET", "/api/rooms/active")
                self.assertEqual((active["active"], active["id"], active["name"]), (True, room, "carol's"))
                second.interrupt()
                self.assertEqual(second.wait(), 0)
            finally:
                second.stop()

            lobby.terminate()
            lobby.wait(10)
            lobby.stdout.close()
            third = Launcher(env, cwd=cwd)
            try:
                third.wait_line(RUNNING)
                third.wait_line(lambda l: l.startswith("[auth] auto-login failed (network): ")
                                and l.endswith(" \u2014 clearing credentials"))
                third.interrupt()
                self.assertEqual(third.wait(), 0)
            finally:
                third.stop()
            with open(config, encoding="utf-8") as f:
                saved = json.load(f)
            self.assertEqual((saved["username"], saved["password"], saved["password_protected"]), ("", "", ""))
            self.assertEqual(saved["room_id"], room)
        finally:
            if lobby.poll() is None:
                lobby.terminate()
                lobby.wait(10)


if __name__ == "__main__":
    unittest.main()

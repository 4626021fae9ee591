#!/usr/bin/env python3
"""A small lobby REST service for the launcher's tests.

It keeps accounts, tokens and rooms in memory and answers the REST paths the launcher uses
under /api. Tests steer it through /_script/ paths (never recorded):

  POST /_script/canned    {"method", "path", "status", "body", "delay", "content_type", "times"}
                          queue a canned answer for the exact method and raw path; "body" is
                          sent as it stands; "times" (default 1) answers, -1 for every request
  GET  /_script/requests  every recorded request: method, raw path, headers, body
  POST /_script/reset     forget canned answers and recorded requests

Usage: scripted_lobby.py [--tls CERT KEY]; prints the chosen port on the first line.
"""
import http.server
import json
import secrets
import ssl
import sys
import threading
import time

lock = threading.Lock()
users = {}      # name -> {"password", "display_name", "email"}
tokens = {}     # token -> name
rooms = []      # dicts in creation order: id, name, level, is_active, members
canned = []
recorded = []
next_room = [1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        self.send_response(status)
        if data or status != 204:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path.startswith("/_script/"):
            return self.control(raw)
        with lock:
            recorded.append({"method": self.command, "path": self.path,
                             "headers": {k: v for k, v in self.headers.items()},
                             "body": raw.decode("utf-8", "replace")})
            answer = None
            for c in canned:
                if c["method"] == self.command and c["path"] == self.path:
                    answer = c
                    if c["times"] > 0:
                        c["times"] -= 1
                        if c["times"] == 0:
                            canned.remove(c)
                    break
        if answer is not None:
            if answer.get("delay"):
                time.sleep(answer["delay"])
            return self.reply(answer.get("status", 200), answer.get("body", ""),
                              answer.get("content_type", "application/json"))
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            return self.reply(400, {"detail": "JSON parse error"})
        with lock:
            status, out = self.lobby(body)
        self.reply(status, out)

    def control(self, raw):
        if self.path == "/_script/canned":
            c = json.loads(raw)
            c.setdefault("times", 1)
            with lock:
                canned.append(c)
            return self.reply(200, {"status": "ok"})
        if self.path == "/_script/requests":
            with lock:
                return self.reply(200, recorded)
        if self.path == "/_script/reset":
            with lock:
                canned.clear()
                recorded.clear()
            return self.reply(200, {"status": "ok"})
        return self.reply(404, {"detail": "Not found."})

    def user(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Token "):
            return None
        return tokens.get(auth[len("Token "):])

    def lobby(self, body):
        path, method = self.path, self.command
        if not path.startswith("/api/"):
            return 404, {"detail": "Not found."}
        path = path[len("/api"):]
        body = body if isinstance(body, dict) else {}
        if method == "POST" and path == "/accounts/register/":
            name, pw = body.get("username", ""), body.get("password", "")
            if not name or not pw:
                return 400, {"error": "username and password are required"}
            if pw != body.get("password_confirm"):
                return 400, {"error": "passwords do not match"}
            if name in users:
                return 400, {"error": "username already taken"}
            users[name] = {"password": pw, "display_name": body.get("display_name") or name,
                           "email": body.get("email", "")}
            token = secrets.token_hex(20)
            tokens[token] = name
            return 201, {"token": token, "username": users[name]["display_name"]}
        if method == "POST" and path == "/accounts/login/":
            name, pw = body.get("username", ""), body.get("password", "")
            if name not in users or users[name]["password"] != pw:
                return 401, {"detail": "Invalid credentials."}
            token = secrets.token_hex(20)
            tokens[token] = name
            return 200, {"token": token, "username": users[name]["display_name"]}
        me = self.user()
        if me is None:
            return 401, {"detail": "Authentication credentials were not provided."}
        if method == "GET" and path == "/accounts/profile/":
            return 200, {"username": me, "display_name": users[me]["display_name"]}
        if path == "/lobby/rooms/":
            if method == "GET":
                return 200, [public(r) for r in rooms]
            if method == "POST":
                room = {"id": "room-%d" % next_room[0], "name": body.get("name", ""),
                        "level": body.get("level", "l01_escape"), "is_active": False, "members": []}
                next_room[0] += 1
                rooms.append(room)
                return 201, public(room)
        if method == "GET" and path == "/lobby/rooms/mine/":
            return 200, [public(r) for r in rooms if me in r["members"]]
        parts = path.strip("/").split("/")
        if len(parts) >= 3 and parts[:2] == ["lobby", "rooms"]:
            room = next((r for r in rooms if r["id"] == parts[2]), None)
            if room is None:
                return 404, {"detail": "Not found."}
            action = parts[3] if len(parts) > 3 else ""
            if action == "" and method == "GET":
                return 200, public(room)
            if action == "" and method == "PATCH":
                if "is_active" in body:
                    room["is_active"] = bool(body["is_active"])
                return 200, public(room)
            if action == "join" and method == "POST":
                if me in room["members"]:
                    return 400, {"error": "You are already a member of this room."}
                room["members"].append(me)
                return 200, {"status": "joined"}
            if action == "leave" and method == "POST":
                if me not in room["members"]:
                    return 400, {"error": "not a member of this room"}
                room["members"].remove(me)
                return 200, {"status": "left"}
        return 404, {"detail": "Not found."}

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any


def public(room):
    return {"id": room["id"], "name": room["name"], "level": room["level"],
            "is_active": room["is_active"], "member_count": len(room["members"])}


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

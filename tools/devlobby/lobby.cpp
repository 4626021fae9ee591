/*
 * An in-memory lobby for development: a REST handler for accounts, rooms and test aids, plus
 * admission and message routing for WebSocket connections. HandleREST splits the path, lets
 * register and login through without credentials, then resolves the "Token" Authorization header
 * to a user and dispatches to profile, dev or rooms. Users, a token-to-username map, rooms with
 * their creation order, and open peers are kept in the Lobby's own maps. Admit decides whether an
 * upgrade to /ws or /ws/<room> may proceed and which identity it carries. Open registers a peer in
 * peers_; Message routes by room or token over peers_; Closed removes it. Passwords are stored as
 * salted SHA-256 hex and compared in constant time.
 */
#include "lobby.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "log.hpp"
#include "url.hpp"

namespace devlobby {
namespace {

using launcher::DumpJSON;
using launcher::Log;
using launcher::ParseJSON;
using launcher::PercentDecode;
using launcher::Redact;

// Each byte becomes two lowercase digits, high nibble first, so 0x3f gives "3f" and the result is
// always 2*n characters.
std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Draws `bytes` bytes from OpenSSL's RAND_bytes and hex-encodes them, so 16 bytes give a
// 32-character string.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        // Without randomness tokens would be guessable: refuse to go on.
        launcher::LogFatal("[devlobby] no random source");
    }
    return hex(buf.data(), buf.size());
}

// Room ids look like UUIDs: 8-4-4-4-12 hex digits.
std::string newRoomID() {
    // The 32 hex digits are cut at offsets 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12.
    std::string h = randomHex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL sets len to the digest size, 32 bytes for SHA-256, so the result is 64 hex digits.
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// Constant-time comparison, so that a password check leaks no prefix length.
bool sameText(const std::string& a, const std::string& b) {
    // Only the contents are compared in constant time; here both sides are 64-digit digests, so
    // the lengths always match.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // ORing every XOR keeps the loop from stopping early; diff stays zero only if all bytes are
    // equal.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

RestReply reply(int status, json body) {
    RestReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

RestReply detail(int status, std::string text) { return reply(status, json{{"detail", std::move(text)}}); }

// The path split at "/" with empty segments dropped; "/api/lobby/rooms/x/" -> api, lobby, rooms, x.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        // A segment is kept only when j > i, which drops the empty pieces from "//" and a trailing
        // "/". Decoding happens after splitting, so "a%2Fb" stays one segment "a/b".
        if (j > i) out.push_back(PercentDecode(path.substr(i, j - i)));
        i = j + 1;
    }
    return out;
}

// The request body as a JSON object; an empty body counts as {}.
bool bodyObject(std::string_view body, json& out, RestReply& refusal) {
    // Lets a POST without a body reach the field checks, which then report missing fields.
    if (body.empty()) {
        out = json::object();
        return true;
    }
    auto parsed = ParseJSON(body);
    if (!parsed) {
        refusal = detail(400, "JSON parse error - " + parsed.error().text);
        return false;
    }
    if (!parsed->is_object()) {
        refusal = detail(400, "Expected a JSON object.");
        return false;
    }
    out = std::move(*parsed);
    return true;
}

// A member that must be a string when present; `ok` turns false when it is of another type.
std::string stringField(const json& obj, const char* key, bool& ok) {
    auto it = obj.find(key);
    // A missing key and an explicit null both give "" and leave ok untouched, so callers cannot
    // tell absent from empty.
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) {
        ok = false;
        return "";
    }
    return it->get<std::string>();
}

// Accepts 1 to 150 chars, each one std::isalnum accepts or one of @ . + - _.
bool validUsername(const std::string& u) {
    if (u.empty() || u.size() > 150) return false;
    return std::all_of(u.begin(), u.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '@' || c == '.' || c == '+' || c == '-' || c == '_';
    });
}

}  // namespace

// Splits on '&' and compares the raw key; only the value is percent-decoded. For "a=1&b=2" and key
// "b", the first part "a=1" fails, i moves to 4, and "b=2" returns "2". A bare "b" with no '=' and
// an absent key both give "", and the first match wins.
std::string QueryValue(std::string_view query, std::string_view key) {
    std::size_t i = 0;
    while (i <= query.size()) {
        std::size_t j = query.find('&', i);
        if (j == std::string_view::npos) j = query.size();
        std::string_view part = query.substr(i, j - i);
        std::size_t eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        if (k == key) return eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
        i = j + 1;
    }
    return "";
}

// Two lookups: tokens_ maps the token to a username, users_ maps that to the User; an empty token
// is refused before either.
const Lobby::User* Lobby::userByToken(const std::string& token) const {
    if (token.empty()) return nullptr;
    auto t = tokens_.find(token);
    if (t == tokens_.end()) return nullptr;
    auto u = users_.find(t->second);
    return u == users_.end() ? nullptr : &u->second;
}

RestReply Lobby::HandleREST(std::string_view method, std::string_view path, std::string_view authorization,
                            std::string_view body) {
    std::vector<std::string> seg = segments(path);
    // Any path not under /api with at least one more segment is a 404.
    if (seg.size() < 2 || seg[0] != "api") return detail(404, "Not found.");
    auto methodNotAllowed = [&] { return detail(405, fmt::format("Method \"{}\" not allowed.", method)); };

    // Register and login are the only routes reached without a token.
    if (seg.size() == 3 && seg[1] == "accounts" && (seg[2] == "register" || seg[2] == "login")) {
        if (method != "POST") return methodNotAllowed();
        json obj;
        RestReply refusal;
        if (!bodyObject(body, obj, refusal)) return refusal;
        return seg[2] == "register" ? registerUser(obj) : login(obj);
    }

    // Everything else needs "Authorization: Token <token>".
    std::string token;
    if (authorization.empty()) return detail(401, "Authentication credentials were not provided.");
    // The scheme is compared case-insensitively, so "token abc" passes and "Bearer abc" gets 401;
    // a header with no space makes the whole header the scheme and is refused too.
    std::size_t sp = authorization.find(' ');
    std::string scheme(authorization.substr(0, sp));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "token" || sp == std::string_view::npos)
        return detail(401, "Authentication credentials were not provided.");
    token = std::string(authorization.substr(sp + 1));
    while (!token.empty() && token.front() == ' ') token.erase(0, 1);
    while (!token.empty() && token.back() == ' ') token.pop_back();
    const User* user = userByToken(token);
    if (!user) return detail(401, "Invalid token.");

    RestReply r;
    if (seg.size() == 3 && seg[1] == "accounts" && seg[2] == "profile") {
        if (method != "GET") return methodNotAllowed();
        r = reply(
            200,
            json{{"username", user->username}, {"display_name", user->displayName}, {"email", user->email}});
    } else if (seg.size() == 3 && seg[1] == "dev") {
        // dev gets the third segment as the action, e.g. "push" for /api/dev/push.
        r = dev(method, seg[2], *user, body);
    } else if (seg.size() >= 3 && seg[1] == "lobby" && seg[2] == "rooms") {
        // rooms receives only the segments after "rooms", so /api/lobby/rooms/<id>/join passes
        // {<id>, "join"}.
        r = rooms(method, std::vector<std::string>(seg.begin() + 3, seg.end()), *user, body);
    } else {
        r = detail(404, "Not found.");
    }
    // Every reply after authentication carries the username, including 404 and 405 replies.
    r.user = user->username;
    return r;
}

RestReply Lobby::registerUser(const json& body) {
    bool ok = true;
    std::string username = stringField(body, "username", ok);
    std::string password = stringField(body, "password", ok);
    std::string confirm = stringField(body, "password_confirm", ok);
    std::string display = stringField(body, "display_name", ok);
    std::string email = stringField(body, "email", ok);
    // All five fields are read before ok is checked, so a non-string in any of them fails the
    // whole request.
    if (!ok) return reply(400, json{{"error", "Every field must be a string."}});
    if (username.empty() || password.empty())
        return reply(400, json{{"error", "username and password are required."}});
    if (!validUsername(username))
        return reply(400, json{{"error",
                                "Enter a valid username: letters, digits and @/./+/-/_ only, "
                                "at most 150 characters."}});
    // The confirmation is compared only when the key is present; a null confirmation reads as ""
    // and never matches the non-empty password.
    if (body.contains("password_confirm") && confirm != password)
        return reply(400, json{{"error", "Passwords do not match."}});
    // An email only has to contain '@'; an empty one is accepted.
    if (!email.empty() && email.find('@') == std::string::npos)
        return reply(400, json{{"error", "Enter a valid email address."}});
    // Usernames are exact map keys, so "Bob" and "bob" are two accounts.
    if (users_.count(username))
        return reply(400, json{{"error", "A user with that username already exists."}});

    User u;
    u.username = username;
    u.displayName = display.empty() ? username : display;
    u.email = email;
    // A 32-digit salt is prepended to the password before hashing; the 40-digit token is issued
    // once, here, and never replaced.
    u.salt = randomHex(16);
    u.passwordHash = sha256Hex(u.salt + password);
    u.token = randomHex(20);
    // Both maps must be filled for userByToken to resolve the new token.
    tokens_[u.token] = username;
    users_[username] = u;
    RestReply r =
        reply(201, json{{"token", u.token}, {"username", username}, {"display_name", u.displayName}});
    r.user = username;
    return r;
}

RestReply Lobby::login(const json& body) {
    bool ok = true;
    std::string username = stringField(body, "username", ok);
    std::string password = stringField(body, "password", ok);
    if (!ok || username.empty() || password.empty())
        return detail(400, "username and password are required.");
    // An unknown user and a wrong password get the same reply.
    auto it = users_.find(username);
    if (it == users_.end() || !sameText(it->second.passwordHash, sha256Hex(it->second.salt + password)))
        return detail(401, "Invalid credentials");
    // One token per account, as long as the lobby runs: every log-in of the user gets it.
    RestReply r = reply(200, json{{"token", it->second.token}, {"username", username}});
    r.user = username;
    return r;
}

// Development aids for tests of launchers, acting on the caller's own WebSocket connections:
// "push" sends {"raw": text} or {"message": value} to them as the lobby would send a message;
// "disconnect" closes them from the lobby's side.
RestReply Lobby::dev(std::string_view method, const std::string& what, const User& user,
                     std::string_view body) {
    if (method != "POST") return detail(405, fmt::format("Method \"{}\" not allowed.", method));
    // Connections are matched by token, so every connection opened or authenticated with this
    // user's token counts, in any room or none.
    std::vector<std::shared_ptr<Peer>> mine;
    for (const auto& [id, p] : peers_)
        if (p->token == user.token) mine.push_back(p);
    if (what == "disconnect") {
        for (const auto& p : mine) p->close();
        return reply(200, json{{"closed", mine.size()}});
    }
    if (what != "push") return detail(404, "Not found.");
    json obj;
    RestReply refusal;
    if (!bodyObject(body, obj, refusal)) return refusal;
    std::string text;
    // A string "raw" wins; a non-string "raw" falls through to "message" if present, else 400.
    if (obj.contains("raw") && obj["raw"].is_string()) {
        text = obj["raw"].get<std::string>();
    } else if (obj.contains("message")) {
        // The value is serialised, so a message "hi" goes out with its quotes as "\"hi\"".
        text = DumpJSON(obj["message"]);
    } else {
        return detail(400, "Give \"raw\" (a text) or \"message\" (any JSON value).");
    }
    for (const auto& p : mine) p->send(text);
    // The count is the number of connections, zero when the user has none.
    return reply(200, json{{"delivered", mine.size()}});
}

json Lobby::roomJSON(const Room& r) const {
    // member_count and players are the same value.
    return json{{"id", r.id},
                {"name", r.name},
                {"level", r.level},
                {"host", r.owner},
                {"members", r.members},
                {"member_count", r.members.size()},
                {"players", r.members.size()},
                {"is_active", r.isActive}};
}

RestReply Lobby::rooms(std::string_view method, std::vector<std::string> rest, const User& user,
                       std::string_view body) {
    auto methodNotAllowed = [&] { return detail(405, fmt::format("Method \"{}\" not allowed.", method)); };
    if (rest.empty()) {
        if (method == "GET") {
            json list = json::array();
            // The list follows roomOrder_, the order of creation, not the key order of rooms_.
            for (const auto& id : roomOrder_) list.push_back(roomJSON(rooms_.at(id)));
            return reply(200, std::move(list));
        }
        if (method != "POST") return methodNotAllowed();
        json obj;
        RestReply refusal;
        if (!bodyObject(body, obj, refusal)) return refusal;
        bool ok = true;
        std::string name = stringField(obj, "name", ok);
        std::string level = stringField(obj, "level", ok);
        if (!ok) return detail(400, "name and level must be strings.");
        // An empty name or one made only of spaces and tabs is refused; an accepted name is stored
        // untrimmed.
        if (name.find_first_not_of(" \t") == std::string::npos) return detail(400, "Room name is required.");
        if (name.size() > 100) return detail(400, "Room name is too long (at most 100 characters).");
        Room room;
        room.id = newRoomID();
        room.name = name;
        room.level = level;
        // The creator becomes owner but not member, so a new room shows member_count 0 until
        // someone joins.
        room.owner = user.username;
        rooms_[room.id] = room;
        roomOrder_.push_back(room.id);
        return reply(201, roomJSON(room));
    }
    // "mine" is matched before any id lookup; generated ids contain hyphens and can never equal
    // it.
    if (rest.size() == 1 && rest[0] == "mine") {
        if (method != "GET") return methodNotAllowed();
        json list = json::array();
        for (const auto& id : roomOrder_) {
            const Room& r = rooms_.at(id);
            if (std::find(r.members.begin(), r.members.end(), user.username) != r.members.end())
                list.push_back(roomJSON(r));
        }
        return reply(200, std::move(list));
    }
    auto it = rooms_.find(rest[0]);
    // Deeper paths and unknown ids give 404 before any method check.
    if (rest.size() > 2 || it == rooms_.end()) return detail(404, "Not found.");
    Room& room = it->second;
    auto member = std::find(room.members.begin(), room.members.end(), user.username);
    if (rest.size() == 1) {
        if (method == "GET") return reply(200, roomJSON(room));
        if (method != "PATCH") return methodNotAllowed();
        if (room.owner != user.username)
            return detail(403, "You do not have permission to perform this action.");
        json obj;
        RestReply refusal;
        if (!bodyObject(body, obj, refusal)) return refusal;
        // Every check runs before the room is touched, so a refused PATCH changes nothing.
        if (obj.contains("is_active") && !obj["is_active"].is_boolean())
            return detail(400, "is_active must be a boolean.");
        bool ok = true;
        std::string name = stringField(obj, "name", ok);
        std::string level = stringField(obj, "level", ok);
        if (!ok) return detail(400, "name and level must be strings.");
        if (obj.contains("is_active")) room.isActive = obj["is_active"].get<bool>();
        // An empty or absent name keeps the old one, while a present "level" is always applied:
        // {"level": null} clears it to "".
        if (!name.empty()) room.name = name;
        if (obj.contains("level")) room.level = level;
        return reply(200, roomJSON(room));
    }
    // join and leave accept only POST; the owner may join like anyone else.
    if (method != "POST") return methodNotAllowed();
    if (rest[1] == "join") {
        if (member != room.members.end()) return detail(400, "You are already a member of this room.");
        room.members.push_back(user.username);
        return reply(200, json{{"status", "joined"}, {"room", roomJSON(room)}});
    }
    if (rest[1] == "leave") {
        if (member == room.members.end()) return detail(400, "You are not a member of this room.");
        // Membership is checked only in Admit, so room connections already open stay in the room
        // after leaving.
        room.members.erase(member);
        return reply(200, json{{"status", "left"}, {"room", roomJSON(room)}});
    }
    return detail(404, "Not found.");
}

WsAdmission Lobby::Admit(std::string_view path, const std::string& token) const {
    WsAdmission a;
    std::vector<std::string> seg = segments(path);
    // Only /ws and /ws/<room id> are served.
    if (seg.empty() || seg[0] != "ws" || seg.size() > 2) {
        a.status = 404;
        a.reason = "no WebSocket endpoint here";
        return a;
    }
    const User* user = userByToken(token);
    // No token is allowed on the lobby-wide endpoint, but a token that matches no user is refused
    // there too.
    if (!token.empty() && !user) {
        a.status = 403;
        a.reason = "invalid token";
        return a;
    }
    if (seg.size() == 2) {
        auto it = rooms_.find(seg[1]);
        if (it == rooms_.end()) {
            a.status = 404;
            a.reason = "no such room";
            return a;
        }
        // A room connection carries the room's traffic: members only.
        if (!user) {
            a.status = 403;
            a.reason = "a room connection needs a token";
            return a;
        }
        const auto& m = it->second.members;
        if (std::find(m.begin(), m.end(), user->username) == m.end()) {
            a.status = 403;
            a.reason = "not a member of this room";
            return a;
        }
        // For /ws a.room stays empty, so the connection is in no room.
        a.room = seg[1];
    }
    a.accepted = true;
    if (user) {
        // Token and username are filled only for a known user; anonymous connections get neither.
        a.token = token;
        a.username = user->username;
    }
    return a;
}

// `except` is the id of the sender, which is skipped.
void Lobby::sendToRoom(const std::string& room, std::uint64_t except, const std::string& text) {
    for (const auto& [id, p] : peers_)
        if (id != except && p->room == room) p->send(text);
}

void Lobby::Open(std::shared_ptr<Peer> peer) {
    // The peer is registered first so relays and dev pushes reach it; its own presence notice
    // skips it by id.
    peers_[peer->id] = peer;
    Log("[devlobby] ws #{} connected from {} user={} room={} token={}", peer->id, peer->ip,
        peer->username.empty() ? "-" : peer->username, peer->room.empty() ? "-" : peer->room,
        peer->token.empty() ? "-" : Redact(peer->token));
    json hello{{"type", "connected"}};
    if (!peer->room.empty()) hello["room"] = peer->room;
    if (!peer->username.empty()) hello["username"] = peer->username;
    peer->send(DumpJSON(hello));
    if (!peer->room.empty())
        sendToRoom(peer->room, peer->id,
                   DumpJSON(json{{"type", "presence"},
                                 {"username", peer->username},
                                 {"room", peer->room},
                                 {"status", "online"}}));
}

void Lobby::Closed(const std::shared_ptr<Peer>& peer) {
    // Removed before notifying, so the leaving peer is not sent its own user_left.
    peers_.erase(peer->id);
    Log("[devlobby] ws #{} closed user={} room={}", peer->id, peer->username.empty() ? "-" : peer->username,
        peer->room.empty() ? "-" : peer->room);
    if (!peer->room.empty())
        sendToRoom(peer->room, peer->id,
                   DumpJSON(json{{"type", "user_left"}, {"username", peer->username}, {"room", peer->room}}));
}

void Lobby::Message(const std::shared_ptr<Peer>& peer, const std::string& raw) {
    auto parsed = ParseJSON(raw);
    if (!parsed || !parsed->is_object()) {
        Log("[devlobby] ws #{} sent a message that is not a JSON object; dropped", peer->id);
        return;
    }
    json& msg = *parsed;
    std::string type = launcher::StringMember(msg, "type");

    // Authenticates an already open connection; a bad token is only logged and gets no reply. The
    // room is not changed.
    if (type == "auth") {
        std::string token = launcher::StringMember(msg, "token");
        const User* user = userByToken(token);
        if (!user) {
            Log("[devlobby] ws #{} auth refused (token={})", peer->id, token.empty() ? "-" : Redact(token));
            return;
        }
        peer->token = token;
        peer->username = user->username;
        Log("[devlobby] ws #{} authenticated as {}", peer->id, user->username);
        peer->send(DumpJSON(json{{"type", "auth_ack"}}));
        return;
    }
    // Relays need no authentication of their own; they go only to other connections in the same
    // room.
    if (type == "relay") {
        if (peer->room.empty()) {
            Log("[devlobby] ws #{} relay dropped: connection is in no room", peer->id);
            return;
        }
        int n = 0;
        for (const auto& [id, p] : peers_)
            if (id != peer->id && p->room == peer->room) {
                // Forwarding raw instead of re-serialising keeps the client's exact bytes and key
                // order.
                p->send(raw);  // unchanged, byte for byte
                ++n;
            }
        Log("[devlobby] ws #{} relay cmd={} to {} member(s) of room {}", peer->id,
            launcher::StringMember(msg, "cmd"), n, peer->room);
        return;
    }
    if (type == "punch_request" || type == "punch_to") {
        // The connection needs a token, either from admission or from an earlier auth message.
        if (peer->token.empty()) {
            Log("[devlobby] ws #{} {} dropped: not authenticated", peer->id, type);
            return;
        }
        std::string to = launcher::StringMember(msg, "to");
        // Adds the sender's address as the lobby sees it, replacing any ws_ip the client sent.
        msg["ws_ip"] = peer->ip;
        std::string out = DumpJSON(msg);
        int n = 0;
        for (const auto& [id, p] : peers_)
            if (id != peer->id && !to.empty() && p->token == to) {
                p->send(out);
                ++n;
            }
        Log("[devlobby] ws #{} {} to {} delivered to {} connection(s) (ws_ip={})", peer->id, type,
            to.empty() ? "-" : Redact(to), n, peer->ip);
        return;
    }
    // Unknown or missing types are logged and otherwise ignored.
    Log("[devlobby] ws #{} message type {} ignored", peer->id, launcher::Quote(type));
}

}  // namespace devlobby

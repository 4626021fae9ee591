/*
 * Serves the room endpoints of the local API and keeps the saved current room, cfg_.RoomID, in
 * line with the lobby. Every handler first checks that a token is stored and answers 401 without
 * one. It then calls the lobby through lobbyCall or lobbyGetRaw. A failed call becomes 502 "lobby
 * unreachable", while a lobby refusal with error text becomes a 200 reply whose status is "error".
 * A change of the current room always sets cfg_.RoomID, tells the relay through setRoomID and then
 * saves. The sync endpoint reuses syncMyRoom and activeRoomReply.
 */
#include "api_rooms.hpp"

#include <array>

#include "log.hpp"

namespace launcher {
namespace {

// A refusal whose text differs in any way counts as a real refusal, so joinRoomHandler reports it
// as an error. For example, "Already a member" with a capital A, or any of these texts with a
// trailing space or full stop added.
constexpr std::array<std::string_view, 5> kAlreadyMemberTexts = {
    "already a member",
    "already member",
    "user is already a member of this room",
    "already joined",
    "You are already a member of this room.",
};

ApiReply notAuthenticated() { return ErrorReply(401, "not authenticated"); }

// A request without an "id" parameter yields an empty string, and the join and leave handlers
// answer that with 400.
std::string roomParam(const ApiRequest& req) {
    auto it = req.params.find("id");
    return it == req.params.end() ? std::string{} : it->second;
}

// The user's rooms from a lobby answer: a JSON array of objects, in the lobby's order. null
// counts as an empty array, and a null element as a room without members.
Result<std::vector<json>> parseRoomArray(std::string_view body) {
    // A body that is not JSON passes the parse error up unchanged, and syncMyRoom logs it together
    // with the raw body.
    auto parsed = ParseJSON(body);
    if (!parsed) return parsed.error();
    std::vector<json> rooms;
    if (parsed->is_null()) return rooms;
    if (!parsed->is_array())
        return MakeError(fmt::format("lobby reply is a JSON {}, not an array of rooms", parsed->type_name()));
    // One bad element rejects the whole reply. For example, [{"id":"7"}, 3] fails with "a room in
    // the lobby reply is a JSON number, not an object".
    for (auto& room : *parsed) {
        if (!room.is_object() && !room.is_null())
            return MakeError(
                fmt::format("a room in the lobby reply is a JSON {}, not an object", room.type_name()));
        rooms.push_back(std::move(room));
    }
    return rooms;
}

}  // namespace

bool IsAlreadyMemberText(std::string_view errDetail) {
    for (std::string_view text : kAlreadyMemberTexts)
        if (errDetail == text) return true;
    return false;
}

asio::awaitable<ApiReply> LobbySession::listRoomsHandler(ApiRequest) {
    if (store_.Token().empty()) co_return notAuthenticated();
    // The raw body is needed here because the whole lobby answer is forwarded, not digested into a
    // LobbyResponse.
    auto raw = co_await lobbyGetRaw("/lobby/rooms/");
    if (!raw) {
        Log("[rooms] list call failed: {}", raw.error());
        co_return ErrorReply(502, "lobby unreachable");
    }
    // Four outcomes in order: an array or null is forwarded as "results", an object carries the
    // lobby's error text, and any other JSON value or unparsable text falls through to the fixed
    // message. Every outcome except forwarding answers 502.
    auto parsed = ParseJSON(*raw);
    if (parsed && (parsed->is_array() || parsed->is_null())) {
        // Passed on whole: the panel reads whatever the lobby puts in a room.
        json results = std::move(*parsed);
        NumbersToDoubles(results);
        json out = {{"status", "ok"}, {"results", std::move(results)}};
        co_return JSONReply(200, out);
    }
    if (parsed && parsed->is_object()) {
        // Here an "error" text wins even when empty.
        std::string text;
        if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) {
            text = it->get<std::string>();
        } else {
            text = StringMember(*parsed, "detail");
        }
        co_return ErrorReply(502, text);
    }
    co_return ErrorReply(502, "invalid response from lobby");
}

asio::awaitable<ApiReply> LobbySession::createRoomHandler(ApiRequest req) {
    if (store_.Token().empty()) co_return notAuthenticated();
    // Passed on uninspected; a body that is not a JSON object becomes an empty one.
    json room = json::object();
    if (auto parsed = ParseJSON(req.body); parsed && parsed->is_object()) {
        room = std::move(*parsed);
        NumbersToDoubles(room);
    }
    // A missing body, invalid JSON or a JSON array are all sent to the lobby as {}.
    auto reply = co_await lobbyCall("POST", "/lobby/rooms/", std::move(room));
    if (!reply) {
        Log("[rooms] create call failed: {}", reply.error());
        co_return ErrorReply(502, "lobby unreachable");
    }
    json out = {{"status", "ok"}};
    // The token from the lobby's reply is forwarded only when the reply carries one.
    if (!reply->token.empty()) out["token"] = reply->token;
    // An error text takes precedence over a room id in the same reply. If the reply has neither,
    // the answer is a plain {"status":"ok"} and the current room is left unchanged.
    if (!reply->errDetail.empty()) {
        out["status"] = "error";
        out["error"] = reply->errDetail;
    } else if (!reply->roomID.empty()) {
        // The creator joins the new room at once; the previous room is not left first.
        const std::string id = reply->roomID;
        const std::string name = reply->roomName;
        // A failed join is only logged, and the result of the activation PATCH is not looked at.
        // The new room becomes current in both cases.
        auto joined = co_await lobbyCall("POST", "/lobby/rooms/" + id + "/join/", std::nullopt);
        if (!joined) Log("[rooms] auto-join room {} failed: {}", id, joined.error());
        json activate = {{"is_active", true}};
        (void)co_await lobbyCall("PATCH", "/lobby/rooms/" + id + "/", std::move(activate));
        cfg_.RoomID = id;
        setRoomID(id);
        saveConfig();
        out["room_id"] = id;
        if (!name.empty()) out["room_name"] = name;
    }
    co_return JSONReply(200, out);
}

asio::awaitable<ApiReply> LobbySession::joinRoomHandler(ApiRequest req) {
    if (store_.Token().empty()) co_return notAuthenticated();
    const std::string id = roomParam(req);
    if (id.empty()) co_return ErrorReply(400, "room id required");
    // The old room is left only when it differs from the requested one, so joining the current
    // room again goes straight to the join call. A failed leave is only logged, and an error text
    // in the lobby's answer to the leave is not checked.
    if (!cfg_.RoomID.empty() && cfg_.RoomID != id) {
        const std::string old = cfg_.RoomID;
        auto left = co_await lobbyCall("POST", "/lobby/rooms/" + old + "/leave/", std::nullopt);
        if (!left) Log("[rooms] auto-leave old room failed: {}", left.error());
    }
    auto reply = co_await lobbyCall("POST", "/lobby/rooms/" + id + "/join/", std::nullopt);
    if (!reply) {
        Log("[rooms] join call failed: {}", reply.error());
        co_return ErrorReply(502, "lobby unreachable");
    }
    json out = {{"status", "ok"}};
    bool joined = reply->errDetail.empty();
    // A refusal that matches one of the known membership texts is turned into success. For
    // example, with the saved room "4", joining "4" when the lobby answers "already joined" keeps
    // "4" saved and reports ok.
    if (!joined && IsAlreadyMemberText(reply->errDetail)) {
        Log("[rooms] join: already member of room {} \u2014 treating as success", id);
        joined = true;
    }
    if (joined) {
        cfg_.RoomID = id;
        setRoomID(id);
        saveConfig();
    } else {
        // The current room stays as it was, even if it was just left above.
        out["status"] = "error";
        out["error"] = reply->errDetail;
    }
    co_return JSONReply(200, out);
}

asio::awaitable<ApiReply> LobbySession::leaveRoomHandler(ApiRequest req) {
    if (store_.Token().empty()) co_return notAuthenticated();
    const std::string id = roomParam(req);
    if (id.empty()) co_return ErrorReply(400, "room id required");
    // The given id is sent to the lobby as it is, whether or not it matches the saved room.
    auto reply = co_await lobbyCall("POST", "/lobby/rooms/" + id + "/leave/", std::nullopt);
    if (!reply) {
        Log("[rooms] leave call failed: {}", reply.error());
        co_return ErrorReply(502, "lobby unreachable");
    }
    json out = {{"status", "ok"}};
    if (!reply->errDetail.empty()) {
        out["status"] = "error";
        out["error"] = reply->errDetail;
    } else {
        // Whichever room was left, there is no current room afterwards.
        cfg_.RoomID.clear();
        setRoomID("");
        saveConfig();
    }
    co_return JSONReply(200, out);
}

asio::awaitable<ApiReply> LobbySession::activeRoomHandler(ApiRequest) {
    if (store_.Token().empty()) co_return notAuthenticated();
    co_return co_await activeRoomReply(false);
}

asio::awaitable<ApiReply> LobbySession::syncRoomsHandler(ApiRequest) {
    if (store_.Token().empty()) co_return notAuthenticated();
    co_await syncMyRoom();
    co_return co_await activeRoomReply(true);
}

// afterSync only selects the log message. A failed or unparsable room fetch still answers 200 with
// "active" and "id", just without details.
asio::awaitable<ApiReply> LobbySession::activeRoomReply(bool afterSync) {
    const std::string id = cfg_.RoomID;
    if (id.empty()) {
        json out = {{"active", false}};
        co_return JSONReply(200, out);
    }
    // "active" stands for the saved id; the room's existence and membership are not checked.
    json out = {{"active", true}, {"id", id}};
    auto raw = co_await lobbyGetRaw("/lobby/rooms/" + id + "/");
    if (!raw) {
        if (afterSync) {
            Log("[rooms] sync: active room fetch failed: {}", raw.error());
        } else {
            Log("[rooms] active room fetch failed: {}", raw.error());
        }
        co_return JSONReply(200, out);
    }
    auto room = ParseJSON(*raw);
    if (room && room->is_object()) {
        // Only string values are copied, so a numeric "level" is left out of the reply.
        if (auto it = room->find("name"); it != room->end() && it->is_string()) out["name"] = *it;
        if (auto it = room->find("level"); it != room->end() && it->is_string()) out["level"] = *it;
    }
    co_return JSONReply(200, out);
}

asio::awaitable<void> LobbySession::syncMyRoom() {
    if (store_.Token().empty()) co_return;
    // The token check inside syncMyRoom is needed because it is also called outside the handlers,
    // where no check has run first.
    auto raw = co_await lobbyGetRaw("/lobby/rooms/mine/");
    if (!raw) {
        Log("[rooms] sync: fetch error: {}", raw.error());
        co_return;
    }
    // After a fetch or parse failure the function returns early, and the saved room stays
    // unchanged.
    auto rooms = parseRoomArray(*raw);
    if (!rooms) {
        Log("[rooms] sync: parse error: {} (raw={})", rooms.error(), *raw);
        co_return;
    }
    // An empty list, including a null reply, clears the saved room. The config is saved only when
    // a room was set before.
    if (rooms->empty()) {
        Log("[rooms] sync: no rooms found for user");
        if (!cfg_.RoomID.empty()) {
            cfg_.RoomID.clear();
            setRoomID("");
            saveConfig();
        }
        co_return;
    }
    // A saved room that the lobby still lists is kept, even when it is not first in the list.
    if (!cfg_.RoomID.empty()) {
        for (const json& room : *rooms) {
            if (StringMember(room, "id") == cfg_.RoomID) {
                // Unchanged, so not saved; the relay learns the room it had not been told yet.
                setRoomID(cfg_.RoomID);
                Log("[rooms] synced to saved room {} ({})", StringMember(room, "name"), cfg_.RoomID);
                co_return;
            }
        }
        Log("[rooms] saved room {} not found in mine/ list \u2014 falling back", cfg_.RoomID);
    }
    // Falls back to the first room in the lobby's order. For example, with "4" saved and the lobby
    // listing rooms "9" then "12", the current room becomes "9". If that first room has no id,
    // nothing changes and the stale saved room stays.
    const json& first = rooms->front();
    const std::string id = StringMember(first, "id");
    if (id.empty()) {
        Log("[rooms] sync: room has no id field");
        co_return;
    }
    cfg_.RoomID = id;
    setRoomID(id);
    saveConfig();
    Log("[rooms] synced to room {} ({})", StringMember(first, "name"), id);
}

}  // namespace launcher

// The development lobby's state and rules: accounts, tokens, rooms and the routing of WebSocket
// messages between connected launchers. No networking here; server.cpp carries the bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_util.hpp"

namespace devlobby {

using launcher::json;

// One REST answer: the HTTP status and the JSON body.
struct RestReply {
    int status = 200;
    json body;
    std::string user;  // the authenticated user, for the request's log line ("" when none)
};

// The admission decision for a WebSocket upgrade request.
struct WsAdmission {
    bool accepted = false;
    int status = 200;    // HTTP status of the refusal
    std::string reason;  // refusal text
    std::string room;    // the room of a room URL, else empty
    std::string token;   // the token of the URL, when valid
    std::string username;
};

// A live WebSocket connection as the lobby sees it. `send` queues one text message and never
// waits; the transport owns the socket.
struct Peer {
    std::uint64_t id = 0;
    std::string ip;     // remote address as seen by the lobby ("ws_ip" of punch messages)
    std::string token;  // empty until authenticated
    std::string username;
    std::string room;  // the room of the URL; empty on the base URL
    std::function<void(std::string)> send;
    std::function<void()> close;  // ends the connection with a WebSocket close
};

// Everything is in memory and runs on the one io thread: no locks.
class Lobby {
public:
    // Serves one REST request. `path` is the request target without the query.
    RestReply HandleREST(std::string_view method, std::string_view path, std::string_view authorization,
                         std::string_view body);

    // Decides on a WebSocket upgrade to `path` (without query) with the query's token.
    WsAdmission Admit(std::string_view path, const std::string& token) const;

    // A connection was accepted: greets it and tells the room's other members.
    void Open(std::shared_ptr<Peer> peer);
    // One whole text or binary message from `peer`.
    void Message(const std::shared_ptr<Peer>& peer, const std::string& raw);
    // The connection ended: forgets it and tells the room's other members.
    void Closed(const std::shared_ptr<Peer>& peer);

private:
    struct User {
        std::string username;
        std::string displayName;
        std::string email;
        std::string salt;
        std::string passwordHash;  // hex SHA-256 of salt and password; the password itself is not kept
        std::string token;
    };
    struct Room {
        std::string id;
        std::string name;
        std::string level;
        std::string owner;
        std::vector<std::string> members;  // user names in joining order
        bool isActive = false;
    };

    RestReply registerUser(const json& body);
    RestReply login(const json& body);
    RestReply dev(std::string_view method, const std::string& what, const User& user, std::string_view body);
    RestReply rooms(std::string_view method, std::vector<std::string> rest, const User& user,
                    std::string_view body);
    json roomJSON(const Room& r) const;
    const User* userByToken(const std::string& token) const;
    void sendToRoom(const std::string& room, std::uint64_t except, const std::string& text);

    std::map<std::string, User> users_;          // by user name
    std::map<std::string, std::string> tokens_;  // token -> user name
    std::map<std::string, Room> rooms_;          // by id
    std::vector<std::string> roomOrder_;         // ids in creation order
    std::map<std::uint64_t, std::shared_ptr<Peer>> peers_;
};

// The value of `key` in a query string ("a=1&token=x"), decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace devlobby

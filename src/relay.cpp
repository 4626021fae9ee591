/*
 * Routes commands between the local DS and game connections and the lobby WebSocket. Outbound
 * commands become relay messages queued on the WebSocket without waiting; inbound WebSocket text
 * is parsed and routed by its "to" member to the DS, one game connection or every game, and other
 * messages go to both sides. A host's "go" spawns a punch on punches_, which Stop waits for. Token
 * and room are shared state: the WebSocket is reconnected only when both are set.
 */
#include "relay.hpp"

#include <vector>

#include "log.hpp"
#include "nat.hpp"
#include "tcp_listener.hpp"
#include "ws.hpp"

namespace launcher {

Relay::Relay(asio::any_io_executor ex, WSClient& ws) : ws_(ws), punches_(ex) {}

void Relay::SetAuthToken(std::string token) {
    authToken_ = token;
    std::string room = roomID_;
    ws_.SetToken(token);
    if (nat_) nat_->SetSelfToken(token);
    // Without a room there is nothing to join yet; SetRoomID reconnects once the room arrives.
    if (!room.empty()) {
        ws_.connectWS(room);
        ws_.ReconnectNow();
    }
}

void Relay::SetRoomID(std::string roomID) {
    roomID_ = roomID;
    // With no token yet, the reconnect is left to SetAuthToken.
    if (!authToken_.empty()) {
        ws_.connectWS(roomID);
        ws_.ReconnectNow();
    }
}

Result<> Relay::RegisterDS(std::shared_ptr<TCPConnection> tc) {
    // A second DS connection is refused rather than replacing the first.
    if (dsConn_) return MakeError("ds connection already registered");
    dsConn_ = std::move(tc);
    Log("[relay] ds connection registered");
    return {};
}

void Relay::UnregisterDS(const std::shared_ptr<TCPConnection>& tc) {
    // Only the registered connection clears the slot, so the unregister hook of a refused second
    // connection leaves the first in place.
    if (!dsConn_ || dsConn_ != tc) return;
    dsConn_.reset();
    Log("[relay] ds connection unregistered");
}

void Relay::RegisterGame(const std::string& connID, std::shared_ptr<TCPConnection> tc) {
    // A repeated connID replaces the earlier connection.
    gameConns_[connID] = std::move(tc);
    Log("[relay] game connection registered: {}", connID);
}

void Relay::UnregisterGame(const std::string& connID) {
    gameConns_.erase(connID);
    Log("[relay] game connection unregistered: {}", connID);
}

// The members set first, then every data member copied over them.
void Relay::sendRelay(json msg, const json& data, const char* errorPrefix) {
    // A data member named "from" therefore overrides the token; data that is not an object adds
    // nothing.
    if (data.is_object())
        for (const auto& [k, v] : data.items()) msg[k] = v;
    // A failed send is only logged; the caller gets no result.
    if (auto r = ws_.Send(msg); !r) Log("{}{}", errorPrefix, r.error());
}

void Relay::ForwardFromDS(const std::string& cmd, const json& data) {
    sendRelay(json{{"type", "relay"}, {"cmd", cmd}, {"from", authToken_}}, data, "[relay] ds\u2192ws send error: ");
}

void Relay::ForwardFromGame(const std::string& connID, const std::string& cmd, const json& data) {
    // Only "connect" is renamed, to "player_connect", and carries the token and conn_id; any other
    // command carries conn_id only if data has one.
    json msg = cmd == "connect" ? json{{"type", "relay"},
                                       {"cmd", "player_connect"},
                                       {"token", authToken_},
                                       {"conn_id", connID},
                                       {"from", authToken_}}
                                : json{{"type", "relay"}, {"cmd", cmd}, {"from", authToken_}};
    sendRelay(std::move(msg), data, "[relay] game\u2192ws send error: ");
}

asio::awaitable<Result<>> Relay::ForwardToDS(json data) {
    // The local copy keeps the connection alive across the send's wait, even if UnregisterDS runs
    // meanwhile.
    std::shared_ptr<TCPConnection> ds = dsConn_;
    if (!ds) co_return MakeError("no ds connection");
    co_return co_await ds->SendJSON(std::move(data));
}

asio::awaitable<Result<>> Relay::ForwardToGame(std::string connID, json data) {
    auto it = gameConns_.find(connID);
    if (it == gameConns_.end()) co_return MakeError(fmt::format("game conn not found: {}", connID));
    // Copied for the same reason: the map entry may be erased while the send waits.
    std::shared_ptr<TCPConnection> tc = it->second;
    co_return co_await tc->SendJSON(std::move(data));
}

// Targets are copied first: a delivery may wait for queue room while connections come and go.
asio::awaitable<void> Relay::deliverToGames(json data, std::string exceptConnID) {
    std::vector<std::shared_ptr<TCPConnection>> targets;
    targets.reserve(gameConns_.size());
    for (const auto& [id, tc] : gameConns_)
        if (id != exceptConnID) targets.push_back(tc);
    // Send results are ignored, and each game is awaited in turn, so a slow game delays the ones
    // after it.
    for (const auto& tc : targets) (void)co_await tc->SendJSON(data);
}

asio::awaitable<void> Relay::HandleWSMessage(std::string raw) {
    auto parsed = ParseJSON(raw);
    if (!parsed) {
        Log("[relay] ws message parse error: {}", parsed.error());
        co_return;
    }
    json msg = std::move(*parsed);
    if (!msg.is_object()) {
        Log("[relay] ws message parse error: message is {}, not an object", msg.type_name());
        co_return;
    }
    NumbersToDoubles(msg);
    const std::string to = StringMember(msg, "to");
    const std::string type = StringMember(msg, "type");
    const std::string cmd = StringMember(msg, "cmd");
    const std::string from = StringMember(msg, "from");

    // A "go" from another launcher (the room's host) opens a direct path to it, on a task of
    // its own so that hole punching never holds up this reader.
    if (type == "relay" && cmd == "go" && nat_ && !from.empty() && from != authToken_)
        punches_.Spawn(punchTask(from), "[relay] punch");

    if (to == "ds") {
        if (auto r = co_await ForwardToDS(std::move(msg)); !r) Log("[relay] forward to ds: {}", r.error());
        co_return;
    }
    if (to == "game") {
        std::string connID = StringMember(msg, "conn_id");
        if (!connID.empty()) {
            if (auto r = co_await ForwardToGame(connID, std::move(msg)); !r)
                Log("[relay] forward to game: {}", r.error());
        } else {
            co_await deliverToGames(std::move(msg), std::string());
        }
        co_return;
    }
    // Lobby notices reach no local program.
    if (type == "connected" || type == "presence" || type == "user_left") co_return;
    // The game whose conn_id the message carries gets no copy back.
    std::string origin = StringMember(msg, "conn_id");
    (void)co_await ForwardToDS(msg);
    co_await deliverToGames(std::move(msg), origin);
}

asio::awaitable<void> Relay::punchTask(std::string host) {
    Log("[relay] initiating NAT punch to host {}", Redact(host));
    // The engine is read once, so the punch keeps using the engine set when it began.
    NatEngine* nat = nat_;
    auto r = co_await nat->Punch(host);
    if (!r)
        Log("[relay] nat punch to {}: {}", Redact(host), r.error());
    else
        Log("[relay] P2P established with host {}", Redact(host));
}

asio::awaitable<void> Relay::Stop() { co_await punches_.Wait(); }

}  // namespace launcher

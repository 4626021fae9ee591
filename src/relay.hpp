// The relay hub: joins the local DS and game command channels to the lobby WebSocket.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common.hpp"
#include "json_util.hpp"
#include "task_group.hpp"

namespace launcher {

class NatEngine;
class TCPConnection;
class WSClient;

// Holds the lobby token and room that the WebSocket URL depends on, the registered DS and game
// connections (references between the register and unregister hooks; the listeners own them),
// and the punch tasks started by a host's "go". io thread only: nothing here is held across a
// wait, so a delivery that waits for a slow game's queue never blocks its unregistering.
class Relay {
public:
    Relay(asio::any_io_executor ex, WSClient& ws);

    // Log-in state (API handlers). Each reconnects the WebSocket when the other half is set.
    void SetAuthToken(std::string token);
    void SetRoomID(std::string roomID);
    // Attached once at start-up; until then a "go" starts no punch.
    void SetNat(NatEngine* nat) { nat_ = nat; }

    // Connection registry (the listeners' hooks).
    Result<> RegisterDS(std::shared_ptr<TCPConnection> tc);
    void UnregisterDS(const std::shared_ptr<TCPConnection>& tc);
    void RegisterGame(const std::string& connID, std::shared_ptr<TCPConnection> tc);
    void UnregisterGame(const std::string& connID);

    // Local to lobby: one relay message per command, queued on the WebSocket without waiting.
    void ForwardFromDS(const std::string& cmd, const json& data);
    void ForwardFromGame(const std::string& connID, const std::string& cmd, const json& data);

    // Lobby to local: the WebSocket's message handler; may wait for room in a local queue.
    asio::awaitable<void> HandleWSMessage(std::string raw);
    asio::awaitable<Result<>> ForwardToDS(json data);
    asio::awaitable<Result<>> ForwardToGame(std::string connID, json data);

    // Waits for the punch tasks still running (the NAT engine is stopped first, so they end).
    asio::awaitable<void> Stop();

private:
    void sendRelay(json msg, const json& data, const char* errorPrefix);
    asio::awaitable<void> deliverToGames(json data, std::string exceptConnID);
    asio::awaitable<void> punchTask(std::string host);

    WSClient& ws_;
    TaskGroup punches_;
    std::string authToken_;
    std::string roomID_;
    std::shared_ptr<TCPConnection> dsConn_;
    std::unordered_map<std::string, std::shared_ptr<TCPConnection>> gameConns_;
    NatEngine* nat_ = nullptr;
};

}  // namespace launcher

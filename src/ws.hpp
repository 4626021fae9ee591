// The one WebSocket to the lobby service: reconnection with back-off, authentication, an
// outgoing queue that survives reconnections, and dispatch of incoming messages by type.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"
#include "json_util.hpp"

namespace launcher {

using namespace std::chrono_literals;

// Delays of the connection loop. The defaults are the real values; tests shorten them.
struct WSTimings {
    std::chrono::steady_clock::duration firstRetry = 1s, maxRetry = 30s, handshake = 45s;
};

// Owns the lobby connection, its connection task and one writer task per connection, the
// outgoing queue (64) and the forced-reconnect queue (1). io thread only: every caller (relay
// hub, NAT engine, API handlers) runs on the one io_context, so the fields need no lock.
class WSClient {
public:
    // Runs on the reader task, awaited, one message at a time: a slow handler holds up reading.
    using Handler = std::function<asio::awaitable<void>(std::string raw)>;

    explicit WSClient(asio::any_io_executor ex, WSTimings t = {});
    ~WSClient();
    WSClient(const WSClient&) = delete;
    WSClient& operator=(const WSClient&) = delete;

    // Stores the base URL and starts the connection task; returns at once. Called once.
    void Connect(std::string url);
    // The lobby token; setting it does not reconnect by itself.
    void SetToken(std::string token);
    std::string Token() const;
    // Binds the client to a room (possibly empty) and closes the current connection, so that
    // the next dial uses the room's URL.
    void connectWS(std::string roomID);
    // Closes the current connection and makes the connection task skip any back-off wait.
    void ReconnectNow();
    // Queues one message (compact JSON, sorted members); never waits. When the queue is full
    // the message is dropped with a log line; the result is still success.
    Result<> Send(const json& msg);
    void SetPunchHandler(Handler fn);
    void SetMessageHandler(Handler fn);
    bool IsConnected() const;
    // Fires `done`, closes the connection (or the dial in progress) and waits for the
    // connection task and the writer to end. No dial follows. Await it before destruction.
    asio::awaitable<void> Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The URL of a connection: `baseURL` alone without a room, else the base without trailing
// slashes, "/", the room and "/"; then "?token=" and the token when there is one. Nothing is
// escaped.
std::string buildRoomURL(const std::string& baseURL, const std::string& roomID, const std::string& token);

// Where a dial to `url` goes through a proxy, from HTTPS_PROXY/https_proxy (wss) or
// HTTP_PROXY/http_proxy (ws), unless NO_PROXY/no_proxy names the host. Empty: direct.
std::string proxyForURL(const std::string& url);

}  // namespace launcher

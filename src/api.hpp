// The local HTTP API: route table, the status, DS, game and configuration endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "api_types.hpp"
#include "common.hpp"
#include "config.hpp"
#include "process.hpp"

namespace launcher {

// The handlers of the account, room and page routes, filled by their own components. A route
// whose handler is empty is not served (its path answers 404) until the handler exists.
struct RouteHandlers {
    ApiHandler authLogin;          // POST /api/auth/login
    ApiHandler authRegister;       // POST /api/auth/register
    ApiHandler authStatus;         // GET  /api/auth/status
    ApiHandler authLogout;         // POST /api/auth/logout
    ApiHandler listRoomsHandler;   // GET  /api/rooms
    ApiHandler createRoomHandler;  // POST /api/rooms
    ApiHandler syncRoomsHandler;   // GET  /api/rooms/sync
    ApiHandler activeRoomHandler;  // GET  /api/rooms/active
    ApiHandler joinRoomHandler;    // POST /api/rooms/{id}/join
    ApiHandler leaveRoomHandler;   // POST /api/rooms/{id}/leave
    ApiHandler guiHandler;         // GET  /
};

// Deadlines of the HTTP server. Tests shorten them.
struct ApiTimings {
    std::chrono::steady_clock::duration read = std::chrono::seconds(5);      // a whole request
    std::chrono::steady_clock::duration write = std::chrono::seconds(10);    // request read to reply sent
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);     // between kept-alive requests
    std::chrono::steady_clock::duration shutdown = std::chrono::seconds(5);  // grace for requests in progress
};

// Owns the listening socket, the accept task and one task per connection. io thread only. The
// process manager, the configuration and the hooks must outlive the server and its tasks.
class APIServer {
public:
    APIServer(asio::any_io_executor ex, ProcessManager& pm, Config& cfg, std::function<bool()> lobbyConnected,
              RouteHandlers routes = {}, ApiTimings timings = {});
    ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // Listens on 127.0.0.1:port and serves in a task of its own. A failure to listen is logged
    // ("[api] server error: ...") and leaves the launcher without an API.
    void Start(std::int64_t port);

    // Stops listening, closes idle connections and waits for requests in progress, at most for
    // the shutdown grace; returns the deadline's error when requests were still running.
    asio::awaitable<Result<>> Shutdown();

    // The port actually listened on (the system's choice for port 0); 0 when not listening.
    std::uint16_t Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace launcher

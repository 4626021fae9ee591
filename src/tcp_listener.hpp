// The local TCP command channel: one listener per program (DS or game) on 127.0.0.1, JSON
// commands one per line in both directions.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common.hpp"
#include "json_util.hpp"
#include "task_group.hpp"
#include "tcp_handler.hpp"

namespace launcher {

class TCPListener;

// Deadlines and keepalive periods of the channel; the defaults are the real values, tests
// shorten them.
struct TCPTimings {
    std::chrono::steady_clock::duration ReadDeadline = std::chrono::seconds(5);
    std::chrono::steady_clock::duration WriteDeadline = std::chrono::seconds(5);
    std::chrono::steady_clock::duration KeepAliveTick = std::chrono::seconds(10);
    std::chrono::steady_clock::duration KeepAliveTimeout = std::chrono::seconds(30);
};

// One accepted DS or game connection. Owned by its listener, which closes it; the relay hub holds
// a reference between the connect and disconnect hooks and sends through SendJSON. Owns the
// socket and the outgoing queue. io thread only.
class TCPConnection {
public:
    static constexpr std::size_t kQueueCapacity = 32;

    // The peer's address, "127.0.0.1:<client port>"; stable for the connection's life.
    const std::string& ConnID() const { return connID_; }

    // Queues `data` as one compact JSON line, waiting for room in the queue. Fails with
    // "connection closed" when the connection is closed or closes while waiting; nothing is
    // queued on a closed connection.
    asio::awaitable<Result<>> SendJSON(json data);

    // Whether the connection is being or has been closed.
    bool Closed() const { return closed_; }

    TCPConnection(asio::ip::tcp::socket socket, std::string connID);

private:
    friend class TCPListener;
    using Outbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;

    // Queues without waiting (pong, error replies, pings); dropped when full or closed.
    void trySend(const json& data);
    // Wakes the writer and keepalive tasks so that they return.
    void wake();
    // Ends every wait on the queue; later sends fail at once.
    void closeOutbox();

    asio::ip::tcp::socket socket_;
    Outbox outbox_;
    asio::steady_timer wake_;  // an event: cancelled when the connection's tasks must return
    std::string connID_;
    std::chrono::steady_clock::time_point lastPong_;
    bool closed_ = false;
    bool woken_ = false;
};

// Accepts DS or game connections on 127.0.0.1:<port>, parses their lines, answers "ping",
// "pong" and "disconnect" itself and hands every other command to the handler. Owns the
// listening socket, every connection and all their tasks (accept, and per connection reader,
// writer and keepalive). io thread only: the hooks and the handler run on the reader task.
class TCPListener {
public:
    using OnConnect = std::function<Result<>(std::shared_ptr<TCPConnection>)>;
    using OnDisconnect = std::function<void(std::shared_ptr<TCPConnection>)>;

    // `source` is "ds" or "game". Does no I/O.
    TCPListener(asio::any_io_executor ex, std::int64_t port, TCPHandler& handler, std::string source,
                TCPTimings timings = {});

    // Run for each accepted connection before it is registered; an error refuses it.
    void SetOnConnect(OnConnect cb) { onConnect_ = std::move(cb); }
    // Run once when a registered connection ends.
    void SetOnDisconnect(OnDisconnect cb) { onDisconnect_ = std::move(cb); }

    // Listens on 127.0.0.1:<port> and starts accepting. Error: "tcp listen 127.0.0.1:<port>: ...".
    Result<> Start();
    // Closes the listening socket and every connection, waits for every task. Called once.
    asio::awaitable<void> Stop();

    // The bound port (the chosen one when constructed with port 0); 0 before Start.
    std::uint16_t LocalPort() const;
    // The number of live, registered connections.
    std::size_t ConnectionCount() const { return conns_.size(); }

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> handleConn(asio::ip::tcp::socket socket, std::string connID);
    asio::awaitable<void> readLoop(std::shared_ptr<TCPConnection> tc);
    asio::awaitable<void> writeLoop(std::shared_ptr<TCPConnection> tc);
    asio::awaitable<void> keepAliveLoop(std::shared_ptr<TCPConnection> tc);
    void writeError(TCPConnection& tc, const Error& err);
    void cleanup(const std::shared_ptr<TCPConnection>& tc);

    TaskGroup tasks_;
    asio::ip::tcp::acceptor acceptor_;
    std::int64_t port_;
    TCPHandler& handler_;
    std::string source_;
    TCPTimings timings_;
    std::unordered_map<std::string, std::shared_ptr<TCPConnection>> conns_;
    OnConnect onConnect_;
    OnDisconnect onDisconnect_;
    bool stopping_ = false;
};

}  // namespace launcher

#include "tcp_listener.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <variant>

#include "log.hpp"

namespace launcher {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The line reader starts small; lines of any length are accepted, and a buffer that grew for a
// long line is given back once that line is consumed.
constexpr std::size_t kInitialReadBuffer = 4096;
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

json commandObject(const char* cmd) {
    json o = json::object();
    o["cmd"] = cmd;
    return o;
}

}  // namespace

TCPConnection::TCPConnection(tcp::socket socket, std::string connID)
    : socket_(std::move(socket)),
      outbox_(socket_.get_executor(), kQueueCapacity),
      wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      connID_(std::move(connID)),
      lastPong_(Clock::now()) {}

asio::awaitable<Result<>> TCPConnection::SendJSON(json data) {
    if (closed_) co_return MakeError("connection closed");
    std::string line = DumpJSON(data);
    // Waits while the queue is full; closing the queue ends the wait with an error.
    auto [ec] = co_await outbox_.async_send(boost::system::error_code{}, std::move(line), kNoThrow);
    if (ec) co_return MakeError("connection closed");
    co_return Result<>{};
}

void TCPConnection::trySend(const json& data) {
    if (closed_) return;
    (void)outbox_.try_send(boost::system::error_code{}, DumpJSON(data));
}

// Closing alone completes only a waiting receiver: senders waiting for room are cancelled
// first, while the channel still knows them as senders.
void TCPConnection::closeOutbox() {
    outbox_.cancel();
    outbox_.close();
}

// The timer is an event that stays set: once expired, every later wait on it ends at once, so
// a task that starts waiting after the wake-up still returns.
void TCPConnection::wake() {
    woken_ = true;
    wake_.expires_at(asio::steady_timer::time_point::min());
}

TCPListener::TCPListener(asio::any_io_executor ex, std::int64_t port, TCPHandler& handler, std::string source,
                         TCPTimings timings)
    : tasks_(ex),
      acceptor_(ex),
      port_(port),
      handler_(handler),
      source_(std::move(source)),
      timings_(timings) {}

Result<> TCPListener::Start() {
    std::string addr = fmt::format("127.0.0.1:{}", port_);
    // The configured port is not range-checked on load: refuse what a port number cannot be
    // instead of binding a wrapped-around one.
    if (port_ < 0 || port_ > 65535) return MakeError(fmt::format("tcp listen {}: invalid port", addr));
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port_));
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Fail(fmt::format("tcp listen {}", addr), ec);
    }
    Log("[tcp:{}] listening on 127.0.0.1:{}", source_, LocalPort());
    tasks_.Spawn(acceptLoop(), fmt::format("[tcp:{}] accept", source_));
    return {};
}

std::uint16_t TCPListener::LocalPort() const {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<void> TCPListener::Stop() {
    // The accept task ends silently; every connection's writer and keepalive return, and its
    // reader fails on the closed socket and runs the cleanup (and the disconnect hook).
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& [id, tc] : conns_) {
        tc->wake();
        tc->socket_.close(ignored);
    }
    co_await tasks_.Wait();
    Log("[tcp:{}] listener stopped", source_);
}

// Ends when accepting fails: at Stop (silently) or on an accept error (logged; live connections
// carry on).
asio::awaitable<void> TCPListener::acceptLoop() {
    while (true) {
        tcp::socket socket(acceptor_.get_executor());
        tcp::endpoint peer;
        auto [ec] = co_await acceptor_.async_accept(socket, peer, kNoThrow);
        if (ec) {
            if (!stopping_) Log("[tcp:{}] accept error: {}", source_, ec.message());
            co_return;
        }
        tasks_.Spawn(handleConn(std::move(socket), endpointText(peer)),
                     fmt::format("[tcp:{}] connection", source_));
    }
}

// Ends when the read loop does (peer closed, "disconnect", read error), after the cleanup; or at
// once for a refused connection.
asio::awaitable<void> TCPListener::handleConn(tcp::socket socket, std::string connID) {
    auto tc = std::make_shared<TCPConnection>(std::move(socket), std::move(connID));
    boost::system::error_code ignored;
    if (stopping_) {
        // Accepted just before Stop: nobody would close it any more.
        tc->closed_ = true;
        tc->socket_.close(ignored);
        co_return;
    }
    if (onConnect_) {
        auto accepted = onConnect_(tc);
        if (!accepted) {
            Log("[tcp:{}] connection rejected: {} \u2014 {}", source_, tc->connID_, accepted.error());
            tc->closed_ = true;
            tc->wake();
            tc->closeOutbox();
            tc->socket_.close(ignored);
            co_return;
        }
    }
    conns_[tc->connID_] = tc;
    Log("[tcp:{}] new connection {}", source_, tc->connID_);
    tasks_.Spawn(writeLoop(tc), fmt::format("[tcp:{}] writer", source_));
    tasks_.Spawn(keepAliveLoop(tc), fmt::format("[tcp:{}] keepalive", source_));
    co_await readLoop(tc);
    cleanup(tc);
}

// Ends at the end of the stream, on "disconnect" or on a read error (which includes the socket
// being closed by Stop or by the keepalive).
asio::awaitable<void> TCPListener::readLoop(std::shared_ptr<TCPConnection> tc) {
    std::string buf;
    buf.reserve(kInitialReadBuffer);
    while (true) {
        auto r = co_await (asio::async_read_until(tc->socket_, asio::dynamic_buffer(buf), '\n', kNoThrow) ||
                           Sleep(timings_.ReadDeadline));
        if (r.index() == 1) {
            // No complete line in time: not an error, but the part of a line read so far is
            // dropped.
            buf.clear();
            continue;
        }
        auto [ec, n] = std::get<0>(r);
        if (ec == asio::error::eof) co_return;  // an unterminated last line is dropped
        if (ec) {
            Log("[tcp:{}] read error: {}", source_, ec.message());
            co_return;
        }
        std::string_view line = trimLine(std::string_view(buf).substr(0, n));
        if (!line.empty()) {
            auto parsed = parseCommand(line);
            if (!parsed) {
                Log("[tcp:{}] parse error: {}", source_, parsed.error());
                writeError(*tc, parsed.error());
            } else if (parsed->cmd == "disconnect") {
                Log("[tcp:{}] client requested disconnect", source_);
                co_return;
            } else if (parsed->cmd == "ping") {
                tc->trySend(commandObject("pong"));
            } else if (parsed->cmd == "pong") {
                tc->lastPong_ = Clock::now();
            } else {
                handler_.Handle(parsed->cmd, parsed->data, source_, tc->connID_);
            }
        }
        buf.erase(0, n);
        if (buf.capacity() > kKeptReadBuffer && buf.size() < kInitialReadBuffer) {
            std::string rest(buf);
            rest.reserve(kInitialReadBuffer);
            buf.swap(rest);
        }
    }
}

void TCPListener::writeError(TCPConnection& tc, const Error& err) {
    json reply = json::object();
    reply["error"] = err.text;
    reply["status"] = "error";
    tc.trySend(reply);
}

// The only task that writes to the socket. Ends when the connection or the listener wakes it,
// when the queue is closed, or on a write error (the reader or the keepalive ends the connection
// later). Messages still queued are discarded.
asio::awaitable<void> TCPListener::writeLoop(std::shared_ptr<TCPConnection> tc) {
    while (!tc->woken_) {
        auto r = co_await (tc->outbox_.async_receive(kNoThrow) || tc->wake_.async_wait(kNoThrow));
        if (r.index() == 1) co_return;
        auto [ec, msg] = std::get<0>(std::move(r));
        if (ec) co_return;
        // One write per message: the line feed goes onto the message itself.
        msg.push_back('\n');
        auto w = co_await (asio::async_write(tc->socket_, asio::buffer(msg), kNoThrow) ||
                           Sleep(timings_.WriteDeadline));
        if (w.index() == 1) {
            Log("[tcp:{}] write error: {}", source_, "write deadline exceeded");
            co_return;
        }
        auto [wec, written] = std::get<0>(w);
        if (wec) {
            Log("[tcp:{}] write error: {}", source_, wec.message());
            co_return;
        }
    }
}

// Pings every tick and closes a peer that has not answered for too long. Ends when woken
// (cleanup, Stop), when the connection is closed, or after closing a silent peer.
asio::awaitable<void> TCPListener::keepAliveLoop(std::shared_ptr<TCPConnection> tc) {
    asio::steady_timer ticker(tc->socket_.get_executor());
    auto next = Clock::now() + timings_.KeepAliveTick;
    while (!tc->woken_) {
        ticker.expires_at(next);
        auto r = co_await (ticker.async_wait(kNoThrow) || tc->wake_.async_wait(kNoThrow));
        if (r.index() == 1) co_return;
        next += timings_.KeepAliveTick;
        if (tc->closed_) co_return;
        auto silent = Clock::now() - tc->lastPong_;
        if (silent > timings_.KeepAliveTimeout) {
            Log("[tcp:{}] keepalive timeout for {} (last pong: {} ago)", source_, tc->connID_,
                FormatDuration(silent));
            // The read loop fails on the closed socket and the cleanup follows.
            boost::system::error_code ignored;
            tc->socket_.close(ignored);
            co_return;
        }
        tc->trySend(commandObject("ping"));
    }
}

// Runs once, at the end of a registered connection's task.
void TCPListener::cleanup(const std::shared_ptr<TCPConnection>& tc) {
    if (tc->closed_) return;
    tc->closed_ = true;
    if (onDisconnect_) onDisconnect_(tc);
    tc->wake();
    tc->closeOutbox();
    boost::system::error_code ignored;
    tc->socket_.close(ignored);
    auto it = conns_.find(tc->connID_);
    if (it != conns_.end() && it->second == tc) conns_.erase(it);
    Log("[tcp:{}] connection closed: {}", source_, tc->connID_);
}

}  // namespace launcher

// devlobby: a development lobby service for running and testing launchers on one machine.
// Single-threaded, in memory: REST under /api, WebSockets at /ws and /ws/{room}/, plain or TLS.
//
//   devlobby [--listen 127.0.0.1:8787] [--tls-cert FILE --tls-key FILE]
//
// Prints "devlobby listening on HOST:PORT" on standard output once it accepts connections
// (with --listen HOST:0 the port is the one the system chose); every other line goes to the log
// on standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common.hpp"
#include "json_util.hpp"
#include "lobby.hpp"
#include "log.hpp"

namespace devlobby {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using launcher::kNoThrow;
using launcher::Log;

// Runs the lobby's network side on one io_context thread. main parses the options, optionally
// loads a TLS certificate and key, binds the acceptor and prints the bound address; acceptLoop
// then spawns one coroutine per connection. serveConnection does the TLS handshake when configured
// and hands the stream to serveHTTP, which passes each request to Lobby::HandleREST, or hands an
// upgrade request to serveWebSocket. There the lobby admits the peer, a reader loop feeds
// Lobby::Message, and a wsWriter coroutine drains a bounded outbox filled by Peer::send. Every
// coroutine shares the one thread, so Lobby and gNextPeer are used without locks.
constexpr auto kRequestTimeout = std::chrono::seconds(60);  // idle keep-alive or slow request
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(30);
// A body larger than this fails parsing with body_limit and gets a 413 answer.
constexpr std::size_t kBodyLimit = 64 * 1024;
// try_send fails once this many messages wait: Peer::send then logs and drops the message, and
// Peer::close falls back to closing the socket.
constexpr std::size_t kOutboxSize = 256;  // per WebSocket connection; a full outbox drops

using Outbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Ids start at 1 and grow by one per accepted WebSocket.
std::uint64_t gNextPeer = 1;

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 8787;
    std::string certFile, keyFile;
};

// Splits at the last colon so bracketed IPv6 works: "[::1]:8787" gives host "::1" and port 8787.
// Port 0 is accepted. An empty host or port, trailing characters such as "80x", or a port above
// 65535 returns false and leaves `o` unchanged.
bool parseListen(const std::string& s, Options& o) {
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    std::string port = s.substr(colon + 1);
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535 || host.empty()) return false;
    o.host = host;
    o.port = static_cast<unsigned short>(p);
    return true;
}

// Echoes the request's HTTP version; prepare_payload sets Content-Length from the dumped JSON.
http::response<http::string_body> jsonResponse(int status, const launcher::json& body, unsigned version,
                                               bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::server, "devlobby");
    res.set(http::field::content_type, "application/json");
    res.keep_alive(keepAlive);
    res.body() = launcher::DumpJSON(body);
    res.prepare_payload();
    return res;
}

template <class Stream>
std::string remoteIP(Stream& s) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(s).socket().remote_endpoint(ec);
    if (ec) return "";
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

// Writes the queued messages of one WebSocket connection; ends when the outbox is closed or a
// write fails. Holds the stream alive while it runs.
template <class WS>
asio::awaitable<void> wsWriter(std::shared_ptr<WS> ws, std::shared_ptr<Outbox> outbox, std::uint64_t id) {
    for (;;) {
        // An error arrives once the reader has closed the outbox at disconnect.
        auto [ec, msg] = co_await outbox->async_receive(kNoThrow);
        if (ec) co_return;
        if (msg.empty()) {  // the lobby ends this connection: a close frame, then the reader ends
            auto [cec] = co_await ws->async_close(websocket::close_code::going_away, kNoThrow);
            // A failed close handshake cuts the socket, so the reader's pending read fails and the
            // reader finishes.
            if (cec) beast::get_lowest_layer(*ws).close();
            co_return;
        }
        ws->text(true);
        auto [wec, n] = co_await ws->async_write(asio::buffer(msg), kNoThrow);
        if (wec) {
            Log("[devlobby] ws #{} write error: {}", id, wec.message());
            co_return;
        }
    }
}

// Takes over an accepted upgrade request: admits or refuses it, then reads until the peer goes.
template <class Stream>
asio::awaitable<void> serveWebSocket(Lobby& lobby, Stream stream, http::request<http::string_body> req,
                                     std::string ip) {
    // For "/ws/r1/?token=abc" the path is "/ws/r1/" and the token "abc"; a target without '?'
    // gives an empty token.
    std::string target(req.target());
    std::size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string token =
        q == std::string::npos ? "" : QueryValue(std::string_view(target).substr(q + 1), "token");
    WsAdmission adm = lobby.Admit(path, token);
    // A refusal is a plain JSON HTTP answer with the admission status and no WebSocket handshake;
    // the connection is not kept alive.
    if (!adm.accepted) {
        Log("[devlobby] ws refused {} from {}: {} ({})", launcher::RedactURL(target), ip, adm.status,
            adm.reason);
        auto res = jsonResponse(adm.status, launcher::json{{"detail", adm.reason}}, req.version(), false);
        co_await http::async_write(stream, res, kNoThrow);
        co_return;
    }

    using WS = websocket::stream<Stream>;
    auto ws = std::make_shared<WS>(std::move(stream));
    // Clears serveHTTP's request deadline; the WebSocket timeout option below handles idle
    // connections from here on.
    beast::get_lowest_layer(*ws).expires_never();
    ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "devlobby"); }));
    auto [aec] = co_await ws->async_accept(req, kNoThrow);
    if (aec) {
        Log("[devlobby] ws handshake with {} failed: {}", ip, aec.message());
        co_return;
    }

    auto outbox = std::make_shared<Outbox>(ws->get_executor(), kOutboxSize);
    auto peer = std::make_shared<Peer>();
    peer->id = gNextPeer++;
    peer->ip = ip;
    peer->token = adm.token;
    peer->username = adm.username;
    peer->room = adm.room;
    // Weak pointers keep the Peer, which the lobby holds, from keeping the outbox or stream alive;
    // after the connection ends, send does nothing.
    std::weak_ptr<Outbox> weakOutbox = outbox;
    peer->send = [weakOutbox, id = peer->id](std::string text) {
        auto o = weakOutbox.lock();
        // The empty string is reserved as the close request, so the lobby can't close a peer by
        // sending "".
        if (text.empty()) return;  // the empty text is the writer's close request
        if (o && !o->try_send(boost::system::error_code{}, std::move(text)))
            Log("[devlobby] ws #{} outbox full, message dropped", id);
    };
    std::weak_ptr<WS> weakWS = ws;
    // Queues the empty string as a close request; when the outbox is full or closed, it closes the
    // socket directly instead.
    peer->close = [weakOutbox, weakWS] {
        auto o = weakOutbox.lock();
        if (o && o->try_send(boost::system::error_code{}, std::string())) return;
        if (auto w = weakWS.lock()) beast::get_lowest_layer(*w).close();  // outbox full: cut it
    };

    // The writer runs beside this reader; both end when the connection ends.
    asio::steady_timer writerDone(ws->get_executor(), asio::steady_timer::time_point::max());
    bool writerRunning = true;
    // The handler captures this frame's locals by reference; that holds only because the reader
    // waits below until writerRunning is false.
    asio::co_spawn(ws->get_executor(), wsWriter(ws, outbox, peer->id), [&](std::exception_ptr) {
        writerRunning = false;
        writerDone.cancel();
    });

    // Registers the peer before the first read, so the lobby knows it before any Message.
    lobby.Open(peer);
    beast::flat_buffer buf;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buf, kNoThrow);
        if (ec) break;
        // Copies the message and empties the buffer so the next read starts clean.
        std::string raw = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        lobby.Message(peer, raw);
    }
    // The lobby forgets the peer first; closing the outbox then ends the writer's receive.
    lobby.Closed(peer);
    outbox->close();
    beast::get_lowest_layer(*ws).close();  // ends a write still in progress
    while (writerRunning) co_await writerDone.async_wait(kNoThrow);
}

// Serves HTTP requests on one connection until it closes or turns into a WebSocket.
template <class Stream>
asio::awaitable<void> serveHTTP(Lobby& lobby, Stream stream, std::string ip) {
    beast::flat_buffer buf;
    for (;;) {
        // The deadline is reset per request, so an idle keep-alive connection ends after 60
        // seconds as a quiet timeout.
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await http::async_read(stream, buf, parser, kNoThrow);
        // Ordinary ends of a connection return without any answer.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
            ec == asio::error::connection_reset)
            co_return;
        if (ec) {
            // A malformed or oversized request: answer once, then drop the connection.
            Log("[devlobby] bad request from {}: {}", ip, ec.message());
            // HTTP/1.1 is used because the request's version may not have been parsed.
            auto res = jsonResponse(ec == http::error::body_limit ? 413 : 400,
                                    launcher::json{{"detail", "Bad request: " + ec.message()}}, 11, false);
            co_await http::async_write(stream, res, kNoThrow);
            co_return;
        }
        http::request<http::string_body> req = parser.release();
        if (websocket::is_upgrade(req)) {
            co_await serveWebSocket(lobby, std::move(stream), std::move(req), ip);
            co_return;
        }
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        std::string method(req.method_string());
        // An absent Authorization header arrives as an empty view.
        RestReply r = lobby.HandleREST(method, path, req[http::field::authorization], req.body());
        Log("[devlobby] {} {} -> {} user={} from {}", method, launcher::RedactURL(target), r.status,
            r.user.empty() ? "-" : r.user, ip);
        auto res = jsonResponse(r.status, r.body, req.version(), req.keep_alive());
        auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
        // The connection stays open only if the request asked for keep-alive and the write
        // succeeded; otherwise the send side is shut down after the last answer.
        if (wec || !res.keep_alive()) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> serveConnection(Lobby& lobby, tcp::socket socket, ssl::context* tls) {
    beast::tcp_stream stream(std::move(socket));
    // Read before any TLS handshake, so a failed handshake can still be logged with the address.
    std::string ip = remoteIP(stream);
    if (!tls) {
        co_await serveHTTP(lobby, std::move(stream), ip);
        co_return;
    }
    ssl::stream<beast::tcp_stream> s(std::move(stream), *tls);
    // The handshake has its own 30-second limit; serveHTTP then sets a 60-second deadline per
    // request.
    beast::get_lowest_layer(s).expires_after(kTLSHandshakeTimeout);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kNoThrow);
    if (ec) {
        Log("[devlobby] TLS handshake with {} failed: {}", ip, ec.message());
        co_return;
    }
    co_await serveHTTP(lobby, std::move(s), ip);
}

asio::awaitable<void> acceptLoop(Lobby& lobby, tcp::acceptor& acceptor, ssl::context* tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        // The acceptor was cancelled or closed, so the loop ends.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            Log("[devlobby] accept: {}", ec.message());
            // Other accept errors wait 100 ms before retrying instead of spinning.
            co_await launcher::Sleep(std::chrono::milliseconds(100));  // e.g. out of descriptors
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), serveConnection(lobby, std::move(socket), tls),
                       [](std::exception_ptr e) {
                           // A task that ended normally has nothing to report.
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               Log("[devlobby] connection task failed: {}", ex.what());
                           }
                       });
    }
}

// Exit code 2 marks a usage error; runtime failures below exit with 1.
int usage(const char* why) {
    std::fprintf(
        stderr, "devlobby: %s\nusage: devlobby [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n", why);
    return 2;
}

}  // namespace
}  // namespace devlobby

int main(int argc, char** argv) {
    using namespace devlobby;
    Options opt;
    // Each flag takes the next argument through `value`, which advances i past it.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--listen") {
            if (!value(v) || !parseListen(v, opt)) return usage("--listen needs HOST:PORT");
        } else if (a == "--tls-cert") {
            if (!value(opt.certFile)) return usage("--tls-cert needs a file");
        } else if (a == "--tls-key") {
            if (!value(opt.keyFile)) return usage("--tls-key needs a file");
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    // Both TLS files or neither: one without the other is refused.
    if (opt.certFile.empty() != opt.keyFile.empty()) return usage("--tls-cert and --tls-key go together");

    // Concurrency hint 1 matches the single-threaded design.
    asio::io_context ioc(1);
    std::optional<ssl::context> tls;
    if (!opt.certFile.empty()) {
        tls.emplace(ssl::context::tls_server);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(opt.certFile, ec);
        // The key is loaded only if the certificate loaded; either error exits with 1.
        if (!ec) tls->use_private_key_file(opt.keyFile, ssl::context::pem, ec);
        if (ec) {
            std::fprintf(stderr, "devlobby: TLS certificate or key: %s\n", ec.message().c_str());
            return 1;
        }
    }

    boost::system::error_code ec;
    // make_address accepts only numeric addresses, so a host name such as "localhost" ends in the
    // usage error.
    tcp::endpoint ep(asio::ip::make_address(opt.host, ec), opt.port);
    if (ec) return usage("--listen needs an IP address");
    tcp::acceptor acceptor(ioc);
    acceptor.open(ep.protocol(), ec);
    // Lets a restarted devlobby bind the same port right away.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "devlobby: listen on %s:%u: %s\n", opt.host.c_str(), opt.port,
                     ec.message().c_str());
        return 1;
    }
    // Gives the real port when --listen asked for port 0.
    auto local = acceptor.local_endpoint();
    // IPv6 is bracketed so the printed HOST:PORT has the form parseListen accepts.
    std::string shown =
        local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    std::printf("devlobby listening on %s:%u\n", shown.c_str(), local.port());
    // Flushes so a process reading piped standard output sees the line at once.
    std::fflush(stdout);
    Log("[devlobby] listening on {}:{} ({})", shown, local.port(), tls ? "https/wss" : "http/ws");

    Lobby lobby;
    // A null context means plain http/ws; otherwise each connection starts with TLS.
    asio::co_spawn(ioc, acceptLoop(lobby, acceptor, tls ? &*tls : nullptr), asio::detached);
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code e, int sig) {
        if (e) return;
        Log("[devlobby] signal {}: stopping", sig);
        // Stopping the context makes run return, and main exits with 0 without waiting for open
        // connections.
        ioc.stop();
    });
    ioc.run();
    return 0;
}

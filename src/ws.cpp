// The lobby WebSocket client. All Beast code of the launcher's WebSocket lives in this file.
#include "ws.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "log.hpp"
#include "task_group.hpp"
#include "url.hpp"

namespace launcher {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

constexpr std::size_t kSendQueue = 64;  // outgoing messages waiting for a connection
constexpr std::size_t kForceQueue = 1;  // pending forced reconnects

using SendQueue = asio::experimental::channel<void(error_code, std::string)>;
using ForceQueue = asio::experimental::channel<void(error_code)>;

// Boost 1.81: cancelling a receive that waits on an empty buffered channel (the losing side of a
// race) leaves the channel refusing try_send until the next receive starts, which would drop
// messages queued between connections and lose forced reconnects. Nothing is buffered then, so
// a reset restores exactly the initial state.
template <class Channel>
void repairAfterCancelledReceive(Channel& ch) {
    if (ch.is_open() && !ch.ready()) ch.reset();
}

// A one-shot event on a timer: waiting ends when it fires, and at once after it has fired.
void fire(asio::steady_timer& event) { event.expires_at(asio::steady_timer::time_point::min()); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string envAny(const char* upper, const char* lowerName) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lowerName); v && *v) return v;
    return "";
}

std::string base64(std::string_view in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
}

// The parts of a URL that a dial needs.
struct URLParts {
    std::string scheme;    // lower case
    std::string userinfo;  // "user:password" as written, or empty
    std::string host;      // without IPv6 brackets
    std::string port;      // explicit or the scheme's default
    std::string target;    // path and query, at least "/"
};

// Splits "scheme://[userinfo@]host[:port][/path][?query]"; `defaultScheme` applies when the
// text has no "scheme://" (proxy settings are often written as "host:port").
Result<URLParts> splitURL(std::string_view url, std::string_view defaultScheme = "") {
    URLParts u;
    std::size_t sep = url.find("://");
    std::string_view rest = url;
    if (sep != std::string_view::npos) {
        u.scheme = lower(std::string(url.substr(0, sep)));
        rest = url.substr(sep + 3);
    } else if (!defaultScheme.empty()) {
        u.scheme = defaultScheme;
    } else {
        return MakeError("no scheme in URL");
    }
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    auto hp = SplitHostPort(authority);
    if (!hp) return hp.error();
    u.host = std::move(hp->host);
    std::string_view portText = hp->port;
    if (!portText.empty()) {
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit) ||
            std::stoi(std::string(portText)) > 65535)
            return MakeError("bad port in URL");
        u.port = std::string(portText);
    } else if (u.scheme == "wss" || u.scheme == "https") {
        u.port = "443";
    } else {
        u.port = "80";
    }
    u.target = tail.empty() ? "/" : std::string(tail);
    if (u.target.front() == '?') u.target = "/" + u.target;
    return u;
}

std::string hostPort(const std::string& host, const std::string& port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// Whether NO_PROXY/no_proxy names `host` (and `port`): a comma list of names, "*" for every
// host, a name matching itself and its subdomains, ".name" or "*.name" its subdomains only,
// each optionally with ":port".
bool noProxyMatches(const std::string& hostIn, const std::string& port) {
    std::string list = envAny("NO_PROXY", "no_proxy");
    std::string host = lower(hostIn);
    std::size_t i = 0;
    while (i <= list.size()) {
        std::size_t j = list.find(',', i);
        if (j == std::string::npos) j = list.size();
        std::string e = list.substr(i, j - i);
        i = j + 1;
        e.erase(0, e.find_first_not_of(" \t"));
        e.erase(e.find_last_not_of(" \t") + 1);
        e = lower(e);
        if (e.empty()) continue;
        if (e == "*") return true;
        std::string ePort;
        if (!e.empty() && e.front() == '[') {
            std::size_t close = e.find(']');
            if (close != std::string::npos) {
                if (close + 1 < e.size() && e[close + 1] == ':') ePort = e.substr(close + 2);
                e = e.substr(1, close - 1);
            }
        } else if (std::count(e.begin(), e.end(), ':') == 1) {
            ePort = e.substr(e.find(':') + 1);
            e = e.substr(0, e.find(':'));
        }
        if (!ePort.empty() && ePort != port) continue;
        bool subdomainsOnly = false;
        if (e.rfind("*.", 0) == 0) {
            e = e.substr(2);
            subdomainsOnly = true;
        } else if (e.rfind(".", 0) == 0) {
            e = e.substr(1);
            subdomainsOnly = true;
        }
        if (e.empty()) continue;
        if (!subdomainsOnly && host == e) return true;
        if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
            host[host.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

bool isIPAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One connection, from the first dial step until it is closed. The writer task and the
// connection task share it; `finished` is the connection's own end signal (connDone).
class Conn {
public:
    explicit Conn(asio::any_io_executor ex) : finished(ex, asio::steady_timer::time_point::max()) {}
    virtual ~Conn() = default;
    virtual beast::tcp_stream& Lowest() = 0;
    // TLS (for wss) and the WebSocket opening handshake, on a connected socket.
    virtual asio::awaitable<Result<>> Handshake(const URLParts& u) = 0;
    virtual asio::awaitable<std::tuple<error_code, std::string>> Read() = 0;
    virtual asio::awaitable<error_code> Write(const std::string& text) = 0;
    // Closing the lowest layer makes a pending read or write of any task fail at once.
    void CloseSocket() { Lowest().close(); }
    void Finish() { fire(finished); }

    asio::steady_timer finished;
};

template <class Next>
class ConnT final : public Conn {
public:
    template <class... Args>
    explicit ConnT(asio::any_io_executor ex, Args&&... args) : Conn(ex), ws_(std::forward<Args>(args)...) {}

    beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(ws_); }

    asio::awaitable<Result<>> Handshake(const URLParts& u) override {
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            SSL* h = ws_.next_layer().native_handle();
            if (isIPAddress(u.host)) {
                // An IP literal gets no SNI and is checked against the certificate's IP entries.
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), u.host.c_str());
            } else if (!SSL_set_tlsext_host_name(h, u.host.c_str()) || !SSL_set1_host(h, u.host.c_str())) {
                co_return MakeError("tls: cannot set the server name");
            }
            auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
            if (ec) co_return Fail("tls handshake", ec);
        }
        // The opening handshake is bounded by the stream's expiry set by the dial; once open,
        // there is no read deadline and no pings of our own.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        bool defaultPort = u.port == (u.scheme == "wss" ? "443" : "80");
        std::string hostHeader = defaultPort
                                     ? (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host)
                                     : hostPort(u.host, u.port);
        websocket::response_type res;
        auto [ec] = co_await ws_.async_handshake(res, hostHeader, u.target, kNoThrow);
        if (ec) {
            if (res.result_int() != 0 && res.result() != http::status::switching_protocols)
                co_return MakeError(fmt::format("websocket handshake refused: HTTP {} {}", res.result_int(),
                                                std::string(res.reason())));
            co_return Fail("websocket handshake", ec);
        }
        Lowest().expires_never();
        ws_.text(true);
        co_return Result<>{};
    }

    asio::awaitable<std::tuple<error_code, std::string>> Read() override {
        buf_.clear();
        auto [ec, n] = co_await ws_.async_read(buf_, kNoThrow);
        if (ec) co_return std::tuple<error_code, std::string>{ec, std::string()};
        co_return std::tuple<error_code, std::string>{error_code{}, beast::buffers_to_string(buf_.data())};
    }

    asio::awaitable<error_code> Write(const std::string& text) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kNoThrow);
        co_return ec;
    }

private:
    websocket::stream<Next> ws_;
    beast::flat_buffer buf_;
};

using PlainConn = ConnT<beast::tcp_stream>;
using TLSConn = ConnT<ssl::stream<beast::tcp_stream>>;

}  // namespace

std::string buildRoomURL(const std::string& baseURL, const std::string& roomID, const std::string& token) {
    std::string url;
    if (roomID.empty()) {
        url = baseURL;
    } else {
        std::string base = baseURL;
        while (!base.empty() && base.back() == '/') base.pop_back();
        url = base + "/" + roomID + "/";
    }
    if (!token.empty()) url += "?token=" + token;
    return url;
}

std::string proxyForURL(const std::string& url) {
    auto u = splitURL(url);
    if (!u) return "";
    std::string proxy =
        u->scheme == "wss" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
    if (proxy.empty() || noProxyMatches(u->host, u->port)) return "";
    return proxy;
}

struct WSClient::Impl {
    Impl(asio::any_io_executor ex, WSTimings t)
        : ex_(ex),
          timings_(t),
          tasks_(ex),
          send_(ex, kSendQueue),
          forceReconnect_(ex, kForceQueue),
          done_(ex, asio::steady_timer::time_point::max()) {}

    std::string getURL() const { return buildRoomURL(baseURL_, roomID_, token_); }
    Result<> send(const json& msg);

    asio::awaitable<void> run();
    asio::awaitable<Result<std::shared_ptr<Conn>>> dial(const std::string& url);
    asio::awaitable<Result<>> connectTCP(Conn& c, const URLParts& u);
    asio::awaitable<void> readPump(std::shared_ptr<Conn> c);
    asio::awaitable<void> writePump(std::shared_ptr<Conn> c);
    asio::awaitable<void> dispatch(std::string raw);
    asio::awaitable<bool> waitDone(std::chrono::steady_clock::duration d);
    ssl::context& tlsContext();

    asio::any_io_executor ex_;
    WSTimings timings_;
    TaskGroup tasks_;
    SendQueue send_;
    ForceQueue forceReconnect_;
    asio::steady_timer done_;  // fired by Close
    bool isDone_ = false;
    bool connected_ = false;
    std::string baseURL_, token_, roomID_;
    std::shared_ptr<Conn> conn_;     // the open connection, or none
    std::shared_ptr<Conn> dialing_;  // the connection being dialed, so Close can end the dial
    Handler punchHandler_, messageHandler_;
    std::optional<ssl::context> tls_;  // built on the first wss dial from the system trust store
};

ssl::context& WSClient::Impl::tlsContext() {
    if (!tls_) {
        tls_.emplace(ssl::context::tls_client);
        error_code ec;
        // The system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured by OpenSSL).
        tls_->set_default_verify_paths(ec);
        tls_->set_verify_mode(ssl::verify_peer);
    }
    return *tls_;
}

// Resolve, connect and, behind a proxy, open the CONNECT tunnel; all within the stream's expiry.
asio::awaitable<Result<>> WSClient::Impl::connectTCP(Conn& c, const URLParts& u) {
    std::string dialHost = u.host, dialPort = u.port;
    std::string proxyText = proxyForURL(u.scheme + "://" + hostPort(u.host, u.port));
    std::optional<URLParts> proxy;
    if (!proxyText.empty()) {
        auto p = splitURL(proxyText, "http");
        if (!p) co_return Wrap("proxy setting", p.error());
        if (p->scheme != "http") co_return MakeError(fmt::format("proxy scheme {} not supported", p->scheme));
        proxy = *p;
        dialHost = p->host;
        dialPort = p->port;
    }
    std::string what = proxy ? "proxy " + hostPort(dialHost, dialPort) : hostPort(dialHost, dialPort);

    tcp::resolver resolver(ex_);
    asio::steady_timer deadline(ex_, timings_.handshake);
    auto r = co_await (resolver.async_resolve(dialHost, dialPort, kNoThrow) ||
                       deadline.async_wait(kNoThrow) || done_.async_wait(kNoThrow));
    if (r.index() == 1) co_return MakeError(fmt::format("resolve {}: timed out", dialHost));
    if (r.index() == 2) co_return MakeError("closed");
    auto [rec, results] = std::get<0>(r);
    if (rec) co_return Fail(fmt::format("resolve {}", dialHost), rec);

    auto [cec, ep] = co_await c.Lowest().async_connect(results, kNoThrow);
    if (cec) co_return Fail(fmt::format("connect {}", what), cec);
    if (!proxy) co_return Result<>{};

    // HTTP CONNECT tunnel to the lobby host through the proxy.
    std::string authority = hostPort(u.host, u.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->userinfo.empty())
        req.set(http::field::proxy_authorization, "Basic " + base64(PercentDecode(proxy->userinfo)));
    auto [wec, wn] = co_await http::async_write(c.Lowest(), req, kNoThrow);
    if (wec) co_return Fail(fmt::format("{} CONNECT", what), wec);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    auto [hec, hn] = co_await http::async_read_header(c.Lowest(), buf, parser, kNoThrow);
    if (hec) co_return Fail(fmt::format("{} CONNECT", what), hec);
    auto& res = parser.get();
    if (res.result_int() / 100 != 2)
        co_return MakeError(
            fmt::format("{} refused CONNECT: HTTP {} {}", what, res.result_int(), std::string(res.reason())));
    if (buf.size() != 0) co_return MakeError(fmt::format("{} sent data before the tunnel opened", what));
    co_return Result<>{};
}

asio::awaitable<Result<std::shared_ptr<Conn>>> WSClient::Impl::dial(const std::string& url) {
    auto u = splitURL(url);
    if (!u) co_return u.error();
    std::shared_ptr<Conn> c;
    if (u->scheme == "ws") {
        c = std::make_shared<PlainConn>(ex_, ex_);
    } else if (u->scheme == "wss") {
        c = std::make_shared<TLSConn>(ex_, ex_, tlsContext());
    } else {
        co_return MakeError(fmt::format("unsupported URL scheme {}", Quote(u->scheme)));
    }
    dialing_ = c;
    c->Lowest().expires_after(timings_.handshake);
    auto tcpDone = co_await connectTCP(*c, *u);
    Result<> ok = tcpDone;
    if (ok) ok = co_await c->Handshake(*u);
    dialing_.reset();
    if (!ok) {
        c->CloseSocket();
        co_return ok.error();
    }
    co_return c;
}

asio::awaitable<void> WSClient::Impl::run() {
    auto backoff = timings_.firstRetry;
    for (;;) {
        // 1: look at both signals without waiting.
        if (isDone_) co_return;
        forceReconnect_.try_receive([&](error_code) { backoff = timings_.firstRetry; });

        // 2-3: dial; on failure wait for the back-off, a forced reconnect or Close.
        std::string url = getURL();
        std::string dialRoom = roomID_;
        auto dialed = co_await dial(url);
        if (isDone_) {
            if (dialed) (*dialed)->CloseSocket();
            co_return;
        }
        if (!dialed) {
            Log("[ws] dial failed: {}, retrying in {}", dialed.error().text,
                FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(backoff)));
            asio::steady_timer wait(ex_, backoff);
            auto r = co_await (wait.async_wait(kNoThrow) || forceReconnect_.async_receive(kNoThrow) ||
                               done_.async_wait(kNoThrow));
            if (r.index() != 1) repairAfterCancelledReceive(forceReconnect_);
            if (r.index() == 2 || isDone_) co_return;
            if (r.index() == 1) backoff = timings_.firstRetry;
            backoff = std::min(backoff * 2, timings_.maxRetry);
            continue;
        }
        std::shared_ptr<Conn> c = *dialed;
        // The room (or the token of a room URL) changed while this dial was under way: the
        // connection would carry the old room's traffic until it dropped, so dial again now.
        if (getURL() != url && !(dialRoom.empty() && roomID_.empty())) {
            c->CloseSocket();
            backoff = timings_.firstRetry;
            continue;
        }

        // 4-6: connected; authenticate on the base URL; start this connection's writer.
        conn_ = c;
        connected_ = true;
        Log("[ws] connected to {}", RedactURL(url));
        if (!token_.empty() && roomID_.empty()) {
            json auth{{"token", token_}, {"type", "auth"}};
            auto sent = send(auth);
            if (!sent) Log("[ws] auth send failed: {}", sent.error().text);
        }
        tasks_.Spawn(writePump(c), "[ws] writer");

        // 7-9: read until the connection ends, then re-dial at once.
        co_await readPump(c);
        c->Finish();
        connected_ = false;
        c->CloseSocket();
        if (conn_ == c) conn_.reset();
        Log("[ws] disconnected, reconnecting...");
        backoff = timings_.firstRetry;
    }
}

// Ends when a read fails: the server closed, the network failed, or the connection was closed.
asio::awaitable<void> WSClient::Impl::readPump(std::shared_ptr<Conn> c) {
    for (;;) {
        auto [ec, raw] = co_await c->Read();
        if (ec) {
            if (!isDone_) Log("[ws] read error: {}", ec.message());
            co_return;
        }
        co_await dispatch(std::move(raw));
    }
}

// Ends on Close, when its connection ends, or after a failed write.
asio::awaitable<void> WSClient::Impl::writePump(std::shared_ptr<Conn> c) {
    for (;;) {
        auto r = co_await (send_.async_receive(kNoThrow) || c->finished.async_wait(kNoThrow) ||
                           done_.async_wait(kNoThrow));
        if (r.index() != 0) {
            repairAfterCancelledReceive(send_);
            co_return;
        }
        auto [rec, text] = std::get<0>(r);
        if (rec) co_return;
        error_code ec = co_await c->Write(text);
        if (ec) {
            if (!isDone_) Log("[ws] write error: {}", ec.message());
            co_return;
        }
    }
}

asio::awaitable<void> WSClient::Impl::dispatch(std::string raw) {
    auto parsed = ParseJSON(raw);
    if (!parsed) {
        Log("[ws] invalid message format: {}", parsed.error().text);
        co_return;
    }
    std::string type;
    if (!parsed->is_null()) {  // null decodes like an object without members
        if (!parsed->is_object()) {
            Log("[ws] invalid message format: message is not a JSON object");
            co_return;
        }
        auto it = parsed->find("type");
        if (it != parsed->end() && !it->is_null()) {
            if (!it->is_string()) {
                Log("[ws] invalid message format: \"type\" is not a string");
                co_return;
            }
            type = it->get<std::string>();
        }
    }
    if (type.size() >= 6 && type.compare(0, 6, "punch_") == 0) {
        Handler h = punchHandler_;
        if (h) {
            co_await h(std::move(raw));
        } else {
            Log("[ws] punch message {} dropped: no punch handler registered", Quote(type));
        }
        co_return;
    }
    if (type == "auth_ack") co_return;
    Handler h = messageHandler_;
    if (h) co_await h(std::move(raw));
}

WSClient::WSClient(asio::any_io_executor ex, WSTimings t) : impl_(std::make_unique<Impl>(ex, t)) {}

WSClient::~WSClient() {
    // Close should have been awaited; make sure no socket is left open in any case.
    impl_->isDone_ = true;
    fire(impl_->done_);
    if (impl_->conn_) impl_->conn_->CloseSocket();
    if (impl_->dialing_) impl_->dialing_->CloseSocket();
}

void WSClient::Connect(std::string url) {
    impl_->baseURL_ = std::move(url);
    impl_->tasks_.Spawn(impl_->run(), "[ws] connection");
}

void WSClient::SetToken(std::string token) { impl_->token_ = std::move(token); }

std::string WSClient::Token() const { return impl_->token_; }

void WSClient::connectWS(std::string roomID) {
    impl_->roomID_ = std::move(roomID);
    Log("[ws] connectWS: room={} url={}", impl_->roomID_, RedactURL(impl_->getURL()));
    if (impl_->conn_) {
        auto c = std::move(impl_->conn_);
        impl_->conn_.reset();
        c->CloseSocket();
        Log("[ws] closing current connection to reconnect with room");
    } else {
        Log("[ws] connectWS: will connect on next reconnect cycle");
    }
}

void WSClient::ReconnectNow() {
    if (impl_->conn_) {
        impl_->conn_->CloseSocket();
        impl_->conn_.reset();
    }
    impl_->forceReconnect_.try_send(error_code{});  // one pending request is enough
}

Result<> WSClient::Impl::send(const json& msg) {
    if (isDone_) return {};
    std::string text = DumpJSON(msg);
    if (!send_.try_send(error_code{}, std::move(text))) Log("[ws] send buffer full, dropping message");
    return {};
}

Result<> WSClient::Send(const json& msg) { return impl_->send(msg); }

void WSClient::SetPunchHandler(Handler fn) { impl_->punchHandler_ = std::move(fn); }

void WSClient::SetMessageHandler(Handler fn) { impl_->messageHandler_ = std::move(fn); }

bool WSClient::IsConnected() const { return impl_->connected_; }

asio::awaitable<void> WSClient::Close() {
    impl_->isDone_ = true;
    fire(impl_->done_);
    if (impl_->conn_) impl_->conn_->CloseSocket();
    if (impl_->dialing_) impl_->dialing_->CloseSocket();
    co_await impl_->tasks_.Wait();
}

}  // namespace launcher

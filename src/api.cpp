/*
 * Runs a loopback-only HTTP/1.1 server. Its own routes report on, start and stop the DS and the
 * game through ProcessManager, and read and save the two configured program paths; auth, room and
 * GUI routes go to handlers supplied by the caller. Start builds the route table, binds the
 * acceptor and spawns an accept loop, and each accepted socket gets a session coroutine that reads
 * requests with Beast under read, idle and write deadlines. Each request that is read goes through
 * serve: Host and Origin checks, path cleaning with a 301 redirect, percent-decoding, then route
 * matching with 404 or 405 answers. Shutdown stops accepting, cancels idle connections and waits
 * for the tasks within a deadline.
 */
#include "api.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log.hpp"
#include "task_group.hpp"

namespace launcher {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t kMaxBody = 1024 * 1024;  // larger request bodies get 413
constexpr std::size_t kReadChunk = 1024;         // first read of each request
// The accept back-off doubles from 5 ms after each consecutive error (5, 10, 20 ... 640 ms), is
// capped at 1 s, and returns to 5 ms after a successful accept.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// A reply as it goes out: the handler's record plus the headers of the routing rules.
struct Reply {
    ApiReply reply;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A plain-text reply marked nosniff, used for the routing-level errors and the refusals of
// unreadable requests.
Reply plainText(int status, std::string body) {
    Reply r{ApiReply{status, "text/plain; charset=utf-8", std::move(body)}, {}};
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

// Maps only A to Z, so the result does not depend on the locale.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

// Compares the two strings case-insensitively over ASCII letters; different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    return true;
}

// The clean form of a path: "//", "." and ".." segments resolved; a trailing slash is kept.
std::string cleanPath(std::string_view p) {
    // The loop runs to i == p.size() so the last segment is seen even without a trailing slash.
    // For example, "/a//b/./c/../" keeps a and b and gives "/a/b/", and a ".." above the root is
    // dropped, so "/../x" gives "/x".
    if (p.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view seg = p.substr(i, slash - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = slash + 1;
    }
    std::string out;
    for (auto seg : parts) {
        out += '/';
        out += seg;
    }
    // Checked before the trailing slash is added, so "/a/.." and "//" both give "/" and not "//".
    if (out.empty()) return "/";
    if (p.back() == '/') out += '/';
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each %XX into one byte and leaves '+' and every other character as it is. A '%' followed
// by fewer than two characters, as in "%4", or by a non-hex digit gives nullopt, which serve
// answers with 400.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The segments of a path that begins with "/": "/" has none, "/a/" has "a" and "".
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segs;
    // The callers pass paths beginning with '/': literal route paths, or a target already checked
    // to start with '/'.
    path.remove_prefix(1);
    if (path.empty()) return segs;
    std::size_t i = 0;
    while (true) {
        std::size_t slash = path.find('/', i);
        // An npos length takes the rest of the view, so the last segment has no slash to end it.
        segs.push_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return segs;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A Host header naming this machine's loopback: 127.0.0.1, localhost or [::1], with or without
// a port. Anything else may be a DNS name rebound to 127.0.0.1 by a web page.
bool loopbackHost(std::string_view host) {
    // Example: "[::1]:8080" splits into the name "[::1]" and the rest ":8080", and "LOCALHOST:80"
    // passes after lowering. A bare "::1" splits at its first colon, leaving an empty name that
    // fails.
    std::string h = lowerASCII(host);
    std::string_view name = h, rest;
    if (!h.empty() && h.front() == '[') {
        std::size_t close = h.find(']');
        if (close == std::string::npos) return false;
        name = std::string_view(h).substr(0, close + 1);
        rest = std::string_view(h).substr(close + 1);
    } else if (std::size_t colon = h.find(':'); colon != std::string::npos) {
        name = std::string_view(h).substr(0, colon);
        rest = std::string_view(h).substr(colon);
    }
    if (!rest.empty()) {
        // The rest must be a colon followed by one to five digits; the digits are not checked
        // against the 0 to 65535 range.
        if (rest.size() < 2 || rest.size() > 6 || rest.front() != ':') return false;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return false;
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool ownOrigin(std::string_view origin, std::uint16_t port) {
    std::string o = lowerASCII(origin);
    std::string p = fmt::format(":{}", port);
    if (o == "http://127.0.0.1" + p || o == "http://localhost" + p) return true;
    return port == 80 && (o == "http://127.0.0.1" || o == "http://localhost");
}

// A member by its exact key, or failing that by the key without regard to letter case.
const json* findMember(const json& object, std::string_view key) {
    // The exact key is tried first, so with both "ds_path" and "DS_PATH" present the exact one
    // wins; otherwise the first case-insensitive match in iteration order is used.
    if (auto it = object.find(key); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalFold(it.key(), key)) return &*it;
    return nullptr;
}

}  // namespace

// Holds the server's state for APIServer: the route table, the acceptor, the task group that owns
// the accept loop and every session, and the set of live connections that Shutdown uses.
struct APIServer::Impl {
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{id}" matches one non-empty segment
        ApiHandler handler;
    };

    // One live connection, known to Shutdown so that it can close the idle ones.
    struct Conn {
        // Points at the stream that is local to the session coroutine; it stays valid only while
        // the Conn is in conns_, and session erases it before the stream goes away.
        beast::tcp_stream* stream;
        // True only while the session waits for the first bytes of a new request, so Shutdown
        // cancels connections between requests and never in the middle of one.
        bool idle = false;
    };

    Impl(asio::any_io_executor ex, ProcessManager& pm, Config& cfg, std::function<bool()> lobbyConnected,
         RouteHandlers extra, ApiTimings t)
        : pm_(pm),
          cfg_(cfg),
          lobbyConnected_(std::move(lobbyConnected)),
          extra_(std::move(extra)),
          timings_(t),
          acceptor_(ex),
          tasks_(ex) {}

    void addRoute(std::string method, std::string_view path, ApiHandler handler) {
        if (!handler) return;  // the component that serves it has not filled it in
        std::vector<std::string> segs;
        // Copied into strings because splitPath returns views into path.
        for (auto s : splitPath(path)) segs.emplace_back(s);
        routes_.push_back(Route{std::move(method), std::move(segs), std::move(handler)});
    }

    template <class Fn>
    ApiHandler own(Fn fn) {
        // Captures this, so these handlers live only as long as the Impl.
        return [this, fn](ApiRequest req) { return (this->*fn)(std::move(req)); };
    }

    // The route table, in its fixed order.
    void buildRoutes() {
        // Cleared first, so calling start again does not add each route twice. Order matters
        // because serve takes the first route whose path and method both match, while the 405
        // Allow list gathers the methods of every route whose path matches.
        routes_.clear();
        addRoute("GET", "/api/status", own(&Impl::statusHandler));
        addRoute("GET", "/api/health", own(&Impl::healthHandler));
        addRoute("GET", "/api/ds/status", own(&Impl::dsStatusHandler));
        addRoute("POST", "/api/ds/start", own(&Impl::dsStartHandler));
        addRoute("POST", "/api/ds/stop", own(&Impl::dsStopHandler));
        addRoute("GET", "/api/game/status", own(&Impl::gameStatusHandler));
        addRoute("POST", "/api/game/start", own(&Impl::gameStartHandler));
        addRoute("POST", "/api/game/stop", own(&Impl::gameStopHandler));
        addRoute("POST", "/api/auth/login", extra_.authLogin);
        addRoute("POST", "/api/auth/register", extra_.authRegister);
        addRoute("GET", "/api/auth/status", extra_.authStatus);
        addRoute("POST", "/api/auth/logout", extra_.authLogout);
        addRoute("GET", "/api/rooms", extra_.listRoomsHandler);
        addRoute("POST", "/api/rooms", extra_.createRoomHandler);
        addRoute("GET", "/api/rooms/sync", extra_.syncRoomsHandler);
        addRoute("GET", "/api/rooms/active", extra_.activeRoomHandler);
        addRoute("POST", "/api/rooms/{id}/join", extra_.joinRoomHandler);
        addRoute("POST", "/api/rooms/{id}/leave", extra_.leaveRoomHandler);
        addRoute("GET", "/", extra_.guiHandler);
        addRoute("GET", "/api/config", own(&Impl::configGetHandler));
        addRoute("POST", "/api/config", own(&Impl::configPostHandler));
    }

    void start(std::int64_t port) {
        buildRoutes();
        started_ = true;
        // Logged before the port is checked or bound; a failure logs a server error and returns
        // with no accept loop, leaving Port at 0.
        Log("[api] listening on 127.0.0.1:{}", port);
        boost::system::error_code ec;
        std::string addr = fmt::format("listen tcp 127.0.0.1:{}", port);
        if (port < 0 || port > 65535) {
            Log("[api] server error: {}", Fail(addr, make_error_code(boost::system::errc::invalid_argument)));
            return;
        }
        // Loopback only: whoever reaches this API can set a program path and start it.
        tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
        if (acceptor_.open(ep.protocol(), ec); !ec)
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            Log("[api] server error: {}", Fail(addr, ec));
            return;
        }
        // Read back from the socket, so start(0) reports the port the system chose; the error is
        // ignored.
        port_ = acceptor_.local_endpoint(ec).port();
        tasks_.Spawn(acceptLoop(), "[api] accept loop");
    }

    // Ends when Shutdown closes the acceptor.
    asio::awaitable<void> acceptLoop() {
        auto backoff = std::chrono::steady_clock::duration(kAcceptBackoffMin);
        while (!stopping_) {
            auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
            // Closing the acceptor completes the pending accept with an error. Checking stopping_
            // before the error branch ends the loop instead of logging that error and sleeping.
            if (stopping_) break;
            if (ec) {
                // Out of descriptors and the like: wait and try again, as the load may pass.
                Log("[api] accept error: {}; retrying in {}", ec.message(), FormatDuration(backoff));
                co_await Sleep(backoff);
                backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kAcceptBackoffMax);
                continue;
            }
            backoff = kAcceptBackoffMin;
            tasks_.Spawn(session(std::move(socket)), "[api] connection");
        }
    }

    // One connection: requests one after another until the client closes, a deadline passes, a
    // request cannot be read, the client asks to close, or the server shuts down.
    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        Conn conn{&stream};
        // Registered so that Shutdown can cancel this connection while it is idle. Every exit from
        // the loop passes the erase below, before stream and conn are destroyed.
        conns_.insert(&conn);
        beast::flat_buffer buffer;
        // The first request must arrive whole within the read deadline from the accept.
        stream.expires_after(timings_.read);
        bool first = true;
        while (!stopping_) {
            // The buffer may already hold bytes of a pipelined request left over by the previous
            // parse; those are used directly, with no wait and without marking the connection
            // idle.
            if (buffer.size() == 0) {
                // The first request keeps the read deadline set at accept; later waits between
                // requests get the idle deadline instead.
                if (!first) stream.expires_after(timings_.idle);
                conn.idle = true;
                // Reads at most 1024 bytes, only to learn that a request has started;
                // async_read_header goes on from the buffer.
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
                conn.idle = false;
                if (ec) break;
                buffer.commit(n);
            }
            // Later requests: the read deadline runs from their first byte.
            if (!first) stream.expires_after(timings_.read);
            first = false;

            // A new parser for each request. A body over 1 MiB fails with body_limit, which refuse
            // answers with 413.
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxBody);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
            // Header done but message not done means a body follows. A client that sent Expect:
            // 100-continue on HTTP/1.1 or later is told to go on before the body is read.
            if (!ec && !parser.is_done()) {
                const auto& head = parser.get();
                if (head.version() >= 11 && equalFold(head[http::field::expect], "100-continue")) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
                    if (wec) break;
                }
                auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
                ec = rec;
            }
            if (ec) {
                co_await refuse(stream, ec);
                break;
            }
            // The reply must be out within the write deadline from the end of the request.
            stream.expires_after(timings_.write);
            auto& req = parser.get();
            Reply out = co_await serve(req);
            // Set to false once shutdown begins, so a busy connection closes after its current
            // reply.
            bool keepAlive = req.keep_alive() && !stopping_;
            if (!co_await writeReply(stream, req, std::move(out), keepAlive)) break;
            if (!keepAlive) break;
        }
        conns_.erase(&conn);
        boost::system::error_code ignored;
        // Sends FIN before closing, so the client sees an orderly end after the last reply.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    }

    // The reply to a request that could not be read, where one is owed; the connection closes.
    asio::awaitable<void> refuse(beast::tcp_stream& stream, boost::system::error_code ec) {
        std::optional<Reply> out;
        // Beast's body and header limits get 413 and 431. Other HTTP parse errors get 400, except
        // end_of_stream and partial_message, where the client closed the connection. Timeouts,
        // resets and other non-HTTP errors get no reply.
        if (ec == http::error::body_limit) {
            out = plainText(413, "413 Request Entity Too Large");
        } else if (ec == http::error::header_limit) {
            out = plainText(431, "431 Request Header Fields Too Large");
        } else if (ec.category() == make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            out = plainText(400, "400 Bad Request");
        }
        if (!out) co_return;  // closed, timed out or reset: nobody to answer
        // The reply is always HTTP/1.1 with Connection: close, since the connection ends after it.
        http::response<http::string_body> res{static_cast<http::status>(out->reply.status), 11};
        res.set(http::field::content_type, out->reply.contentType);
        for (auto& [f, v] : out->headers) res.set(f, v);
        res.body() = std::move(out->reply.body);
        res.prepare_payload();
        res.keep_alive(false);
        stream.expires_after(timings_.write);
        co_await http::async_write(stream, res, kNoThrow);
    }

    asio::awaitable<bool> writeReply(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                     Reply out, bool keepAlive) {
        // The reply uses the request's HTTP version. keep_alive sets the Connection header to fit
        // that version.
        http::response<http::string_body> res{static_cast<http::status>(out.reply.status), req.version()};
        if (!out.reply.contentType.empty()) res.set(http::field::content_type, out.reply.contentType);
        for (auto& [f, v] : out.headers) res.set(f, v);
        res.body() = std::move(out.reply.body);
        res.prepare_payload();
        res.keep_alive(keepAlive);
        // A HEAD request gets only the header, so no body bytes follow on a connection that may
        // stay open.
        if (req.method() == http::verb::head) {
            // Headers only; Content-Length still tells the size of the body a GET would get.
            http::response_serializer<http::string_body> sr(res);
            auto [ec, n] = co_await http::async_write_header(stream, sr, kNoThrow);
            co_return !ec;
        }
        auto [ec, n] = co_await http::async_write(stream, res, kNoThrow);
        co_return !ec;
    }

    // The security checks, the routing rules and the handler.
    asio::awaitable<Reply> serve(const http::request<http::string_body>& req) {
        // Exactly one Host header naming loopback is required; a missing, repeated or foreign Host
        // gets 403. Requests with no Origin header pass, but every Origin that is present must be
        // this server's own.
        if (req.count(http::field::host) != 1 || !loopbackHost(req[http::field::host]))
            co_return Reply{ErrorReply(403, "forbidden host"), {}};
        for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it)
            if (!ownOrigin(it->value(), port_)) co_return Reply{ErrorReply(403, "forbidden origin"), {}};

        std::string_view target = req.target();
        if (target.empty() || target.front() != '/') co_return plainText(400, "400 Bad Request");
        std::size_t q = target.find('?');
        std::string_view path = target.substr(0, q);
        // The query keeps its leading '?', so it can be appended to the redirect location as it
        // is.
        std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q);

        std::string clean = cleanPath(path);
        // The raw path is cleaned before decoding. "/api//status?x=1" gets a 301 to
        // "/api/status?x=1", while "%2e%2e" is not resolved because it is still encoded at this
        // point.
        if (clean != path) {
            std::string location = clean + std::string(query);
            // Only GET and HEAD get a body. An empty content type makes writeReply send no
            // Content-Type header.
            Reply r{ApiReply{301, "", ""}, {}};
            r.headers.emplace_back("Location", location);
            if (req.method() == http::verb::get || req.method() == http::verb::head) {
                r.reply.contentType = "text/html; charset=utf-8";
                r.reply.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(location));
            }
            co_return r;
        }

        std::vector<std::string> segs;
        // Segments are decoded after splitting, so "%2F" becomes a '/' inside one segment and adds
        // no path level.
        for (auto raw : splitPath(path)) {
            auto decoded = percentDecode(raw);
            if (!decoded) co_return plainText(400, "400 Bad Request");
            segs.push_back(std::move(*decoded));
        }

        std::string method(req.method_string());
        const Route* found = nullptr;
        std::map<std::string, std::string> params;
        std::set<std::string> allowed;
        // Every route is scanned. For example, POST /api/status matches no method, so allowed is
        // {GET}, HEAD is added, and the 405 carries "Allow: GET, HEAD", in std::set order.
        for (const auto& route : routes_) {
            std::map<std::string, std::string> p;
            if (!matches(route, segs, p)) continue;
            allowed.insert(route.method);
            // A HEAD request is served by the GET handler; writeReply then leaves out the body.
            if (!found && (route.method == method || (method == "HEAD" && route.method == "GET"))) {
                found = &route;
                params = std::move(p);
            }
        }
        if (!found) {
            if (allowed.empty()) co_return plainText(404, "404 page not found\n");
            if (allowed.count("GET")) allowed.insert("HEAD");
            std::string allow;
            for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
            Reply r = plainText(405, "Method Not Allowed\n");
            r.headers.emplace_back("Allow", allow);
            co_return r;
        }
        // The handler gets the path as it arrived (clean but not decoded), the params filled from
        // "{id}", and the body.
        ApiRequest areq{method, std::string(path), std::move(params), req.body()};
        ApiReply reply = co_await found->handler(std::move(areq));
        co_return Reply{std::move(reply), {}};
    }

    static bool matches(const Route& route, const std::vector<std::string>& segs,
                        std::map<std::string, std::string>& params) {
        // A trailing slash adds an empty last segment: "/api/rooms/" has three segments against
        // the route's two, so it gets a 404.
        if (route.segments.size() != segs.size()) return false;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            if (route.segments[i] == "{id}") {
                if (segs[i].empty()) return false;
                // Only the name "{id}" is recognized, and every placeholder writes the same "id"
                // key.
                params["id"] = segs[i];
            } else if (route.segments[i] != segs[i]) {
                return false;
            }
        }
        return true;
    }

    // --- Local endpoints ---

    asio::awaitable<ApiReply> statusHandler(ApiRequest) {
        // With no lobbyConnected callback, lobby_connected is reported as false.
        json v{{"ds_running", pm_.IsDSRunning()},
               {"game_running", pm_.IsGameRunning()},
               {"lobby_connected", lobbyConnected_ ? lobbyConnected_() : false}};
        co_return JSONReply(200, v);
    }

    asio::awaitable<ApiReply> healthHandler(ApiRequest) {
        co_return ApiReply{200, "application/json", R"({"status":"ok"})"};
    }

    asio::awaitable<ApiReply> dsStatusHandler(ApiRequest) {
        co_return JSONReply(200, json{{"pid", pm_.DSPid()}, {"running", pm_.IsDSRunning()}});
    }

    asio::awaitable<ApiReply> gameStatusHandler(ApiRequest) {
        co_return JSONReply(200, json{{"pid", pm_.GamePid()}, {"running", pm_.IsGameRunning()}});
    }

    asio::awaitable<ApiReply> dsStartHandler(ApiRequest) {
        // A start failure is logged and returned as 500 with the error text.
        if (auto r = pm_.StartDS(cfg_); !r) {
            Log("[api] ds start error: {}", r.error());
            co_return ErrorReply(500, r.error().text);
        }
        co_return JSONReply(200, json{{"pid", pm_.DSPid()}, {"status", "ok"}});
    }

    asio::awaitable<ApiReply> gameStartHandler(ApiRequest) {
        if (auto r = pm_.StartGame(cfg_); !r) {
            Log("[api] game start error: {}", r.error());
            co_return ErrorReply(500, r.error().text);
        }
        co_return JSONReply(200, json{{"pid", pm_.GamePid()}, {"status", "ok"}});
    }

    asio::awaitable<ApiReply> dsStopHandler(ApiRequest) {
        // Stop always answers ok once the process manager has finished stopping.
        co_await pm_.StopDS();
        co_return JSONReply(200, json{{"status", "ok"}});
    }

    asio::awaitable<ApiReply> gameStopHandler(ApiRequest) {
        co_await pm_.StopGame();
        co_return JSONReply(200, json{{"status", "ok"}});
    }

    asio::awaitable<ApiReply> configGetHandler(ApiRequest) {
        co_return JSONReply(200, json{{"ds_path", cfg_.DSPath}, {"game_path", cfg_.GamePath}});
    }

    asio::awaitable<ApiReply> configPostHandler(ApiRequest req) {
        auto parsed = ParseFirstJSON(req.body);
        // A body that cannot be parsed gets 400 with the parser's message.
        if (!parsed) co_return ErrorReply(400, "invalid JSON: " + parsed.error().text);
        const json& v = *parsed;
        std::string paths[2];
        const char* keys[2] = {"ds_path", "game_path"};
        if (!v.is_null()) {  // null decodes to nothing and lands on the required check
            if (!v.is_object())
                co_return ErrorReply(
                    400, fmt::format("invalid JSON: cannot use {} as the request object", v.type_name()));
            for (int i = 0; i < 2; ++i) {
                const json* m = findMember(v, keys[i]);
                // Null and absent members are treated alike and end at the required check below.
                if (!m || m->is_null()) continue;
                if (!m->is_string())
                    co_return ErrorReply(400, fmt::format("invalid JSON: \"{}\" must be a string, not {}",
                                                          keys[i], m->type_name()));
                paths[i] = m->get<std::string>();
            }
        }
        // An empty string fails this check just as a missing member does.
        if (paths[0].empty() || paths[1].empty())
            co_return ErrorReply(400, "ds_path and game_path are required");

        // Change and save with no suspension in between: saves never interleave.
        cfg_.DSPath = paths[0];
        cfg_.GamePath = paths[1];
        // If saving fails, cfg_ keeps the new paths in memory even though the 500 reports the
        // failure.
        if (auto saved = SaveConfig(cfg_); !saved) {
            Log("[api] config save error: {}", saved.error());
            co_return ErrorReply(500, "save failed: " + saved.error().text);
        }
        Log("[api] config updated: ds={} game={}", paths[0], paths[1]);
        co_return JSONReply(200, json{{"status", "ok"}});
    }

    asio::awaitable<Result<>> shutdown() {
        // Before Start this does nothing and succeeds. After a Start whose bind failed, it still
        // goes through the steps below.
        if (!started_) co_return Result<>{};
        Log("[api] shutting down...");
        stopping_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // Port then reports 0, and ownOrigin checks any request still arriving against port 0.
        port_ = 0;
        // Idle connections go now; busy ones close after their reply.
        for (Conn* c : conns_)
            if (c->idle) c->stream->cancel();
        // Races the task group against the shutdown timer. If the timer wins (index 1), an error
        // is returned while sessions may still be running.
        auto r = co_await (tasks_.Wait() || Sleep(timings_.shutdown));
        if (r.index() == 1) co_return MakeError("context deadline exceeded");
        co_return Result<>{};
    }

    ProcessManager& pm_;
    Config& cfg_;
    std::function<bool()> lobbyConnected_;
    RouteHandlers extra_;
    ApiTimings timings_;
    std::vector<Route> routes_;
    tcp::acceptor acceptor_;
    TaskGroup tasks_;
    // Raw pointers to Conn objects that are local to session coroutines, added and removed by
    // session itself.
    std::unordered_set<Conn*> conns_;
    std::uint16_t port_ = 0;
    // Set at start even when binding fails, so Shutdown then still logs and closes.
    bool started_ = false;
    bool stopping_ = false;
};

APIServer::APIServer(asio::any_io_executor ex, ProcessManager& pm, Config& cfg,
                     std::function<bool()> lobbyConnected, RouteHandlers routes, ApiTimings timings)
    : impl_(std::make_unique<Impl>(ex, pm, cfg, std::move(lobbyConnected), std::move(routes), timings)) {}

APIServer::~APIServer() = default;

void APIServer::Start(std::int64_t port) { impl_->start(port); }

asio::awaitable<Result<>> APIServer::Shutdown() { return impl_->shutdown(); }

// 0 before a successful Start and again after Shutdown.
std::uint16_t APIServer::Port() const { return impl_->port_; }

}  // namespace launcher

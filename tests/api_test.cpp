// The local HTTP API over real loopback sockets: requests as raw bytes, replies compared exactly.
#include "api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "test_util.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace launcher::test;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

const ApiTimings kShortApi{std::chrono::milliseconds(600), std::chrono::seconds(10),
                           std::chrono::milliseconds(600), std::chrono::seconds(3)};
const ProcessTimings kShortProc{std::chrono::milliseconds(1500), std::chrono::milliseconds(20)};

class InDir {
public:
    explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The search position moves past the inserted text, so a replacement that contains `from` is not
// scanned again, e.g. each "{PORT}" becomes "8090" exactly once.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

asio::awaitable<tcp::socket> dial(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    co_return s;
}

// Everything the server sends until it closes the connection.
asio::awaitable<std::string> readAll(tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
        out.append(buf, n);
        if (ec) break;
    }
    co_return out;
}

// Relies on the server closing the connection after one reply, which the Connection: close header
// of get() and post() requests.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string request) {
    auto s = co_await dial(port);
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    co_return co_await readAll(s);
}

// One reply on a kept-alive connection (replies here always carry Content-Length).
asio::awaitable<std::string> readReply(tcp::socket& s, std::string& pending) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(pending), "\r\n\r\n", kNoThrow);
    if (ec) co_return "";
    std::string head = pending.substr(0, n);
    std::size_t len = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
        len = std::stoul(head.substr(at + 16));
    // A read error stops the loop early, so the reply returned is then shorter than its stated
    // length; with no Content-Length header, only the head is returned.
    while (pending.size() < n + len) {
        char buf[4096];
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
        if (rec) break;
        pending.append(buf, rn);
    }
    std::string reply = pending.substr(0, n + len);
    pending.erase(0, n + len);
    co_return reply;
}

// `extra` must be complete header lines, each ending in "\r\n". Connection: close makes exchange()
// end at the server's close.
std::string get(std::string path, std::string extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

// Content-Length is taken from body.size(), so an empty body sends "Content-Length: 0".
std::string post(std::string path, std::string body, std::string extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Replies are compared byte for byte, so the header order here must match the server's exactly.
std::string jsonReply(std::string status, std::string body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The plain-text error form carries a nosniff header; an optional extra header such as Allow goes
// just before Content-Length.
std::string textReply(std::string status, std::string extra, std::string body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kNotFound = textReply("404 Not Found", "", "404 page not found\n");
std::string methodNotAllowed(std::string allow) {
    return textReply("405 Method Not Allowed", "Allow: " + allow + "\r\n", "Method Not Allowed\n");
}
const std::string kForbiddenHost =
    jsonReply("403 Forbidden", "{\"error\":\"forbidden host\",\"status\":\"error\"}\n");
const std::string kForbiddenOrigin =
    jsonReply("403 Forbidden", "{\"error\":\"forbidden origin\",\"status\":\"error\"}\n");
// The health body is 15 bytes with no trailing newline, unlike the other JSON replies.
const std::string kHealth = jsonReply("200 OK", R"({"status":"ok"})");
const std::string kStatus =
    jsonReply("200 OK", "{\"ds_running\":false,\"game_running\":false,\"lobby_connected\":true}\n");

// `name` is printed when a row fails; the port is substituted into both the request and the
// expected reply.
struct Exchange {
    std::string name, request, reply;  // "{PORT}" stands for the server's port
};

// DSPath does not exist, so a start fails. GamePath contains &, < and > to check the escaping in
// /api/config.
Config testConfig() {
    Config c;
    c.DSPath = "/nonexistent/ds.exe";
    c.GamePath = "game & <sim>";
    c.Username = "player";
    c.Password = "secret";
    c.RoomID = "room-1";
    c.APIPort = 8090;
    c.DSFsltx = "fsgame.ltx";
    return c;
}

// A server with a running process manager for one test body; shut down at the end.
template <class Body>
void withServer(Config& cfg, RouteHandlers routes, ApiTimings t, Body body) {
    // Start(0) lets the system pick a free port. After the body runs, all processes are stopped
    // before Shutdown, which must then succeed. The callback returning true shows up as
    // "lobby_connected":true in kStatus.
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ProcessManager pm(ex, kShortProc);
        APIServer api(
            ex, pm, cfg, [] { return true; }, routes, t);
        api.Start(0);
        EXPECT_NE(api.Port(), 0);
        co_await body(api, pm);
        co_await pm.StopAll();
        auto r = co_await api.Shutdown();
        EXPECT_TRUE(r.has_value());
    }());
}

// The port is substituted per row because it is known only after Start.
asio::awaitable<void> runTable(std::uint16_t port, const std::vector<Exchange>& table) {
    for (const auto& e : table) {
        std::string p = std::to_string(port);
        std::string got = co_await exchange(port, replaceAll(e.request, "{PORT}", p));
        EXPECT_EQ(got, replaceAll(e.reply, "{PORT}", p)) << e.name;
    }
}

// Among the expected rules: HEAD gets the GET headers with no body; a 405 lists the allowed
// methods; the path is percent-decoded before routing; dot segments, double slashes and climbs
// above the root redirect to the cleaned path and keep the query; a trailing slash is a different
// path; an HTTP/1.0 reply has no Connection header.
TEST(APIServer, LocalEndpointsAndRoutingRules) {
    TempDir tmp;
    InDir in(tmp.Path());
    Config cfg = testConfig();
    const std::vector<Exchange> table = {
        {"health is 15 bytes", get("/api/health"), kHealth},
        {"health HEAD", "HEAD /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: "
         "close\r\n\r\n"},
        {"status in key order", get("/api/status"), kStatus},
        {"ds status", get("/api/ds/status"), jsonReply("200 OK", "{\"pid\":0,\"running\":false}\n")},
        {"game status", get("/api/game/status"), jsonReply("200 OK", "{\"pid\":0,\"running\":false}\n")},
        {"config shows the two paths only, escaped", get("/api/config"),
         jsonReply(
             "200 OK",
             "{\"ds_path\":\"/nonexistent/ds.exe\",\"game_path\":\"game \\u0026 \\u003csim\\u003e\"}\n")},
        {"start of a missing program", post("/api/ds/start", ""),
         jsonReply("500 Internal Server Error",
                   "{\"error\":\"start ds: /nonexistent/ds.exe: No such file or "
                   "directory\",\"status\":\"error\"}\n")},
        {"stop with nothing running", post("/api/game/stop", "ignored"),
         jsonReply("200 OK", "{\"status\":\"ok\"}\n")},
        {"GET on a POST route", get("/api/ds/start"), methodNotAllowed("POST")},
        {"HEAD on a POST route", "HEAD /api/ds/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\nAllow: POST\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"},
        {"DELETE on the config",
         "DELETE /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         methodNotAllowed("GET, HEAD, POST")},
        {"unknown method", "BREW /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         methodNotAllowed("GET, HEAD")},
        {"unknown path", get("/api/unknown"), kNotFound},
        {"no page yet", get("/"), kNotFound},
        {"index.html", get("/index.html"), kNotFound},
        {"trailing slash is another path", get("/api/status/"), kNotFound},
        {"percent-escaped literal", get("/api/%73tatus"), kStatus},
        {"bad escape", get("/api/%zz"), textReply("400 Bad Request", "", "400 Bad Request")},
        {"double slash", get("//api/status"),
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
         "/api/status\r\n"
         "Content-Length: 46\r\nConnection: close\r\n\r\n<a href=\"/api/status\">Moved Permanently</a>.\n\n"},
        {"dot segment keeps the query", get("/api/./status?a=1&b=2"),
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
         "/api/status?a=1&b=2\r\nContent-Length: 58\r\nConnection: close\r\n\r\n<a "
         "href=\"/api/status?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
        {"dot-dot on a POST", post("/api/x/../ds/stop", ""),
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/ds/stop\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"above the root", get("/../../api/health"),
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
         "/api/health\r\n"
         "Content-Length: 46\r\nConnection: close\r\n\r\n<a href=\"/api/health\">Moved Permanently</a>.\n\n"},
        {"query ignored by routing", get("/api/health?x=1"), kHealth},
        {"HTTP/1.0 without keep-alive", "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
         "15\r\n\r\n{\"status\":\"ok\"}"},
        {"garbage request line", "hello\r\n\r\n", textReply("400 Bad Request", "", "400 Bad Request")},
    };
    // No route handlers are installed, so "/" and the room paths answer 404.
    withServer(cfg, {}, kShortApi, [&](APIServer& api, ProcessManager&) -> asio::awaitable<void> {
        co_await runTable(api.Port(), table);
    });
}

TEST(APIServer, SecurityDecisions) {
    TempDir tmp;
    InDir in(tmp.Path());
    Config cfg = testConfig();
    auto host = [](std::string h) {
        return "GET /api/health HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n";
    };
    const std::vector<Exchange> table = {
        {"host with port", host("127.0.0.1:{PORT}"), kHealth},
        {"localhost", host("LocalHost:{PORT}"), kHealth},
        {"IPv6 loopback", host("[::1]:{PORT}"), kHealth},
        {"IPv6 loopback without port", host("[::1]"), kHealth},
        {"rebound name", host("evil.example:{PORT}"), kForbiddenHost},
        {"loopback as a prefix", host("127.0.0.1.evil.example"), kForbiddenHost},
        {"bad port", host("localhost:80x"), kForbiddenHost},
        {"no Host", "GET /api/health HTTP/1.0\r\n\r\n",
         "HTTP/1.0 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: "
         "44\r\n\r\n{\"error\":\"forbidden host\",\"status\":\"error\"}\n"},
        {"own origin", get("/api/status", "Origin: http://127.0.0.1:{PORT}\r\n"), kStatus},
        {"own origin by name", get("/api/status", "Origin: http://localhost:{PORT}\r\n"), kStatus},
        {"foreign origin", get("/api/status", "Origin: http://evil.example\r\n"), kForbiddenOrigin},
        {"other port", get("/api/status", "Origin: http://127.0.0.1:1\r\n"), kForbiddenOrigin},
        {"https origin", get("/api/status", "Origin: https://127.0.0.1:{PORT}\r\n"), kForbiddenOrigin},
        {"null origin", get("/api/status", "Origin: null\r\n"), kForbiddenOrigin},
        {"foreign origin may not start", post("/api/ds/start", "", "Origin: http://evil.example\r\n"),
         kForbiddenOrigin},
        {"body too large", "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n",
         textReply("413 Payload Too Large", "", "413 Request Entity Too Large")},
        {"headers too large", get("/api/health", "X-Big: " + std::string(9000, 'a') + "\r\n"),
         textReply("431 Request Header Fields Too Large", "", "431 Request Header Fields Too Large")},
    };
    withServer(cfg, {}, kShortApi, [&](APIServer& api, ProcessManager&) -> asio::awaitable<void> {
        co_await runTable(api.Port(), table);
        // A body of exactly 1 MiB is still read and answered.
        std::string big = "{\"ds_path\":\"a\",\"game_path\":\"b\",\"pad\":\"";
        big += std::string(1048576 - big.size() - 2, 'x') + "\"}";
        EXPECT_EQ(big.size(), 1048576u);
        std::string got = co_await exchange(api.Port(), post("/api/config", big));
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    });
}

TEST(APIServer, ConfigurationUpdates) {
    TempDir tmp;
    InDir in(tmp.Path());
    Config cfg = testConfig();
    // The expected text is taken from ParseFirstJSON's own error, so these rows follow the
    // parser's wording rather than fixing it here.
    auto invalid = [](std::string body) {
        auto parsed = ParseFirstJSON(body);
        return jsonReply(
            "400 Bad Request",
            DumpJSON(json{{"error", "invalid JSON: " + parsed.error().text}, {"status", "error"}}) + "\n");
    };
    const std::string required = jsonReply(
        "400 Bad Request", "{\"error\":\"ds_path and game_path are required\",\"status\":\"error\"}\n");
    const std::string ok = jsonReply("200 OK", "{\"status\":\"ok\"}\n");
    struct Case {
        std::string body, reply, ds, game;  // ds/game: the paths afterwards
    };
    // Keys are matched case-insensitively, with an exact-case key winning over a folded one; text
    // after the first JSON value is ignored. A missing, null or empty path is "required", but a
    // single space is accepted.
    const std::vector<Case> cases = {
        {"", invalid(""), "", ""},
        {"not json", invalid("not json"), "", ""},
        {"{\"ds_path\":", invalid("{\"ds_path\":"), "", ""},
        {"[1,2]",
         jsonReply(
             "400 Bad Request",
             "{\"error\":\"invalid JSON: cannot use array as the request object\",\"status\":\"error\"}\n"),
         "", ""},
        {"\"text\"",
         jsonReply(
             "400 Bad Request",
             "{\"error\":\"invalid JSON: cannot use string as the request object\",\"status\":\"error\"}\n"),
         "", ""},
        {R"({"ds_path":5,"game_path":"g"})",
         jsonReply("400 Bad Request",
                   "{\"error\":\"invalid JSON: \\\"ds_path\\\" must be a string, not "
                   "number\",\"status\":\"error\"}\n"),
         "", ""},
        {"null", required, "", ""},
        {R"({"ds_path":"d.exe"})", required, "", ""},
        {R"({"ds_path":"","game_path":"g"})", required, "", ""},
        {R"({"ds_path":null,"game_path":"g"})", required, "", ""},
        {R"({"DS_Path":"D.exe","GAME_PATH":"G.exe","other":1} trailing words)", ok, "D.exe", "G.exe"},
        {R"({"ds_path":"exact","DS_PATH":"folded","game_path":" "})", ok, "exact", " "},
    };
    LogCapture log;
    withServer(cfg, {}, kShortApi, [&](APIServer& api, ProcessManager&) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            // Both paths are cleared before each row, so a refused body must leave them empty.
            cfg.DSPath = "";
            cfg.GamePath = "";
            std::string got = co_await exchange(api.Port(), post("/api/config", c.body));
            EXPECT_EQ(got, c.reply) << c.body;
            EXPECT_EQ(cfg.DSPath, c.ds) << c.body;
            EXPECT_EQ(cfg.GamePath, c.game) << c.body;
        }
        // The "config updated" line is logged on success. The file on disk then holds the last
        // successful update.
        EXPECT_TRUE(log.Has("[api] config updated: ds=D.exe game=G.exe"));
        auto saved = LoadConfig(tmp.Path() / "launcher.json");
        EXPECT_EQ(saved.DSPath, "exact");
        EXPECT_EQ(saved.GamePath, " ");

        // launcher.json cannot be replaced: the paths stay changed in memory.
        fs::remove(tmp.Path() / "launcher.json");
        fs::create_directory(tmp.Path() / "launcher.json");
        std::string got =
            co_await exchange(api.Port(), post("/api/config", R"({"ds_path":"n1","game_path":"n2"})"));
        EXPECT_NE(got.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << got;
        EXPECT_NE(got.find("{\"error\":\"save failed: "), std::string::npos) << got;
        EXPECT_TRUE(log.HasPrefix("[api] config save error: "));
        got = co_await exchange(api.Port(), get("/api/config"));
        EXPECT_EQ(got, jsonReply("200 OK", "{\"ds_path\":\"n1\",\"game_path\":\"n2\"}\n"));
    });
}

// Only the handlers set here are routed; leave stays unset and answers 404. The echo handler shows
// the params and the method exactly as the handler receives them.
TEST(APIServer, RouteHandlersOfOtherComponentsSlotIn) {
    Config cfg = testConfig();
    RouteHandlers routes;
    auto echo = [](ApiRequest r) -> asio::awaitable<ApiReply> {
        co_return JSONReply(200, json{{"id", r.params["id"]}, {"method", r.method}, {"body", r.body}});
    };
    routes.joinRoomHandler = echo;
    routes.listRoomsHandler = echo;
    routes.createRoomHandler = echo;
    routes.guiHandler = [](ApiRequest) -> asio::awaitable<ApiReply> {
        co_return ApiReply{200, "text/html; charset=utf-8", "<p>page</p>"};
    };
    const std::vector<Exchange> table = {
        {"id decoded", post("/api/rooms/a%20b%2Fc/join", "x"),
         jsonReply("200 OK", "{\"body\":\"x\",\"id\":\"a b/c\",\"method\":\"POST\"}\n")},
        {"empty id is not clean", post("/api/rooms//join", ""),
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /api/rooms/join\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"GET on join", get("/api/rooms/r1/join"), methodNotAllowed("POST")},
        {"leave not served yet", post("/api/rooms/r1/leave", ""), kNotFound},
        {"two methods on one path", "PUT /api/rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         methodNotAllowed("GET, HEAD, POST")},
        {"list", get("/api/rooms"), jsonReply("200 OK", "{\"body\":\"\",\"id\":\"\",\"method\":\"GET\"}\n")},
        {"page", get("/"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 11\r\nConnection: "
         "close\r\n\r\n<p>page</p>"},
        {"page is the root only", get("/index.html"), kNotFound},
    };
    withServer(cfg, routes, kShortApi, [&](APIServer& api, ProcessManager&) -> asio::awaitable<void> {
        co_await runTable(api.Port(), table);
    });
}

TEST(APIServer, KeepAliveSlowAndIdleClients) {
    Config cfg = testConfig();
    withServer(cfg, {}, kShortApi, [&](APIServer& api, ProcessManager&) -> asio::awaitable<void> {
        auto port = api.Port();
        // Two requests in one write, then a third: all answered on one connection.
        auto s = co_await dial(port);
        // Two requests without Connection: close go out in one write. The keep-alive replies then
        // carry no Connection header, and readReply splits them using `pending`.
        std::string two =
            "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/status HTTP/1.1\r\nHost: "
            "localhost\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(two), asio::use_awaitable);
        std::string pending;
        EXPECT_EQ(co_await readReply(s, pending),
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                  "15\r\n\r\n{\"status\":\"ok\"}");
        std::string second = co_await readReply(s, pending);
        EXPECT_NE(second.find("\"lobby_connected\":true}\n"), std::string::npos);
        std::string third = "GET /api/ds/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(third), asio::use_awaitable);
        EXPECT_NE((co_await readReply(s, pending)).find("{\"pid\":0,\"running\":false}"), std::string::npos);

        // Hundreds of idle connections and one trickling client: others are still served.
        std::vector<tcp::socket> idle;
        // 300 connections are opened and never sent anything.
        for (int i = 0; i < 300; ++i) idle.push_back(co_await dial(port));
        auto trickler = co_await dial(port);
        // One byte every 50 ms: the 64-byte request takes about 3.2 s, so the server's read
        // deadline hits before the request is whole, and a failed write stops the loop.
        auto trickle = [&]() -> asio::awaitable<std::string> {
            std::string req = get("/api/health");
            for (char c : req) {
                auto [ec, n] = co_await asio::async_write(trickler, asio::buffer(&c, 1), kNoThrow);
                if (ec) break;
                co_await Sleep(50ms);
            }
            co_return "";
        };
        auto trickleDone = [&]() -> asio::awaitable<std::string> {
            // The && operator runs both coroutines at once and waits for both; readAll finishes
            // when the server closes the trickler.
            auto [got, unused] = co_await (readAll(trickler) && trickle());
            co_return got;
        };
        auto served = [&]() -> asio::awaitable<std::string> {
            co_return co_await exchange(port, get("/api/health"));
        };
        // The health exchange runs while the idle sockets and the trickler are still open, so it
        // shows they do not block other clients.
        auto [trickled, healthy] = co_await (trickleDone() && served());
        EXPECT_EQ(healthy, kHealth);
        EXPECT_EQ(trickled, "");  // the read deadline closed it before the request was whole

        // The idle connections are closed by the read deadline, without a reply.
        for (auto& c : idle) EXPECT_EQ(co_await readAll(c), "");
        // A kept-alive connection is closed after the idle time-out.
        EXPECT_EQ(co_await readAll(s), "");
    });
}

TEST(APIServer, ShutdownWaitsForAStopInProgress) {
    TempDir tmp;
    std::string done = (tmp.Path() / "done").string();
    fs::path script = tmp.Path() / "stubborn.sh";
    // The script ignores SIGINT (the ignored disposition survives exec), creates the done file,
    // then sleeps. An interrupt alone cannot end it, so the process manager has to force-kill it
    // after the 1.5 s grace period.
    std::ofstream(script) << "#!/bin/sh\ntrap '' INT\n: > " << done << "\nexec sleep 60\n";
    fs::permissions(script, fs::perms(0755));
    Config cfg = testConfig();
    cfg.DSPath = script.string();
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ProcessManager pm(ex, kShortProc);
        APIServer api(
            ex, pm, cfg, [] { return false; }, {}, kShortApi);
        api.Start(0);
        auto port = api.Port();
        std::string started = co_await exchange(port, post("/api/ds/start", ""));
        std::int64_t pid = pm.DSPid();
        EXPECT_EQ(started, jsonReply("200 OK", fmt::format("{{\"pid\":{},\"status\":\"ok\"}}\n", pid)));
        // A second start while the first process runs is refused with 500, and the reply names the
        // pid.
        std::string again = co_await exchange(port, post("/api/ds/start", ""));
        EXPECT_EQ(
            again,
            jsonReply(
                "500 Internal Server Error",
                fmt::format("{{\"error\":\"ds already running (pid {})\",\"status\":\"error\"}}\n", pid)));
        // Waits up to 250 × 20 ms = 5 s for the done file, so the trap is in place before the stop
        // is sent.
        for (int i = 0; i < 250 && !fs::exists(done); ++i) co_await Sleep(20ms);

        // `idle` never sends a request. `stopper` sends a stop on a kept-alive connection and then
        // waits for its reply.
        auto idle = co_await dial(port);
        auto stopper = co_await dial(port);
        std::string stopReq = "POST /api/ds/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(stopper, asio::buffer(stopReq), asio::use_awaitable);
        // The pause lets the stop start and block in its grace period; a status query during it
        // still answers, with running true.
        co_await Sleep(200ms);
        // Queries answer while the stop waits.
        EXPECT_EQ(co_await exchange(port, get("/api/ds/status")),
                  jsonReply("200 OK", fmt::format("{{\"pid\":{},\"running\":true}}\n", pid)));

        auto shut = [&]() -> asio::awaitable<Result<>> { co_return co_await api.Shutdown(); };
        // Shutdown runs while both sockets are read. The idle one is closed with no reply, and
        // Shutdown waits for the stop, which ends in a force-kill and an ok reply, before it
        // succeeds.
        auto [stopReply, idleReply, result] = co_await (readAll(stopper) && readAll(idle) && shut());
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(idleReply, "");
        EXPECT_EQ(stopReply, jsonReply("200 OK", "{\"status\":\"ok\"}\n"));
        EXPECT_TRUE(log.Has("[api] shutting down..."));
        EXPECT_TRUE(log.Has(fmt::format("[proc] DS didn't stop within 1.5s, force killing (pid {})", pid)));
        // No longer listening. (A connect would not tell: another test may have taken the port.)
        EXPECT_EQ(api.Port(), 0);
        co_await pm.StopAll();
    }());
}

TEST(APIServer, ShutdownDeadlineAndListenFailure) {
    TempDir tmp;
    std::string done = (tmp.Path() / "done").string();
    fs::path script = tmp.Path() / "stubborn.sh";
    std::ofstream(script) << "#!/bin/sh\ntrap '' INT\n: > " << done << "\nexec sleep 60\n";
    fs::permissions(script, fs::perms(0755));
    Config cfg = testConfig();
    cfg.GamePath = script.string();
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ProcessManager pm(ex, kShortProc);
        ApiTimings quick = kShortApi;
        // 300 ms is shorter than the 1.5 s stop grace period, so this Shutdown gives up with
        // "context deadline exceeded" while the stop is still waiting.
        quick.shutdown = 300ms;
        APIServer api(
            ex, pm, cfg, [] { return false; }, {}, quick);

        // Never started: nothing to do, nothing logged.
        EXPECT_TRUE((co_await api.Shutdown()).has_value());
        EXPECT_FALSE(log.Has("[api] shutting down..."));

        api.Start(0);
        auto port = api.Port();
        // A second server on the same port logs its listening line, then the error, and runs on.
        APIServer other(
            ex, pm, cfg, [] { return false; }, {}, quick);
        // Binding a port that is already in use does not throw. Port() stays 0, and both the
        // listening line and the error line are logged.
        other.Start(port);
        EXPECT_EQ(other.Port(), 0);
        EXPECT_TRUE(log.Has(fmt::format("[api] listening on 127.0.0.1:{}", port)));
        EXPECT_TRUE(log.Has(
            fmt::format("[api] server error: listen tcp 127.0.0.1:{}: Address already in use", port)));

        std::string started = co_await exchange(port, post("/api/game/start", ""));
        EXPECT_TRUE(started.starts_with("HTTP/1.1 200 OK")) << started;
        for (int i = 0; i < 250 && !fs::exists(done); ++i) co_await Sleep(20ms);
        auto stopper = co_await dial(port);
        co_await asio::async_write(stopper, asio::buffer(post("/api/game/stop", "")), asio::use_awaitable);
        co_await Sleep(100ms);
        auto r = co_await api.Shutdown();
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().text, "context deadline exceeded");
        }
        // The request in progress still completes; a second shutdown then finds nothing left.
        EXPECT_EQ(co_await readAll(stopper), jsonReply("200 OK", "{\"status\":\"ok\"}\n"));
        EXPECT_TRUE((co_await api.Shutdown()).has_value());
        // Shutdown also succeeds on the server whose listen failed.
        EXPECT_TRUE((co_await other.Shutdown()).has_value());
        co_await pm.StopAll();
    }());
}

}  // namespace
}  // namespace launcher

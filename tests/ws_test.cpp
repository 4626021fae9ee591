// The lobby WebSocket client against the real development lobby: URLs, authentication,
// reconnection and back-off, the outgoing queue, dispatch by type, TLS and proxies.
#include "ws.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cstdlib>

#include "devlobby_util.hpp"
#include "task_group.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::DevLobby;
using test::HttpCall;
using test::LogCapture;
using test::RunCo;
using test::WaitFor;
using test::WithPrefix;
using tcp = asio::ip::tcp;

// All six proxy variables, in both upper and lower case, are cleared around each test so the
// host's own proxy settings cannot change which dials are tunnelled.
const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// Every test starts without proxy settings and without a custom trust store.
class WSClientTest : public ::testing::Test {
protected:
    // setenv changes the whole process, so a variable one test sets would otherwise still be set
    // for every later test.
    void SetUp() override {
        for (const char* v : kProxyVars) ::unsetenv(v);
        ::unsetenv("SSL_CERT_FILE");
    }
    // Clearing again on teardown keeps variables set inside a test from reaching tests in other
    // suites as well.
    void TearDown() override { SetUp(); }
};

// The raw string is moved into the coroutine frame, so it outlives the handler call. The vector
// behind the pointer must outlive the client, which holds because each test awaits Close before
// its vector leaves scope.
asio::awaitable<void> record(std::vector<std::string>* into, std::string raw) {
    into->push_back(std::move(raw));
    co_return;
}

// Adapts a plain vector into a WSClient::Handler. The lambda captures the vector by reference, so
// each message the client dispatches is appended in arrival order.
WSClient::Handler recorder(std::vector<std::string>& into) {
    return [&into](std::string raw) { return record(&into, std::move(raw)); };
}

// Counts log lines that begin with prefix. The tests use it to assert exact numbers of
// connections, dial failures and format errors, not just their presence.
int countWith(const LogCapture& log, std::string_view prefix) {
    return static_cast<int>(WithPrefix(log.Lines(), prefix).size());
}

TEST(BuildRoomURL, Table) {
    struct Case {
        std::string base, room, token, want;
    } cases[] = {
        {"wss://lobby.example/ws", "", "", "wss://lobby.example/ws"},
        {"wss://lobby.example/ws/", "", "", "wss://lobby.example/ws/"},  // no room: base unchanged
        {"wss://lobby.example/ws", "", "tok123", "wss://lobby.example/ws?token=tok123"},
        {"wss://lobby.example/ws", "r1", "", "wss://lobby.example/ws/r1/"},
        {"wss://lobby.example/ws/", "r1", "", "wss://lobby.example/ws/r1/"},
        {"wss://lobby.example/ws///", "r1", "", "wss://lobby.example/ws/r1/"},
        {"wss://lobby.example/ws//", "r1", "tok123", "wss://lobby.example/ws/r1/?token=tok123"},
        {"ws://h:1/ws", "a b/c", "t&k=1", "ws://h:1/ws/a b/c/?token=t&k=1"},  // nothing escaped
    };
    // On a mismatch, the three inputs are printed so the failing row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(buildRoomURL(c.base, c.room, c.token), c.want)
            << c.base << " | " << c.room << " | " << c.token;
}

TEST_F(WSClientTest, ProxyFromEnvironmentTable) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string url, want;
    } cases[] = {
        {{}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:3128"}}, "wss://lobby.example/ws", "http://p:3128"},
        {{{"https_proxy", "http://q:3128"}}, "wss://lobby.example/ws", "http://q:3128"},
        {{{"HTTPS_PROXY", "http://p:3128"}}, "ws://lobby.example/ws", ""},  // ws uses HTTP_PROXY
        {{{"HTTP_PROXY", "http://p:8080"}}, "ws://lobby.example/ws", "http://p:8080"},
        {{{"HTTP_PROXY", "http://p:8080"}}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, "wss://lobbyexample/ws", "http://p:1"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.net, example"}}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "lobby.example"}}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example"}}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".lobby.example"}},
         "wss://lobby.example/ws",
         "http://p:1"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "wss://lobby.example/ws", ""},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}}, "wss://lobby.example/ws", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1"}}, "ws://127.0.0.1:9/ws", ""},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1:10"}}, "ws://127.0.0.1:9/ws", "http://p:1"},
    };
    // Each case starts from an empty environment; without this, a previous row's NO_PROXY would
    // still apply.
    for (const auto& c : cases) {
        SetUp();
        std::string desc;
        for (auto [k, v] : c.env) {
            ::setenv(k, v, 1);
            // desc lists the variables this row set, for the failure message.
            desc += std::string(k) + "=" + v + " ";
        }
        EXPECT_EQ(proxyForURL(c.url), c.want) << desc << c.url;
    }
}

// Incoming messages reach the handlers by type; malformed ones are logged and dropped.
TEST_F(WSClientTest, DispatchByType) {
    // Needs a running development lobby and a registered user's token; the lobby pushes arbitrary
    // raw frames to that user's socket through its dev endpoint.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string token = test::RegisterUser(lobby.Port(), "dispatch");
    ASSERT_FALSE(token.empty());
    LogCapture log;
    // State reaches the coroutine as parameters rather than captures; parameters are stored in the
    // coroutine frame, with lobby and log kept as references.
    RunCo([](DevLobby& lobby, std::string token, LogCapture& log) -> asio::awaitable<void> {
        WSClient c(co_await asio::this_coro::executor);
        std::vector<std::string> msgs, punches;
        c.SetMessageHandler(recorder(msgs));
        c.SetPunchHandler(recorder(punches));
        c.SetToken(token);
        c.Connect(lobby.WsURL());
        // The greeting must arrive before msgs is cleared below, or it could land after the clear
        // and break the exact comparison.
        EXPECT_TRUE(co_await WaitFor([&] { return !msgs.empty(); }));  // the lobby's greeting
        // Expected routing. auth_ack reaches neither handler. punch_to goes to the punch handler,
        // while a type of "punch" goes to the message handler. A missing type counts as a plain
        // message. A numeric type, non-JSON text and a JSON array are the malformed cases, dropped
        // with a log line.
        struct Push {
            std::string raw;
            bool toMessage, toPunch;
        } pushes[] = {
            {R"({"type":"auth_ack"})", false, false},
            {R"({"from":"x","type":"punch_to"})", false, true},
            {R"({"n":1,"type":"punch"})", true, false},
            {R"({"n":2})", true, false},
            {R"({"type":5})", false, false},
            {R"(not json)", false, false},
            {R"([1,2])", false, false},
            {R"({"type":"presence"})", true, false},
        };
        // Drops the greeting so only the pushes below are compared.
        msgs.clear();
        std::vector<std::string> wantMsgs, wantPunches;
        for (const auto& p : pushes) {
            // Each row is wrapped as {"raw": ...} and posted; the lobby relays the raw text
            // unchanged to this client's connection.
            auto r = HttpCall(lobby.Port(), "POST", "/api/dev/push/", token, DumpJSON(json{{"raw", p.raw}}));
            EXPECT_EQ(r.status, 200) << r.body;
            if (p.toMessage) wantMsgs.push_back(p.raw);
            if (p.toPunch) wantPunches.push_back(p.raw);
        }
        // Only msgs is waited on. The last push is a message, so if the frames are dispatched in
        // order, every earlier punch has been handled by the time msgs is full.
        EXPECT_TRUE(co_await WaitFor([&] { return msgs.size() >= wantMsgs.size(); }));
        EXPECT_EQ(msgs, wantMsgs);
        EXPECT_EQ(punches, wantPunches);
        // Three of the eight pushes are malformed: a numeric type, "not json" and "[1,2]".
        EXPECT_EQ(countWith(log, "[ws] invalid message format: "), 3);
        EXPECT_TRUE(log.Has("[ws] invalid message format: \"type\" is not a string"));

        // Without a punch handler a punch message is dropped with its type quoted.
        c.SetPunchHandler(nullptr);
        // The type contains a double quote, which the client's log line must show escaped with a
        // backslash.
        HttpCall(lobby.Port(), "POST", "/api/dev/push/", token,
                 DumpJSON(json{{"raw", R"({"type":"punch_req\"x"})"}}));
        EXPECT_TRUE(co_await WaitFor([&] {
            return log.Has("[ws] punch message \"punch_req\\\"x\" dropped: no punch handler registered");
        }));
        // Still one punch: with the handler cleared, the old recorder no longer receives punch
        // messages.
        EXPECT_EQ(punches.size(), 1u);
        co_await c.Close();
    }(lobby, token, log));
}

// Logged in, no room: the base URL with the token, and the authentication message first.
TEST_F(WSClientTest, LoggedInWithoutRoomAuthenticatesOnBaseURL) {
    // Without a room, the client dials the base URL with the token as a query and then
    // authenticates over the open socket.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string token = test::RegisterUser(lobby.Port(), "alice");
    LogCapture log;
    RunCo([](DevLobby& lobby, std::string token, LogCapture& log) -> asio::awaitable<void> {
        WSClient c(co_await asio::this_coro::executor);
        c.SetToken(token);
        c.Connect(lobby.WsURL());
        // The logged URL masks the token to its first four characters followed by "***".
        std::string want = "[ws] connected to " + lobby.WsURL() + "?token=" + token.substr(0, 4) + "***";
        EXPECT_TRUE(co_await WaitFor([&] { return log.Has(want); })) << want;
        EXPECT_TRUE(co_await WaitFor(
            [&] { return lobby.Log().find("ws #1 authenticated as alice") != std::string::npos; }));
        EXPECT_TRUE(c.IsConnected());
        // The lobby saw the authentication before anything else from this connection.
        auto events = WithPrefix(lobby.LogLines(), "[devlobby] ws #1 ");
        // Checking the size before indexing turns a short lobby log into a failed expectation
        // instead of an out-of-range access.
        EXPECT_GE(events.size(), 2u);
        if (events.size() >= 2) {
            EXPECT_EQ(events[1], "[devlobby] ws #1 authenticated as alice");
        }
        co_await c.Close();
        EXPECT_FALSE(c.IsConnected());
    }(lobby, token, log));
    // The token never appears in full in the client's log.
    for (const auto& l : log.Lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

// In a room: the room URL carries the token; no authentication message is sent.
TEST_F(WSClientTest, InRoomUsesRoomURLWithoutAuthMessage) {
    // Inside a room, the token travels in the room URL and the lobby identifies user and room from
    // that alone.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string token = test::RegisterUser(lobby.Port(), "bob");
    std::string room = test::CreateRoom(lobby.Port(), token, "bobs room");
    ASSERT_FALSE(room.empty());
    LogCapture log;
    RunCo([](DevLobby& lobby, std::string token, std::string room, LogCapture& log) -> asio::awaitable<void> {
        WSClient c(co_await asio::this_coro::executor);
        c.SetToken(token);
        // Before Connect, connectWS only records the room; the log line states that the dial waits
        // for the next cycle.
        c.connectWS(room);
        EXPECT_TRUE(log.Has("[ws] connectWS: will connect on next reconnect cycle"));
        // The extra slashes on the base check that buildRoomURL's collapsing is what the client
        // actually dials.
        c.Connect(lobby.WsURL() + "//");
        std::string url = lobby.WsURL() + "/" + room + "/?token=" + token.substr(0, 4) + "***";
        EXPECT_TRUE(co_await WaitFor([&] { return log.Has("[ws] connected to " + url); }));
        // A marker behind anything the client queued on connecting.
        c.Send(json{{"type", "relay"}, {"cmd", "marker"}});
        EXPECT_TRUE(
            co_await WaitFor([&] { return lobby.Log().find("relay cmd=marker") != std::string::npos; }));
        EXPECT_EQ(lobby.Log().find("authenticated"), std::string::npos);
        EXPECT_NE(lobby.Log().find("ws #1 connected from 127.0.0.1 user=bob room=" + room), std::string::npos)
            << lobby.Log();
        co_await c.Close();
    }(lobby, token, room, log));
}

// A room set while the first dial is under way: the connection that dial opens would belong to
// no room, so it is dropped unannounced and the room URL is dialed at once.
TEST_F(WSClientTest, RoomSetDuringDialRedialsRoomURL) {
    // Setting the room right after Connect, while the first dial may still be in progress, must
    // end with exactly one announced connection, to the room URL.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string token = test::RegisterUser(lobby.Port(), "gina");
    std::string room = test::CreateRoom(lobby.Port(), token, "ginas room");
    LogCapture log;
    RunCo([](DevLobby& lobby, std::string token, std::string room, LogCapture& log) -> asio::awaitable<void> {
        // These timings make the first retry and the cap both 30 s, far beyond the waits below, so
        // only an immediate dial can connect in time.
        WSClient c(co_await asio::this_coro::executor, WSTimings{30s, 30s, 45s});
        c.SetToken(token);
        c.Connect(lobby.WsURL());  // the first dial starts here, to the base URL
        c.connectWS(room);
        c.ReconnectNow();
        std::string url = lobby.WsURL() + "/" + room + "/?token=" + token.substr(0, 4) + "***";
        // connectWS logs the room URL at once, with the token masked, so this is checked without
        // waiting.
        EXPECT_TRUE(log.Has("[ws] connectWS: room=" + room + " url=" + url));
        EXPECT_TRUE(co_await WaitFor([&] { return log.Has("[ws] connected to " + url); }));
        // A single "connected to" line shows the base-URL connection from the first dial was never
        // reported.
        EXPECT_EQ(countWith(log, "[ws] connected to "), 1);
        EXPECT_TRUE(co_await WaitFor(
            [&] { return lobby.Log().find("user=gina room=" + room) != std::string::npos; }));
        co_await c.Close();
    }(lobby, token, room, log));
}

// The lobby closing the connection: the client re-dials at once and authenticates again.
TEST_F(WSClientTest, ServerCloseRedialsAtOnceAndReauthenticates) {
    // Uses a dev endpoint that closes this user's sockets on the lobby side; its "closed" count
    // confirms one socket was hit.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string token = test::RegisterUser(lobby.Port(), "carol");
    LogCapture log;
    RunCo([](DevLobby& lobby, std::string token, LogCapture& log) -> asio::awaitable<void> {
        // A 30 s first retry: only an immediate re-dial can pass within the wait below.
        WSClient c(co_await asio::this_coro::executor, WSTimings{30s, 30s, 45s});
        c.SetToken(token);
        c.Connect(lobby.WsURL());
        EXPECT_TRUE(
            co_await WaitFor([&] { return lobby.Log().find("ws #1 authenticated") != std::string::npos; }));
        // The lobby ends the connection; from the client's view, this shows up as a read error.
        auto r = HttpCall(lobby.Port(), "POST", "/api/dev/disconnect/", token);
        EXPECT_EQ(r.JSON().value("closed", 0), 1) << r.body;
        EXPECT_TRUE(co_await WaitFor(
            [&] { return lobby.Log().find("ws #2 authenticated as carol") != std::string::npos; }));
        // One read error, one reconnect notice, two connections and no dial failure: the re-dial
        // went straight through without a back-off wait.
        EXPECT_EQ(countWith(log, "[ws] read error: "), 1);
        EXPECT_EQ(log.Count("[ws] disconnected, reconnecting..."), 1);
        EXPECT_EQ(countWith(log, "[ws] connected to "), 2);
        EXPECT_EQ(countWith(log, "[ws] dial failed"), 0);
        co_await c.Close();
    }(lobby, token, log));
}

// Lobby unreachable: the waits double from the first retry up to the cap.
TEST_F(WSClientTest, LobbyDownBacksOff) {
    // A port that nothing listens on: bound once by us, then released.
    unsigned short port;
    {
        // Binding port 0 obtains a free port. The acceptor closes when this block ends, so dials
        // to that port are refused.
        asio::io_context ioc;
        tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    LogCapture log;
    RunCo([](unsigned short port, LogCapture& log) -> asio::awaitable<void> {
        // The first retry is 10 ms, doubling up to a 100 ms cap: 10, 20, 40, 80, then 100 from
        // there on.
        WSClient c(co_await asio::this_coro::executor, WSTimings{10ms, 100ms, 45s});
        c.Connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
        // Seven failures take roughly 10+20+40+80+100+100 ms of waiting, well inside WaitFor's
        // default.
        EXPECT_TRUE(co_await WaitFor([&] { return countWith(log, "[ws] dial failed: ") >= 7; }));
        // After many waits that ran out, a forced reconnect still cuts the wait short and
        // starts the delays again from the first one.
        int n = countWith(log, "[ws] dial failed: ");
        // n is counted just before the forced reconnect, with no suspension between the two, so
        // failures from index n onward follow it.
        c.ReconnectNow();
        EXPECT_TRUE(co_await WaitFor([&] { return countWith(log, "[ws] dial failed: ") >= n + 2; }));
        auto fails = WithPrefix(log.Lines(), "[ws] dial failed: ");
        // 20 ms is the second delay of the sequence, so seeing it in one of the next two failures
        // shows the delays started over rather than staying at the 100 ms cap.
        EXPECT_TRUE(fails[n].ends_with(", retrying in 20ms") || fails[n + 1].ends_with(", retrying in 20ms"))
            << fails[n] << " / " << fails[n + 1];
        co_await c.Close();
        EXPECT_FALSE(c.IsConnected());
    }(port, log));
    // The first seven failures are checked after RunCo returns, when the client is closed and the
    // log is complete.
    auto fails = WithPrefix(log.Lines(), "[ws] dial failed: ");
    ASSERT_GE(fails.size(), 7u);
    const char* want[] = {"10ms", "20ms", "40ms", "80ms", "100ms", "100ms", "100ms"};
    for (int i = 0; i < 7; ++i) {
        std::string suffix = std::string(", retrying in ") + want[i];
        // The size check requires some error text before the retry suffix, not the suffix alone.
        EXPECT_TRUE(fails[i].size() > suffix.size() && fails[i].ends_with(suffix)) << fails[i];
        // Each failure must name the address that was dialed.
        EXPECT_NE(fails[i].find("127.0.0.1:" + std::to_string(port)), std::string::npos) << fails[i];
    }
}

// A room change while the client waits out a long back-off dials the new URL at once.
TEST_F(WSClientTest, RoomChangeDuringBackoffDialsAtOnce) {
    // The lobby answers an unknown room with HTTP 404. The client treats that as a dial failure
    // and starts its 30 s back-off.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string token = test::RegisterUser(lobby.Port(), "dave");
    std::string room = test::CreateRoom(lobby.Port(), token, "daves room");
    LogCapture log;
    RunCo([](DevLobby& lobby, std::string token, std::string room, LogCapture& log) -> asio::awaitable<void> {
        WSClient c(co_await asio::this_coro::executor, WSTimings{30s, 30s, 45s});
        c.SetToken(token);
        c.connectWS("no-such-room");  // the lobby refuses this room: the client backs off
        c.Connect(lobby.WsURL());
        EXPECT_TRUE(co_await WaitFor([&] { return countWith(log, "[ws] dial failed: ") == 1; }));
        auto fails = WithPrefix(log.Lines(), "[ws] dial failed: ");
        EXPECT_TRUE(!fails.empty() && fails[0].find("HTTP 404") != std::string::npos &&
                    fails[0].ends_with(", retrying in 30s"));
        c.connectWS(room);
        c.ReconnectNow();
        std::string url = lobby.WsURL() + "/" + room + "/?token=" + token.substr(0, 4) + "***";
        // An explicit 10 s limit, below the 30 s back-off, so the connection can only come from
        // the immediate dial.
        EXPECT_TRUE(co_await WaitFor([&] { return log.Has("[ws] connected to " + url); }, 10s));
        // Still one failure: the room URL connected on its first try.
        EXPECT_EQ(countWith(log, "[ws] dial failed: "), 1);
        co_await c.Close();
    }(lobby, token, room, log));
}

// 70 messages while disconnected: 64 go out in order on the next connection, 6 are dropped.
TEST_F(WSClientTest, QueueOf64SurvivesUntilConnected) {
    // Both users are in the same room, so relays sent by b are delivered to a.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    std::string tokA = test::RegisterUser(lobby.Port(), "erin");
    std::string tokB = test::RegisterUser(lobby.Port(), "frank");
    std::string room = test::CreateRoom(lobby.Port(), tokA, "queue");
    ASSERT_TRUE(test::JoinRoom(lobby.Port(), tokB, room));
    LogCapture log;
    RunCo([](DevLobby& lobby, std::string tokA, std::string tokB, std::string room,
             LogCapture& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WSClient a(ex), b(ex);
        std::vector<std::string> got;
        a.SetMessageHandler(recorder(got));
        a.SetToken(tokA);
        a.connectWS(room);
        a.Connect(lobby.WsURL());
        // a must be connected before b sends, or a would miss the relays it is meant to count.
        EXPECT_TRUE(co_await WaitFor([&] { return a.IsConnected(); }));

        b.SetToken(tokB);
        b.connectWS(room);
        // b has a room but no Connect yet, so every Send is queued. Send still returns a value for
        // the six that overflow; only the log records those drops.
        for (int i = 0; i < 70; ++i)
            EXPECT_TRUE(b.Send(json{{"type", "relay"}, {"cmd", "seq"}, {"n", i}}).has_value());
        // 70 sends minus the 64-message buffer leaves six drops.
        EXPECT_EQ(log.Count("[ws] send buffer full, dropping message"), 6);
        b.Connect(lobby.WsURL());
        // Collects "n" from relay messages only, using -1 when it is missing, so other lobby
        // traffic does not disturb the comparison.
        auto relays = [&] {
            std::vector<int> n;
            for (const auto& raw : got) {
                auto j = ParseJSON(raw);
                if (j && StringMember(*j, "type") == "relay") n.push_back(j->value("n", -1));
            }
            return n;
        };
        EXPECT_TRUE(co_await WaitFor([&] { return relays().size() >= 64; }));
        // The pause gives any message beyond the 64th time to arrive before the exact comparison.
        co_await Sleep(50ms);  // nothing more may follow
        std::vector<int> want(64);
        for (int i = 0; i < 64; ++i) want[i] = i;
        // Exactly 0 to 63 in order: the oldest queued messages are kept and the last six are the
        // ones dropped.
        EXPECT_EQ(relays(), want);
        co_await b.Close();
        co_await a.Close();
    }(lobby, tokA, tokB, room, log));
}

// Close ends the loop: while connected, and during a back-off wait.
TEST_F(WSClientTest, CloseEndsTheLoop) {
    // Two cases: closing an open connection, and closing while the client is waiting out a
    // back-off.
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    LogCapture log;
    RunCo([](DevLobby& lobby, LogCapture& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            WSClient c(ex);
            c.Connect(lobby.WsURL());
            EXPECT_TRUE(co_await WaitFor([&] { return c.IsConnected(); }));
            co_await c.Close();
            EXPECT_FALSE(c.IsConnected());
            co_await Sleep(100ms);
            EXPECT_EQ(countWith(log, "[ws] connected to "), 1);
            // Close produces one "disconnected, reconnecting..." line, but no read error and no
            // second connection within 100 ms, so the loop did not dial again.
            EXPECT_EQ(log.Count("[ws] disconnected, reconnecting..."), 1);
            EXPECT_EQ(countWith(log, "[ws] read error"), 0);
            EXPECT_TRUE(c.Send(json{{"type", "late"}}).has_value());  // dropped silently
        }
        {
            WSClient c(ex, WSTimings{30s, 30s, 45s});
            // An unknown path makes the dial fail, which starts a 30 s wait.
            c.Connect("ws://127.0.0.1:" + std::to_string(lobby.Port()) + "/nothing-here");
            EXPECT_TRUE(co_await WaitFor([&] { return countWith(log, "[ws] dial failed: ") == 1; }));
            co_await c.Close();  // ends the 30 s wait at once
            co_await Sleep(50ms);
            // No second failure: the loop ended instead of dialing after the cancelled wait.
            EXPECT_EQ(countWith(log, "[ws] dial failed: "), 1);
        }
    }(lobby, log));
}

// A certificate authority and a server certificate for "localhost" only, made with openssl.
struct TestPKI {
    // The temporary directory holds the keys, the request and the certificates.
    test::TempDir dir;
    std::string ca, cert, key;
    // Remains false unless every openssl step succeeds; the tests assert it before starting a
    // lobby.
    bool ok = false;
    // Creates a self-signed CA, then a key and signing request for CN=localhost, and signs it with
    // the CA. The extension file gives the certificate DNS:localhost as its only subject
    // alternative name, so it does not cover 127.0.0.1.
    TestPKI() {
        auto p = [&](const char* n) { return (dir.Path() / n).string(); };
        ca = p("ca.pem");
        cert = p("server.pem");
        key = p("server.key");
        std::string ext = p("ext.cnf");
        // The extension file read by the signing step.
        std::ofstream(ext) << "subjectAltName=DNS:localhost\n";
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
            "/CN=TestCA"
            " -keyout " +
            p("ca.key") + " -out " + ca +
            " 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
            " -keyout " +
            key + " -out " + p("server.csr") +
            " 2>/dev/null && "
            "openssl x509 -req -days 2 -in " +
            p("server.csr") + " -CA " + ca + " -CAkey " + p("ca.key") + " -CAcreateserial -extfile " + ext +
            " -out " + cert + " 2>/dev/null";
        // The commands are chained with &&, so std::system returns 0 only if all three succeeded;
        // openssl's stderr is discarded.
        ok = std::system(cmd.c_str()) == 0;
    }
};

// wss: refused against the default trust store, accepted with the test CA as SSL_CERT_FILE,
// and refused when the certificate does not name the host dialed.
TEST_F(WSClientTest, SecureWebSocketVerifiesCertificateAndHost) {
    TestPKI pki;
    ASSERT_TRUE(pki.ok);
    // The lobby serves TLS with the test certificate and key.
    DevLobby lobby({"--tls-cert", pki.cert, "--tls-key", pki.key});
    ASSERT_TRUE(lobby.Running());
    LogCapture log;
    RunCo([](DevLobby& lobby, TestPKI& pki, LogCapture& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            WSClient c(ex, WSTimings{30s, 30s, 45s});
            // With no SSL_CERT_FILE, the test CA is not in the trust store, so verification fails.
            c.Connect(lobby.WsURL("wss", "localhost"));
            EXPECT_TRUE(co_await WaitFor([&] { return countWith(log, "[ws] dial failed: ") == 1; }));
            co_await c.Close();
            auto f = WithPrefix(log.Lines(), "[ws] dial failed: ");
            EXPECT_TRUE(!f.empty() && f[0].find("certificate verify failed") != std::string::npos) << f[0];
        }
        ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
        {
            // With SSL_CERT_FILE pointing at the test CA, the same URL now verifies and connects.
            WSClient c(ex, WSTimings{30s, 30s, 45s});
            c.Connect(lobby.WsURL("wss", "localhost"));
            EXPECT_TRUE(co_await WaitFor(
                [&] { return log.Has("[ws] connected to " + lobby.WsURL("wss", "localhost")); }));
            co_await c.Close();
        }
        {
            WSClient c(ex, WSTimings{30s, 30s, 45s});
            // A second failure, and still only one successful connection, shows the host name is
            // checked, not only the chain.
            c.Connect(lobby.WsURL("wss", "127.0.0.1"));  // the certificate names localhost only
            EXPECT_TRUE(co_await WaitFor([&] { return countWith(log, "[ws] dial failed: ") == 2; }));
            co_await c.Close();
            EXPECT_EQ(countWith(log, "[ws] connected to "), 1);
        }
    }(lobby, pki, log));
}

// A minimal HTTP CONNECT proxy: records each tunnel's target and copies bytes both ways.
class ConnectProxy {
public:
    // Listens on an ephemeral loopback port and starts accepting in tasks_ at once, so URL() is
    // usable as soon as the proxy is constructed.
    explicit ConnectProxy(asio::any_io_executor ex)
        : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), tasks_(ex) {
        tasks_.Spawn(acceptLoop(), "proxy accept");
    }
    std::string URL() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    // One "METHOD target" entry per request, in arrival order, recorded before any resolve or
    // connect is attempted.
    std::vector<std::string> targets;

    // Closing the acceptor makes the pending accept fail, which ends acceptLoop. Wait then also
    // waits for tunnels already spawned, which end only once both their connections close.
    asio::awaitable<void> Stop() {
        acceptor_.close();
        co_await tasks_.Wait();
    }

private:
    // Copies until a read or write fails, end of stream included, then half-closes the sending
    // side, so the peer sees end of stream while the opposite direction keeps running.
    static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
        char buf[16384];
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
            if (ec) break;
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kNoThrow);
            if (wec) break;
        }
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Reads the request head up to the blank line and takes the method and "host:port" target from
    // its first line. It then resolves and connects upstream, replies 200, and relays in both
    // directions. On any failure it returns without replying, and the client socket is closed.
    asio::awaitable<void> tunnel(tcp::socket client) {
        asio::streambuf head;
        auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n\r\n", kNoThrow);
        if (ec) co_return;
        std::istream in(&head);
        std::string method, target;
        in >> method >> target;
        targets.push_back(method + " " + target);
        // Splits at the last colon, so "localhost:8443" resolves host "localhost" and service
        // "8443".
        auto colon = target.rfind(':');
        tcp::resolver resolver(client.get_executor());
        auto [rec, results] =
            co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), kNoThrow);
        if (rec) co_return;
        tcp::socket upstream(client.get_executor());
        auto [cec, ep] = co_await asio::async_connect(upstream, results, kNoThrow);
        if (cec) co_return;
        std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(ok), kNoThrow);
        // The && operator runs both directions concurrently and completes only after both have
        // finished.
        co_await (pipe(client, upstream) && pipe(upstream, client));
    }
    // Each accepted socket gets its own tunnel task; any accept error, including the one caused by
    // Stop, ends the loop.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
            if (ec) co_return;
            tasks_.Spawn(tunnel(std::move(s)), "proxy tunnel");
        }
    }
    tcp::acceptor acceptor_;
    TaskGroup tasks_;
};

// ws through HTTP_PROXY and wss through HTTPS_PROXY, both tunnelled with CONNECT; NO_PROXY
// sends the dial direct.
TEST_F(WSClientTest, ProxyTunnelsConnections) {
    // One plain lobby and one TLS lobby, so both the ws and wss proxy paths are exercised.
    TestPKI pki;
    ASSERT_TRUE(pki.ok);
    DevLobby plain;
    DevLobby secure({"--tls-cert", pki.cert, "--tls-key", pki.key});
    ASSERT_TRUE(plain.Running() && secure.Running());
    LogCapture log;
    RunCo([](DevLobby& plain, DevLobby& secure, TestPKI& pki, LogCapture& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Both proxy variables point at the same local proxy, so every tunnel is recorded in one
        // list.
        ConnectProxy proxy(ex);
        ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
        ::setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
        ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
        {
            WSClient c(ex);
            c.Connect(plain.WsURL());
            EXPECT_TRUE(co_await WaitFor([&] { return c.IsConnected(); }));
            co_await c.Close();
        }
        {
            WSClient c(ex);
            c.Connect(secure.WsURL("wss", "localhost"));
            EXPECT_TRUE(co_await WaitFor([&] { return c.IsConnected(); }));
            co_await c.Close();
        }
        // The plain dial tunnels to the IP address and the secure one to "localhost", the host
        // named in the URL, so the certificate check still sees localhost through the tunnel.
        std::vector<std::string> want{"CONNECT 127.0.0.1:" + std::to_string(plain.Port()),
                                      "CONNECT localhost:" + std::to_string(secure.Port())};
        EXPECT_EQ(proxy.targets, want);
        ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
        {
            WSClient c(ex);
            c.Connect(plain.WsURL());
            EXPECT_TRUE(co_await WaitFor([&] { return c.IsConnected(); }));
            co_await c.Close();
        }
        // Still two entries: with NO_PROXY set, the third dial went direct.
        EXPECT_EQ(proxy.targets.size(), 2u);
        // Stopped inside the coroutine, so its tasks finish before the executor does.
        co_await proxy.Stop();
        // No dial failed, either through the proxy or directly.
        EXPECT_EQ(countWith(log, "[ws] dial failed"), 0);
    }(plain, secure, pki, log));
}

}  // namespace
}  // namespace launcher

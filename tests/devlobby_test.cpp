// The development lobby as launchers see it: its REST answers, and its WebSocket routing of
// relay and punch messages between real clients.
#include <cstdlib>

#include "devlobby_util.hpp"
#include "ws.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using test::DevLobby;
using test::HttpCall;
using test::RunCo;
using test::WaitFor;

class DevLobbyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Proxy settings in both letter cases are cleared so a proxy in the environment cannot
        // affect requests to the local lobby.
        for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(v);
    }
};

// One account's whole REST life, step by step: each answer's status and the members that matter.
TEST_F(DevLobbyTest, RestConversation) {
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    // DevLobby runs a lobby for this test alone. Port is where every HttpCall below is sent.
    const auto port = lobby.Port();
    std::map<std::string, std::string> vars;  // $alice, $bob, $room filled as the steps go
    // Replaces every occurrence of each saved name, such as $room, with the value recorded by an
    // earlier step. After the create step, "/api/lobby/rooms/$room/" becomes the real room path.
    auto subst = [&](std::string s) {
        for (const auto& [k, v] : vars)
            for (std::size_t p; (p = s.find(k)) != std::string::npos;) s.replace(p, k.size(), v);
        return s;
    };
    // Steps run in order and depend on it: later paths and tokens use values saved earlier, and
    // the repeated join and leave expect 400 only because the first one succeeded.
    struct Step {
        std::string method, path, auth, body;
        int status;
        // Only string values go through subst, so {"is_active", false} stays a boolean comparison.
        std::vector<std::pair<std::string, json>> want;  // member -> exact value
        // For example, "$alice=token" splits at '=' and stores the answer's token member under
        // "$alice".
        std::string save;                                // "$name=member": remember a member
    } steps[] = {
        {"POST",
         "/api/accounts/register/",
         "",
         R"({"username":"alice","password":"pw1","password_confirm":"pw1","display_name":"Alice"})",
         201,
         {{"username", "alice"}},
         "$alice=token"},
        {"POST",
         "/api/accounts/register/",
         "",
         R"({"username":"alice","password":"x"})",
         400,
         {{"error", "A user with that username already exists."}},
         ""},
        {"POST",
         "/api/accounts/register/",
         "",
         R"({"username":"bob","password":"a","password_confirm":"b"})",
         400,
         {{"error", "Passwords do not match."}},
         ""},
        {"POST", "/api/accounts/register/", "", R"({"username":"bad name","password":"a"})", 400, {}, ""},
        {"POST",
         "/api/accounts/register/",
         "",
         R"({"username":"bob","password":"pw2","email":"bob@x.test"})",
         201,
         {{"username", "bob"}},
         "$bob=token"},
        {"POST", "/api/accounts/register/", "", "{not json", 400, {}, ""},
        {"POST",
         "/api/accounts/login/",
         "",
         R"({"username":"alice","password":"nope"})",
         401,
         {{"detail", "Invalid credentials"}},
         ""},
        {"POST",
         "/api/accounts/login/",
         "",
         R"({"username":"alice","password":"pw1"})",
         200,
         {{"token", "$alice"}, {"username", "alice"}},
         ""},
        {"GET",
         "/api/accounts/profile/",
         "",
         "",
         401,
         {{"detail", "Authentication credentials were not provided."}},
         ""},
        {"GET", "/api/accounts/profile/", "wrongtoken", "", 401, {{"detail", "Invalid token."}}, ""},
        {"GET",
         "/api/accounts/profile/",
         "$alice",
         "",
         200,
         {{"username", "alice"}, {"display_name", "Alice"}},
         ""},
        {"POST", "/api/lobby/rooms/", "$alice", R"({"level":"x"})", 400, {}, ""},
        {"POST",
         "/api/lobby/rooms/",
         "$alice",
         R"({"name":"Alice's game","level":"harbour"})",
         201,
         {{"name", "Alice's game"}, {"is_active", false}},
         "$room=id"},
        {"GET",
         "/api/lobby/rooms/$room/",
         "$bob",
         "",
         200,
         {{"id", "$room"}, {"name", "Alice's game"}, {"level", "harbour"}},
         ""},
        {"GET", "/api/lobby/rooms/nope/", "$bob", "", 404, {{"detail", "Not found."}}, ""},
        {"POST", "/api/lobby/rooms/$room/join/", "$bob", "", 200, {{"status", "joined"}}, ""},
        {"POST",
         "/api/lobby/rooms/$room/join/",
         "$bob",
         "",
         400,
         {{"detail", "You are already a member of this room."}},
         ""},
        {"PATCH", "/api/lobby/rooms/$room/", "$bob", R"({"is_active":true})", 403, {}, ""},
        {"PATCH", "/api/lobby/rooms/$room/", "$alice", R"({"is_active":"yes"})", 400, {}, ""},
        {"PATCH",
         "/api/lobby/rooms/$room/",
         "$alice",
         R"({"is_active":true})",
         200,
         {{"is_active", true}},
         ""},
        {"DELETE", "/api/lobby/rooms/$room/", "$alice", "", 405, {}, ""},
        {"POST", "/api/lobby/rooms/$room/leave/", "$bob", "", 200, {}, ""},
        {"POST", "/api/lobby/rooms/$room/leave/", "$bob", "", 400, {}, ""},
        {"GET", "/api/nothing/", "$bob", "", 404, {}, ""},
    };
    for (const auto& s : steps) {
        std::string what = s.method + " " + s.path + " " + s.body;
        // The body is sent without substitution; only the path and the token use saved values.
        auto r = HttpCall(port, s.method, subst(s.path), subst(s.auth), s.body);
        EXPECT_EQ(r.status, s.status) << what << " -> " << r.body;
        json j = r.JSON();
        EXPECT_TRUE(j.is_object()) << what << " -> " << r.body;
        // Every 4xx answer must explain itself in a non-empty detail or error string.
        if (r.status >= 400) {  // every refusal says why
            EXPECT_TRUE(!StringMember(j, "detail").empty() || !StringMember(j, "error").empty())
                << what << r.body;
        }
        for (const auto& [k, v] : s.want) {
            // Because string wants are substituted, the login step's {"token", "$alice"} checks
            // that login returns the same token registration gave.
            json want = v.is_string() ? json(subst(v.get<std::string>())) : v;
            EXPECT_EQ(j.value(k, json()), want) << what << " -> " << r.body;
        }
        if (!s.save.empty()) {
            auto eq = s.save.find('=');
            vars[s.save.substr(0, eq)] = StringMember(j, s.save.substr(eq + 1));
            // An empty saved value fails here, naming the step, instead of showing up only as
            // confusing failures in later steps.
            EXPECT_FALSE(vars[s.save.substr(0, eq)].empty()) << what;
        }
    }
    // Lists: every room for anyone, and each user's own.
    auto all = HttpCall(port, "GET", "/api/lobby/rooms/", vars["$bob"]).JSON();
    // By now bob has left and alice never joined, so the one room lists zero members and bob's own
    // list is empty. Creating a room does not make its creator a member.
    ASSERT_TRUE(all.is_array() && all.size() == 1u);
    EXPECT_EQ(all[0]["member_count"], 0);
    EXPECT_EQ(HttpCall(port, "GET", "/api/lobby/rooms/mine/", vars["$bob"]).JSON(), json::array());
    // After alice joins, her list holds that room with member_count 1.
    HttpCall(port, "POST", "/api/lobby/rooms/" + vars["$room"] + "/join/", vars["$alice"]);
    auto mine = HttpCall(port, "GET", "/api/lobby/rooms/mine/", vars["$alice"]).JSON();
    ASSERT_TRUE(mine.is_array() && mine.size() == 1u);
    EXPECT_EQ(mine[0]["id"], vars["$room"]);
    EXPECT_EQ(mine[0]["member_count"], 1);
    // The header name and the scheme word in any case.
    auto lower = HttpCall(port, "GET", "/api/accounts/profile/", "", "",
                          "authorization: token " + vars["$alice"] + "\r\n");
    // The auth argument is empty, so only the hand-written lower-case header can authenticate this
    // request.
    EXPECT_EQ(lower.status, 200) << lower.body;
    // Tokens are never written in full to the lobby's log.
    std::string logText = lobby.Log();
    // The log must not contain the full token, yet the failed login still appears with its status.
    EXPECT_EQ(logText.find(vars["$alice"]), std::string::npos);
    EXPECT_NE(logText.find("[devlobby] POST /api/accounts/login/ -> 401"), std::string::npos);
}

// Garbage and oversized requests get a 4xx answer; the lobby keeps serving.
TEST_F(DevLobbyTest, BadRequestsDoNotStopTheLobby) {
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    auto raw = [&](const std::string& bytes) { return test::RawExchange(lobby.Port(), bytes); };
    // A request line that is not HTTP gets a 400 answer.
    EXPECT_EQ(raw("HELLO\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    // A 70 KiB body with a matching Content-Length must be refused with 413.
    std::string big(70 * 1024, 'x');
    EXPECT_EQ(raw("POST /api/accounts/login/ HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                  std::to_string(big.size()) + "\r\n\r\n" + big)
                  .rfind("HTTP/1.1 413", 0),
              0u);
    // A JSON array instead of an object, and a number where the username should be, each get 400.
    EXPECT_EQ(HttpCall(lobby.Port(), "POST", "/api/accounts/login/", "", "[1,2]").status, 400);
    EXPECT_EQ(
        HttpCall(lobby.Port(), "POST", "/api/accounts/login/", "", R"({"username":5,"password":"x"})").status,
        400);
    // A successful registration after all the bad requests shows the lobby is still serving.
    EXPECT_FALSE(test::RegisterUser(lobby.Port(), "still-here").empty());
}

asio::awaitable<void> record(std::vector<std::string>* into, std::string raw) {
    // Coroutine parameters are copied into its frame, so the moved string lives until the push.
    // The vector behind the pointer must outlive every call.
    into->push_back(std::move(raw));
    co_return;
}

WSClient::Handler recorder(std::vector<std::string>& into) {
    // The handler captures the vector by reference; it must not be called after that vector is
    // gone.
    return [&into](std::string raw) { return record(&into, std::move(raw)); };
}

// Unparsable messages are skipped. Matching messages stay as raw text so they can be compared byte
// for byte with what was sent.
std::vector<std::string> ofType(const std::vector<std::string>& raws, const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : raws) {
        auto j = ParseJSON(r);
        if (j && StringMember(*j, "type") == type) out.push_back(r);
    }
    return out;
}

// Three launchers: two in a room, one outside. Relays stay in the room and arrive unchanged;
// presence and departure are announced; punch messages reach the named token with "ws_ip".
TEST_F(DevLobbyTest, WebSocketRouting) {
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    auto port = lobby.Port();
    // Three accounts; host creates the room and guest joins it, while loner stays outside.
    std::string ta = test::RegisterUser(port, "host"), tb = test::RegisterUser(port, "guest"),
                tc = test::RegisterUser(port, "loner");
    std::string room = test::CreateRoom(port, ta, "r");
    ASSERT_TRUE(test::JoinRoom(port, tb, room));
    // The lambda captures nothing and takes everything it needs as parameters, so the coroutine
    // frame owns its own copies. The only reference is to lobby, which outlives RunCo.
    RunCo([](DevLobby& lobby, std::string ta, std::string tb, std::string tc,
             std::string room) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WSClient a(ex), b(ex), c(ex);
        std::vector<std::string> ma, mb, mc, pa, pb, pc;
        a.SetMessageHandler(recorder(ma));
        b.SetMessageHandler(recorder(mb));
        c.SetMessageHandler(recorder(mc));
        a.SetPunchHandler(recorder(pa));
        b.SetPunchHandler(recorder(pb));
        c.SetPunchHandler(recorder(pc));
        a.SetToken(ta);
        // a and b ask for the room before Connect; c asks for none.
        a.connectWS(room);
        b.SetToken(tb);
        b.connectWS(room);
        c.SetToken(tc);  // base URL, authenticated by message
        a.Connect(lobby.WsURL());
        // b connects only after a is connected, so a is already in the room and receives b's
        // presence.
        EXPECT_TRUE(co_await WaitFor([&] { return !ofType(ma, "connected").empty(); }));
        b.Connect(lobby.WsURL());
        c.Connect(lobby.WsURL());
        EXPECT_TRUE(co_await WaitFor([&] { return !ofType(ma, "presence").empty(); }));
        // Waiting for the lobby to log c's login ensures c is registered before the punch below
        // names it.
        EXPECT_TRUE(co_await WaitFor(
            [&] { return lobby.Log().find("authenticated as loner") != std::string::npos; }));
        EXPECT_TRUE(co_await WaitFor([&] { return !ofType(mb, "connected").empty(); }));
        EXPECT_EQ(json::parse(ofType(ma, "presence").at(0))["username"], "guest");

        // A float and characters that need escaping. The received text must equal DumpJSON of the
        // sent object, so the lobby forwards it unchanged.
        json relay{{"type", "relay"}, {"cmd", "go"}, {"from", ta}, {"n", 1.5}, {"s", "<&>"}};
        a.Send(relay);
        EXPECT_TRUE(co_await WaitFor([&] { return !ofType(mb, "relay").empty(); }));
        EXPECT_EQ(ofType(mb, "relay").at(0), DumpJSON(relay));

        // Punch signaling by token: to the named launcher only, with the sender's address.
        c.Send(json{{"type", "punch_request"}, {"to", tb}, {"from", tc}, {"from_local", "0.0.0.0:5000"}});
        EXPECT_TRUE(co_await WaitFor([&] { return !pb.empty(); }));
        json got = json::parse(pb.at(0));
        EXPECT_EQ(got, (json{{"type", "punch_request"},
                             {"to", tb},
                             {"from", tc},
                             {"from_local", "0.0.0.0:5000"},
                             {"ws_ip", "127.0.0.1"}}));
        // The reverse direction, punch_to, also gains ws_ip.
        b.Send(json{{"type", "punch_to"}, {"to", tc}, {"from", tb}, {"from_local", "10.0.0.2:6000"}});
        EXPECT_TRUE(co_await WaitFor([&] { return !pc.empty(); }));
        EXPECT_EQ(json::parse(pc.at(0)).value("ws_ip", ""), "127.0.0.1");

        // Closing b must announce user_left to a.
        co_await b.Close();
        EXPECT_TRUE(co_await WaitFor([&] { return !ofType(ma, "user_left").empty(); }));
        // The negative checks below cannot be waited for, so a short sleep lets any stray message
        // arrive first.
        co_await Sleep(50ms);
        EXPECT_TRUE(ofType(mc, "relay").empty());  // outside the room
        EXPECT_TRUE(ofType(ma, "relay").empty());  // never back to the sender
        // No punch message named a's token, so a's punch handler never ran.
        EXPECT_TRUE(pa.empty());
        EXPECT_TRUE(ofType(mc, "presence").empty());
        co_await a.Close();
        co_await c.Close();
    }(lobby, ta, tb, tc, room));
}

// Upgrades the lobby refuses: a room URL without a token, a stranger to the room, a bad token.
TEST_F(DevLobbyTest, WebSocketAdmission) {
    DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    auto port = lobby.Port();
    std::string owner = test::RegisterUser(port, "owner"), stranger = test::RegisterUser(port, "stranger");
    std::string room = test::CreateRoom(port, owner, "closed");
    // The capture starts before any dial, so every "[ws] dial failed: " line below comes from
    // these cases.
    test::LogCapture log;
    RunCo([](DevLobby& lobby, std::string stranger, std::string room,
             test::LogCapture& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        struct Case {
            std::string token, room, want;
        } cases[] = {
            {"", room, "HTTP 403"},
            {stranger, room, "HTTP 403"},
            {"not-a-token", "", "HTTP 403"},
            {stranger, "no-such-room", "HTTP 404"},
        };
        // n counts the cases tried; each case must add exactly one failure line, which ties that
        // line to the current case.
        int n = 0;
        for (const auto& k : cases) {
            // Each case uses its own client, so one refused upgrade cannot affect the next.
            WSClient c(ex, WSTimings{30s, 30s, 45s});
            c.SetToken(k.token);
            c.connectWS(k.room);
            c.Connect(lobby.WsURL());
            ++n;
            EXPECT_TRUE(co_await WaitFor([&] {
                return test::WithPrefix(log.Lines(), "[ws] dial failed: ").size() ==
                       static_cast<std::size_t>(n);
            }));
            co_await c.Close();
            auto f = test::WithPrefix(log.Lines(), "[ws] dial failed: ");
            // The count is checked again after Close, so a further dial attempt for the same case
            // would fail it. The last line must name the expected HTTP status: 403 for a missing
            // token, a stranger or a bad token, and 404 for an unknown room.
            EXPECT_TRUE(f.size() == static_cast<std::size_t>(n) && f.back().find(k.want) != std::string::npos)
                << k.token << " " << k.room << ": " << (f.empty() ? "" : f.back());
        }
    }(lobby, stranger, room, log));
}

}  // namespace
}  // namespace launcher

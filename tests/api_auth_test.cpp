// Lobby REST calls, the session store, the account endpoints and the automatic log-in, against
// the scripted lobby (tests/scripted_lobby.py) over real loopback HTTP.
// These flows should also pass against tools/devlobby once it is in the tree.
#include "api_auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "scripted_lobby.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

using test::Body;
using test::closedBase;
using test::Req;
using test::RequestHeader;
using test::RequestLines;
using test::RunCo;
using test::ScriptedLobby;
using test::SessionRig;
using Lines = std::vector<std::string>;


// How lobbyCall digests a reply, and that lobbyGetRaw hands back the same body untouched,
// whatever the status.
TEST(LobbyCall, DigestsEveryReplyByItsContentAlone) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        LobbyResponse want;
    };
    const std::vector<Case> cases = {
        {401, R"({"detail":"Invalid token."})", true, {"", "", "Invalid token.", "", ""}},
        {400, R"({"error":"","detail":"from detail"})", true, {"", "", "from detail", "", ""}},
        {400, R"({"error":"from error","detail":"from detail"})", true, {"", "", "from error", "", ""}},
        {400, R"({"error":7,"detail":"from detail"})", true, {"", "", "from detail", "", ""}},
        {201, R"({"id":42,"name":"Ruins"})", true, {"", "", "", "", "Ruins"}},
        {201,
         R"({"id":"42","name":"Ruins","token":"t0k3n","username":"ann"})",
         true,
         {"t0k3n", "ann", "", "42", "Ruins"}},
        {200, R"({"token":null,"username":true,"id":["x"],"name":{}})", true, {}},
        {204, "", true, {}},
        {200, "null", true, {}},
        {502, "<html><body>Bad gateway</body></html>", false, {}},
        {200, "[1,2]", false, {}},
        {200, R"("text")", false, {}},
        {200, "12", false, {}},
    };
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    // The coroutine takes the lobby, rig and cases as parameters rather than captures, so they are
    // held by the coroutine frame and not by the closure object. RunCo drives it to completion
    // before the test returns.
    RunCo([](ScriptedLobby& lobby, SessionRig& rig, const std::vector<Case>& cases) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);
            // Each case re-arms the canned reply before its call. The scripted lobby answers the
            // next matching request with this status and body.
            co_await lobby.Canned("POST", "/api/accounts/login/", c.status, c.body);
            // Passing std::nullopt sends no JSON body. The check then depends only on how the
            // reply body is digested.
            auto r = co_await rig.session.lobbyCall("POST", "/accounts/login/", std::nullopt);
            EXPECT_EQ(r.has_value(), c.ok);
            // Fields are compared only when both sides agree on success, so an error result is
            // never dereferenced.
            if (r && c.ok) {
                EXPECT_EQ(r->token, c.want.token);
                EXPECT_EQ(r->username, c.want.username);
                EXPECT_EQ(r->errDetail, c.want.errDetail);
                EXPECT_EQ(r->roomID, c.want.roomID);
                EXPECT_EQ(r->roomName, c.want.roomName);
            }
            // The same status and body are served to the raw GET. A 502 HTML page or a JSON array
            // must still come back as success, byte for byte.
            co_await lobby.Canned("GET", "/api/lobby/rooms/", c.status, c.body);
            auto raw = co_await rig.session.lobbyGetRaw("/lobby/rooms/");
            EXPECT_TRUE(raw.has_value());
            if (raw) {
                EXPECT_EQ(*raw, c.body);
            }
        }
    }(lobby, rig, cases));
}

// Headers and URL: Content-Type always, Authorization only with a token, the base and path
// joined as they stand; the profile request carries the Authorization header alone.
TEST(LobbyCall, SendsTheAgreedHeadersToThePlainlyJoinedURL) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base() + "/");  // a base ending in "/" doubles the slash
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        (void)co_await rig.session.lobbyCall("POST", "/accounts/login/", std::nullopt);
        // An empty object is still a body and is sent as "{}". That sets it apart from the nullopt
        // call above.
        json empty = json::object();
        (void)co_await rig.session.lobbyCall("POST", "/accounts/login/", std::move(empty));
        // Putting a token in the store is what adds "Token <value>" as Authorization to the
        // following lobbyCall and lobbyGetRaw requests.
        rig.session.Store().Set("secret-token-1", "ann");
        json patch = {{"is_active", true}};
        (void)co_await rig.session.lobbyCall("PATCH", "/lobby/rooms/r1/", std::move(patch));
        (void)co_await rig.session.lobbyGetRaw("/lobby/rooms/");
        // Clearing the store removes the Authorization header again, as the fifth expected pair
        // shows.
        rig.session.Store().Clear();
        (void)co_await rig.session.lobbyGetRaw("/lobby/rooms/mine/");
        (void)co_await rig.session.fetchProfile("secret-token-2");

        // Requests returns the lobby's log of received requests in arrival order, so index i
        // matches the i-th call above.
        json reqs = co_await lobby.Requests();
        // The base ends in "/api/" and each path starts with "/", so every request line shows
        // "/api//". No slash is trimmed.
        EXPECT_EQ(RequestLines(reqs), (Lines{"POST /api//accounts/login/", "POST /api//accounts/login/",
                                             "PATCH /api//lobby/rooms/r1/", "GET /api//lobby/rooms/",
                                             "GET /api//lobby/rooms/mine/", "GET /api//accounts/profile/"}));
        // The header loop indexes reqs directly. It stops here if the count is wrong, which the
        // line check above has already reported.
        if (reqs.size() != 6) co_return;
        const std::vector<std::pair<std::string, std::string>> want = {
            {"application/json", "<none>"},
            {"application/json", "<none>"},
            {"application/json", "Token secret-token-1"},
            {"application/json", "Token secret-token-1"},
            {"application/json", "<none>"},
            {"<none>", "Token secret-token-2"},
        };
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(RequestHeader(reqs[i], "content-type"), want[i].first);
            EXPECT_EQ(RequestHeader(reqs[i], "authorization"), want[i].second);
        }
        EXPECT_EQ(reqs[0]["body"], "");
        EXPECT_EQ(RequestHeader(reqs[0], "content-length"), "0");
        EXPECT_EQ(reqs[1]["body"], "{}");
        EXPECT_EQ(reqs[2]["body"], R"({"is_active":true})");
    }(lobby, rig));
}

// The overall bound of one call: a lobby that accepts but never answers, and one that answers
// too late, both count as unreachable.
TEST(LobbyCall, EndsAtTheTimeBoundAsATransportFailure) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    // A 300 ms bound on the whole call. It is short enough that both stalled lobbies below hit it
    // quickly.
    LobbyTiming quick{std::chrono::milliseconds(300)};
    SessionRig rig(lobby.Base(), quick);
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        // The fifth argument delays this reply beyond the 300 ms bound, so the call gives up
        // before the body arrives.
        co_await lobby.Canned("POST", "/api/accounts/login/", 200, R"({"token":"late"})", 3.0);
        // authLogin turns the transport failure into a 502 with a fixed error body rather than
        // passing the lobby's text on.
        auto reply = co_await rig.session.authLogin(
            Req("POST", "/api/auth/login", R"({"username":"a","password":"b"})"));
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(Body(reply), json::parse(R"({"error":"lobby unreachable","status":"error"})"));
        // The log line names the method and the joined URL: the base plus "/accounts/login/".
        EXPECT_TRUE(logs.HasPrefix("[auth] login call failed: POST " + lobby.Base() + "/accounts/login/: "));
        // A failed call leaves the session store logged out.
        EXPECT_FALSE(rig.session.Store().Status().loggedIn);

        // A listener that never accepts: the connection is queued by the kernel, then silence.
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system choose a free port. The acceptor listens but is never asked to
        // accept, so the TCP connect succeeds and only the time bound can end the call.
        asio::ip::tcp::acceptor silent(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The session reads its base from rig.cfg on each call, so editing it redirects the next
        // request without rebuilding the session.
        rig.cfg.LobbyRESTURL = fmt::format("http://127.0.0.1:{}/api", silent.local_endpoint().port());
        auto r = co_await rig.session.lobbyGetRaw("/lobby/rooms/");
        EXPECT_FALSE(r.has_value());
        if (!r) {
            // The error text names the bound that expired, so a maintainer can tell a timeout from
            // a refused connection.
            EXPECT_NE(r.error().text.find("no reply within 300ms"), std::string::npos) << r.error().text;
        }
    }(lobby, rig));
}

TEST(LobbyCall, RejectsMalformedBaseURLs) {
    // Cases: empty, no scheme, an unsupported scheme, an empty host, a port above 65535, a
    // non-numeric port, and user info before the host. Each must fail while building the request,
    // before any connection is tried.
    for (std::string base : {"", "127.0.0.1:80/api", "ftp://host/api", "http:///api", "http://host:99999/api",
                             "http://host:x/api", "http://user@host/api"}) {
        SCOPED_TRACE(base);
        // LobbyRequest is called directly with no headers and no body, so only URL parsing is
        // under test.
        auto r = RunCo(LobbyRequest("GET", base + "/lobby/rooms/", {}, std::nullopt));
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().stage, LobbyStage::Build);
        }
    }
}

// Register, log out, log in again: replies, the store, the relay, the stored credentials.
TEST(AuthEndpoints, RegisterLogoutLoginFlow) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        // Before any log-in the status reports logged_in false and an empty username. The reply
        // body ends with a newline.
        auto st = co_await rig.session.authStatus(Req("GET", "/api/auth/status"));
        EXPECT_EQ(st.body, "{\"logged_in\":false,\"username\":\"\"}\n");

        // The password holds "<", "&" and ">" to show it reaches both the lobby and the saved
        // config unescaped.
        auto reg = co_await rig.session.authRegister(Req(
            "POST", "/api/auth/register", R"({"username":"ann","password":"pw<&>1","display_name":"X"})"));
        EXPECT_EQ(reg.status, 200);
        EXPECT_EQ(reg.body, "{\"status\":\"ok\",\"username\":\"ann\"}\n");
        // rig.tokens records each token the session hands to its hook; registering must hand over
        // exactly one.
        EXPECT_EQ(rig.tokens.size(), 1u);
        std::string token = rig.session.Store().Token();
        EXPECT_FALSE(token.empty());
        if (!rig.tokens.empty()) {
            EXPECT_EQ(rig.tokens.back(), token);
        }
        EXPECT_EQ(rig.cfg.Username, "ann");
        EXPECT_EQ(rig.cfg.Password, "pw<&>1");
        // rig.Saved() reads the config back from disk, so this checks the saved file and not only
        // the in-memory cfg.
        Config saved = rig.Saved();
        EXPECT_EQ(saved.Username, "ann");
        EXPECT_EQ(saved.Password, "pw<&>1");
        // The room sync ran with the new token: no rooms, nothing to clear.
        EXPECT_TRUE(logs.Has("[rooms] sync: no rooms found for user"));
        EXPECT_TRUE(rig.roomIDs.empty());

        json reqs = co_await lobby.Requests();
        EXPECT_EQ(RequestLines(reqs), (Lines{"POST /api/accounts/register/", "GET /api/lobby/rooms/mine/"}));
        if (reqs.size() == 2) {
            // The bodies are compared as parsed JSON so member order does not matter. display_name
            // is sent as the username "ann", not the requested "X", and password_confirm repeats
            // the password.
            EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()),
                      json::parse(R"({"username":"ann","password":"pw<&>1","display_name":"ann",
                                      "password_confirm":"pw<&>1"})"));
            EXPECT_EQ(RequestHeader(reqs[1], "authorization"), "Token " + token);
        }

        // Log-out ignores its body entirely; even a non-JSON body succeeds.
        auto out = co_await rig.session.authLogout(Req("POST", "/api/auth/logout", "not even json"));
        EXPECT_EQ(out.body, "{\"status\":\"ok\"}\n");
        // Log-out hands an empty token to the hook after the registration token, and clears the
        // saved credentials.
        EXPECT_EQ(rig.tokens, (Lines{token, ""}));
        EXPECT_EQ(rig.Saved().Username, "");
        EXPECT_EQ(rig.Saved().Password, "");
        st = co_await rig.session.authStatus(Req("GET", "/api/auth/status"));
        EXPECT_EQ(st.body, "{\"logged_in\":false,\"username\":\"\"}\n");

        // The member names differ in case ("USERNAME", "Password") and are still accepted.
        auto in = co_await rig.session.authLogin(
            Req("POST", "/api/auth/login", R"({"USERNAME":"ann","Password":"pw<&>1"})"));
        EXPECT_EQ(in.status, 200);
        EXPECT_EQ(in.body, "{\"status\":\"ok\",\"username\":\"ann\"}\n");
        st = co_await rig.session.authStatus(Req("GET", "/api/auth/status"));
        EXPECT_EQ(st.body, "{\"logged_in\":true,\"username\":\"ann\"}\n");
        EXPECT_EQ(rig.Saved().Password, "pw<&>1");
        // Three hook calls: the registration token, the empty one from log-out, and the new log-in
        // token.
        EXPECT_EQ(rig.tokens.size(), 3u);

        // Neither the old nor the current token may appear in any log line.
        for (const auto& line : logs.Lines()) {
            EXPECT_EQ(line.find(token), std::string::npos) << line;
            EXPECT_EQ(line.find(rig.session.Store().Token()), std::string::npos) << line;
        }
    }(lobby, rig));
}

TEST(AuthEndpoints, RefusalsAndBadBodies) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        // Empty, truncated, array, string and wrong-typed members are all rejected the same way by
        // both endpoints, before any request reaches the lobby.
        for (std::string body : {"", "{", "[]", "\"ann\"", "{\"username\":5}", "{\"Password\":true}",
                                 "{\"username\":\"a\",\"password\":[\"b\"]}"}) {
            SCOPED_TRACE(body);
            auto in = co_await rig.session.authLogin(Req("POST", "/api/auth/login", body));
            EXPECT_EQ(in.status, 400);
            EXPECT_EQ(in.body, "{\"error\":\"invalid request body\",\"status\":\"error\"}\n");
            auto reg = co_await rig.session.authRegister(Req("POST", "/api/auth/register", body));
            EXPECT_EQ(reg.status, 400);
            EXPECT_EQ(reg.body, in.body);
        }
        EXPECT_TRUE((co_await lobby.Requests()).empty());

        // Refused log-in: 401 with the lobby's text; an empty object goes out as empty strings.
        auto in = co_await rig.session.authLogin(Req("POST", "/api/auth/login", "{}"));
        EXPECT_EQ(in.status, 401);
        EXPECT_EQ(in.body, "{\"error\":\"Invalid credentials.\",\"status\":\"error\"}\n");
        // A 403 whose text is under "message" rather than "error" or "detail" still becomes 401,
        // with an empty error text.
        co_await lobby.Canned("POST", "/api/accounts/login/", 403, R"({"message":"no"})");
        in = co_await rig.session.authLogin(
            Req("POST", "/api/auth/login", R"({"username":"a","password":"b"})"));
        EXPECT_EQ(in.status, 401);
        EXPECT_EQ(in.body, "{\"error\":\"\",\"status\":\"error\"}\n");

        // Refused registration: 400, not 401; no "email" key when it is empty.
        co_await lobby.Canned("POST", "/api/accounts/register/", 400, R"({"detail":"weak password"})");
        auto reg = co_await rig.session.authRegister(
            Req("POST", "/api/auth/register", R"({"username":"bob","password":"x","email":""})"));
        EXPECT_EQ(reg.status, 400);
        EXPECT_EQ(reg.body, "{\"error\":\"weak password\",\"status\":\"error\"}\n");
        reg = co_await rig.session.authRegister(
            Req("POST", "/api/auth/register", R"({"username":"bob","password":"x","email":"b@x"})"));
        EXPECT_EQ(reg.status, 200);

        json reqs = co_await lobby.Requests();
        EXPECT_EQ(RequestLines(reqs), (Lines{"POST /api/accounts/login/", "POST /api/accounts/login/",
                                             "POST /api/accounts/register/", "POST /api/accounts/register/",
                                             "GET /api/lobby/rooms/mine/"}));
        if (reqs.size() == 5) {
            // Outgoing bodies are compact with members sorted, so "password" precedes "username".
            EXPECT_EQ(reqs[0]["body"], R"({"password":"","username":""})");
            EXPECT_EQ(reqs[2]["body"],
                      R"({"display_name":"bob","password":"x","password_confirm":"x","username":"bob"})");
            EXPECT_EQ(
                reqs[3]["body"],
                R"({"display_name":"bob","email":"b@x","password":"x","password_confirm":"x","username":"bob"})");
        }
        // The successful registration produced at least one token for the hook.
        EXPECT_FALSE(rig.tokens.empty());
    }(lobby, rig));

    // Nothing listens: 502 and the operation's log line; nothing changes.
    SessionRig gone(closedBase());
    RunCo([](SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        auto in = co_await rig.session.authLogin(
            Req("POST", "/api/auth/login", R"({"username":"a","password":"b"})"));
        EXPECT_EQ(in.status, 502);
        EXPECT_EQ(in.body, "{\"error\":\"lobby unreachable\",\"status\":\"error\"}\n");
        EXPECT_TRUE(logs.HasPrefix("[auth] login call failed: "));
        auto reg =
            co_await rig.session.authRegister(Req("POST", "/api/auth/register", R"({"username":"a"})"));
        EXPECT_EQ(reg.status, 502);
        EXPECT_TRUE(logs.HasPrefix("[auth] register call failed: "));
        // A failed call hands over no token and never creates the config file.
        EXPECT_TRUE(rig.tokens.empty());
        EXPECT_FALSE(rig.SavedExists());
    }(gone));
}

// A log-in reply without "username": the profile names the user, or the name stays empty.
TEST(AuthEndpoints, DisplayNameFromProfile) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        const std::string login = R"({"username":"ann","password":"pw"})";
        struct Case {
            int status;
            std::string profile;
            std::string name;
            std::string log;
        };
        // Cases: a non-empty display_name wins; an empty one falls back to username. An object
        // without either logs the raw body, and a non-JSON body logs a parse error. Log-in
        // succeeds with status 200 every time.
        const std::vector<Case> cases = {
            {200, R"({"display_name":"Ann the Bold","username":"ann"})", "Ann the Bold", ""},
            {200, R"({"display_name":"","username":"ann"})", "ann", ""},
            {401, R"({"detail":"nope"})", "",
             R"([auth] fetchProfile: no display_name or username in response: {"detail":"nope"})"},
            {500, "<html>oops</html>", "", "[auth] fetchProfile: parse error: "},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.profile);
            // The log-in reply carries only a token, which forces the profile fetch that supplies
            // the name.
            co_await lobby.Canned("POST", "/api/accounts/login/", 200, R"({"token":"tok-12345"})");
            co_await lobby.Canned("GET", "/api/accounts/profile/", c.status, c.profile);
            auto in = co_await rig.session.authLogin(Req("POST", "/api/auth/login", login));
            EXPECT_EQ(in.status, 200);
            EXPECT_EQ(Body(in)["username"], c.name);
            EXPECT_EQ(rig.session.Store().Status().username, c.name);
            EXPECT_TRUE(rig.session.Store().Status().loggedIn);
            if (!c.log.empty()) {
                EXPECT_TRUE(logs.HasPrefix(c.log));
            }
        }
        // The profile cannot be fetched at all: logged, and the log-in goes on without a name.
        co_await lobby.Canned("POST", "/api/accounts/login/", 200, R"({"token":"tok-12345"})");
        // With nothing listening the fetch fails at the call and returns an empty name.
        rig.cfg.LobbyRESTURL = closedBase();
        auto name = co_await rig.session.fetchProfile("tok-12345");
        EXPECT_EQ(name, "");
        EXPECT_TRUE(logs.HasPrefix("[auth] fetchProfile: call error: "));
        // An unparseable base fails earlier, when the request is built, and logs a different
        // prefix.
        rig.cfg.LobbyRESTURL = "nonsense";
        name = co_await rig.session.fetchProfile("tok-12345");
        EXPECT_TRUE(logs.HasPrefix("[auth] fetchProfile: request error: "));
        // The token passed to the profile fetch never appears in a log line.
        for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("tok-12345"), std::string::npos) << line;
    }(lobby, rig));
}

// A restart with stored credentials logs in by itself; refusals and an unreachable lobby both
// remove the stored credentials, differing in the log line and the result.
asio::awaitable<void> autoLoginScenario(ScriptedLobby& lobby, std::filesystem::path file) {
    test::LogCapture logs;
    // First run: register, create and join a room; the password is stored protected.
    {
        Config cfg;
        cfg.LobbyRESTURL = lobby.Base();
        LobbySession first(cfg, LobbyHooks(), LobbyTiming(), file);
        auto reg = co_await first.authRegister(
            Req("POST", "/api/auth/register", R"({"username":"cy","password":"s3cret"})"));
        EXPECT_EQ(reg.status, 200);
        // The room created here is what the second run's sync later finds as "Keep (room-1)".
        auto made = co_await first.createRoomHandler(Req("POST", "/api/rooms", R"({"name":"Keep"})"));
        EXPECT_EQ(Body(made)["status"], "ok");
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The password must not appear in plain text in the file; the "password" member itself is
    // written empty.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("\"password\": \"\""), std::string::npos);

    // Second run: nothing stored but the file.
    Config cfg = LoadConfig(file);
    cfg.LobbyRESTURL = lobby.Base();
    EXPECT_EQ(cfg.Password, "s3cret");
    std::vector<std::string> tokens, rooms;
    LobbyHooks hooks{[&](std::string t) { tokens.push_back(t); }, [&](std::string r) { rooms.push_back(r); }};
    LobbySession second(cfg, hooks, {}, file);
    // Reset clears the request log so the check below sees only the auto-login's calls. The
    // account and room survive, since the sync still finds Keep.
    co_await lobby.Reset();
    auto r = co_await second.AutoLogin();
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(logs.Has("[auth] auto-login: trying cy..."));
    EXPECT_TRUE(logs.Has("[rooms] synced to saved room Keep (room-1)"));
    EXPECT_TRUE(logs.Has("[auth] auto-login: logged in as cy"));
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(rooms, (Lines{"room-1"}));
    {
        json got = co_await lobby.Requests();
        EXPECT_EQ(RequestLines(got), (Lines{"POST /api/accounts/login/", "GET /api/lobby/rooms/mine/"}));
    }
    // A successful auto-login leaves the stored password in place.
    EXPECT_EQ(LoadConfig(file).Password, "s3cret");

    // Refused: credentials removed, no error.
    co_await lobby.Canned("POST", "/api/accounts/login/", 401, R"({"detail":"Invalid credentials."})");
    r = co_await second.AutoLogin();
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(
        logs.Has("[auth] auto-login failed (auth): Invalid credentials. \u2014 clearing credentials"));
    // The second session edits the caller's cfg in place as well as the file.
    EXPECT_EQ(cfg.Username, "");
    EXPECT_EQ(LoadConfig(file).Username, "");
    EXPECT_EQ(LoadConfig(file).Password, "");

    // Nothing stored: nothing happens, not even a line.
    std::size_t before = logs.Lines().size();
    r = co_await second.AutoLogin();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(logs.Lines().size(), before);

    // Unreachable: the error comes back and the credentials are removed as well.
    cfg.Username = "cy";
    cfg.Password = "s3cret";
    EXPECT_TRUE(SaveConfig(cfg, file).has_value());
    cfg.LobbyRESTURL = closedBase();
    r = co_await second.AutoLogin();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(logs.HasPrefix("[auth] auto-login failed (network): POST " + cfg.LobbyRESTURL));
    // The loop keeps the verdict of the last matching line, which belongs to this failure.
    bool dash = false;
    for (const auto& l : logs.Lines())
        if (l.starts_with("[auth] auto-login failed (network): "))
            dash = l.ends_with(" \u2014 clearing credentials");
    EXPECT_TRUE(dash);
    EXPECT_EQ(LoadConfig(file).Username, "");
    EXPECT_EQ(LoadConfig(file).Password, "");
    // Neither failure hands over a token; the only one is from the successful auto-login.
    EXPECT_EQ(tokens.size(), 1u);
}

TEST(AutoLogin, OnRestartAndItsTwoKindsOfFailure) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    test::TempDir home;
    ::setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
    RunCo(autoLoginScenario(lobby, home.Path() / "launcher.json"));
}

}  // namespace
}  // namespace launcher

namespace launcher {
namespace {

// The ten routes come in the API server's registration order and reach the session.
TEST(LobbyRoutes, TenRoutesInTableOrder) {
    Config cfg;
    LobbySession session(cfg, LobbyHooks());
    auto routes = session.Routes();
    Lines got;
    for (const auto& r : routes) got.push_back(r.method + " " + r.path);
    EXPECT_EQ(got,
              (Lines{"POST /api/auth/login", "POST /api/auth/register", "GET /api/auth/status",
                     "POST /api/auth/logout", "GET /api/rooms", "POST /api/rooms", "GET /api/rooms/sync",
                     "GET /api/rooms/active", "POST /api/rooms/{id}/join", "POST /api/rooms/{id}/leave"}));
    // The handler checks below index the table directly and stop here if the count is wrong.
    if (routes.size() != 10) return;
    // A token set directly in the store is enough for the status route, at index 2, to report the
    // user.
    session.Store().Set("tok-abcdef", "ann");
    auto status = RunCo(routes[2].handler(Req("GET", "/api/auth/status")));
    EXPECT_EQ(status.body, "{\"logged_in\":true,\"username\":\"ann\"}\n");
    // An empty room id between the slashes makes the join route answer 400.
    auto join = RunCo(routes[8].handler(Req("POST", "/api/rooms//join")));
    EXPECT_EQ(join.status, 400);
}

}  // namespace
}  // namespace launcher

// Room endpoints and room sync against the scripted lobby (tests/scripted_lobby.py) over real
// loopback HTTP. These flows should also pass against tools/devlobby once it is in the tree.
#include "api_rooms.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "scripted_lobby.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

using test::Body;
using test::closedBase;
using test::Req;
using test::RequestLines;
using test::RunCo;
using test::ScriptedLobby;
using test::SessionRig;
using Lines = std::vector<std::string>;


// Registers `name` and forgets what that took, so tests see only their own requests.
asio::awaitable<void> registerUser(ScriptedLobby& lobby, SessionRig& rig, std::string name) {
    // The password is always "pw"; only the username varies between tests. Registration must
    // answer 200, and the session stays logged in for the calls that follow.
    std::string body = DumpJSON(json{{"username", name}, {"password", "pw"}});
    auto r = co_await rig.session.authRegister(Req("POST", "/api/auth/register", body));
    EXPECT_EQ(r.status, 200);
    // After the lobby's log is reset, rig.tokens and rig.roomIDs (the rig's records of what the
    // session relayed) are emptied too, so assertions on rig.roomIDs start from nothing.
    co_await lobby.Reset();
    rig.tokens.clear();
    rig.roomIDs.clear();
}

ApiRequest join(std::string id) { return Req("POST", "/api/rooms/" + id + "/join", "", {{"id", id}}); }
ApiRequest leave(std::string id) { return Req("POST", "/api/rooms/" + id + "/leave", "", {{"id", id}}); }

// Without a token, every room handler answers 401 with the same body and nothing reaches the
// lobby. With a token, join and leave without an id answer 400.
TEST(RoomEndpoints, LoggedOutAndMissingIdAreRefusedWithoutAsking) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        // Every JSON reply body here ends with a newline, so comparisons include the trailing
        // "\n".
        const std::string refused = "{\"error\":\"not authenticated\",\"status\":\"error\"}\n";
        std::vector<ApiReply> replies;
        replies.push_back(co_await rig.session.listRoomsHandler(Req("GET", "/api/rooms")));
        replies.push_back(
            co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", R"({"name":"x"})")));
        replies.push_back(co_await rig.session.syncRoomsHandler(Req("GET", "/api/rooms/sync")));
        replies.push_back(co_await rig.session.activeRoomHandler(Req("GET", "/api/rooms/active")));
        replies.push_back(co_await rig.session.joinRoomHandler(join("r1")));
        // leave("") with no token still gets 401, not 400, so the login check runs before the id
        // check.
        replies.push_back(co_await rig.session.leaveRoomHandler(leave("")));
        for (const auto& r : replies) {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, refused);
        }
        // Seeding the store directly logs "ann" in without any register or login request to the
        // lobby.
        rig.session.Store().Set("tok-abcdef", "ann");
        // The pointer-to-member loop sends the same id-less request through both handlers; both
        // must refuse it the same way.
        for (auto handler : {&LobbySession::joinRoomHandler, &LobbySession::leaveRoomHandler}) {
            auto r = co_await (rig.session.*handler)(Req("POST", "/api/rooms//join"));
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "{\"error\":\"room id required\",\"status\":\"error\"}\n");
        }
        // None of the eight calls reached the lobby, and none relayed a room id.
        EXPECT_TRUE((co_await lobby.Requests()).empty());
        EXPECT_TRUE(rig.roomIDs.empty());
    }(lobby, rig));
}

// Create (create, join, activate), join another (leave the old first), join the current one
// (no leave), leave a room that is not current (clears anyway), with the relay and the file.
TEST(RoomEndpoints, CreateJoinLeaveFlow) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        co_await registerUser(lobby, rig, "ann");
        // A create issues three lobby calls in order: the create itself, a join of the returned
        // id, and a PATCH marking that room active.
        auto made =
            co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", R"({"name":"Ruins","max":4})"));
        EXPECT_EQ(made.status, 200);
        EXPECT_EQ(made.body, "{\"room_id\":\"room-1\",\"room_name\":\"Ruins\",\"status\":\"ok\"}\n");
        json reqs = co_await lobby.Requests();
        EXPECT_EQ(RequestLines(reqs), (Lines{"POST /api/lobby/rooms/", "POST /api/lobby/rooms/room-1/join/",
                                             "PATCH /api/lobby/rooms/room-1/"}));
        if (reqs.size() == 3) {
            // The forwarded body has its keys sorted ("max" before "name"), so the client's JSON
            // is parsed and re-serialised rather than passed through byte for byte.
            EXPECT_EQ(reqs[0]["body"], R"({"max":4,"name":"Ruins"})");
            EXPECT_EQ(reqs[1]["body"], "");
            EXPECT_EQ(reqs[2]["body"], R"({"is_active":true})");
        }
        // One successful create updates three places at once: the in-memory config, the saved
        // launcher.json and the relay record.
        EXPECT_EQ(rig.cfg.RoomID, "room-1");
        EXPECT_EQ(rig.Saved().RoomID, "room-1");
        EXPECT_EQ(rig.roomIDs, (Lines{"room-1"}));

        // The second room, created by someone else.
        co_await lobby.Canned("POST", "/api/lobby/rooms/", 201, R"({"id":"room-2","name":"Docks"})");
        co_await lobby.Canned("POST", "/api/lobby/rooms/room-2/join/", 500, "<html>down</html>");
        co_await lobby.Canned("PATCH", "/api/lobby/rooms/room-2/", 500, "<html>down</html>");
        made = co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", R"({"name":"Docks"})"));
        // The create is still reported as ok with the new id; the failed auto-join is only logged.
        EXPECT_EQ(made.body, "{\"room_id\":\"room-2\",\"room_name\":\"Docks\",\"status\":\"ok\"}\n");
        EXPECT_TRUE(logs.HasPrefix("[rooms] auto-join room room-2 failed: "));
        // The current room switches to room-2 even though joining it failed.
        EXPECT_EQ(rig.cfg.RoomID, "room-2");
        co_await lobby.Reset();

        // Back to the first room: room-2 is left first; the lobby says the user is already in
        // room-1 (the creator joined it), which counts as joined.
        auto r = co_await rig.session.joinRoomHandler(join("room-1"));
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
        EXPECT_TRUE(logs.Has("[rooms] join: already member of room room-1 \u2014 treating as success"));
        {
            json got = co_await lobby.Requests();
            EXPECT_EQ(RequestLines(got),
                      (Lines{"POST /api/lobby/rooms/room-2/leave/", "POST /api/lobby/rooms/room-1/join/"}));
        }
        EXPECT_EQ(rig.cfg.RoomID, "room-1");

        co_await lobby.Reset();
        // Joining the room that is already current sends only the join, with no leave before it.
        r = co_await rig.session.joinRoomHandler(join("room-1"));
        {
            json got = co_await lobby.Requests();
            EXPECT_EQ(RequestLines(got), (Lines{"POST /api/lobby/rooms/room-1/join/"}));
        }

        // Refused join: the old room was left, yet the current room stays.
        co_await lobby.Reset();
        // The lobby's refusal text comes back inside a 200 reply with status "error". room-1 was
        // already left by this point, yet cfg.RoomID still reads room-1.
        r = co_await rig.session.joinRoomHandler(join("nope"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"error\":\"Not found.\",\"status\":\"error\"}\n");
        {
            json got = co_await lobby.Requests();
            EXPECT_EQ(RequestLines(got),
                      (Lines{"POST /api/lobby/rooms/room-1/leave/", "POST /api/lobby/rooms/nope/join/"}));
        }
        EXPECT_EQ(rig.cfg.RoomID, "room-1");

        // Leave refused: nothing changes. Leave accepted for another room: current room cleared.
        r = co_await rig.session.leaveRoomHandler(leave("room-1"));
        EXPECT_EQ(r.body, "{\"error\":\"not a member of this room\",\"status\":\"error\"}\n");
        EXPECT_EQ(rig.cfg.RoomID, "room-1");
        // The canned success for "other", which is not the current room, still clears the current
        // room and rewrites the file with an empty id.
        co_await lobby.Canned("POST", "/api/lobby/rooms/other/leave/", 200, "{}");
        r = co_await rig.session.leaveRoomHandler(leave("other"));
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
        EXPECT_EQ(rig.cfg.RoomID, "");
        EXPECT_EQ(rig.Saved().RoomID, "");
        // Relay record in order: create room-1, create room-2, join room-1 from room-2, rejoin
        // room-1, then "" from the accepted leave. The refused join and the refused leave add
        // nothing.
        EXPECT_EQ(rig.roomIDs, (Lines{"room-1", "room-2", "room-1", "room-1", ""}));
    }(lobby, rig));
}

// The already-member check matches whole strings exactly: it is case-sensitive, does no trimming
// and allows no extra words.
TEST(RoomEndpoints, AlreadyMemberTextsAreMatchedWhole) {
    struct Case {
        std::string text;
        bool member;
    };
    // Only these five exact texts count as membership. Each false case differs from one of them by
    // case, a trailing period or space, leading or doubled whitespace, or added words.
    const std::vector<Case> cases = {
        {"already a member", true},
        {"already member", true},
        {"user is already a member of this room", true},
        {"already joined", true},
        {"You are already a member of this room.", true},
        {"you are already a member of this room.", false},
        {"You are already a member of this room", false},
        {"You are already a member of this room. ", false},
        {" already joined", false},
        {"Already joined", false},
        {"already a member of room-9", false},
        {"already  member", false},
    };
    // Streaming c.text names the failing case in the assertion message.
    for (const auto& c : cases) EXPECT_EQ(IsAlreadyMemberText(c.text), c.member) << c.text;

    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    // The same texts are then sent as the lobby's 400 "detail" on a join, to show the handler uses
    // the same whole-string rule.
    RunCo([](ScriptedLobby& lobby, SessionRig& rig, const std::vector<Case>& cases) -> asio::awaitable<void> {
        rig.session.Store().Set("tok-abcdef", "ann");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            // Each case starts with no current room, so no leave goes out before the join, and a
            // previous case's "r7" cannot turn this join into a rejoin.
            rig.cfg.RoomID = "";
            json detail = {{"detail", c.text}};
            co_await lobby.Canned("POST", "/api/lobby/rooms/r7/join/", 400, DumpJSON(detail));
            auto r = co_await rig.session.joinRoomHandler(join("r7"));
            EXPECT_EQ(r.status, 200);
            // A membership text turns the lobby's 400 into success and makes r7 current. Any other
            // text is passed back as the error, and no room is set.
            if (c.member) {
                EXPECT_EQ(Body(r), json::parse(R"({"status":"ok"})"));
                EXPECT_EQ(rig.cfg.RoomID, "r7");
            } else {
                EXPECT_EQ(Body(r), (json{{"error", c.text}, {"status", "error"}}));
                EXPECT_EQ(rig.cfg.RoomID, "");
            }
        }
    }(lobby, rig, cases));
}

// The lobby always answers 200 here; the reply status depends only on the shape of the body the
// lobby sent.
TEST(RoomEndpoints, ListAndCreateReplies) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        rig.session.Store().Set("tok-abcdef", "ann");
        struct Case {
            std::string lobbyBody;
            int status;
            std::string reply;
        };
        const std::vector<Case> cases = {
            {R"([{"id":"a","name":"A","players":2.0,"x":{"y":null}}])", 200,
             R"({"results":[{"id":"a","name":"A","players":2,"x":{"y":null}}],"status":"ok"})"},
            {"[]", 200, R"({"results":[],"status":"ok"})"},
            {"null", 200, R"({"results":null,"status":"ok"})"},
            {R"({"detail":"Invalid token."})", 502, R"({"error":"Invalid token.","status":"error"})"},
            {R"({"error":"","detail":"d"})", 502, R"({"error":"","status":"error"})"},
            {R"({"error":3,"detail":"d"})", 502, R"({"error":"d","status":"error"})"},
            {R"({"count":0,"results":[]})", 502, R"({"error":"","status":"error"})"},
            {"<html>proxy</html>", 502, R"({"error":"invalid response from lobby","status":"error"})"},
            {"", 502, R"({"error":"invalid response from lobby","status":"error"})"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.lobbyBody);
            co_await lobby.Canned("GET", "/api/lobby/rooms/", 200, c.lobbyBody);
            auto r = co_await rig.session.listRoomsHandler(Req("GET", "/api/rooms"));
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.reply + "\n");
        }

        // Create: a refusal is 200 with "error"; a numeric id is no id; a token is passed on.
        co_await lobby.Canned("POST", "/api/lobby/rooms/", 400, R"({"detail":"name taken","token":"rt"})");
        auto r = co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", "not json"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"error\":\"name taken\",\"status\":\"error\",\"token\":\"rt\"}\n");
        // A numeric id is not accepted as a room id: the reply carries no room_id or room_name,
        // and no join or PATCH follows.
        co_await lobby.Canned("POST", "/api/lobby/rooms/", 201, R"({"id":17,"name":"N"})");
        r = co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", "[1]"));
        EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
        json reqs = co_await lobby.Requests();
        // One request per list case plus the two creates; any join or PATCH would make this count
        // larger.
        EXPECT_EQ(reqs.size(), cases.size() + 2);  // no join, no PATCH
        if (reqs.size() == cases.size() + 2) {
            EXPECT_EQ(reqs[cases.size()]["body"], "{}");
            EXPECT_EQ(reqs[cases.size() + 1]["body"], "{}");
        }
        EXPECT_EQ(rig.cfg.RoomID, "");
        EXPECT_TRUE(rig.roomIDs.empty());

        // Unreachable: 502 and each operation's line.
        rig.cfg.LobbyRESTURL = closedBase();
        r = co_await rig.session.listRoomsHandler(Req("GET", "/api/rooms"));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, "{\"error\":\"lobby unreachable\",\"status\":\"error\"}\n");
        r = co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", "{}"));
        EXPECT_EQ(r.status, 502);
        r = co_await rig.session.joinRoomHandler(join("a"));
        EXPECT_EQ(r.status, 502);
        r = co_await rig.session.leaveRoomHandler(leave("a"));
        EXPECT_EQ(r.status, 502);
        for (std::string prefix : {"[rooms] list call failed: ", "[rooms] create call failed: ",
                                   "[rooms] join call failed: ", "[rooms] leave call failed: "})
            EXPECT_TRUE(logs.HasPrefix(prefix)) << prefix;
        EXPECT_TRUE(rig.roomIDs.empty());
    }(lobby, rig));
}

// The active-room reply always takes its id from the saved RoomID. The lobby's answer only adds
// name and level, whatever status the lobby returns.
TEST(RoomEndpoints, ActiveRoomReportsTheSavedId) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        test::LogCapture logs;
        rig.session.Store().Set("tok-abcdef", "ann");
        auto r = co_await rig.session.activeRoomHandler(Req("GET", "/api/rooms/active"));
        // With no saved room, the reply is just {"active":false}.
        EXPECT_EQ(r.body, "{\"active\":false}\n");
        rig.cfg.RoomID = "r<1>";
        struct Case {
            std::string lobbyBody;
            std::string reply;
        };
        // The lobby's own "id" and any extra fields are dropped. "name" and "level" are copied
        // only when they are strings. Error objects, null and non-JSON bodies still give active
        // true with the saved id.
        const std::vector<Case> cases = {
            {R"({"id":"other","name":"Ruins","level":"l02","extra":1})",
             R"({"active":true,"id":"r\u003c1\u003e","level":"l02","name":"Ruins"})"},
            {R"({"name":5,"level":"l03"})", R"({"active":true,"id":"r\u003c1\u003e","level":"l03"})"},
            {R"({"detail":"Not found."})", R"({"active":true,"id":"r\u003c1\u003e"})"},
            {"null", R"({"active":true,"id":"r\u003c1\u003e"})"},
            {"<html/>", R"({"active":true,"id":"r\u003c1\u003e"})"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.lobbyBody);
            co_await lobby.Canned("GET", "/api/lobby/rooms/r<1>/", 404, c.lobbyBody);
            r = co_await rig.session.activeRoomHandler(Req("GET", "/api/rooms/active"));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.reply + "\n");
        }
        // With the lobby unreachable, the reply still reports the saved id, and the failure is
        // only logged.
        rig.cfg.LobbyRESTURL = closedBase();
        r = co_await rig.session.activeRoomHandler(Req("GET", "/api/rooms/active"));
        EXPECT_EQ(r.body, "{\"active\":true,\"id\":\"r\\u003c1\\u003e\"}\n");
        EXPECT_TRUE(logs.HasPrefix("[rooms] active room fetch failed: "));
        // Sync with the lobby unreachable logs a fetch error for the mine/ list and another for
        // the room details. It still answers with the saved id and relays nothing.
        r = co_await rig.session.syncRoomsHandler(Req("GET", "/api/rooms/sync"));
        EXPECT_EQ(r.body, "{\"active\":true,\"id\":\"r\\u003c1\\u003e\"}\n");
        EXPECT_TRUE(logs.HasPrefix("[rooms] sync: fetch error: "));
        EXPECT_TRUE(logs.HasPrefix("[rooms] sync: active room fetch failed: "));
        EXPECT_TRUE(rig.roomIDs.empty());
    }(lobby, rig));
}

// The sync's order of preference: the saved room when listed, else the first listed room, and
// no room at all when nothing is listed; unreadable answers change nothing.
TEST(RoomSync, OrderOfPreference) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        rig.session.Store().Set("tok-abcdef", "ann");
        // saved is RoomID before the sync, mine is the lobby's mine/ body, roomAfter is RoomID
        // after it, relay lists the ids relayed, savedToFile says whether launcher.json was
        // written, and log lists the [rooms] lines.
        struct Case {
            std::string saved;
            std::string mine;
            std::string roomAfter;
            Lines relay;
            bool savedToFile;
            Lines log;
        };
        const std::string two = R"([{"id":"a","name":"Alpha"},{"id":"b","name":"Beta"}])";
        // Worked cases: a listed saved "b" is kept and relayed, but the file is not rewritten. An
        // unlisted "c" falls back to the first room "a" and saves it. An empty list or null clears
        // a saved room and relays "". A first entry without a string id stops the sync without
        // trying later entries, so "b" is never picked.
        const std::vector<Case> cases = {
            {"b", two, "b", {"b"}, false, {"[rooms] synced to saved room Beta (b)"}},
            {"c",
             two,
             "a",
             {"a"},
             true,
             {"[rooms] saved room c not found in mine/ list \u2014 falling back",
              "[rooms] synced to room Alpha (a)"}},
            {"", R"([{"id":"x"}])", "x", {"x"}, true, {"[rooms] synced to room  (x)"}},
            {"c", "[]", "", {""}, true, {"[rooms] sync: no rooms found for user"}},
            {"c", "null", "", {""}, true, {"[rooms] sync: no rooms found for user"}},
            {"", "[]", "", {}, false, {"[rooms] sync: no rooms found for user"}},
            {"c",
             R"([{"id":5,"name":"N"},{"id":"b"}])",
             "c",
             {},
             false,
             {"[rooms] saved room c not found in mine/ list \u2014 falling back",
              "[rooms] sync: room has no id field"}},
            {"c",
             R"([null])",
             "c",
             {},
             false,
             {"[rooms] saved room c not found in mine/ list \u2014 falling back",
              "[rooms] sync: room has no id field"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.saved + " " + c.mine);
            test::LogCapture logs;
            rig.cfg.RoomID = c.saved;
            rig.roomIDs.clear();
            // Deleting launcher.json before each case lets SavedExists show whether this case
            // itself wrote the file.
            std::filesystem::remove(rig.dir.Path() / "launcher.json");
            co_await lobby.Canned("GET", "/api/lobby/rooms/mine/", 200, c.mine);
            co_await rig.session.syncMyRoom();
            EXPECT_EQ(rig.cfg.RoomID, c.roomAfter);
            EXPECT_EQ(rig.roomIDs, c.relay);
            EXPECT_EQ(rig.SavedExists(), c.savedToFile);
            Lines rooms;
            // Only "[rooms]" lines are compared, so log lines from other components cannot break
            // the expectation.
            for (const auto& l : logs.Lines())
                if (l.starts_with("[rooms]")) rooms.push_back(l);
            EXPECT_EQ(rooms, c.log);
        }

        // Answers that are not a list of rooms: logged with the raw body, nothing changes.
        for (std::string body : {R"({"detail":"Invalid token."})", "<html/>", "[1]", ""}) {
            SCOPED_TRACE(body);
            test::LogCapture logs;
            rig.cfg.RoomID = "c";
            rig.roomIDs.clear();
            co_await lobby.Canned("GET", "/api/lobby/rooms/mine/", 401, body);
            co_await rig.session.syncMyRoom();
            EXPECT_EQ(rig.cfg.RoomID, "c");
            EXPECT_TRUE(rig.roomIDs.empty());
            Lines lines = logs.Lines();
            EXPECT_EQ(lines.size(), 1u);
            if (!lines.empty()) {
                EXPECT_TRUE(lines[0].starts_with("[rooms] sync: parse error: ")) << lines[0];
                EXPECT_TRUE(lines[0].ends_with(" (raw=" + body + ")")) << lines[0];
            }
        }

        // Logged out: no request at all.
        co_await lobby.Reset();
        rig.session.Store().Clear();
        co_await rig.session.syncMyRoom();
        EXPECT_TRUE((co_await lobby.Requests()).empty());
    }(lobby, rig));
}

// The sync endpoint against the real flow: a second device's view of the user's rooms.
TEST(RoomSync, SyncEndpointFollowsTheLobby) {
    ScriptedLobby lobby;
    ASSERT_TRUE(lobby.Ready());
    SessionRig rig(lobby.Base());
    RunCo([](ScriptedLobby& lobby, SessionRig& rig) -> asio::awaitable<void> {
        co_await registerUser(lobby, rig, "dee");
        auto made = co_await rig.session.createRoomHandler(Req("POST", "/api/rooms", R"({"name":"Marsh"})"));
        EXPECT_EQ(Body(made)["room_id"], "room-1");
        // Only the in-memory current room is cleared, so the sync has to rediscover room-1 from
        // the lobby's mine/ list.
        rig.cfg.RoomID = "";  // as if another device had created it
        co_await lobby.Reset();
        // The sync reads mine/, then fetches the chosen room's details. The reply carries the name
        // and the level that the scripted lobby reports for the room.
        auto r = co_await rig.session.syncRoomsHandler(Req("GET", "/api/rooms/sync"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body,
                  "{\"active\":true,\"id\":\"room-1\",\"level\":\"l01_escape\",\"name\":\"Marsh\"}\n");
        {
            json got = co_await lobby.Requests();
            EXPECT_EQ(RequestLines(got),
                      (Lines{"GET /api/lobby/rooms/mine/", "GET /api/lobby/rooms/room-1/"}));
        }
        EXPECT_EQ(rig.Saved().RoomID, "room-1");

        // After the leave, the next sync finds no rooms for the user, and the list shows the
        // scripted lobby's member count dropping to 0.
        auto left = co_await rig.session.leaveRoomHandler(leave("room-1"));
        EXPECT_EQ(left.body, "{\"status\":\"ok\"}\n");
        r = co_await rig.session.syncRoomsHandler(Req("GET", "/api/rooms/sync"));
        EXPECT_EQ(r.body, "{\"active\":false}\n");
        auto list = co_await rig.session.listRoomsHandler(Req("GET", "/api/rooms"));
        EXPECT_EQ(Body(list)["results"][0]["member_count"], 0);
    }(lobby, rig));
}

}  // namespace
}  // namespace launcher

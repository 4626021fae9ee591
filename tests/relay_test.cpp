/*
 * Tests how the relay routes JSON lines between a lobby WebSocket link and local TCP listeners for
 * one DS and any number of game programs. Hub builds the same object graph as start-up on
 * system-chosen ports, and its connect and disconnect callbacks register each connection with the
 * relay. LineClient plays one local program and reads newline-delimited JSON while skipping
 * keepalive pings. Each test feeds lobby messages through HandleWSMessage, then checks what each
 * LineClient receives and which lines LogCapture recorded. Every coroutine ends by awaiting
 * Hub::Stop.
 */
#include "relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "devlobby_util.hpp"
#include "nat.hpp"
#include "tcp_handler.hpp"
#include "tcp_listener.hpp"
#include "test_util.hpp"
#include "udp_peer.hpp"
#include "ws.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using test::LogCapture;
using test::RunCo;

// A local DS or game program: one TCP connection, JSON lines both ways.
class LineClient {
public:
    explicit LineClient(asio::any_io_executor ex) : socket_(ex) {}
    // Uses kNoThrow, so a failed connect is not raised here; it shows up later as Next returning
    // an empty string.
    asio::awaitable<void> Connect(std::uint16_t port) {
        co_await socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
    }
    // Built from the client's own port, which over loopback is the peer address the listener sees,
    // and so the ID the relay keys game connections by.
    std::string ConnID() const { return fmt::format("127.0.0.1:{}", socket_.local_endpoint().port()); }
    asio::awaitable<void> Send(std::string line) {
        // The channel is line-delimited, so the other side reads up to this newline.
        line += '\n';
        co_await asio::async_write(socket_, asio::buffer(line), kNoThrow);
    }
    // The next line other than the channel's own keepalive ping; "" on time-out or error.
    asio::awaitable<std::string> Next(std::chrono::steady_clock::duration timeout = 5s) {
        for (;;) {
            // Races the read against a timer; the operator cancels whichever loses, and index 1
            // means the timer won.
            auto r = co_await (asio::async_read_until(socket_, buf_, '\n', kNoThrow) || Sleep(timeout));
            if (r.index() == 1) co_return "";
            auto [ec, n] = std::get<0>(r);
            if (ec) co_return "";
            // n counts the delimiter, so n - 1 drops it; with "abc\nde" buffered, n is 4, line is
            // "abc" and "de" stays in buf_ for the next call.
            std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n - 1);
            buf_.consume(n);
            // A ping is skipped and the loop waits again with a fresh full timeout.
            if (line != R"({"cmd":"ping"})") co_return line;
        }
    }
    void Close() { socket_.close(); }

private:
    tcp::socket socket_;
    // Holds bytes read past the current line, because read_until may read beyond the delimiter.
    asio::streambuf buf_;
};

// The hub wired to two listeners exactly as start-up wires it.
struct Hub {
    explicit Hub(asio::any_io_executor ex, NatEngine* nat = nullptr)
        : ws(ex), relay(ex, ws), handler(&relay), ds(ex, 0, handler, "ds"), game(ex, 0, handler, "game") {
        relay.SetNat(nat);
        // A DS connection is accepted only if RegisterDS succeeds; a failed result makes the
        // listener reject it, as the second-DS test shows.
        ds.SetOnConnect([this](std::shared_ptr<TCPConnection> tc) { return relay.RegisterDS(std::move(tc)); });
        ds.SetOnDisconnect([this](std::shared_ptr<TCPConnection> tc) { relay.UnregisterDS(tc); });
        game.SetOnConnect([this](std::shared_ptr<TCPConnection> tc) -> Result<> {
            // The ID is read before tc is moved into the relay.
            std::string id = tc->ConnID();
            relay.RegisterGame(id, std::move(tc));
            return {};
        });
        // Game connections are always accepted and are unregistered by the same ConnID string.
        game.SetOnDisconnect([this](std::shared_ptr<TCPConnection> tc) { relay.UnregisterGame(tc->ConnID()); });
        EXPECT_TRUE(ds.Start().has_value());
        EXPECT_TRUE(game.Start().has_value());
    }
    // Stops the relay first, then both listeners, and closes the WebSocket link last.
    asio::awaitable<void> Stop() {
        co_await relay.Stop();
        co_await ds.Stop();
        co_await game.Stop();
        co_await ws.Close();
    }
    WSClient ws;
    Relay relay;
    DefaultTCPHandler handler;
    TCPListener ds;
    TCPListener game;
};

// Polls every 10ms until cond holds or limit passes, and reports neither outcome; callers check
// afterward. A 5s limit means at most about 500 polls.
asio::awaitable<void> waitFor(std::function<bool()> cond, std::chrono::steady_clock::duration limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; !cond() && std::chrono::steady_clock::now() < end;)
        co_await Sleep(10ms);
}

TEST(Relay, RoutesLobbyMessagesToTheRightLocalConnections) {
    LogCapture logs;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Hub hub(ex);
        LineClient ds(ex), g1(ex), g2(ex);
        co_await ds.Connect(hub.ds.LocalPort());
        co_await g1.Connect(hub.game.LocalPort());
        co_await g2.Connect(hub.game.LocalPort());
        co_await waitFor([&] { return hub.game.ConnectionCount() == 2 && hub.ds.ConnectionCount() == 1; });
        const std::string id1 = g1.ConnID();

        struct Case {
            std::string name;
            json msg;
            bool toDS, toG1, toG2;
        };
        // Each case names which of ds, g1 and g2 must receive it. The cases show the rules the
        // test expects: "to" "game" plus conn_id reaches only that game, no "to" reaches everyone
        // except the origin game, notices reach nobody unless addressed, and a non-string "to"
        // counts as absent.
        const std::vector<Case> cases = {
            {"to ds", json{{"type", "relay"}, {"cmd", "c1"}, {"to", "ds"}}, true, false, false},
            {"to one game", json{{"type", "relay"}, {"cmd", "c2"}, {"to", "game"}, {"conn_id", id1}}, false, true,
             false},
            {"to every game", json{{"type", "relay"}, {"cmd", "c3"}, {"to", "game"}}, false, true, true},
            {"no to, origin left out", json{{"type", "relay"}, {"cmd", "c4"}, {"conn_id", id1}}, true, false, true},
            {"no to, no origin", json{{"type", "relay"}, {"cmd", "c5"}, {"n", 2.0}}, true, true, true},
            {"presence notice", json{{"type", "presence"}, {"user", "x"}}, false, false, false},
            {"user_left notice", json{{"type", "user_left"}}, false, false, false},
            {"connected notice", json{{"type", "connected"}}, false, false, false},
            {"notice addressed to ds", json{{"type", "presence"}, {"to", "ds"}}, true, false, false},
            {"unknown game", json{{"type", "relay"}, {"cmd", "c6"}, {"to", "game"}, {"conn_id", "127.0.0.1:1"}},
             false, false, false},
            {"non-string to", json{{"type", "relay"}, {"cmd", "c7"}, {"to", 5}}, true, true, true},
        };
        int marker = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            co_await hub.relay.HandleWSMessage(c.msg.dump());
            // A marker to everybody tells where this case's deliveries end.
            ++marker;
            // A counter makes every case's marker distinct, so a late delivery from an earlier
            // case cannot pass as this one's marker.
            json m{{"type", "relay"}, {"cmd", "marker"}, {"n", marker}};
            co_await hub.relay.HandleWSMessage(m.dump());
            json expect = c.msg;
            // The expected text goes through the same number conversion and dump, so it must match
            // the relay's output byte for byte; the case's 2.0 and the marker's integer both
            // depend on this.
            NumbersToDoubles(expect);
            const std::string line = DumpJSON(expect), markLine = DumpJSON(m);
            // A client that should receive the message must show it and then the marker; any other
            // client must show the marker first, which proves nothing reached it.
            for (auto [client, want] : {std::pair{&ds, c.toDS}, {&g1, c.toG1}, {&g2, c.toG2}}) {
                std::string got = co_await client->Next();
                if (want) {
                    EXPECT_EQ(got, line);
                    got = co_await client->Next();
                }
                EXPECT_EQ(got, markLine);
            }
        }
        EXPECT_TRUE(logs.Has("[relay] forward to game: game conn not found: 127.0.0.1:1"));

        // Not JSON objects: a parse error line each, nothing delivered.
        co_await hub.relay.HandleWSMessage("not json");
        co_await hub.relay.HandleWSMessage("[1,2]");
        int parseErrors = 0;
        // rfind at position 0 tests for a prefix; "[1,2]" parses as JSON but is not an object, so
        // both inputs count.
        for (const auto& l : logs.Lines()) parseErrors += l.rfind("[relay] ws message parse error: ", 0) == 0;
        EXPECT_EQ(parseErrors, 2);

        // "to" "ds" with no DS registered.
        ds.Close();
        // Closing the DS makes the listener's disconnect callback unregister it; waiting for that
        // log keeps the next message from racing the unregistering.
        co_await waitFor([&] { return logs.Has("[relay] ds connection unregistered"); });
        co_await hub.relay.HandleWSMessage(R"({"type":"relay","cmd":"x","to":"ds"})");
        EXPECT_TRUE(logs.Has("[relay] forward to ds: no ds connection"));
        co_await hub.Stop();
    }());
}

TEST(Relay, SecondDSIsRefusedUntilTheFirstLeaves) {
    LogCapture logs;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Hub hub(ex);
        LineClient first(ex), second(ex);
        co_await first.Connect(hub.ds.LocalPort());
        co_await waitFor([&] { return logs.Has("[relay] ds connection registered"); });
        co_await second.Connect(hub.ds.LocalPort());
        // The listener closes a refused connection, so the read fails and Next returns an empty
        // string.
        EXPECT_EQ(co_await second.Next(), "");  // closed at once
        EXPECT_TRUE(logs.HasPrefix("[tcp:ds] connection rejected: " + second.ConnID() +
                                   " \u2014 ds connection already registered"));
        co_await hub.relay.HandleWSMessage(R"({"type":"relay","cmd":"still","to":"ds"})");
        // The first DS keeps its place; the expected text has its keys in alphabetical order.
        EXPECT_EQ(co_await first.Next(), R"({"cmd":"still","to":"ds","type":"relay"})");
        co_await hub.Stop();
    }());
}

TEST(Relay, TokenAndRoomReconnectTheLobbyLinkOnlyWhenBothAreKnown) {
    LogCapture logs;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Hub hub(ex);
        auto connectLines = [&] {
            std::vector<std::string> out;
            for (const auto& l : logs.Lines())
                if (l.rfind("[ws] connectWS: room=", 0) == 0) out.push_back(l);
            return out;
        };
        hub.relay.SetRoomID("room1");  // logged out: remembered only
        EXPECT_TRUE(connectLines().empty());
        // With both room and token known, this logs the first reconnect, showing only the token's
        // first four characters.
        hub.relay.SetAuthToken("tokentoken");
        EXPECT_EQ(hub.ws.Token(), "tokentoken");
        hub.relay.SetAuthToken("");  // log-out in a room: the room URL without a token
        EXPECT_EQ(connectLines(), (std::vector<std::string>{"[ws] connectWS: room=room1 url=/room1/?token=toke***",
                                                            "[ws] connectWS: room=room1 url=/room1/"}));
        // No token again, so changing the room adds no reconnect line.
        hub.relay.SetRoomID("room2");  // logged out again: nothing
        EXPECT_EQ(connectLines().size(), 2u);
        co_await hub.Stop();
    }());
}

TEST(Relay, GoFromAnotherLauncherStartsExactlyOnePunch) {
    LogCapture logs;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        UDPPeerMap peers;
        asio::ip::udp::socket p2p(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::vector<json> signaled;
        NatTimings fast;
        // Shortens the answer wait so the punch fails fast instead of holding the test.
        fast.AnswerWait = 300ms;
        // The signaling callback records every outgoing message, and the token getter returns the
        // same token the relay is given below, so the relay can tell its own "go" from a foreign
        // one.
        NatEngine nat(ex, NatSignaling{[&](const json& m) -> Result<> {
                                           signaled.push_back(m);
                                           return {};
                                       },
                                       [] { return std::string("mytoken-1"); }},
                      peers, p2p, fast);
        Hub hub(ex, &nat);
        hub.relay.SetAuthToken("mytoken-1");
        LineClient ds(ex);
        co_await ds.Connect(hub.ds.LocalPort());
        co_await waitFor([&] { return hub.ds.ConnectionCount() == 1; });

        co_await hub.relay.HandleWSMessage(R"({"type":"relay","cmd":"go","from":"mytoken-1"})");
        // Only this "go", from another token, may start a punch; the one from the launcher's own
        // token must not.
        co_await hub.relay.HandleWSMessage(R"({"type":"relay","cmd":"go","from":"hosttoken-9"})");
        // Routed like any other message, both of them.
        EXPECT_EQ(co_await ds.Next(), R"({"cmd":"go","from":"mytoken-1","type":"relay"})");
        EXPECT_EQ(co_await ds.Next(), R"({"cmd":"go","from":"hosttoken-9","type":"relay"})");
        co_await hub.relay.Stop();  // the punch runs into its answer time-out
        EXPECT_EQ(logs.Count("[relay] initiating NAT punch to host host***"), 1);
        EXPECT_TRUE(logs.HasPrefix("[relay] nat punch to host***: nat punch timeout: no punch_to for host***"));
        // One punch_request, addressed to the foreign token, proves the self-sent "go" started
        // nothing.
        EXPECT_EQ(signaled.size(), 1u);
        if (!signaled.empty()) {
            EXPECT_EQ(signaled[0]["to"], "hosttoken-9");
            EXPECT_EQ(signaled[0]["type"], "punch_request");
        }
        co_await nat.Stop();
        co_await hub.Stop();
    }());
}

TEST(Relay, AGameThatStopsReadingNeverBlocksItsUnregistering) {
    LogCapture logs;
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Hub hub(ex);
        LineClient stalled(ex);
        co_await stalled.Connect(hub.game.LocalPort());
        co_await waitFor([&] { return hub.game.ConnectionCount() == 1; });
        // Deliveries until the socket buffers and the queue of 32 are full and one waits.
        bool finished = false;
        auto flood = [&]() -> asio::awaitable<void> {
            // 400 messages of 64 KiB each come to 25 MiB to every game, far more than the socket
            // buffers and queue can hold.
            std::string big(64 * 1024, 'x');
            for (int i = 0; i < 400; ++i) {
                json m{{"type", "relay"}, {"to", "game"}, {"pad", big}};
                co_await hub.relay.HandleWSMessage(m.dump());
            }
            finished = true;
        };
        // Runs detached so the test can watch the flood stall and then see it unblock.
        asio::co_spawn(ex, flood(), asio::detached);
        co_await Sleep(500ms);
        // Still unfinished after 500ms means a delivery is waiting on the stalled game.
        EXPECT_FALSE(finished);
        // Closing the stalled socket must unregister the game and release the waiting delivery;
        // the 10s limit bounds that.
        stalled.Close();
        co_await waitFor([&] { return finished; }, 10s);
        EXPECT_TRUE(finished);
        EXPECT_TRUE(logs.HasPrefix("[relay] game connection unregistered: "));
        co_await hub.Stop();
    }());
}

// Relay messages exactly as another launcher of the room receives them through the lobby.
TEST(Relay, RelayMessagesReachTheOtherLauncherOfTheRoom) {
    test::DevLobby lobby;
    ASSERT_TRUE(lobby.Running());
    const std::string tokA = test::RegisterUser(lobby.Port(), "alice");
    const std::string tokB = test::RegisterUser(lobby.Port(), "bob");
    const std::string room = test::CreateRoom(lobby.Port(), tokA, "match");
    // Bob joins alice's room, so the two tokens are members of the same room.
    test::HttpCall(lobby.Port(), "POST", "/api/lobby/rooms/" + room + "/join/", tokB);
    RunCo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Hub hub(ex);
        // Lobby messages arriving on the hub's link are passed to the relay, as start-up does.
        hub.ws.SetMessageHandler([&hub](std::string raw) { return hub.relay.HandleWSMessage(std::move(raw)); });
        hub.ws.Connect(lobby.WsURL());
        hub.relay.SetAuthToken(tokA);
        hub.relay.SetRoomID(room);

        std::deque<std::string> got;
        WSClient peer(ex);
        // Keeps only relay-type messages in the order received; other lobby traffic is ignored.
        peer.SetMessageHandler([&got](std::string raw) -> asio::awaitable<void> {
            auto j = ParseJSON(raw);
            if (j && StringMember(*j, "type") == "relay") got.push_back(raw);
            co_return;
        });
        peer.SetToken(tokB);
        peer.connectWS(room);
        peer.Connect(lobby.WsURL());
        co_await waitFor([&] { return hub.ws.IsConnected() && peer.IsConnected(); });

        LineClient ds(ex), game(ex);
        co_await ds.Connect(hub.ds.LocalPort());
        co_await game.Connect(hub.game.LocalPort());
        co_await waitFor([&] { return hub.ds.ConnectionCount() == 1 && hub.game.ConnectionCount() == 1; });
        // The first message may go out before the room connection is up: retry until it lands.
        for (int i = 0; i < 50 && got.empty(); ++i) {
            co_await ds.Send(R"({"cmd":"hello","x":1,"to":"game"})");
            co_await waitFor([&] { return !got.empty(); }, 200ms);
        }
        EXPECT_FALSE(got.empty());
        if (!got.empty()) {
            // The expected text shows that a local program's message goes out with "from" set to
            // the sender's token.
            EXPECT_EQ(got.front(),
                      DumpJSON(json{{"cmd", "hello"}, {"from", tokA}, {"to", "game"}, {"type", "relay"}, {"x", 1}}));
        }
        got.clear();

        co_await game.Send(R"({"cmd":"connect"})");
        co_await game.Send(R"({"cmd":"state","hp":7.5})");
        co_await waitFor([&] { return got.size() >= 2; });
        // Exactly two after the wait: no extra relay messages reached the peer.
        EXPECT_EQ(got.size(), 2u);
        if (got.size() >= 2) {
            // The expected text shows a game's "connect" going out as "player_connect" with its
            // conn_id and token.
            EXPECT_EQ(got[0], DumpJSON(json{{"cmd", "player_connect"}, {"conn_id", game.ConnID()}, {"from", tokA},
                                            {"token", tokA}, {"type", "relay"}}));
            EXPECT_EQ(got[1], DumpJSON(json{{"cmd", "state"}, {"from", tokA}, {"hp", 7.5}, {"type", "relay"}}));
        }
        co_await peer.Close();
        co_await hub.Stop();
    }());
}

}  // namespace
}  // namespace launcher

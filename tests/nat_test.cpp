/*
 * Tests the NAT engine against real loopback UDP sockets: the address helpers, the handling of
 * punch signaling messages, Punch, the read loop that matches datagrams to peers, and the outbound
 * bridge. A Node bundles a socket, a peer map and a NatEngine. The engine's signaling callback
 * records each outgoing message in `sent`, can fail on demand, and forwards to a Lobby when one is
 * joined. The Lobby routes each message by its "to" token into the receiver's channel, and a drain
 * coroutine feeds it to HandlePunchSignaling. Each test runs in RunCo, reads the log through
 * LogCapture, and awaits nat.Stop() before returning.
 */
#include "nat.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <map>

#include "test_util.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using test::LogCapture;
using test::RunCo;

// Shortens every wait so the tests run in milliseconds. The 400 ms AnswerWait shows up again in
// the expected time-out text of FailuresOfTheAnswerPhase.
NatTimings fastTimings() {
    NatTimings t;
    t.AnswerWait = 400ms;
    t.Probing = 2s;
    t.ProbePeriod = 50ms;
    t.Poll = 10ms;
    t.ReceiveDeadline = 50ms;
    t.BurstGap = 5ms;
    t.OpenerGap = 20ms;
    return t;
}

// An IPv4 loopback endpoint. Port 0 lets the system choose when a socket is bound to it.
UDPAddr loopback(unsigned short port) { return UDPAddr(asio::ip::make_address_v4("127.0.0.1"), port); }

// Copies the characters one by one into the byte vector that OutboundHook and SendToPeerP2P take.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Polls `pred` until it holds or `limit` passes.
asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    // `pred` is checked before the deadline, so a condition that already holds returns true at
    // once. False comes only after the limit has passed with `pred` still false.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await Sleep(5ms);
    }
    co_return true;
}

// One datagram, or none when nothing arrives within `wait`.
asio::awaitable<std::optional<std::pair<std::string, UDPAddr>>> receiveOne(udp::socket& s,
                                                                           std::chrono::milliseconds wait) {
    // 65535 bytes is larger than any UDP payload, so no datagram is truncated, including the
    // 65507-byte ones below.
    std::vector<char> buf(65535);
    UDPAddr from;
    // The receive races the timer with ||; whichever finishes first cancels the other, and index 1
    // means the timer won.
    auto r = co_await (s.async_receive_from(asio::buffer(buf), from, kNoThrow) || Sleep(wait));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(r);
    // A receive error counts the same as silence: no datagram.
    if (ec) co_return std::nullopt;
    co_return std::make_pair(std::string(buf.data(), n), from);
}

// Every datagram that arrives until `quiet` passes without one.
asio::awaitable<std::vector<std::string>> receiveAll(udp::socket& s, std::chrono::milliseconds quiet) {
    std::vector<std::string> out;
    while (auto d = co_await receiveOne(s, quiet)) out.push_back(d->first);
    co_return out;
}

// One launcher's NAT side: its peer-to-peer socket, peer table and engine, with a lobby link
// that records what it sends (and hands it on when a Lobby is attached).
struct Node {
    // Binding to port 0 gives each Node its own port. The signaling callback and the token getter
    // capture `this`, so the Node must stay where it was built while the engine lives.
    Node(asio::any_io_executor ex, std::string tok, const char* bindIP = "127.0.0.1",
         NatTimings t = fastTimings())
        : sock(ex, UDPAddr(asio::ip::make_address_v4(bindIP), 0)),
          token(std::move(tok)),
          nat(ex,
              NatSignaling{[this](const json& m) -> Result<> {
                               // The message is recorded before sendError is checked, so a refused
                               // send still shows up in `sent`.
                               sent.push_back(m);
                               // A non-empty sendError makes the send fail with that text; Punch
                               // then reports it after "nat punch_request send: ".
                               if (!sendError.empty()) return MakeError(sendError);
                               // `forward` is set only by Lobby::Join. Without it, messages are
                               // only recorded.
                               if (forward) forward(m);
                               return {};
                           },
                           [this] { return token; }},
              peers, sock, t) {
        // The engine compares incoming "from" values with this token to spot its own punch_request
        // echoed back.
        nat.SetSelfToken(token);
        // The payload is copied, because the span is only used within the call.
        nat.SetUDPDataCallback([this](std::uint8_t idx, std::span<const std::uint8_t> p) {
            delivered.emplace_back(idx, std::string(p.begin(), p.end()));
        });
    }
    unsigned short Port() const { return sock.local_endpoint().port(); }

    udp::socket sock;
    UDPPeerMap peers;
    std::string token;
    std::vector<json> sent;
    std::string sendError;
    std::function<void(const json&)> forward;
    std::vector<std::pair<std::uint8_t, std::string>> delivered;
    // Declared last so that sock, peers and token, which its constructor takes, are built before
    // it. Members are built in declaration order, not in initializer order.
    NatEngine nat;
};

// What the lobby does with punch messages: delivers each to the node named in "to", with
// "ws_ip" added, one message at a time per receiver.
class Lobby {
public:
    explicit Lobby(asio::any_io_executor ex) : ex_(ex), tasks_(ex) {}
    // Each node gets a channel that can hold 64 messages, keyed by its token, and a drain task.
    // Join must come before the node's first outgoing punch message, or that message is only
    // recorded.
    void Join(Node& n) {
        auto inbox = std::make_shared<Inbox>(ex_, 64);
        inboxes_[n.token] = inbox;
        n.forward = [this](const json& m) { deliver(m); };
        tasks_.Spawn(drain(&n, inbox), "lobby inbox");
    }
    // Closing each channel makes its pending receive fail, which ends drain. Then all drain tasks
    // are awaited, which must happen before the Nodes they point to are destroyed.
    asio::awaitable<void> Close() {
        for (auto& [token, inbox] : inboxes_) inbox->close();
        co_await tasks_.Wait();
    }

private:
    using Inbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;
    // The message is taken by value, so adding ws_ip does not change the copy the sender recorded
    // in `sent`.
    void deliver(json m) {
        auto it = inboxes_.find(StringMember(m, "to"));
        // A message whose "to" is missing or names no joined node is dropped without a trace.
        if (it == inboxes_.end()) return;
        // Every node here reaches the lobby over loopback, so the public IP it reports is
        // 127.0.0.1.
        m["ws_ip"] = "127.0.0.1";
        // try_send does not wait: once 64 messages are queued for one receiver, more are dropped.
        it->second->try_send(boost::system::error_code{}, DumpJSON(m));
    }
    // The next message is received only after HandlePunchSignaling has finished with the previous
    // one, so each receiver handles one at a time. The loop ends when the channel is closed.
    static asio::awaitable<void> drain(Node* n, std::shared_ptr<Inbox> inbox) {
        for (;;) {
            auto [ec, raw] = co_await inbox->async_receive(kNoThrow);
            if (ec) co_return;
            co_await n->nat.HandlePunchSignaling(raw);
        }
    }
    asio::any_io_executor ex_;
    std::map<std::string, std::shared_ptr<Inbox>> inboxes_;
    TaskGroup tasks_;
};

// ---------------------------------------------------------------------------------------------
// Address functions

TEST(NatAddress, ResolveUDPAddrAcceptsIPLiteralsOnly) {
    struct Case {
        const char* text;
        const char* want;  // addrText of the result, or nullptr for an error
    };
    // ":7" takes the empty host as 0.0.0.0. Host names, port names, ports outside 0 to 65535 and
    // unbracketed IPv6 are all refused; no DNS lookup is done.
    const Case cases[] = {
        {"127.0.0.1:5000", "127.0.0.1:5000"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {":7", "0.0.0.0:7"},
        {"[::1]:9", "[::1]:9"},
        {"203.0.113.9:65535", "203.0.113.9:65535"},
        {"::1:5000", nullptr},  // IPv6 without brackets: too many colons
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"127.0.0.1:http", nullptr},
        {"lobby.example:5000", nullptr},
        {"[::1:5000", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = resolveUDPAddr(c.text);
        if (c.want) {
            EXPECT_TRUE(r.has_value()) << c.text;
            if (r) {
                EXPECT_EQ(addrText(*r), c.want) << c.text;
            }
        } else {
            EXPECT_FALSE(r.has_value()) << c.text;
            if (!r) {
                // Each error text must contain the rejected input word for word.
                EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
            }
        }
    }
}

TEST(NatAddress, BuildWANAddrPairsPublicIPWithLocalPort) {
    LogCapture log;
    // The public IP is paired with the port of the local address: 4242 here.
    auto wan = buildWANAddr("198.51.100.7", loopback(4242));
    ASSERT_TRUE(wan);
    EXPECT_EQ(addrText(*wan), "198.51.100.7:4242");

    EXPECT_FALSE(buildWANAddr("", loopback(1)));
    EXPECT_FALSE(buildWANAddr("198.51.100.7", std::nullopt));
    // An empty IP or a missing local address gives no address and writes no line; only unparsable
    // input is logged.
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_FALSE(buildWANAddr("2001:db8::1", loopback(4242)));
    EXPECT_FALSE(buildWANAddr("not-an-ip", loopback(4242)));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The IPv6 text is joined to the port with a plain colon and no brackets, so the result cannot
    // parse and one line is logged.
    EXPECT_EQ(lines[0].rfind("[nat] bad WAN addr \"2001:db8::1:4242\": ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[nat] bad WAN addr \"not-an-ip:4242\": ", 0), 0u) << lines[1];
}

TEST(NatAddress, ReplaceZeroAddrUsesFirstNonLoopbackIPv4) {
    // getLocalIP may be empty on a host with no non-loopback IPv4 address; then nothing is
    // replaced.
    std::string ip = getLocalIP();
    if (!ip.empty()) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address_v4(ip, ec);
        EXPECT_FALSE(ec) << ip;
        EXPECT_FALSE(a.is_loopback());
        EXPECT_EQ(replaceZeroAddr("0.0.0.0:1234"), ip + ":1234");
    } else {
        EXPECT_EQ(replaceZeroAddr("0.0.0.0:1234"), "0.0.0.0:1234");
    }
    for (const char* unchanged : {"127.0.0.1:1234", "0.0.0.0", "10.0.0.0:1", " 0.0.0.0:1", ""})
        EXPECT_EQ(replaceZeroAddr(unchanged), unchanged);
}

// ---------------------------------------------------------------------------------------------
// Signaling

TEST(NatSignaling, MalformedMessagesGiveTheirLineAndChangeNothing) {
    struct Case {
        std::string raw;
        std::string linePrefix;
    };
    // Every input produces exactly one line. This covers bad JSON, non-object JSON, a wrong type
    // for "type", an unknown type, wrongly typed members and unresolvable addresses.
    const Case cases[] = {
        {"not json", "[nat] signaling parse error: "},
        {"[1,2]", "[nat] signaling parse error: "},
        {R"({"type":5})", "[nat] signaling parse error: "},
        {R"({"type":"punch_sideways"})", "[nat] unhandled signaling type: punch_sideways"},
        {R"({"type":"punch_request","from":7})", "[nat] punch_request parse error: "},
        {R"({"type":"punch_request","from":"abcdefgh","to":null})", "[nat] punch_request parse error: "},
        {R"({"type":"punch_to","from_local":["x"]})", "[nat] punch_to parse error: "},
        {R"({"type":"punch_to","from":"abcdefgh","from_local":"nowhere"})",
         "[nat] punch_to bad addr \"nowhere\": "},
        {R"({"type":"punch_to","from":"abcdefgh","from_local":"::1:5"})",
         "[nat] punch_to bad addr \"::1:5\": "},
        {R"({"type":"punch_from","addr":true})", "[nat] punch_from parse error: "},
        {R"({"type":"punch_from","from":"abcdefgh","addr":"1.2.3.4"})",
         "[nat] punch_from bad addr \"1.2.3.4\": "},
    };
    for (const auto& c : cases) {
        // A fresh Node and LogCapture for each case, so lines and peers from one case cannot count
        // toward the next.
        RunCo([](const Case& c) -> asio::awaitable<void> {
            LogCapture log;
            Node n(co_await asio::this_coro::executor, "self-token");
            co_await n.nat.HandlePunchSignaling(c.raw);
            auto lines = log.Lines();
            EXPECT_EQ(lines.size(), 1u) << c.raw;
            if (!lines.empty()) {
                EXPECT_EQ(lines[0].rfind(c.linePrefix, 0), 0u) << lines[0];
            }
            // The "from" token must appear in no line, even in error lines that quote part of the
            // message.
            for (const auto& l : lines) EXPECT_EQ(l.find("abcdefgh"), std::string::npos) << l;
            EXPECT_EQ(n.peers.Len(), 0u) << c.raw;
            EXPECT_TRUE(n.sent.empty()) << c.raw;
            co_await n.nat.Stop();
        }(c));
    }
}

TEST(NatSignaling, PunchRequestAnswersPreRegistersAndOpensTheHole) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token", "0.0.0.0");
        udp::socket initiator(ex, loopback(0));
        const unsigned short port = initiator.local_endpoint().port();

        // Our own request, echoed back: ignored without a line.
        co_await n.nat.HandlePunchSignaling(R"({"type":"punch_request","from":"self-token","to":"x"})");
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_TRUE(n.sent.empty());

        // The "extra" member must be ignored, not treated as a parse error.
        json req = {{"type", "punch_request"},
                    {"to", "self-token"},
                    {"from", "initiator-token"},
                    {"ws_ip", "127.0.0.1"},
                    {"from_local", fmt::format("0.0.0.0:{}", port)},
                    {"extra", 42}};
        co_await n.nat.HandlePunchSignaling(DumpJSON(req));

        // The expected from_local is worked out the same way the engine must work it out: the zero
        // address is replaced by the host's first non-loopback IPv4 address, and the port stays
        // the same.
        const std::string local = replaceZeroAddr(fmt::format("0.0.0.0:{}", n.Port()));
        json want = {
            {"type", "punch_to"}, {"to", "initiator-token"}, {"from", "self-token"}, {"from_local", local}};
        // Exactly one message is sent, the punch_to answer addressed to the initiator. Its member
        // set must match `want` exactly, so ws_ip and extra are not echoed.
        EXPECT_EQ(n.sent, std::vector<json>{want});

        auto rec = n.peers.Get("initiator-token");
        // The initiator is registered before its address is known: no Addr, not seen, but its WsIP
        // is kept.
        EXPECT_TRUE(rec && !rec->Addr && !rec->Seen && rec->WsIP == "127.0.0.1");

        // The hole-opener: its probes go to the public IP at the port of the initiator's socket.
        auto probes = co_await receiveAll(initiator, 300ms);
        // Each probe is the 5-byte "PUNCH". They are sent to the ws_ip paired with the port of the
        // initiator's from_local, which here is the initiator's socket itself.
        EXPECT_EQ(probes, std::vector<std::string>(5, "PUNCH"));

        EXPECT_TRUE(
            log.Has(fmt::format("[nat] punch_request from init*** (ws_ip=127.0.0.1 local=0.0.0.0:{}), "
                                "responding punch_to (local={})",
                                port, local)));
        EXPECT_TRUE(log.Has("[nat] pre-registered peer init*** (addr pending PUNCH)"));
        EXPECT_TRUE(log.Has("[nat] recorded peer init*** WAN IP: 127.0.0.1"));
        EXPECT_TRUE(
            log.Has(fmt::format("[nat] hole-opener PUNCH \u2192 init*** WAN 127.0.0.1:{} (5 bytes)", port)));
        // Tokens appear only in redacted form (first four characters + "***") in every line.
        for (const auto& l : log.Lines()) EXPECT_EQ(l.find("initiator-token"), std::string::npos) << l;
        co_await n.nat.Stop();
    }());
}

TEST(NatSignaling, PunchRequestVariants) {
    struct Case {
        const char* name;
        std::string wsIP;       // "" = member absent
        std::string fromLocal;  // "" = member absent; "PORT" = the listening socket
        std::size_t wantProbes;
        std::size_t wantBadWANLines;
    };
    // None of these send a probe. Only an IPv6 ws_ip is logged, once for each of its five
    // attempts, because the WAN address cannot be built.
    const Case cases[] = {
        {"no ws_ip: no public IP, no hole-opener", "", "0.0.0.0:PORT", 0, 0},
        {"ws_ip without from_local: public IP only", "127.0.0.1", "", 0, 0},
        {"from_local that does not resolve: attempts skipped silently", "127.0.0.1", "nowhere", 0, 0},
        {"IPv6 ws_ip: bad WAN line per attempt", "::1", "0.0.0.0:PORT", 0, 5},
    };
    for (const auto& c : cases) {
        RunCo([](const Case& c) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            LogCapture log;
            Node n(ex, "self-token");
            udp::socket initiator(ex, loopback(0));
            json req = {{"type", "punch_request"}, {"from", "initiator-token"}};
            if (!c.wsIP.empty()) req["ws_ip"] = c.wsIP;
            std::string fl = c.fromLocal;
            // "PORT" is replaced by the initiator socket's real port, so the from_local that is
            // sent resolves.
            if (auto p = fl.find("PORT"); p != std::string::npos)
                fl.replace(p, 4, std::to_string(initiator.local_endpoint().port()));
            if (!fl.empty()) req["from_local"] = fl;
            co_await n.nat.HandlePunchSignaling(DumpJSON(req));

            auto probes = co_await receiveAll(initiator, 200ms);
            EXPECT_EQ(probes.size(), c.wantProbes) << c.name;
            auto rec = n.peers.Get("initiator-token");
            // In every variant the record is created without an address; only WsIP differs, and it
            // is empty when ws_ip is absent.
            EXPECT_TRUE(rec && !rec->Addr) << c.name;
            if (rec) {
                EXPECT_EQ(rec->WsIP, c.wsIP) << c.name;
            }
            std::size_t bad = 0;
            for (const auto& l : log.Lines()) bad += l.rfind("[nat] bad WAN addr ", 0) == 0;
            EXPECT_EQ(bad, c.wantBadWANLines) << c.name;
            EXPECT_FALSE(log.HasPrefix("[nat] hole-opener PUNCH #")) << c.name;
            co_await n.nat.Stop();
        }(c));
    }
}

TEST(NatSignaling, PunchRequestFromConnectedPeerClearsItsAddressKeepsSeen) {
    RunCo([]() -> asio::awaitable<void> {
        // With an empty self token, a punch_request with no "from" has an empty sender and counts
        // as our own. So it is ignored, as the next line shows.
        Node n(co_await asio::this_coro::executor, "");  // before log-in: SelfToken empty
        n.peers.AddOrUpdate("peer-token", loopback(9));
        n.peers.MarkSeen("peer-token");
        co_await n.nat.HandlePunchSignaling(R"({"type":"punch_request","to":"x"})");  // no "from": our own
        EXPECT_TRUE(n.sent.empty());
        // A request from a peer that is already connected is still answered, but its record
        // changes.
        co_await n.nat.HandlePunchSignaling(R"({"type":"punch_request","from":"peer-token"})");
        EXPECT_EQ(n.sent.size(), 1u);
        // The answer's "from" is our token, which is empty here.
        EXPECT_EQ(StringMember(n.sent.empty() ? json{} : n.sent[0], "from"), "");
        auto rec = n.peers.Get("peer-token");
        // The address is cleared so a fresh probe can set it again, while Seen stays true.
        EXPECT_TRUE(rec && !rec->Addr && rec->Seen);
        co_await n.nat.Stop();
    }());
}

TEST(NatSignaling, PunchToRecordsProbesBothTargets) {
    struct Case {
        const char* name;
        std::string from;
        bool preRegistered;
        bool withWsIP;
    };
    const Case cases[] = {
        {"new peer, local and public target", "responder-token", false, true},
        {"pre-registered peer keeps no address, still probes", "responder-token", true, true},
        {"empty from: keyed by from_local, local target only", "", false, false},
    };
    for (const auto& c : cases) {
        RunCo([](const Case& c) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            LogCapture log;
            Node n(ex, "self-token");
            udp::socket responder(ex, loopback(0));
            const std::string fromLocal = addrText(responder.local_endpoint());
            // The pre-registered record starts without an address, as a punch_request would leave
            // it.
            if (c.preRegistered) n.peers.AddOrUpdate(c.from, std::nullopt);
            json msg = {{"type", "punch_to"}, {"from", c.from}, {"from_local", fromLocal}};
            if (c.withWsIP) msg["ws_ip"] = "127.0.0.1";
            co_await n.nat.HandlePunchSignaling(DumpJSON(msg));

            // With an empty "from", the record is stored under the from_local text instead of a
            // token.
            const std::string key = c.from.empty() ? fromLocal : c.from;
            auto rec = n.peers.Get(key);
            EXPECT_TRUE(rec.has_value()) << c.name;
            if (rec) {
                // A new record takes from_local as its address; a pre-registered one keeps none
                // until a probe arrives.
                EXPECT_EQ(rec->Addr.has_value(), !c.preRegistered) << c.name;
                EXPECT_EQ(rec->WsIP, c.withWsIP ? "127.0.0.1" : "") << c.name;
            }
            // The public target here is the same loopback address: 5 probes per target.
            auto probes = co_await receiveAll(responder, 200ms);
            EXPECT_EQ(probes, std::vector<std::string>(c.withWsIP ? 10 : 5, "PUNCH")) << c.name;
            // The logged key is redacted, so with no "from" the address text is shown as
            // "127.***".
            EXPECT_TRUE(log.Has(
                fmt::format("[nat] sending 5 hole-punch packets to {} at {}", Redact(key), fromLocal)))
                << c.name;
            if (c.preRegistered) {
                EXPECT_TRUE(
                    log.Has("[nat] punch_to: peer resp*** already pre-registered, keeping nil Addr "
                            "(ws_ip=127.0.0.1)"));
            }
            co_await n.nat.Stop();
        }(c));
    }
}

// ---------------------------------------------------------------------------------------------
// Punch

TEST(NatPunch, FullPunchBetweenTwoEnginesThenDataBothWays) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        // Bound like start-up binds: all interfaces, port chosen by the system.
        Node a(ex, "player-aaaa-token", "0.0.0.0");
        Node b(ex, "host-bbbb-token", "0.0.0.0");
        Lobby lobby(ex);
        lobby.Join(a);
        lobby.Join(b);
        // Start runs each engine's read loop, so probes from the other side are received.
        a.nat.Start();
        b.nat.Start();

        // Punch sends a punch_request through the lobby, b answers with punch_to, and a then
        // probes until b's probe arrives. The result is ready only after all of that.
        auto r = co_await a.nat.Punch("host-bbbb-token");
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        EXPECT_TRUE(a.nat.IsPeerConnected("host-bbbb-token"));
        // b learns of the connection from a's probe on its own read loop, possibly after a's Punch
        // has returned, so this is polled.
        EXPECT_TRUE(co_await eventually([&] { return b.nat.IsPeerConnected("player-aaaa-token"); }));
        // A successful Punch removes its waiting registration.
        EXPECT_EQ(a.nat.PendingPunches(), 0u);
        const json request = a.sent.empty() ? json{} : a.sent[0];
        const json answer = b.sent.empty() ? json{} : b.sent[0];
        EXPECT_EQ(StringMember(request, "type"), "punch_request");
        EXPECT_EQ(StringMember(request, "from"), "player-aaaa-token");
        // The request carries from_local as bound, zero address included; only the punch_to answer
        // is shown replacing it.
        EXPECT_EQ(StringMember(request, "from_local"), fmt::format("0.0.0.0:{}", a.Port()));
        EXPECT_EQ(StringMember(answer, "type"), "punch_to");
        EXPECT_TRUE(log.Has("[nat] received punch_to for host***"));
        EXPECT_TRUE(log.Has("[nat] P2P established with host***"));
        for (const auto& l : log.Lines()) {
            EXPECT_EQ(l.find("player-aaaa-token"), std::string::npos) << l;
            EXPECT_EQ(l.find("host-bbbb-token"), std::string::npos) << l;
        }

        const std::vector<std::uint8_t> fromGame = bytes("game says hi");
        // Returns true when the datagram goes to at least one seen peer. The index byte 3 travels
        // in front of the payload and is split off again when it arrives.
        EXPECT_TRUE(a.nat.OutboundHook(3, fromGame));
        EXPECT_TRUE(co_await eventually([&] { return !b.delivered.empty(); }));
        const std::vector<std::uint8_t> fromDS = bytes("ds answers");
        EXPECT_TRUE(b.nat.OutboundHook(3, fromDS));
        EXPECT_TRUE(co_await eventually([&] { return !a.delivered.empty(); }));
        using D = std::vector<std::pair<std::uint8_t, std::string>>;
        EXPECT_EQ(b.delivered, (D{{3, "game says hi"}}));
        EXPECT_EQ(a.delivered, (D{{3, "ds answers"}}));

        // Both engines stop before the lobby closes, so no drain task is handling a message when
        // its channel shuts.
        co_await a.nat.Stop();
        co_await b.nat.Stop();
        co_await lobby.Close();
    }());
}

TEST(NatPunch, PeerAlreadySeenSendsNothing) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token");
        udp::socket peer(ex, loopback(0));
        n.peers.AddOrUpdate("peer-token", peer.local_endpoint());
        n.peers.MarkSeen("peer-token");
        // A peer already seen makes Punch succeed at once: no request, no probe, only the skip
        // line.
        auto r = co_await n.nat.Punch("peer-token");
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(n.sent.empty());
        EXPECT_TRUE(log.Has("[nat] peer peer*** already connected, skipping punch"));
        EXPECT_TRUE((co_await receiveAll(peer, 100ms)).empty());
        co_await n.nat.Stop();
    }());
}

TEST(NatPunch, FailuresOfTheAnswerPhase) {
    struct Case {
        const char* name;
        std::string sendError;
        std::string want;
    };
    // "no answer" waits the full 400 ms AnswerWait from fastTimings; its message names the peer in
    // redacted form.
    const Case cases[] = {
        {"no answer", "", "nat punch timeout: no punch_to for peer*** within 400ms"},
        {"lobby link refuses", "ws not connected", "nat punch_request send: ws not connected"},
    };
    for (const auto& c : cases) {
        RunCo([](const Case& c) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Node n(ex, "self-token");
            n.sendError = c.sendError;
            udp::socket peer(ex, loopback(0));
            n.peers.AddOrUpdate("peer-token", peer.local_endpoint());  // known, but never answers
            auto r = co_await n.nat.Punch("peer-token");
            EXPECT_FALSE(r.has_value()) << c.name;
            if (!r) {
                EXPECT_EQ(r.error().text, c.want) << c.name;
            }
            // The waiting registration is removed on both failures, not only on success.
            EXPECT_EQ(n.nat.PendingPunches(), 0u) << c.name;
            // Both failures end before any probe is sent, even though the peer's address is known.
            EXPECT_TRUE((co_await receiveAll(peer, 50ms)).empty()) << c.name;  // no probe went out
            co_await n.nat.Stop();
        }(c));
    }
}

TEST(NatPunch, ProbesUntilTheScriptedPeerAnswers) {
    // The answer comes as "punch_to" or as the lobby's "punch_from"; either wakes the Punch, which
    // then probes the recorded address until the peer's probe arrives.
    for (const char* kind : {"punch_to", "punch_from"}) {
        RunCo([](std::string kind) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            LogCapture log;
            Node n(ex, "self-token");
            // Start lets the engine's read loop receive the peer's probe, which ends the Punch.
            n.nat.Start();
            udp::socket peer(ex, loopback(0));
            const std::string peerAddr = addrText(peer.local_endpoint());

            std::optional<Result<>> result;
            // Spawned detached so the test can play the peer while Punch waits; `result` is set
            // only when Punch returns.
            auto punching = [&]() -> asio::awaitable<void> { result = co_await n.nat.Punch("peer-token"); };
            asio::co_spawn(ex, punching, asio::detached);
            // Waiting for the request makes sure the answer arrives while Punch is registered, not
            // before.
            EXPECT_TRUE(co_await eventually([&] { return n.sent.size() == 1; }));
            json answer = kind == "punch_to"
                              ? json{{"type", "punch_to"}, {"from", "peer-token"}, {"from_local", peerAddr}}
                              : json{{"type", "punch_from"}, {"from", "peer-token"}, {"addr", peerAddr}};
            co_await n.nat.HandlePunchSignaling(DumpJSON(answer));
            // Probes reach the peer; it answers with one of its own from the recorded address.
            auto probe = co_await receiveOne(peer, 2s);
            EXPECT_TRUE(probe && probe->first == "PUNCH") << kind;
            // The probe comes from the address that the answer named, so the engine matches it,
            // marks the peer seen and wakes the Punch.
            peer.send_to(asio::buffer(kPunchProbe), UDPAddr(loopback(n.Port())));
            EXPECT_TRUE(co_await eventually([&] { return result.has_value(); })) << kind;
            EXPECT_TRUE(result && result->has_value()) << kind;
            EXPECT_TRUE(log.Has("[nat] peer peer*** marked as seen (hole punch success)")) << kind;
            co_await n.nat.Stop();
        }(kind));
    }
}

TEST(NatPunch, SecondPunchForTheSamePeerKeepsItsRegistration) {
    // The first Punch times out while the second still waits; the answer that then arrives must
    // still reach the second one.
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        NatTimings t = fastTimings();
        // With AnswerWait at 1500 ms, the first Punch (started at 0) times out at about 1500 ms,
        // and the second (started at 700 ms) times out at about 2200 ms.
        t.AnswerWait = 1500ms;
        Node n(ex, "self-token", "127.0.0.1", t);
        udp::socket peer(ex, loopback(0));
        std::optional<Result<>> first, second;
        auto p1 = [&]() -> asio::awaitable<void> { first = co_await n.nat.Punch("peer-token"); };
        auto p2 = [&]() -> asio::awaitable<void> { second = co_await n.nat.Punch("peer-token"); };
        asio::co_spawn(ex, p1, asio::detached);
        co_await Sleep(700ms);
        asio::co_spawn(ex, p2, asio::detached);
        // The first one times out about 800 ms after the second starts, while the second still has
        // about 700 ms left.
        EXPECT_TRUE(co_await eventually([&] { return first.has_value(); }));
        EXPECT_TRUE(first && !first->has_value());
        // The time-out removed only the first registration; the second one is still waiting.
        EXPECT_EQ(n.nat.PendingPunches(), 1u);

        json answer = {
            {"type", "punch_from"}, {"from", "peer-token"}, {"addr", addrText(peer.local_endpoint())}};
        // Sent after the first time-out but before the second's deadline, so it must wake the
        // second Punch.
        co_await n.nat.HandlePunchSignaling(DumpJSON(answer));
        auto probe = co_await receiveOne(peer, 2s);
        EXPECT_TRUE(probe && probe->first == "PUNCH");
        peer.send_to(asio::buffer(kPunchProbe), UDPAddr(loopback(n.Port())));
        EXPECT_TRUE(co_await eventually([&] { return second.has_value(); }));
        EXPECT_TRUE(second && second->has_value());
        co_await n.nat.Stop();
    }());
}

TEST(NatPunch, StopEndsARunningPunch) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token", "127.0.0.1", NatTimings{});  // the real 3 s answer wait
        std::optional<Result<>> result;
        auto punching = [&]() -> asio::awaitable<void> { result = co_await n.nat.Punch("peer-token"); };
        asio::co_spawn(ex, punching, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return n.sent.size() == 1; }));
        // Stop is called while Punch is still within its 3 s answer wait.
        co_await n.nat.Stop();
        // Stop waited for the Punch, which ended on the stop rather than on its time-out.
        EXPECT_TRUE(result.has_value());
        if (result) {
            EXPECT_EQ(result->error().text, "nat punch to peer***: engine stopped");
        }
        // One stop line only, and closing the socket must not be reported as a read error.
        EXPECT_EQ(log.Count("[nat] stopped"), 1);
        EXPECT_FALSE(log.HasPrefix("[nat] p2p read error"));
        // A stopped engine refuses new punches.
        auto after = co_await n.nat.Punch("peer-token");
        EXPECT_FALSE(after.has_value());
    }());
}

// ---------------------------------------------------------------------------------------------
// Read loop

TEST(NatReadLoop, MatchingPhasesInOrder) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token");
        n.nat.Start();
        // Four senders, one for each matching phase, so an address that has already matched cannot
        // affect the next phase.
        udp::socket s1(ex, loopback(0)), s2(ex, loopback(0)), s3(ex, loopback(0)), s4(ex, loopback(0));
        const UDPAddr engine = loopback(n.Port());

        // Exact: the record holding the sender's address. The first match answers with a probe.
        n.peers.AddOrUpdate("exact-token", s1.local_endpoint());
        // A record whose address never sends; it must stay unmatched until the end.
        n.peers.AddOrUpdate("other-token", loopback(1));
        s1.send_to(asio::buffer(kPunchProbe), engine);
        auto reply = co_await receiveOne(s1, 2s);
        // The answering probe comes from the engine's own bound port, so the peer sees a reply
        // from the address it probed.
        EXPECT_TRUE(reply && reply->first == "PUNCH" && reply->second == engine);
        EXPECT_TRUE(n.nat.IsPeerConnected("exact-token"));
        EXPECT_TRUE(log.Has("[nat] peer exac*** marked as seen (hole punch success)"));
        // A second probe from a seen peer: received, not answered.
        s1.send_to(asio::buffer(kPunchProbe), engine);
        EXPECT_FALSE(co_await receiveOne(s1, 150ms));
        // Both probes are logged as received (5 bytes, the length of "PUNCH"), though only the
        // first is answered.
        EXPECT_EQ(log.Count(fmt::format("[nat] received 5 bytes from {}", addrText(s1.local_endpoint()))), 2);

        // Assign: no exact match, so the first record without an address takes the sender's.
        n.peers.AddOrUpdate("pending-one", std::nullopt);
        n.peers.AddOrUpdate("pending-two", std::nullopt);
        std::string firstPending;
        // The first pending record is taken in the order All() gives, not assumed from insertion
        // order.
        for (const auto& p : n.peers.All())
            if (!p.Addr && firstPending.empty()) firstPending = p.Token;
        s2.send_to(asio::buffer(kPunchProbe), engine);
        EXPECT_TRUE(co_await receiveOne(s2, 2s));
        auto assigned = n.peers.Get(firstPending);
        EXPECT_TRUE(assigned && assigned->Seen && assigned->Addr && *assigned->Addr == s2.local_endpoint());
        EXPECT_TRUE(log.Has(fmt::format("[nat] auto-assigned peer {} \u2192 {} (hole punch success)",
                                        Redact(firstPending), addrText(s2.local_endpoint()))));
        // The second pending record takes the next stranger.
        s3.send_to(asio::buffer(kPunchProbe), engine);
        EXPECT_TRUE(co_await receiveOne(s3, 2s));
        // s3 is another unknown sender, so it takes the record that is still pending.
        EXPECT_TRUE(n.nat.IsPeerConnected(firstPending == "pending-one" ? "pending-two" : "pending-one"));

        // Public IP: every record has an address; the one whose WsIP is the sender's IP matches.
        n.peers.AddOrUpdate("wan-token", loopback(2));
        n.peers.SetWsIP("wan-token", "127.0.0.1");
        s4.send_to(asio::buffer(kPunchProbe), engine);
        EXPECT_TRUE(co_await receiveOne(s4, 2s));
        auto wan = n.peers.Get("wan-token");
        // The WAN match replaces the record's address with the sender's actual address.
        EXPECT_TRUE(wan && wan->Seen && *wan->Addr == s4.local_endpoint());
        EXPECT_TRUE(log.Has(fmt::format("[nat] WAN-matched peer wan-*** \u2192 {} (hole punch success)",
                                        addrText(s4.local_endpoint()))));

        // No match: only the "received" line.
        n.peers.SetWsIP("wan-token", "");
        udp::socket stranger(ex, loopback(0));
        auto before = log.Lines().size();
        stranger.send_to(asio::buffer(kPunchProbe), engine);
        EXPECT_FALSE(co_await receiveOne(stranger, 150ms));
        auto lines = log.Lines();
        // An unmatched probe adds exactly one line and gets no reply.
        EXPECT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(),
                  fmt::format("[nat] received 5 bytes from {}", addrText(stranger.local_endpoint())));
        EXPECT_FALSE(n.nat.IsPeerConnected("other-token"));
        co_await n.nat.Stop();
    }());
}

TEST(NatReadLoop, ProbeAndDataToldApartByContent) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Node n(ex, "self-token");
        n.nat.Start();
        udp::socket peer(ex, loopback(0));
        n.peers.AddOrUpdate("peer-token", peer.local_endpoint());
        n.peers.MarkSeen("peer-token");
        const UDPAddr engine = loopback(n.Port());
        // The first byte is the index and the rest is the payload. An empty datagram or a lone
        // index is not delivered, and exactly "PUNCH" counts as a probe. "PUNCHY" is data whose
        // index is 'P' (0x50). 1 + 65506 = 65507 bytes, the IPv4 limit: 65535 − 20 for the IP
        // header − 8 for the UDP header.
        const std::string kinds[] = {
            "",                                                // empty
            "\x07",                                            // index alone: never delivered
            std::string("\x09X"),                              // index and 1-byte payload
            "PUNCH",                                           // a probe, whoever meant it
            "PUNCHY",                                          // data for index 0x50
            std::string("\x02", 1) + std::string(65506, 'z'),  // the largest IPv4 datagram
            "\x01last",
        };
        for (const auto& k : kinds) peer.send_to(asio::buffer(k), engine);
        // Four of the seven datagrams are deliverable; waiting for them all also covers the one
        // sent last.
        EXPECT_TRUE(co_await eventually([&] { return n.delivered.size() >= 4; }));
        using D = std::vector<std::pair<std::uint8_t, std::string>>;
        // Delivery keeps the order in which they were sent.
        EXPECT_EQ(n.delivered, (D{{9, "X"}, {0x50, "UNCHY"}, {2, std::string(65506, 'z')}, {1, "last"}}));
        EXPECT_FALSE(co_await receiveOne(peer, 100ms));  // the peer was seen already: no replies
        co_await n.nat.Stop();
    }());
}

TEST(NatReadLoop, BadDatagramsAtFullRateNeverStallTheLoop) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Node n(ex, "self-token");
        n.nat.Start();
        udp::socket peer(ex, loopback(0)), stranger(ex, loopback(0));
        n.peers.AddOrUpdate("peer-token", peer.local_endpoint());
        n.peers.MarkSeen("peer-token");
        const UDPAddr engine = loopback(n.Port());
        // 65507 bytes of 'b' is delivered as index 'b' with 65506 bytes of payload.
        const std::string big(65507, 'b');
        const std::string sizes[] = {"", "\x05", "PUNCH", big, "\x04ok"};
        // 400 rounds × 5 datagrams × 2 senders = 4000 datagrams, sent as fast as send_to allows;
        // errors from a full buffer are ignored.
        for (int round = 0; round < 400; ++round) {
            for (const auto& s : sizes) {
                boost::system::error_code ec;
                peer.send_to(asio::buffer(s), engine, 0, ec);
                stranger.send_to(asio::buffer(s), engine, 0, ec);
            }
        }
        // The kernel may drop some of the burst; the loop must still be reading afterwards.
        bool got = co_await eventually([&] {
            boost::system::error_code ec;
            peer.send_to(asio::buffer(std::string("\x06"
                                                  "after")),
                         engine, 0, ec);
            return !n.delivered.empty() &&
                   n.delivered.back() == std::pair<std::uint8_t, std::string>(6, "after");
        });
        EXPECT_TRUE(got);
        // Only the peer's data may be delivered; the stranger's datagrams reach no one.
        for (const auto& [idx, payload] : n.delivered) {
            EXPECT_TRUE((idx == 4 && payload == "ok") || (idx == 'b' && payload.size() == 65506) ||
                        (idx == 6 && payload == "after"))
                << int(idx) << " " << payload.size();
        }
        EXPECT_FALSE(n.nat.IsPeerConnected(addrText(stranger.local_endpoint())));
        // No record was made for the stranger, not even from its "PUNCH" datagrams.
        EXPECT_EQ(n.peers.Len(), 1u);
        co_await n.nat.Stop();
    }());
}

TEST(NatReadLoop, StartsOnlyOnce) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture log;
        Node n(co_await asio::this_coro::executor, "self-token");
        n.nat.Start();
        n.nat.Start();
        // Gives the read loop time to log its start line.
        co_await Sleep(20ms);
        int started = 0;
        for (const auto& l : log.Lines())
            started += l.rfind("[nat] p2p read loop started on 127.0.0.1:", 0) == 0;
        EXPECT_EQ(started, 1);
        co_await n.nat.Stop();
    }());
}

TEST(NatReadLoop, ReceiveErrorEndsTheLoopForGood) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token");
        n.nat.Start();
        // Lets the loop start and block in its first receive before the descriptor is replaced.
        co_await Sleep(20ms);
        // Put a pipe under the socket's descriptor: the next receive fails with "not a socket", a
        // real failure of the socket rather than a report about an earlier datagram.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // dup2 puts the pipe's read end at the socket's descriptor number. The separate pipe
        // descriptor is then closed, and the duplicate stays open.
        EXPECT_GE(::dup2(fds[0], n.sock.native_handle()), 0);
        ::close(fds[0]);
        EXPECT_TRUE(co_await eventually([&] { return log.HasPrefix("[nat] p2p read error: "); }));
        int errors = 0;
        for (const auto& l : log.Lines()) errors += l.rfind("[nat] p2p read error: ", 0) == 0;
        // Exactly one error line: the loop ends on the first real failure instead of retrying.
        EXPECT_EQ(errors, 1);
        n.nat.Start();  // never started again
        co_await Sleep(100ms);
        int started = 0;
        for (const auto& l : log.Lines()) started += l.rfind("[nat] p2p read loop started", 0) == 0;
        EXPECT_EQ(started, 1);
        co_await n.nat.Stop();
        ::close(fds[1]);
    }());
}

TEST(NatReadLoop, RefusedProbeDoesNotEndTheLoop) {
    // With IP_RECVERR Linux reports an ICMP port-unreachable on the next receive, as Windows does
    // by default: an unanswered probe must not end the read loop.
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token");
        int on = 1;
        // IP_RECVERR makes the socket report ICMP errors such as port unreachable on a later
        // receive.
        EXPECT_EQ(::setsockopt(n.sock.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
        n.nat.Start();
        udp::socket closed(ex, loopback(0));
        // The port was closed just now, so nothing listens there and datagrams sent to it draw a
        // refusal.
        const UDPAddr gone = closed.local_endpoint();
        closed.close();
        n.peers.AddOrUpdate("gone-token", gone);
        // Three sends 30 ms apart give the refusal time to come back between receives.
        for (int i = 0; i < 3; ++i) {
            (void)n.nat.SendToPeerP2P("gone-token", bytes("PUNCH"));
            co_await Sleep(30ms);
        }
        // The refusal is logged as a lost datagram, and reading goes on.
        EXPECT_TRUE(log.HasPrefix("[nat] p2p read: Connection refused (datagram lost, reading on)"));
        udp::socket peer(ex, loopback(0));
        n.peers.AddOrUpdate("peer-token", peer.local_endpoint());
        peer.send_to(asio::buffer(std::string("\x03"
                                              "still here")),
                     UDPAddr(loopback(n.Port())));
        // Data still arrives after the refusals, so the loop kept running.
        EXPECT_TRUE(co_await eventually([&] { return !n.delivered.empty(); }));
        EXPECT_FALSE(log.HasPrefix("[nat] p2p read error"));
        co_await n.nat.Stop();
    }());
}

// ---------------------------------------------------------------------------------------------
// Bridge

TEST(NatBridge, OutboundHookSendsToEverySeenPeer) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        LogCapture log;
        Node n(ex, "self-token");
        udp::socket one(ex, loopback(0)), two(ex, loopback(0));
        const auto payload = bytes("state");

        n.peers.AddOrUpdate("peer-one", one.local_endpoint());            // known, not seen
        // The token "3" is registered with a loopback address on the same port as `two`; it is not
        // seen, so it gets nothing.
        n.peers.AddOrUpdate("3", loopback(two.local_endpoint().port()));  // a local game sender
        // False when no peer is seen; nothing is sent.
        EXPECT_FALSE(n.nat.OutboundHook(7, payload));
        EXPECT_FALSE(co_await receiveOne(one, 50ms));

        n.peers.MarkSeen("peer-one");
        n.peers.AddOrUpdate("peer-two", two.local_endpoint());
        n.peers.MarkSeen("peer-two");
        // A later "punch_request" from peer-two clears its address.
        co_await n.nat.HandlePunchSignaling(R"({"type":"punch_request","from":"peer-two"})");
        // True because peer-one received the datagram, even though peer-two's send failed.
        EXPECT_TRUE(n.nat.OutboundHook(7, payload));
        auto got = co_await receiveOne(one, 2s);
        // The index byte 7 goes in front of the payload.
        EXPECT_TRUE(got && got->first == "\x07state");
        EXPECT_FALSE(co_await receiveOne(two, 50ms));
        // A seen peer without an address is reported as not found, once for this call.
        EXPECT_EQ(log.Count("[bridge] p2p send to peer***: peer peer*** not found"), 1);

        auto direct = n.nat.SendToPeerP2P("nobody-token", payload);
        EXPECT_FALSE(direct.has_value());
        if (!direct) {
            // A direct send to an unknown token fails with the token redacted in the error text.
            EXPECT_EQ(direct.error().text, "peer nobo*** not found");
        }
        co_await n.nat.Stop();
    }());
}

}  // namespace
}  // namespace launcher

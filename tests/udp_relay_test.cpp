#include "udp_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <random>

#include "test_util.hpp"
#include "udp_socket.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using test::LogCapture;
using test::RunCo;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}
Bytes B(std::uint8_t idx, std::string_view payload) {
    Bytes b(payload.size() + 1);
    b[0] = idx;
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}
std::string Text(const UDPAddr& a) { return fmt::format("127.0.0.1:{}", a.port()); }

// One party on the loopback interface: the DS, a game, a remote launcher.
class Party {
public:
    explicit Party(asio::any_io_executor ex) : s_(ex, udp::endpoint(kLoopback, 0)) {}
    void Send(const UDPAddr& to, const Bytes& b) { s_.send_to(asio::buffer(b), to); }
    UDPAddr Addr() const { return s_.local_endpoint(); }
    // The next datagram, or none when nothing came within `wait`.
    asio::awaitable<std::optional<Bytes>> Recv(std::chrono::milliseconds wait = 5s) {
        Bytes buf(70000);
        UDPAddr from;
        auto r = co_await (s_.async_receive_from(asio::buffer(buf), from, kNoThrow) || Sleep(wait));
        if (r.index() == 1) co_return std::nullopt;
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return std::nullopt;
        buf.resize(n);
        co_return buf;
    }

private:
    udp::socket s_;
};

// Waits until `cond` holds (the relay works on the same thread); false after 5 s.
template <class Cond>
asio::awaitable<bool> Eventually(Cond cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) co_return true;
        co_await Sleep(5ms);
    }
    co_return cond();
}

asio::awaitable<std::unique_ptr<UDPRelay>> StartRelay() {
    Config cfg;
    cfg.DSUDP = 0;
    cfg.GameUDP = 0;
    auto r = UDPRelay::New(co_await asio::this_coro::executor, cfg);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) co_return nullptr;
    (*r)->Start();
    co_return std::move(*r);
}

// Records the hook's calls and answers with `handled`.
struct HookProbe {
    bool handled = false;
    std::vector<std::pair<int, Bytes>> calls;
    UDPRelay::OutboundHook Hook() {
        return [this](std::uint8_t idx, std::span<const std::uint8_t> p) {
            calls.emplace_back(idx, Bytes(p.begin(), p.end()));
            return handled;
        };
    }
};

std::size_t OpenFiles() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A port that was free a moment ago.
unsigned short FreePort(asio::io_context& ioc) {
    udp::socket s(ioc, udp::endpoint(kLoopback, 0));
    return s.local_endpoint().port();
}

TEST(UDPRelay, NewFailsWithoutLeavingASocketOpen) {
    asio::io_context ioc;
    udp::socket busy(ioc, udp::endpoint(kLoopback, 0));
    const std::int64_t busyPort = busy.local_endpoint().port();
    const std::int64_t freePort = FreePort(ioc);
    struct Case {
        std::int64_t ds, game;
        std::string text;  // the whole error, or its beginning when it ends in ": "
        boost::system::error_code code;
    };
    const Case cases[] = {
        {70000, 0, "invalid udp addr \"127.0.0.1:70000\": address 127.0.0.1:70000: invalid port", {}},
        {freePort, -1, "invalid udp addr \"127.0.0.1:-1\": address 127.0.0.1:-1: invalid port", {}},
        {busyPort, 0, fmt::format("udp relay ds socket 127.0.0.1:{}: ", busyPort),
         asio::error::address_in_use},
        {freePort, busyPort, fmt::format("udp relay game socket 127.0.0.1:{}: ", busyPort),
         asio::error::address_in_use},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t before = OpenFiles();
        Config cfg;
        cfg.DSUDP = c.ds;
        cfg.GameUDP = c.game;
        auto r = UDPRelay::New(ioc.get_executor(), cfg);
        EXPECT_FALSE(r);
        if (r) continue;
        if (c.text.ends_with(": "))
            EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
        else
            EXPECT_EQ(r.error().text, c.text);
        if (c.code) {
            EXPECT_EQ(r.error().code, c.code);
        }
        EXPECT_EQ(OpenFiles(), before);
        // The DS port that was bound before the game socket failed is free again.
        if (c.ds == freePort) {
            boost::system::error_code ec;
            udp::socket again(ioc);
            again.open(udp::v4());
            again.bind(udp::endpoint(kLoopback, static_cast<unsigned short>(freePort)), ec);
            EXPECT_FALSE(ec) << ec.message();
        }
    }
}

TEST(UDPRelay, LearnsTheDSAddressAndForwardsGameDatagramsUnchanged) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto ex = co_await asio::this_coro::executor;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        Party ds(ex), ds2(ex), game(ex);
        auto gameEp = relay->GameEndpoint(), dsEp = relay->DSEndpoint();

        // Before the DS is known: recorded, not delivered.
        game.Send(gameEp, B({4, 1}));
        EXPECT_TRUE(co_await Eventually([&] {
            return logs.Has(
                "[udp:game] no DS address \u2014 UDP from game peer 4 not delivered (p2p pending)");
        }));
        auto rec = relay->Peers().Get("4");
        EXPECT_TRUE(rec && rec->Addr == game.Addr());

        // An empty datagram from the game is dropped and records nothing.
        game.Send(gameEp, {});
        EXPECT_TRUE(co_await Eventually([&] {
            return logs.Has(fmt::format("[udp:game] empty datagram from {}, dropped", Text(game.Addr())));
        }));
        EXPECT_EQ(relay->Peers().Len(), 1u);

        // An empty datagram from the DS teaches its address.
        ds.Send(dsEp, {});
        EXPECT_TRUE(co_await Eventually([&] {
            return logs.Has(fmt::format("[udp:ds] empty datagram from {}, dropped", Text(ds.Addr())));
        }));
        EXPECT_TRUE(logs.Has(fmt::format("[udp:ds] learned DS address: {}", Text(ds.Addr()))));

        // What the game sends reaches the DS byte for byte; index 0 is recorded, then dropped.
        Bytes big(65507, 0xAB);
        big[0] = 9;
        const Bytes sent[] = {B({7}), B(9, "payload"), B({0, 5}), big};
        for (const auto& d : sent) game.Send(gameEp, d);
        for (const auto& want : {B({7}), B(9, "payload"), big}) {
            auto got = co_await ds.Recv();
            EXPECT_TRUE(got && *got == want) << (got ? got->size() : 0);
        }
        EXPECT_TRUE(relay->Peers().Get("0").has_value());
        EXPECT_TRUE(relay->Peers().Get("7").has_value());

        // The DS comes back on a new port: learned again, and the game's datagrams follow it.
        ds2.Send(dsEp, {});
        EXPECT_TRUE(co_await Eventually(
            [&] { return logs.Has(fmt::format("[udp:ds] learned DS address: {}", Text(ds2.Addr()))); }));
        game.Send(gameEp, B(7, "again"));
        auto got = co_await ds2.Recv();
        EXPECT_TRUE(got && *got == B(7, "again"));
        co_await relay->Stop();
    }());
}

TEST(UDPRelay, RoutesDSDatagramsByPlayerIndex) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto ex = co_await asio::this_coro::executor;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        Party ds(ex), g3(ex), g5(ex), remote(ex);
        auto gameEp = relay->GameEndpoint(), dsEp = relay->DSEndpoint();
        ds.Send(dsEp, {});
        g3.Send(gameEp, B({3}));
        g5.Send(gameEp, B({5}));
        EXPECT_TRUE(co_await Eventually([&] { return relay->Peers().Len() == 2; }));
        relay->Peers().AddOrUpdate("remotetoken", remote.Addr());
        relay->Peers().AddOrUpdate("pendingtoken", std::nullopt);
        for (auto* want : {"\x03", "\x05"}) {  // drain what reached the DS
            auto got = co_await ds.Recv();
            EXPECT_TRUE(got && got->size() == 1 && (*got)[0] == want[0]);
        }

        HookProbe probe;
        relay->SetOutboundHook(probe.Hook());

        // Index 0: the bare payload to every record; the hook is not asked.
        ds.Send(dsEp, B(0, "all"));
        for (auto* p : {&g3, &g5, &remote}) {
            auto got = co_await p->Recv();
            EXPECT_TRUE(got && *got == Bytes({'a', 'l', 'l'}));
        }
        EXPECT_TRUE(co_await Eventually([&] { return logs.Has("[udp:ds] broadcast to 4 peers"); }));
        EXPECT_TRUE(logs.HasPrefix("[udp:ds] write to peer pend***: "));
        EXPECT_TRUE(probe.calls.empty());

        struct Case {
            const char* name;
            bool hookSet, handled;
            Bytes datagram;
            std::optional<Bytes> atGame3;  // what g3 receives, if anything
            std::string line;
        };
        const Case cases[] = {
            {"no hook", false, false, B(3, "abc"), B(3, "abc"), "[udp:inject] to game peer 3 (3 bytes)"},
            {"hook declines", true, false, B(3, "abc"), B(3, "abc"), "[udp:inject] to game peer 3 (3 bytes)"},
            {"index only", true, false, B({3}), B({3}), "[udp:inject] to game peer 3 (0 bytes)"},
            {"hook takes it", true, true, B(3, "abc"), std::nullopt,
             "[udp:ds] outbound hook handled for peer 3"},
            {"no such game", true, false, B(7, "abc"), std::nullopt,
             "[udp:ds] no game peer 7 on this machine, datagram dropped"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            probe.calls.clear();
            probe.handled = c.handled;
            if (c.hookSet)
                relay->SetOutboundHook(probe.Hook());
            else
                relay->SetOutboundHook(nullptr);
            int before = logs.Count(c.line);
            ds.Send(dsEp, c.datagram);
            EXPECT_TRUE(co_await Eventually([&] { return logs.Count(c.line) == before + 1; }));
            // A datagram the hook does not take follows; whatever g3 receives first tells.
            relay->SetOutboundHook(nullptr);
            ds.Send(dsEp, B(3, "marker"));
            auto got = co_await g3.Recv();
            if (c.atGame3) {
                EXPECT_TRUE(got && *got == *c.atGame3);
                got = co_await g3.Recv();
            }
            EXPECT_TRUE(got && *got == B(3, "marker"));
            EXPECT_EQ(logs.Count(c.line), before + 1);
            if (c.hookSet) {
                EXPECT_EQ(probe.calls.size(), 1u);
                if (!probe.calls.empty()) {
                    EXPECT_EQ(probe.calls[0].first, c.datagram[0]);
                    EXPECT_EQ(probe.calls[0].second, Bytes(c.datagram.begin() + 1, c.datagram.end()));
                }
            }
        }
        // Nothing went back to the DS: the next thing it gets is the game's own datagram.
        g5.Send(gameEp, B(5, "next"));
        auto got = co_await ds.Recv();
        EXPECT_TRUE(got && *got == B(5, "next"));
        EXPECT_FALSE(logs.HasPrefix("[udp:inject] forward to DS"));
        co_await relay->Stop();
    }());
}

// Datagrams that pile up while the io thread is busy are taken many at a time; none may be
// lost, reordered or routed differently for it.
TEST(UDPRelay, DatagramsThatPileUpArriveWholeAndInOrder) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto ex = co_await asio::this_coro::executor;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        Party ds(ex), g3(ex), remote(ex);
        auto gameEp = relay->GameEndpoint(), dsEp = relay->DSEndpoint();
        ds.Send(dsEp, {});
        g3.Send(gameEp, B(3, "hello"));
        auto first = co_await ds.Recv();
        EXPECT_TRUE(first && *first == B(3, "hello"));
        // More records than the relay sends at once, all at one remote address.
        for (int i = 0; i < 70; ++i) relay->Peers().AddOrUpdate(fmt::format("remotetoken{}", i), remote.Addr());

        // Sent without giving the relay a turn, so all of them wait on its socket at once.
        std::vector<Bytes> toDS;
        for (int i = 0; i < 40; ++i) {
            if (i == 10) g3.Send(gameEp, {});
            if (i == 20) g3.Send(gameEp, B(0, "nobody"));
            toDS.push_back(B(3, fmt::format("game {}", i)));
            g3.Send(gameEp, toDS.back());
        }
        for (const auto& want : toDS) {
            auto got = co_await ds.Recv();
            EXPECT_TRUE(got && *got == want) << (got ? std::string(got->begin(), got->end()) : "nothing");
        }

        std::vector<Bytes> toGame;
        for (int i = 0; i < 100; ++i) {
            if (i == 50) {
                ds.Send(dsEp, B(0, "everyone"));
                // g3 holds two records: "3", and "0" from its datagram with index 0.
                toGame.push_back(Bytes{'e', 'v', 'e', 'r', 'y', 'o', 'n', 'e'});
                toGame.push_back(toGame.back());
            }
            toGame.push_back(B(3, fmt::format("ds {}", i)));
            ds.Send(dsEp, toGame.back());
        }
        for (const auto& want : toGame) {
            auto got = co_await g3.Recv();
            EXPECT_TRUE(got && *got == want) << (got ? std::string(got->begin(), got->end()) : "nothing");
        }
        for (int i = 0; i < 70; ++i) {
            auto got = co_await remote.Recv();
            EXPECT_TRUE(got && *got == Bytes({'e', 'v', 'e', 'r', 'y', 'o', 'n', 'e'})) << i;
        }
        EXPECT_FALSE(co_await remote.Recv(100ms));
        EXPECT_EQ(logs.Count("[udp:inject] to game peer 3 (4 bytes)"), 10);
        EXPECT_EQ(logs.Count("[udp:inject] to game peer 3 (5 bytes)"), 90);
        EXPECT_EQ(logs.Count("[udp:ds] broadcast to 72 peers"), 1);
        EXPECT_FALSE(logs.HasPrefix("[udp:ds] write to peer"));
        EXPECT_FALSE(logs.HasPrefix("[udp:game] forward to DS"));
        co_await relay->Stop();
    }());
}

TEST(UDPRelay, GameDatagramsTakenByTheHookStayOffTheDS) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto ex = co_await asio::this_coro::executor;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        Party ds(ex), game(ex);
        ds.Send(relay->DSEndpoint(), {});
        EXPECT_TRUE(co_await Eventually([&] { return logs.HasPrefix("[udp:ds] learned DS address: "); }));
        HookProbe probe;
        probe.handled = true;
        relay->SetOutboundHook(probe.Hook());
        game.Send(relay->GameEndpoint(), B(5, "to peers"));
        EXPECT_TRUE(
            co_await Eventually([&] { return logs.Has("[udp:game] outbound hook handled for peer 5"); }));
        EXPECT_EQ(probe.calls.size(), 1u);
        EXPECT_TRUE(relay->Peers().Get("5").has_value());
        relay->SetOutboundHook(nullptr);
        game.Send(relay->GameEndpoint(), B(5, "local"));
        auto got = co_await ds.Recv();
        EXPECT_TRUE(got && *got == B(5, "local"));
        co_await relay->Stop();
    }());
}

TEST(UDPRelay, InjectUDPDeliversToTheGameOrForwardsToTheDS) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto ex = co_await asio::this_coro::executor;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        Party ds(ex), g5(ex);
        const Bytes abc{'a', 'b', 'c'};

        // Neither a game sender nor a DS: nothing is sent, nothing is logged.
        relay->InjectUDP(5, abc);
        EXPECT_FALSE(logs.HasPrefix("[udp:inject]"));

        ds.Send(relay->DSEndpoint(), {});
        g5.Send(relay->GameEndpoint(), B({5}));
        auto first = co_await ds.Recv();  // also proves the DS is known
        EXPECT_TRUE(first && *first == B({5}));
        relay->Peers().AddOrUpdate("7", std::nullopt);
        relay->Peers().AddOrUpdate("remotetoken", std::nullopt);

        struct Case {
            int idx;
            Bytes data;
            Party* to;
            std::optional<Bytes> want;
            std::string line;  // whole, or a beginning ending in ": "
        };
        Bytes large(65000, 0x5A);
        Bytes largeFramed = large;
        largeFramed.insert(largeFramed.begin(), 6);
        const Case cases[] = {
            {5, abc, &g5, B(5, "abc"), "[udp:inject] to game peer 5 (3 bytes)"},
            {6, abc, &ds, B(6, "abc"), "[udp:inject] forward to DS (idx=6, 3 bytes)"},
            {6, {}, &ds, B({6}), "[udp:inject] forward to DS (idx=6, 0 bytes)"},
            {6, large, &ds, largeFramed, "[udp:inject] forward to DS (idx=6, 65000 bytes)"},
            {7, abc, nullptr, std::nullopt, "[udp:inject] to game peer 7: "},
            {0, abc, &g5, abc, "[udp:inject] broadcast 3 bytes to 3 peers"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            relay->InjectUDP(static_cast<std::uint8_t>(c.idx), c.data);
            if (c.to) {
                auto got = co_await c.to->Recv();
                EXPECT_TRUE(got && *got == *c.want);
            }
            if (c.line.ends_with(": "))
                EXPECT_TRUE(logs.HasPrefix(c.line));
            else
                EXPECT_TRUE(logs.Has(c.line));
        }
        // The broadcast's failed sends name the records, a lobby token masked.
        EXPECT_TRUE(logs.HasPrefix("[udp:inject] broadcast to 7: "));
        EXPECT_TRUE(logs.HasPrefix("[udp:inject] broadcast to remo***: "));
        co_await relay->Stop();
    }());
}

TEST(UDPRelay, StopEndsBothWaitingReadersQuietly) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        co_await Sleep(20ms);  // both readers are now blocked in a receive
        co_await relay->Stop();
        EXPECT_EQ(logs.Count("[udp:relay] stopped"), 1);
        for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("read error"), std::string::npos) << l;
    }());
}

TEST(UDPRelay, KeepsRelayingAfterBadInput) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        auto ex = co_await asio::this_coro::executor;
        auto relay = co_await StartRelay();
        if (!relay) co_return;
        auto gameEp = relay->GameEndpoint(), dsEp = relay->DSEndpoint();

        // Random bytes from many source ports at full rate on both endpoints, with empty, 1-byte
        // and largest datagrams among them.
        std::mt19937 rng(7);
        std::vector<std::unique_ptr<Party>> senders;
        for (int i = 0; i < 16; ++i) senders.push_back(std::make_unique<Party>(ex));
        const std::size_t sizes[] = {0, 1, 2, 17, 600, 1400, 65507};
        Bytes buf;
        for (int i = 0; i < 3000; ++i) {
            buf.resize(sizes[rng() % std::size(sizes)]);
            for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
            auto& from = *senders[rng() % senders.size()];
            from.Send(i % 2 ? gameEp : dsEp, buf);
            if (i % 100 == 0) co_await Sleep(0ms);  // let the relay run now and then
        }

        // Correct traffic flows afterwards. The flood may still fill the relay's receive
        // buffers, where the system drops what does not fit: send until it gets through.
        Party ds(ex), g3(ex);
        auto learned = fmt::format("[udp:ds] learned DS address: {}", Text(ds.Addr()));
        bool ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            ds.Send(dsEp, {});
            co_await Sleep(100ms);
            ok = logs.Has(learned);
        }
        EXPECT_TRUE(ok);
        ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            g3.Send(gameEp, B(3, "ok"));
            auto got = co_await ds.Recv(100ms);
            ok = got && *got == B(3, "ok");
        }
        EXPECT_TRUE(ok);
        ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            ds.Send(dsEp, B(3, "back"));
            auto got = co_await g3.Recv(100ms);
            ok = got && *got == B(3, "back");
        }
        EXPECT_TRUE(ok);
        for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("read error"), std::string::npos) << l;
        co_await relay->Stop();
    }());
}

TEST(UDPRelay, PlayerKeysAreDecimalWithoutLeadingZeros) {
    const std::pair<int, const char*> cases[] = {{0, "0"},   {7, "7"},     {10, "10"},
                                                 {99, "99"}, {100, "100"}, {255, "255"}};
    for (auto [idx, key] : cases) EXPECT_EQ(PlayerKey(static_cast<std::uint8_t>(idx)), key);
    // The same text object every time: the per-datagram paths look keys up without building them.
    EXPECT_EQ(&PlayerKey(42), &PlayerKey(42));
}

TEST(UDPSocket, ABatchTellsEachDatagramsOutcomeInOrder) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Party to(ex);
        udp::socket s(ex, udp::endpoint(kLoopback, 0));
        s.non_blocking(true);
        const UDPAddr nowhere(kLoopback, 0);  // port 0 cannot be sent to
        const Bytes a = B(1, "a"), b = B(2, "b"), c = B(3, "c");
        DatagramSender sender(4);
        sender.Add(a, to.Addr());
        sender.Add(b, nowhere);
        sender.Add(c, to.Addr());
        std::vector<std::pair<std::size_t, bool>> outcomes;
        sender.Flush(s, [&](std::size_t i, const boost::system::error_code& ec) { outcomes.emplace_back(i, !ec); });
        EXPECT_EQ(outcomes, (std::vector<std::pair<std::size_t, bool>>{{0, true}, {1, false}, {2, true}}));
        EXPECT_TRUE(sender.Empty());
        for (const auto& want : {a, c}) {
            auto got = co_await to.Recv();
            EXPECT_TRUE(got && *got == want);
        }

        // What waits is taken in one go, each with its sender's address; then nothing waits.
        Party p1(ex), p2(ex);
        const auto at = s.local_endpoint();
        p1.Send(at, a);
        p2.Send(at, Bytes{});
        p1.Send(at, c);
        DatagramBatch batch(4, 64);
        co_await Sleep(50ms);
        boost::system::error_code ec;
        EXPECT_EQ(batch.ReceiveWaiting(s, ec), 3u);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(std::ranges::equal(batch.Data(0), a) && batch.From(0) == p1.Addr());
        EXPECT_TRUE(batch.Data(1).empty() && batch.From(1) == p2.Addr());
        EXPECT_TRUE(std::ranges::equal(batch.Data(2), c) && batch.From(2) == p1.Addr());
        EXPECT_EQ(batch.ReceiveWaiting(s, ec), 0u);
        EXPECT_EQ(ec, asio::error::would_block);

        // A datagram longer than its slot is dropped whole and told; the one after it is kept.
        DatagramBatch small(4, 8);
        p1.Send(at, Bytes(9, 1));
        p2.Send(at, a);
        co_await Sleep(50ms);
        EXPECT_EQ(small.ReceiveWaiting(s, ec), 1u);
        EXPECT_EQ(ec, asio::error::message_size);
        EXPECT_TRUE(std::ranges::equal(small.Data(0), a) && small.From(0) == p2.Addr());
    }());
}

TEST(UDPSocket, LostDatagramErrorsAreTold) {
    struct Case {
        boost::system::error_code ec;
        bool lost;
    };
    const Case cases[] = {
        {asio::error::connection_reset, true},   {asio::error::connection_refused, true},
        {asio::error::network_reset, true},      {asio::error::message_size, true},
        {asio::error::operation_aborted, false}, {asio::error::bad_descriptor, false},
        {asio::error::no_buffer_space, false},   {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLostDatagramError(c.ec), c.lost) << c.ec.message();

    // The switch is harmless on an open socket (and does something only on Windows).
    asio::io_context ioc;
    udp::socket s(ioc, udp::endpoint(kLoopback, 0));
    DisableConnReset(s);
    EXPECT_TRUE(s.is_open());
}

}  // namespace
}  // namespace launcher

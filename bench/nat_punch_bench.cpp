// Time from Punch being called to "[nat] P2P established with ..." between two engines on
// loopback, with the real timings, over 20 runs; prints the median.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "json_util.hpp"
#include "log.hpp"
#include "nat.hpp"
#include "task_group.hpp"

namespace launcher {
namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Inbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// One side of the punch: a UDP socket bound to an ephemeral port on all IPv4 addresses, its peer
// map, its token and a NatEngine that sends signaling through the shared lobby callback and asks
// this node for its token.
struct Node {
    Node(asio::any_io_executor ex, std::string tok, std::function<void(json)> lobby)
        : sock(ex, udp::endpoint(asio::ip::address_v4::any(), 0)),
          token(std::move(tok)),
          nat(ex,
              NatSignaling{[lobby](const json& m) -> Result<> {
                               // The message goes to the lobby router, which delivers it
                               // asynchronously, so the send reports success even if nobody
                               // receives it.
                               lobby(m);
                               return {};
                           },
                           [this] { return token; }},
              peers, sock) {
        nat.SetSelfToken(token);
    }
    udp::socket sock;
    UDPPeerMap peers;
    std::string token;
    // Declared last so that sock, peers and token are already constructed when the initializer
    // list hands them to NatEngine.
    NatEngine nat;
};

// Feeds each message delivered to this node's inbox into its engine, one at a time, and ends when
// the inbox is closed and async_receive reports an error.
asio::awaitable<void> drain(Node* n, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto [ec, raw] = co_await inbox->async_receive(kNoThrow);
        if (ec) co_return;
        co_await n->nat.HandlePunchSignaling(raw);
    }
}

// One punch between two fresh engines; the time until the established line.
asio::awaitable<std::optional<Clock::duration>> oneRun() {
    auto ex = co_await asio::this_coro::executor;
    std::map<std::string, std::shared_ptr<Inbox>> inboxes;
    // Stands in for the lobby: it routes a message by its "to" member to the inbox of the node
    // with that token, as JSON text. Messages for unknown tokens are dropped, and try_send also
    // drops one when the 64-slot inbox is full.
    auto lobby = [&inboxes](json m) {
        auto it = inboxes.find(StringMember(m, "to"));
        if (it == inboxes.end()) return;
        m["ws_ip"] = "127.0.0.1";  // what the lobby adds
        it->second->try_send(boost::system::error_code{}, DumpJSON(m));
    };
    Node a(ex, "player-token-a", lobby), b(ex, "host-token-b", lobby);
    TaskGroup tasks(ex);
    for (Node* n : {&a, &b}) {
        auto inbox = std::make_shared<Inbox>(ex, 64);
        inboxes[n->token] = inbox;
        tasks.Spawn(drain(n, inbox), "bench lobby");
    }
    a.nat.Start();
    b.nat.Start();

    std::optional<Clock::time_point> established;
    // Only the first line that begins with the established prefix sets the time; rfind at position
    // 0 is a prefix test.
    SetLogObserver([&](std::string_view line) {
        if (!established && line.rfind("[nat] P2P established with", 0) == 0) established = Clock::now();
    });
    auto start = Clock::now();
    auto r = co_await a.nat.Punch("host-token-b");
    // Removed before the engines stop, so the lines they log while shutting down reach no
    // observer.
    SetLogObserver(nullptr);

    co_await a.nat.Stop();
    co_await b.nat.Stop();
    // Closing the inboxes makes each drain loop's receive fail, so tasks.Wait can return.
    for (auto& [k, inbox] : inboxes) inbox->close();
    co_await tasks.Wait();
    // A run counts only if Punch succeeded and the established line was seen; otherwise bench
    // stops at once with exit code 1.
    if (!r || !established) co_return std::nullopt;
    co_return *established - start;
}

asio::awaitable<int> bench() {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        auto d = co_await oneRun();
        if (!d) {
            std::fprintf(stderr, "run %d: punch failed\n", i + 1);
            co_return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(*d).count());
    }
    std::sort(ms.begin(), ms.end());
    // Twenty sorted values have no single middle, so the median is the mean of the 10th and 11th,
    // indices 9 and 10.
    double median = (ms[9] + ms[10]) / 2;
    std::printf("punch to established, 20 runs on loopback: median %.1f ms (min %.1f, max %.1f)\n", median,
                ms.front(), ms.back());
    co_return 0;
}

}  // namespace
}  // namespace launcher

int main() {
    launcher::asio::io_context ioc(1);
    // A future carries bench's return code out of the coroutine; ioc.run returns once all work has
    // finished, and f.get then gives main its exit status.
    auto f = launcher::asio::co_spawn(ioc, launcher::bench(), launcher::asio::use_future);
    ioc.run();
    return f.get();
}

// Measures the lobby WebSocket link against the development lobby:
//  1. the time from the lobby coming back to "[ws] connected to ..." while the client waits in
//     a 30 s back-off, when a forced reconnect (room or token change) arrives right then, and
//     once without any forced reconnect;
//  2. the round-trip time of one relay message between two clients through the lobby
//     (median of 1,000).
// Usage: ws_link_bench PATH-TO-DEVLOBBY (built by `make bench`).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "json_util.hpp"
#include "log.hpp"
#include "ws.hpp"

// posix_spawn needs the environment block to pass on, so the lobby child inherits this process's
// environment.
extern char** environ;

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A spawned lobby process and the port it reported. A pid of -1 means not running or the spawn
// failed, and port 0 means no port was read.
struct Lobby {
    pid_t pid = -1;
    unsigned short port = 0;
};

Lobby startLobby(const std::string& bin, unsigned short port) {
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("--listen"), listen.data(),
                            nullptr};
    Lobby l;
    if (posix_spawn(&l.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) l.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (colon != std::string::npos) l.port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
    return l;
}

// Sends SIGTERM and waits for the child to exit, so it is reaped and gone before the next lobby
// starts on the same port.
void stopLobby(Lobby& l) {
    if (l.pid <= 0) return;
    ::kill(l.pid, SIGTERM);
    int st;
    ::waitpid(l.pid, &st, 0);
    l.pid = -1;
}

// A blocking REST call (connection closed after the reply); returns the body.
std::string rest(unsigned short port, const std::string& method, const std::string& path,
                 const std::string& token, const std::string& body) {
    // Uses the throwing connect and write, so a refused connection raises an exception. The read
    // loop collects bytes until the server closes (Connection: close) or an error ends the read.
    // The body is everything after the first blank line, and "" if there is none.
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Token " + token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(req));
    std::string resp;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        resp.append(buf, n);
        if (ec) break;
    }
    auto sep = resp.find("\r\n\r\n");
    return sep == std::string::npos ? "" : resp.substr(sep + 4);
}

std::string field(const std::string& body, const char* key) {
    // Gives "" when the body is not JSON or lacks the key, so a failed registration shows up as an
    // empty token.
    auto j = ParseJSON(body);
    return j ? StringMember(*j, key) : "";
}

asio::awaitable<void> waitUntil(const std::function<bool()>& pred) {
    while (!pred()) co_await Sleep(100us);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

asio::awaitable<void> reconnectBench(std::string bin) {
    auto ex = co_await asio::this_coro::executor;
    // A lobby is started and stopped only to learn a free port, so that each round can restart the
    // lobby on the same port the client keeps dialing.
    Lobby first = startLobby(bin, 0);
    unsigned short port = first.port;
    stopLobby(first);
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";

    std::vector<double> forced;
    for (int round = 0; round < 10; ++round) {
        WSClient c(ex, WSTimings{30s, 30s, 45s});  // every wait is the 30 s cap
        c.Connect(url);
        co_await Sleep(200ms);  // the first dial has failed; the client waits 30 s
        Lobby l = startLobby(bin, port);
        // startLobby has already blocked until the lobby printed its address, so t0 marks a lobby
        // that is listening.
        auto t0 = Clock::now();
        c.ReconnectNow();
        co_await waitUntil([&] { return c.IsConnected(); });
        forced.push_back(ms(Clock::now() - t0));
        co_await c.Close();
        stopLobby(l);
    }
    std::sort(forced.begin(), forced.end());
    // With 10 rounds, index 5 is the sixth smallest value, the upper of the two middle ones.
    std::printf(
        "lobby back -> connected, forced reconnect during a 30 s wait: median %.2f ms, max %.2f ms (n=%zu)\n",
        forced[forced.size() / 2], forced.back(), forced.size());

    WSClient c(ex, WSTimings{30s, 30s, 45s});
    c.Connect(url);
    co_await Sleep(5s);  // five seconds into the 30 s wait
    Lobby l = startLobby(bin, port);
    auto t0 = Clock::now();
    // No ReconnectNow here: the client connects only when its own 30 s wait ends, which is about
    // 25 s after the lobby is back.
    co_await waitUntil([&] { return c.IsConnected(); });
    std::printf("lobby back 5 s into a 30 s wait, no forced reconnect: %.0f ms\n", ms(Clock::now() - t0));
    co_await c.Close();
    stopLobby(l);
}

// b's handler answers each relay ping by sending the same message back with cmd set to "pong"; all
// other messages are ignored.
asio::awaitable<void> echo(WSClient* c, std::string raw) {
    auto j = ParseJSON(raw);
    if (j && StringMember(*j, "type") == "relay" && StringMember(*j, "cmd") == "ping") {
        (*j)["cmd"] = "pong";
        c->Send(*j);
    }
    co_return;
}

// Counts any message whose cmd is "pong", whatever its type.
asio::awaitable<void> countPong(int* pongs, std::string raw) {
    auto j = ParseJSON(raw);
    if (j && StringMember(*j, "cmd") == "pong") ++*pongs;
    co_return;
}

asio::awaitable<void> relayBench(std::string bin) {
    auto ex = co_await asio::this_coro::executor;
    Lobby l = startLobby(bin, 0);
    // Registers a user through the lobby's REST API and returns the token from the reply, or "" if
    // there is none.
    auto reg = [&](const char* u) {
        std::string body = DumpJSON(json{{"username", u}, {"password", "pw"}});
        return field(rest(l.port, "POST", "/api/accounts/register/", "", body), "token");
    };
    std::string ta = reg("bench-a"), tb = reg("bench-b");
    // The room is created with a's token, and both users then join it, so a relay message from a
    // reaches b.
    std::string room = field(rest(l.port, "POST", "/api/lobby/rooms/", ta, R"({"name":"bench"})"), "id");
    rest(l.port, "POST", "/api/lobby/rooms/" + room + "/join/", ta, "");
    rest(l.port, "POST", "/api/lobby/rooms/" + room + "/join/", tb, "");
    std::string url = "ws://127.0.0.1:" + std::to_string(l.port) + "/ws";

    WSClient a(ex), b(ex);
    int pongs = 0;
    a.SetMessageHandler([&pongs](std::string raw) { return countPong(&pongs, std::move(raw)); });
    b.SetMessageHandler([&b](std::string raw) { return echo(&b, std::move(raw)); });
    a.SetToken(ta);
    a.Connect(url);
    a.connectWS(room);
    b.SetToken(tb);
    b.Connect(url);
    b.connectWS(room);
    // Polls every 100 us on the single-threaded io_context until both WebSocket links report
    // connected.
    co_await waitUntil([&] { return a.IsConnected() && b.IsConnected(); });
    co_await Sleep(100ms);

    std::vector<double> rtt;
    for (int i = 0; i < 1000; ++i) {
        int before = pongs;
        auto t0 = Clock::now();
        a.Send(json{{"type", "relay"}, {"cmd", "ping"}, {"from", ta}, {"seq", i}});
        while (pongs == before) co_await Sleep(0us);
        // Milliseconds times 1000 gives microseconds.
        rtt.push_back(ms(Clock::now() - t0) * 1000.0);
    }
    std::sort(rtt.begin(), rtt.end());
    std::printf("relay round trip through the lobby: median %.0f us, p90 %.0f us, p99 %.0f us (n=%zu)\n",
                rtt[rtt.size() / 2], rtt[rtt.size() * 9 / 10], rtt[rtt.size() * 99 / 100], rtt.size());
    co_await a.Close();
    co_await b.Close();
    stopLobby(l);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ws_measure PATH-TO-DEVLOBBY\n");
        return 2;
    }
    launcher::SetLogObserver([](std::string_view) {});
    std::freopen("/dev/null", "w", stderr);  // the client's log lines are not the output
    launcher::asio::io_context ioc(1);
    std::string bin = argv[1];
    launcher::asio::co_spawn(
        ioc,
        [](std::string bin) -> launcher::asio::awaitable<void> {
            // Both benchmarks run one after the other in a single coroutine, each starting and
            // stopping its own lobby.
            co_await launcher::relayBench(bin);
            co_await launcher::reconnectBench(bin);
        }(bin),
        launcher::asio::detached);
    ioc.run();
    return 0;
}

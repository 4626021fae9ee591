// Start-up, wiring and shutdown: the only place where components are created and connected.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "api.hpp"
#include "config.hpp"
#include "log.hpp"
#include "process.hpp"
#include "tcp_handler.hpp"
#include "tcp_listener.hpp"
#include "udp_relay.hpp"

namespace launcher {
namespace {

// Runs the documented start-up steps in order, waits for the interrupt, then shuts down in
// order. Ends the process itself (exit status 0) once the log file is closed.
asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;

    // 1-2: the log, then the first line.
    LogOpenFile("launcher.log");
    Log("[launcher] starting tarnwick-mp-launcher...");

    // 3-4: configuration.
    Config cfg = LoadConfig();
    Log("[launcher] config: lobby={} api=:{}", cfg.LobbyURL, cfg.APIPort);

    // 7: one command handler for both listeners (no relay hub yet: commands reach nobody), then
    // the DS and game listeners.
    DefaultTCPHandler tcpHandler(nullptr);
    TCPListener dsListener(ex, cfg.DSTCP, tcpHandler, "ds");
    TCPListener gameListener(ex, cfg.GameTCP, tcpHandler, "game");

    // 8: the listeners' connect and disconnect hooks call into the relay hub.

    // 9-10: the listeners; a port that cannot be opened ends the launcher.
    if (auto started = dsListener.Start(); !started)
        LogFatal("[launcher] ds tcp listener: {}", started.error());
    Log("[launcher] DS TCP listener on :{}", cfg.DSTCP);
    if (auto started = gameListener.Start(); !started)
        LogFatal("[launcher] game tcp listener: {}", started.error());
    Log("[launcher] Game TCP listener on :{}", cfg.GameTCP);

    // 11: the UDP relay.
    auto udpRelay = UDPRelay::New(ex, cfg);
    if (!udpRelay) LogFatal("[launcher] udp relay: {}", udpRelay.error());
    (*udpRelay)->Start();
    Log("[launcher] UDP relay: DS :{}, Game :{}", cfg.DSUDP, cfg.GameUDP);

    // 16: the process manager and the API server.
    ProcessManager pm(ex);
    // The lobby link's state; the WebSocket client's IsConnected takes this place once it is wired.
    APIServer api(ex, pm, cfg, [] { return false; });

    // 18: the API; a failure to listen is logged and the launcher runs on without it.
    api.Start(cfg.APIPort);

    // 19-20: running; the interrupt is subscribed only now, so an earlier Ctrl+C ends the
    // process through the system's default handling.
    Log("[launcher] running. Press Ctrl+C to stop.");
    asio::signal_set interrupts(ex, SIGINT, SIGTERM);
    co_await interrupts.async_wait(kNoThrow);
    // A second interrupt during shutdown is absorbed: keep the set subscribed until the end.
    interrupts.async_wait([](auto, int) {});

    // 21-29: shutdown.
    Log("[launcher] shutting down...");

    // 22: both processes, until each has exited.
    co_await pm.StopAll();

    // 24: the UDP relay.
    co_await (*udpRelay)->Stop();

    // 25: the DS listener, then the game listener.
    co_await dsListener.Stop();
    co_await gameListener.Stop();

    // 26: the API server, at most its grace period.
    if (auto r = co_await api.Shutdown(); !r) Log("[launcher] api shutdown error: {}", r.error());

    Log("[launcher] goodbye.");
    LogCloseFile();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace
}  // namespace launcher

int main() {
    launcher::asio::io_context ioc(1);
    launcher::asio::co_spawn(ioc, launcher::run(), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            launcher::LogFatal("[launcher] fatal: {}", ex.what());
        }
    });
    ioc.run();
    return 0;
}

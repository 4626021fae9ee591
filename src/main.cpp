// Start-up, wiring and shutdown: the only place where components are created and connected.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config.hpp"
#include "log.hpp"
#include "ws.hpp"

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

    // 5: the lobby WebSocket; its connection loop starts now and never holds up start-up.
    WSClient ws(ex);
    ws.Connect(cfg.LobbyURL);

    // 19-20: running; the interrupt is subscribed only now, so an earlier Ctrl+C ends the
    // process through the system's default handling.
    Log("[launcher] running. Press Ctrl+C to stop.");
    asio::signal_set interrupts(ex, SIGINT, SIGTERM);
    co_await interrupts.async_wait(kNoThrow);
    // A second interrupt during shutdown is absorbed: keep the set subscribed until the end.
    interrupts.async_wait([](auto, int) {});

    // 21-29: shutdown.
    Log("[launcher] shutting down...");

    // 27: the lobby WebSocket.
    co_await ws.Close();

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

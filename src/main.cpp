// Start-up, wiring and shutdown: the only place where components are created and connected.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>

#include "api.hpp"
#include "api_auth.hpp"
#include "config.hpp"
#include "gui.hpp"
#include "log.hpp"
#include "nat.hpp"
#include "process.hpp"
#include "relay.hpp"
#include "tcp_handler.hpp"
#include "tcp_listener.hpp"
#include "udp_relay.hpp"
#include "ws.hpp"

namespace launcher {
namespace {

// The account, room and page handlers of the API's route table.
RouteHandlers routeHandlers(LobbySession& lobby) {
    auto bind = [&lobby](asio::awaitable<ApiReply> (LobbySession::*fn)(ApiRequest)) -> ApiHandler {
        return [&lobby, fn](ApiRequest req) { return (lobby.*fn)(std::move(req)); };
    };
    RouteHandlers r;
    r.authLogin = bind(&LobbySession::authLogin);
    r.authRegister = bind(&LobbySession::authRegister);
    r.authStatus = bind(&LobbySession::authStatus);
    r.authLogout = bind(&LobbySession::authLogout);
    r.listRoomsHandler = bind(&LobbySession::listRoomsHandler);
    r.createRoomHandler = bind(&LobbySession::createRoomHandler);
    r.syncRoomsHandler = bind(&LobbySession::syncRoomsHandler);
    r.activeRoomHandler = bind(&LobbySession::activeRoomHandler);
    r.joinRoomHandler = bind(&LobbySession::joinRoomHandler);
    r.leaveRoomHandler = bind(&LobbySession::leaveRoomHandler);
    r.guiHandler = [](ApiRequest req) { return guiHandler(std::move(req)); };
    return r;
}

// Runs the start-up steps in order, waits for the interrupt, then shuts down in order. Ends
// the process itself (exit status 0) once the log file is closed.
asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;

    // 1-2: the log, then the first line.
    LogOpenFile("launcher.log");
    Log("[launcher] starting tarnwick-mp-launcher...");

    // 3-4: configuration.
    Config cfg = LoadConfig();
    Log("[launcher] config: lobby={} api=:{}", cfg.LobbyURL, cfg.APIPort);

    // 5: the lobby link; its connection loop starts now and never holds up start-up.
    WSClient ws(ex);
    ws.Connect(cfg.LobbyURL);

    // 6: the relay hub receives every lobby message that is not punch signaling.
    Relay relay(ex, ws);
    ws.SetMessageHandler([&relay](std::string raw) { return relay.HandleWSMessage(std::move(raw)); });

    // 7: one command handler for both listeners, then the DS and game listeners.
    DefaultTCPHandler tcpHandler(&relay);
    TCPListener dsListener(ex, cfg.DSTCP, tcpHandler, "ds");
    TCPListener gameListener(ex, cfg.GameTCP, tcpHandler, "game");

    // 8: the listeners' hooks register connections with the hub; a second DS is refused.
    dsListener.SetOnConnect([&relay](std::shared_ptr<TCPConnection> tc) { return relay.RegisterDS(std::move(tc)); });
    dsListener.SetOnDisconnect([&relay](std::shared_ptr<TCPConnection> tc) { relay.UnregisterDS(tc); });
    gameListener.SetOnConnect([&relay](std::shared_ptr<TCPConnection> tc) -> Result<> {
        std::string id = tc->ConnID();
        relay.RegisterGame(id, std::move(tc));
        return {};
    });
    gameListener.SetOnDisconnect([&relay](std::shared_ptr<TCPConnection> tc) { relay.UnregisterGame(tc->ConnID()); });

    // 9-10: the listeners; a port that cannot be opened ends the launcher.
    if (auto started = dsListener.Start(); !started) LogFatal("[launcher] ds tcp listener: {}", started.error());
    Log("[launcher] DS TCP listener on :{}", cfg.DSTCP);
    if (auto started = gameListener.Start(); !started)
        LogFatal("[launcher] game tcp listener: {}", started.error());
    Log("[launcher] Game TCP listener on :{}", cfg.GameTCP);

    // 11: the UDP relay.
    auto udpRelay = UDPRelay::New(ex, cfg);
    if (!udpRelay) LogFatal("[launcher] udp relay: {}", udpRelay.error());
    (*udpRelay)->Start();
    Log("[launcher] UDP relay: DS :{}, Game :{}", cfg.DSUDP, cfg.GameUDP);

    // 12: the peer-to-peer socket on all IPv4 interfaces, port chosen by the system.
    auto p2pAddr = resolveUDPAddr("0.0.0.0:0");
    if (!p2pAddr) LogFatal("[launcher] p2p resolve: {}", p2pAddr.error());
    asio::ip::udp::socket p2p(ex);
    boost::system::error_code p2pEc;
    if (p2p.open(p2pAddr->protocol(), p2pEc); !p2pEc) p2p.bind(*p2pAddr, p2pEc);
    if (p2pEc) LogFatal("[launcher] p2p socket: {}", Fail(fmt::format("listen udp4 {}", addrText(*p2pAddr)), p2pEc));

    // 13: the NAT engine, started at once, and the WebSocket's punch handler.
    NatEngine nat(ex, NatSignaling{[&ws](const json& m) { return ws.Send(m); }, [&ws] { return ws.Token(); }},
                  (*udpRelay)->Peers(), p2p);
    nat.Start();
    ws.SetPunchHandler([&nat](std::string raw) { return nat.HandlePunchSignaling(std::move(raw)); });
    Log("[nat] p2p socket on {}", addrText(p2p.local_endpoint()));

    // 14: the hub knows the engine before any log-in can hand it a token.
    relay.SetNat(&nat);

    // 15: the peer-to-peer bridge, both directions.
    (*udpRelay)->SetOutboundHook([&nat](std::uint8_t idx, std::span<const std::uint8_t> payload) {
        return nat.OutboundHook(idx, payload);  // every seen peer gets the datagram
    });
    UDPRelay& relayUDP = **udpRelay;
    nat.SetUDPDataCallback([&relayUDP](std::uint8_t idx, std::span<const std::uint8_t> payload) {
        relayUDP.InjectUDP(idx, payload);  // copies what it keeps; payload lives only during the call
    });
    Log("[bridge] cross-machine UDP p2p bridge wired");

    // 16: the process manager, the lobby session and the API server.
    ProcessManager pm(ex);
    LobbySession lobby(cfg, LobbyHooks{[&relay](std::string t) { relay.SetAuthToken(std::move(t)); },
                                       [&relay](std::string r) { relay.SetRoomID(std::move(r)); }});
    APIServer api(ex, pm, cfg, [&ws] { return ws.IsConnected(); }, routeHandlers(lobby));

    // 17: automatic log-in with stored credentials, before the API listens; it logs its outcome.
    if (!cfg.Username.empty() && !cfg.Password.empty()) (void)co_await lobby.AutoLogin();

    // 18: the API; a failure to listen is logged and the launcher runs on without it.
    api.Start(cfg.APIPort);

    // 19-20: running; the interrupt is subscribed only now, so an earlier Ctrl+C ends the
    // process through the system's default handling. The subscription comes just before the
    // line, so that an interrupt sent on seeing the line always finds it.
    asio::signal_set interrupts(ex, SIGINT, SIGTERM);
#ifdef _WIN32
    interrupts.add(SIGBREAK);  // Ctrl+Break counts as the interrupt too
#endif
    Log("[launcher] running. Press Ctrl+C to stop.");
    co_await interrupts.async_wait(kNoThrow);
    // A second interrupt during shutdown is absorbed: keep the set subscribed until the end.
    interrupts.async_wait([](auto, int) {});

    // 21: shutdown.
    Log("[launcher] shutting down...");

    // 22: both processes, until each has exited.
    co_await pm.StopAll();

    // 23: the NAT engine (ends running punches and hole-openers, closes the socket); the hub's
    // punch tasks then end too.
    co_await nat.Stop();
    co_await relay.Stop();

    // 24: the UDP relay.
    co_await (*udpRelay)->Stop();

    // 25: the DS listener, then the game listener.
    co_await dsListener.Stop();
    co_await gameListener.Stop();

    // 26: the API server, at most its grace period.
    if (auto r = co_await api.Shutdown(); !r) Log("[launcher] api shutdown error: {}", r.error());

    // 27: the lobby link.
    co_await ws.Close();

    // 28-29: the last line, the log file, exit status 0 whatever tasks may still run.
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

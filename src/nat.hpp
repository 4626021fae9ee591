// The NAT engine: punch signaling over the lobby WebSocket, hole punching on the peer-to-peer
// socket, and the two ends of the bridge between that socket and the UDP relay.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common.hpp"
#include "json_util.hpp"
#include "task_group.hpp"
#include "udp_peer.hpp"

namespace launcher {

// The engine's only view of the lobby WebSocket: send one message, read the current token.
struct NatSignaling {
    std::function<Result<>(const json&)> send;
    std::function<std::string()> token;
};

// Periods and deadlines of signaling and punching. The defaults are the ones the launcher runs
// with; tests shorten them.
struct NatTimings {
    std::chrono::steady_clock::duration AnswerWait = std::chrono::seconds(3);  // for "punch_to"
    std::chrono::steady_clock::duration Probing = std::chrono::seconds(10);
    std::chrono::steady_clock::duration ProbePeriod = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration Poll = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration ReceiveDeadline = std::chrono::seconds(1);
    int BurstProbes = 5;  // per target, on "punch_to"
    std::chrono::steady_clock::duration BurstGap = std::chrono::milliseconds(50);
    int OpenerProbes = 5;  // the hole-opener, on "punch_request"
    std::chrono::steady_clock::duration OpenerGap = std::chrono::milliseconds(500);
};

// The 5-byte probe; a datagram of exactly these bytes is never data.
inline constexpr std::string_view kPunchProbe = "PUNCH";

// Owns the read loop of the peer-to-peer socket, the hole-opener tasks and the registry of
// punches waiting for their answer; uses (and at Stop closes) the peer-to-peer socket that
// start-up opened, and shares the peer table with the UDP relay. io thread only: the table,
// the registry and the token are touched by one task at a time, so no lock guards them.
// Callers: the WebSocket client (HandlePunchSignaling), the relay hub (Punch, SetSelfToken),
// the UDP relay (OutboundHook) and start-up (Start, SetUDPDataCallback, Stop).
class NatEngine {
public:
    NatEngine(asio::any_io_executor ex, NatSignaling ws, UDPPeerMap& peers, asio::ip::udp::socket& p2p,
              NatTimings t = {});

    // Starts the read loop; does nothing after the first call or once stopped.
    void Start();

    // Opens a path to the peer `toToken`: "punch_request", up to AnswerWait for the answer, then
    // up to Probing of probes until the read loop has seen the peer. Ends early on Stop.
    asio::awaitable<Result<>> Punch(std::string toToken);

    // One incoming "punch_*" message, whole. Handling a "punch_to" holds the caller for its
    // probe bursts.
    asio::awaitable<void> HandlePunchSignaling(std::string raw);

    // Sends one datagram to a peer's recorded address.
    Result<> SendToPeerP2P(const std::string& token, std::span<const std::uint8_t> data);

    void SetSelfToken(std::string token) { selfToken_ = std::move(token); }
    std::string SelfToken() const { return selfToken_; }
    bool IsPeerConnected(const std::string& token) const;

    // Receives data datagrams from peers (main installs UDPRelay::InjectUDP). The payload is
    // valid only during the call.
    void SetUDPDataCallback(std::function<void(std::uint8_t, std::span<const std::uint8_t>)> cb) {
        dataCallback_ = std::move(cb);
    }

    // The bridge's outbound side: sends playerIdx + payload to every seen peer. True when at
    // least one send succeeded. Main installs it as the UDP relay's outbound hook.
    bool OutboundHook(std::uint8_t idx, std::span<const std::uint8_t> payload);

    // Number of punches waiting for or probing after their answer.
    std::size_t PendingPunches() const { return punchChans_.size(); }

    // Raises the stop signal, closes the socket, wakes every pause of a running Punch or
    // hole-opener, and waits until the read loop, the hole-openers and every Punch have ended.
    asio::awaitable<void> Stop();

private:
    using Notification = asio::experimental::channel<void(boost::system::error_code)>;

    asio::awaitable<void> readLoop();
    asio::awaitable<void> holeOpener(std::string from, std::string wsIP, std::string fromLocal);
    asio::awaitable<Result<>> punch(std::string toToken);
    asio::awaitable<void> handleRequest(const json& msg);
    asio::awaitable<void> handleTo(const json& msg);
    void handleFrom(const json& msg);
    void handleDatagram(const UDPAddr& src, std::span<const std::uint8_t> data);
    // Pauses for `d`; false when the engine is stopping (at once, or when Stop comes meanwhile).
    asio::awaitable<bool> pause(std::chrono::steady_clock::duration d);
    void notify(const std::string& key);
    Result<> sendTo(const UDPAddr& to, std::span<const std::uint8_t> data);
    Result<> sendProbe(const UDPAddr& to);
    std::string localAddrText() const;

    asio::any_io_executor ex_;
    NatSignaling ws_;
    UDPPeerMap& peers_;
    asio::ip::udp::socket& socket_;
    NatTimings t_;
    std::string selfToken_;
    bool started_ = false;
    bool stopping_ = false;
    std::function<void(std::uint8_t, std::span<const std::uint8_t>)> dataCallback_;
    std::unordered_map<std::string, std::shared_ptr<Notification>> punchChans_;
    asio::steady_timer stopSignal_;   // never expires; Stop cancels it to wake every pause
    asio::steady_timer punchesIdle_;  // cancelled when the last running Punch returns
    std::size_t punches_ = 0;
    TaskGroup tasks_;  // the read loop and the hole-openers
};

// "0.0.0.0:port" becomes this machine's first non-loopback IPv4 address and the same port; any
// other text, or a machine without such an address, is returned unchanged.
std::string replaceZeroAddr(const std::string& addr);

// The first non-loopback IPv4 address among the machine's interface addresses, in the order the
// system lists them; empty when there is none.
std::string getLocalIP();

// The peer's public IP paired with the port of its own socket; none (logged when the text does
// not resolve) for an empty IP, a missing local address or an IP that gives no IPv4-style
// "ip:port" text, such as an IPv6 address.
std::optional<UDPAddr> buildWANAddr(const std::string& wanIP, const std::optional<UDPAddr>& localAddr);

// Parses "ip:port" ("[v6]:port" for IPv6; an empty host is the unspecified IPv4 address). Only
// IP literals are accepted: the lobby sends addresses, never host names.
Result<UDPAddr> resolveUDPAddr(std::string_view text);

// "a.b.c.d:port", or "[v6]:port".
std::string addrText(const UDPAddr& a);

}  // namespace launcher

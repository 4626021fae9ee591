// The UDP relay: the DS and game endpoints on 127.0.0.1 and the player-index framing between
// them, the peer table, and the ways in and out of the machine (outbound hook, InjectUDP).
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "config.hpp"
#include "task_group.hpp"
#include "udp_peer.hpp"
#include "udp_socket.hpp"

namespace launcher {

// Owns both endpoint sockets, the peer table and the two reader tasks (DS reader, game
// reader). io thread only: the readers, the NAT engine's read loop (through InjectUDP) and
// start-up all run there, and every send is synchronous and non-blocking, so no operation of
// the relay is ever interleaved with another one. A reader takes every datagram that waits on
// its socket at once and sends what they produce together before it waits again.
class UDPRelay {
public:
    // Offered each datagram that should leave the machine; true when it was handled. The payload
    // refers into a receive buffer and is valid only during the call.
    using OutboundHook = std::function<bool(std::uint8_t playerIdx, std::span<const std::uint8_t> payload)>;

    // Binds both sockets on 127.0.0.1 (ports cfg.DSUDP and cfg.GameUDP); starts nothing. On an
    // error no socket stays open.
    static Result<std::unique_ptr<UDPRelay>> New(asio::any_io_executor ex, const Config& cfg);
    ~UDPRelay();
    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    // Starts the DS reader and the game reader.
    void Start();
    // Stops both readers, closes both sockets and waits for the readers to end.
    asio::awaitable<void> Stop();

    UDPPeerMap& Peers() { return peers_; }

    // Installs (or, with an empty function, removes) the hook. A reader takes the hook that was
    // installed when its datagram arrived, whole, and keeps it alive through the call, so a hook
    // may even replace itself.
    void SetOutboundHook(OutboundHook h);

    // Delivers one datagram from another launcher: `data` is the payload without its index byte.
    void InjectUDP(std::uint8_t playerIdx, std::span<const std::uint8_t> data);

    // The bound local addresses (useful when the configuration asked for port 0).
    UDPAddr DSEndpoint() const;
    UDPAddr GameEndpoint() const;

private:
    explicit UDPRelay(asio::any_io_executor ex);

    // What a queued send to a game or peer logs once its outcome is known.
    struct GameSendNote {
        bool broadcast;            // "[udp:ds] write to peer": only a failure is told
        std::uint8_t playerIdx;    // the local game sender, when not a broadcast
        const std::string* token;  // the record's key (records are never removed)
    };

    asio::awaitable<void> readLoop(asio::ip::udp::socket& socket, DatagramBatch& in, std::string_view side,
                                   void (UDPRelay::*handle)(std::span<const std::uint8_t>, const UDPAddr&),
                                   void (UDPRelay::*flush)());
    std::shared_ptr<const OutboundHook> hook() const { return hook_.load(std::memory_order_acquire); }
    void fromDS(std::span<const std::uint8_t> datagram, const UDPAddr& from);
    void fromGame(std::span<const std::uint8_t> datagram, const UDPAddr& from);
    void broadcastFromDS(std::span<const std::uint8_t> payload);
    void deliverFromDS(std::uint8_t playerIdx, std::span<const std::uint8_t> datagram);
    void queueToGame(std::span<const std::uint8_t> datagram, const UDPAddr& to, GameSendNote note);
    void flushToGame();
    void flushToDS();

    asio::ip::udp::socket dsConn_;    // DSUDPConn
    asio::ip::udp::socket gameConn_;  // GameUDPConn
    UDPPeerMap peers_;
    std::optional<UDPAddr> dsAddr_;  // learned from the DS's datagrams; none until the first
    std::atomic<std::shared_ptr<const OutboundHook>> hook_;
    bool stopping_ = false;
    TaskGroup tasks_;
    DatagramBatch dsIn_;                   // the DS reader's receive slots
    DatagramBatch gameIn_;                 // the game reader's receive slots
    DatagramSender toGame_;                // the DS reader's sends through the game socket
    std::vector<GameSendNote> toGameNotes_;
    DatagramSender toDS_;                  // the game reader's sends to the DS
    std::vector<std::uint8_t> injectBuf_;  // InjectUDP's index + payload, reused
};

// The decimal text of a player index ("0" to "255"), the key of a local game sender. Returns a
// reference to a precomputed text: no allocation.
const std::string& PlayerKey(std::uint8_t playerIdx);

// Resolves "IP:port" into a UDP address; the error is "invalid udp addr %q: %v".
Result<UDPAddr> udpAddr(const std::string& addr);

}  // namespace launcher

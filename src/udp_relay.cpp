#include "udp_relay.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <cstring>

#include "log.hpp"
#include "udp_socket.hpp"

namespace launcher {
namespace {

// The largest datagram either endpoint can receive: larger than any UDP payload over IPv4.
constexpr std::size_t kReceiveBuffer = 65535;
// Datagrams a reader takes from its socket at once: enough to spread the cost of the system
// calls over many datagrams under load, few enough that one reader does not hold the io thread
// long.
constexpr std::size_t kBatchSlots = 16;
// Sends the DS reader queues before it sends them (a broadcast makes one per record).
constexpr std::size_t kGameSendQueue = 64;

// "IP:port", the text form used in log lines and error texts.
std::string addrText(const UDPAddr& a) { return fmt::format("{}:{}", a.address().to_string(), a.port()); }

// "0" to "255" without leading zeros: the key of a local game sender.
bool isPlayerKey(const std::string& token) {
    if (token.empty() || token.size() > 3 || (token.size() > 1 && token[0] == '0')) return false;
    int value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

// A record's key as the log may show it: a player index as it is, a lobby token masked.
std::string tokenText(const std::string& token) { return isPlayerKey(token) ? token : Redact(token); }

// One synchronous non-blocking send; a full socket buffer is a send error (the datagram is
// lost), as is a record without an address.
void sendTo(asio::ip::udp::socket& socket, std::span<const std::uint8_t> datagram,
            const std::optional<UDPAddr>& to, boost::system::error_code& ec) {
    if (!to) {
        ec = make_error_code(boost::system::errc::destination_address_required);
        return;
    }
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), *to, 0, ec);
}

constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Opens `socket` for IPv4 and binds it to `ep`; on failure the socket is left closed.
boost::system::error_code openBound(asio::ip::udp::socket& socket, const UDPAddr& ep) {
    boost::system::error_code ec, ignored;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return ec;
    DisableConnReset(socket);
    // A larger kernel buffer rides out short stalls of the io thread (a slow log write) without
    // losing datagrams; the system caps it at its own limit, which is no error.
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
    // Sends must never wait: a datagram that does not fit into the socket buffer is lost.
    socket.non_blocking(true, ec);
    if (!ec) socket.bind(ep, ec);
    if (ec) socket.close(ignored);
    return ec;
}

}  // namespace

const std::string& PlayerKey(std::uint8_t playerIdx) {
    static const std::array<std::string, 256> keys = [] {
        std::array<std::string, 256> k;
        for (int i = 0; i < 256; ++i) k[i] = std::to_string(i);
        return k;
    }();
    return keys[playerIdx];
}

Result<UDPAddr> udpAddr(const std::string& addr) {
    auto invalid = [&](std::string_view why) {
        return Error(fmt::format("invalid udp addr {}: address {}: {}", Quote(addr), addr, why),
                     make_error_code(boost::system::errc::invalid_argument));
    };
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return invalid("missing port in address");
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(host, ec);
    if (ec) return invalid("invalid IP address");
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return invalid("invalid port");
    unsigned long value = std::stoul(port);
    if (value > 65535) return invalid("invalid port");
    return UDPAddr(ip, static_cast<unsigned short>(value));
}

UDPRelay::UDPRelay(asio::any_io_executor ex)
    : dsConn_(ex),
      gameConn_(ex),
      tasks_(ex),
      dsIn_(kBatchSlots, kReceiveBuffer),
      gameIn_(kBatchSlots, kReceiveBuffer),
      toGame_(kGameSendQueue),
      toDS_(kBatchSlots),
      injectBuf_(kReceiveBuffer + 1) {
    toGameNotes_.reserve(kGameSendQueue);
}

UDPRelay::~UDPRelay() {
    boost::system::error_code ignored;
    if (dsConn_.is_open()) dsConn_.close(ignored);
    if (gameConn_.is_open()) gameConn_.close(ignored);
}

Result<std::unique_ptr<UDPRelay>> UDPRelay::New(asio::any_io_executor ex, const Config& cfg) {
    std::string dsText = fmt::format("127.0.0.1:{}", cfg.DSUDP);
    std::string gameText = fmt::format("127.0.0.1:{}", cfg.GameUDP);
    std::unique_ptr<UDPRelay> r(new UDPRelay(ex));

    auto dsEp = udpAddr(dsText);
    if (!dsEp) return dsEp.error();
    if (auto ec = openBound(r->dsConn_, *dsEp))
        return Fail(fmt::format("udp relay ds socket {}", dsText), ec);

    boost::system::error_code ignored;
    auto gameEp = udpAddr(gameText);
    if (!gameEp) {
        r->dsConn_.close(ignored);
        return gameEp.error();
    }
    if (auto ec = openBound(r->gameConn_, *gameEp)) {
        r->dsConn_.close(ignored);
        return Fail(fmt::format("udp relay game socket {}", gameText), ec);
    }
    return r;
}

void UDPRelay::Start() {
    tasks_.Spawn(readLoop(dsConn_, dsIn_, "ds", &UDPRelay::fromDS, &UDPRelay::flushToGame), "[udp:ds] read loop");
    tasks_.Spawn(readLoop(gameConn_, gameIn_, "game", &UDPRelay::fromGame, &UDPRelay::flushToDS),
                 "[udp:game] read loop");
}

asio::awaitable<void> UDPRelay::Stop() {
    stopping_ = true;
    // Closing wakes a reader blocked in a receive; it sees the stop and ends without a line.
    boost::system::error_code ignored;
    if (dsConn_.is_open()) dsConn_.close(ignored);
    if (gameConn_.is_open()) gameConn_.close(ignored);
    co_await tasks_.Wait();
    Log("[udp:relay] stopped");
}

void UDPRelay::SetOutboundHook(OutboundHook h) {
    std::shared_ptr<const OutboundHook> p;
    if (h) p = std::make_shared<const OutboundHook>(std::move(h));
    hook_.store(std::move(p), std::memory_order_release);
}

UDPAddr UDPRelay::DSEndpoint() const {
    boost::system::error_code ec;
    return dsConn_.local_endpoint(ec);
}

UDPAddr UDPRelay::GameEndpoint() const {
    boost::system::error_code ec;
    return gameConn_.local_endpoint(ec);
}

// Ends on Stop, or on a receive error that is not a lost datagram (logged). `side` is "ds" or
// "game"; `handle` takes one datagram, `flush` sends what the datagrams taken at once produced.
asio::awaitable<void> UDPRelay::readLoop(asio::ip::udp::socket& socket, DatagramBatch& in, std::string_view side,
                                         void (UDPRelay::*handle)(std::span<const std::uint8_t>, const UDPAddr&),
                                         void (UDPRelay::*flush)()) {
    while (!stopping_) {
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
        if (stopping_) co_return;
        std::size_t count = 0;
        if (!ec) count = in.ReceiveWaiting(socket, ec);
        if (ec == asio::error::would_block) continue;
        if (ec) {
            if (IsLostDatagramError(ec)) {
                Log("[udp:{}] datagram lost: {}", side, ec.message());
            } else if (count == 0) {
                Log("[udp:{}] read error: {}", side, ec.message());
                co_return;
            }
        }
        for (std::size_t i = 0; i < count; ++i) (this->*handle)(in.Data(i), in.From(i));
        (this->*flush)();
    }
}

void UDPRelay::fromDS(std::span<const std::uint8_t> datagram, const UDPAddr& from) {
    // Learned before the length check, so that an empty datagram teaches the address too.
    if (!dsAddr_ || *dsAddr_ != from) {
        dsAddr_ = from;
        Log("[udp:ds] learned DS address: {}", addrText(from));
    }
    if (datagram.empty()) {
        Log("[udp:ds] empty datagram from {}, dropped", addrText(from));
        return;
    }
    std::uint8_t playerIdx = datagram[0];
    auto payload = datagram.subspan(1);
    if (playerIdx == 0) {
        broadcastFromDS(payload);
        return;
    }
    if (auto h = hook(); h && (*h)(playerIdx, payload)) {
        Log("[udp:ds] outbound hook handled for peer {}", static_cast<int>(playerIdx));
        return;
    }
    deliverFromDS(playerIdx, datagram);
}

// Index 0 from the DS: the bare payload to every record, local senders and remote peers alike.
void UDPRelay::broadcastFromDS(std::span<const std::uint8_t> payload) {
    Log("[udp:ds] broadcast to {} peers", peers_.Len());
    peers_.ForEach([&](const UDPPeer& p) {
        if (!p.Addr) {
            Log("[udp:ds] write to peer {}: {}", tokenText(p.Token),
                make_error_code(boost::system::errc::destination_address_required).message());
            return;
        }
        queueToGame(payload, *p.Addr, {true, 0, &p.Token});
    });
}

// A DS datagram for one player that no peer took: only the local game sender with that index
// may have it. It never goes back to the DS, which would take it for a player's datagram.
void UDPRelay::deliverFromDS(std::uint8_t playerIdx, std::span<const std::uint8_t> datagram) {
    const std::string& key = PlayerKey(playerIdx);
    bool found = peers_.Visit(key, [&](const UDPPeer& p) {
        if (!p.Addr) {
            Log("[udp:inject] to game peer {}: {}", key,
                make_error_code(boost::system::errc::destination_address_required).message());
            return;
        }
        queueToGame(datagram, *p.Addr, {false, playerIdx, &p.Token});
    });
    if (!found)
        Log("[udp:ds] no game peer {} on this machine, datagram dropped", static_cast<int>(playerIdx));
}

void UDPRelay::queueToGame(std::span<const std::uint8_t> datagram, const UDPAddr& to, GameSendNote note) {
    if (toGame_.Full()) flushToGame();
    toGame_.Add(datagram, to);
    toGameNotes_.push_back(note);
}

void UDPRelay::flushToGame() {
    if (toGame_.Empty()) return;
    toGame_.Flush(gameConn_, [&](std::size_t i, const boost::system::error_code& ec) {
        const GameSendNote& note = toGameNotes_[i];
        if (note.broadcast) {
            if (ec) Log("[udp:ds] write to peer {}: {}", tokenText(*note.token), ec.message());
            return;
        }
        const std::string& key = PlayerKey(note.playerIdx);
        if (ec)
            Log("[udp:inject] to game peer {}: {}", key, ec.message());
        else
            Log("[udp:inject] to game peer {} ({} bytes)", key, toGame_.Size(i) - 1);
    });
    toGameNotes_.clear();
}

void UDPRelay::fromGame(std::span<const std::uint8_t> datagram, const UDPAddr& from) {
    if (datagram.empty()) {
        Log("[udp:game] empty datagram from {}, dropped", addrText(from));
        return;
    }
    std::uint8_t playerIdx = datagram[0];
    peers_.AddOrUpdate(PlayerKey(playerIdx), from);
    if (auto h = hook(); h && (*h)(playerIdx, datagram.subspan(1))) {
        Log("[udp:game] outbound hook handled for peer {}", static_cast<int>(playerIdx));
        return;
    }
    if (!dsAddr_) {
        Log("[udp:game] no DS address \u2014 UDP from game peer {} not delivered (p2p pending)",
            static_cast<int>(playerIdx));
        return;
    }
    // Index 0 names no player the DS could answer: dropped without a line.
    if (playerIdx == 0) return;
    // The DS gets exactly the bytes the game sent: index and payload, as received, no copy.
    if (toDS_.Full()) flushToDS();
    toDS_.Add(datagram, *dsAddr_);
}

void UDPRelay::flushToDS() {
    if (toDS_.Empty()) return;
    toDS_.Flush(dsConn_, [](std::size_t, const boost::system::error_code& ec) {
        if (ec) Log("[udp:game] forward to DS: {}", ec.message());
    });
}

void UDPRelay::InjectUDP(std::uint8_t playerIdx, std::span<const std::uint8_t> data) {
    if (playerIdx == 0) {
        peers_.ForEach([&](const UDPPeer& p) {
            boost::system::error_code ec;
            sendTo(gameConn_, data, p.Addr, ec);
            if (ec) Log("[udp:inject] broadcast to {}: {}", tokenText(p.Token), ec.message());
        });
        Log("[udp:inject] broadcast {} bytes to {} peers", data.size(), peers_.Len());
        return;
    }
    const std::string& key = PlayerKey(playerIdx);
    std::size_t n = data.size() + 1;
    if (injectBuf_.size() < n) injectBuf_.resize(n);
    injectBuf_[0] = playerIdx;
    if (!data.empty()) std::memcpy(injectBuf_.data() + 1, data.data(), data.size());
    std::span<const std::uint8_t> datagram(injectBuf_.data(), n);

    bool found = peers_.Visit(key, [&](const UDPPeer& p) {
        boost::system::error_code ec;
        sendTo(gameConn_, datagram, p.Addr, ec);
        if (ec)
            Log("[udp:inject] to game peer {}: {}", key, ec.message());
        else
            Log("[udp:inject] to game peer {} ({} bytes)", key, data.size());
    });
    if (found || !dsAddr_) return;  // without a DS the datagram has nowhere to go: dropped silently
    boost::system::error_code ec;
    dsConn_.send_to(asio::buffer(datagram.data(), datagram.size()), *dsAddr_, 0, ec);
    if (ec)
        Log("[udp:inject] forward to DS (idx={}): {}", static_cast<int>(playerIdx), ec.message());
    else
        Log("[udp:inject] forward to DS (idx={}, {} bytes)", static_cast<int>(playerIdx), data.size());
}

}  // namespace launcher

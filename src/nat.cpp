/*
 * Runs the lobby's punch signaling, UDP hole punching on the shared peer-to-peer socket, and the
 * address helpers both of them use. Punch sends a punch_request and then waits on a one-slot
 * channel kept per token in punchChans_. The punch_to and punch_from handlers fill the peer table
 * and signal that channel through notify. The read loop passes each datagram to handleDatagram,
 * which matches it to a peer record, answers with a probe and forwards data to the callback. Every
 * wait goes through pause, so Stop can cancel stopSignal_ to wake them all, then await the task
 * group and the Punch counter.
 */
#include "nat.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <vector>

#include "log.hpp"
#include "udp_socket.hpp"

#ifdef _WIN32
#include <iphlpapi.h>
#include <mstcpip.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#pragma comment(lib, "iphlpapi.lib")
#else
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace launcher {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Keys of the peer table as the log may show them: player indexes as they are, every other key
// (a lobby token, or the address text of a peer announced without one) masked.
std::string showKey(const std::string& key) {
    // Only 1 to 3 digits with no leading zero pass, and "0" on its own also passes. For example,
    // "12" is shown as it is, while "007", "1234" and "" are masked.
    bool index = !key.empty() && key.size() <= 3 && (key == "0" || key[0] != '0');
    for (char c : key) index = index && c >= '0' && c <= '9';
    return index ? key : Redact(key);
}

// A byte view over the constant's characters, with no copy. Its size comes from the string_view,
// so it is exactly the probe's characters, with no terminator.
std::span<const std::uint8_t> probeBytes() {
    return {reinterpret_cast<const std::uint8_t*>(kPunchProbe.data()), kPunchProbe.size()};
}

bool isProbe(std::span<const std::uint8_t> d) {
    // Only a datagram of exactly the probe's length and bytes counts as a probe. A longer datagram
    // that starts with the probe bytes is treated as data.
    return d.size() == kPunchProbe.size() && std::equal(d.begin(), d.end(), probeBytes().begin());
}

// The listed members of a signaling message: absent reads as empty text, any value other than a
// string fails the whole message.
Result<std::vector<std::string>> readMembers(const json& msg, std::initializer_list<const char*> keys) {
    // For example, with keys {"type"} and {"type":3}, the result is an error naming the member and
    // its JSON type. With {} the result is one empty string.
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const char* key : keys) {
        auto it = msg.find(key);
        if (it == msg.end()) {
            out.emplace_back();
        } else if (it->is_string()) {
            out.push_back(it->get<std::string>());
        } else {
            return MakeError(fmt::format("member {} is not a string but {}", Quote(key), it->type_name()));
        }
    }
    return out;
}

}  // namespace

std::string addrText(const UDPAddr& a) {
    // IPv6 gets brackets so that resolveUDPAddr can split host from port when it parses the text
    // back.
    if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
    return fmt::format("{}:{}", a.address().to_string(), a.port());
}

Result<UDPAddr> resolveUDPAddr(std::string_view text) {
    auto bad = [&](std::string_view why) { return MakeError(fmt::format("address {}: {}", text, why)); };
    std::string_view host, port;
    // For example, "[::1]:80" gives host "::1" and port "80", with the port starting two
    // characters after ']'.
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in address");
        if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing port in address");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // rfind splits at the last colon. A bare IPv6 host such as "::1:80" still has colons left
        // in the host part, so it is rejected below.
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port in address");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    }
    unsigned value = 0;
    // Five digits at most, so the value peaks at 99999 and cannot overflow before the range check.
    // For example, "65536" passes this line but fails at the check below.
    if (port.empty() || port.size() > 5) return bad("invalid port");
    for (char c : port) {
        if (c < '0' || c > '9') return bad("invalid port");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return bad("invalid port");
    // For example, ":9000" gives the IPv4 wildcard with port 9000.
    if (host.empty()) return UDPAddr(asio::ip::address_v4::any(), static_cast<unsigned short>(value));
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return bad("not an IP address");
    return UDPAddr(ip, static_cast<unsigned short>(value));
}

namespace {
// An interface address as the IPv4 address it stands for (an IPv4-mapped IPv6 address
// included), unless it is none or loopback.
std::optional<asio::ip::address_v4> usableIPv4(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    std::optional<asio::ip::address_v4> a;
    if (sa->sa_family == AF_INET) {
        // s_addr is in network byte order, while address_v4 takes a host-order integer.
        a = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    } else if (sa->sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
        asio::ip::address_v6 a6(b);
        // Only a mapped address such as ::ffff:a.b.c.d yields an IPv4 address. Any other IPv6
        // address leaves `a` empty and is skipped.
        if (a6.is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a6);
    }
    if (a && a->is_loopback()) return std::nullopt;
    return a;
}
}  // namespace

std::string getLocalIP() {
#ifdef _WIN32
    // The call starts with a 16 KiB buffer. On overflow the call has written the size it needs
    // into `size`, and it is retried once with a buffer of that size.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf(size);
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
        buf.resize(size);
        list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
    }
    if (rc != NO_ERROR) return {};
    for (auto* ad = list; ad; ad = ad->Next) {
        for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
            if (auto a = usableIPv4(u->Address.lpSockaddr)) return a->to_string();
        }
    }
    return {};
#else
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    // The loop stops at the first usable address, and the list is freed on every path after a
    // successful getifaddrs.
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (auto a = usableIPv4(i->ifa_addr)) found = a->to_string();
    }
    ::freeifaddrs(list);
    return found;
#endif
}

std::string replaceZeroAddr(const std::string& addr) {
    constexpr std::string_view kZero = "0.0.0.0:";
    if (addr.compare(0, kZero.size(), kZero) != 0) return addr;
    std::string ip = getLocalIP();
    if (ip.empty()) return addr;
    return ip + ":" + addr.substr(kZero.size());
}

std::optional<UDPAddr> buildWANAddr(const std::string& wanIP, const std::optional<UDPAddr>& localAddr) {
    if (wanIP.empty() || !localAddr) return std::nullopt;
    // The peer's own port is paired with its public IP, which assumes its NAT kept the port. An
    // IPv6 wanIP gives "a:b::c:port", which resolveUDPAddr rejects.
    std::string text = fmt::format("{}:{}", wanIP, localAddr->port());
    auto r = resolveUDPAddr(text);
    if (!r) {
        Log("[nat] bad WAN addr {}: {}", Quote(text), r.error());
        return std::nullopt;
    }
    return *r;
}

NatEngine::NatEngine(asio::any_io_executor ex, NatSignaling ws, UDPPeerMap& peers, asio::ip::udp::socket& p2p,
                     NatTimings t)
    : ex_(ex),
      ws_(std::move(ws)),
      peers_(peers),
      socket_(p2p),
      t_(t),
      stopSignal_(ex, Clock::time_point::max()),
      punchesIdle_(ex, Clock::time_point::max()),
      tasks_(ex) {
    // Sends are made synchronously from several tasks; a full send buffer must fail the send,
    // not hold up the io thread.
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.non_blocking(true, ignored);
    DisableConnReset(socket_);
}

void NatEngine::Start() {
    // Start is also called from punch, so repeated calls must not spawn a second reader on the
    // socket.
    if (started_ || stopping_) return;
    started_ = true;
    tasks_.Spawn(readLoop(), "[nat] read loop");
}

bool NatEngine::IsPeerConnected(const std::string& token) const {
    auto p = peers_.Get(token);
    // True only when the peer is in the table and its Seen flag is set. An unknown token gives
    // false.
    return p && p->Seen;
}

std::string NatEngine::localAddrText() const {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    // Returns empty on error, such as after Stop has closed the socket. That empty text then goes
    // out as from_local.
    if (ec) return {};
    return addrText(ep);
}

asio::awaitable<bool> NatEngine::pause(Clock::duration d) {
    if (stopping_) co_return false;
    // stopSignal_ is set to expire at time_point::max, so only Stop's cancel ends that branch
    // early. Whichever branch wins, the result reflects stopping_ as it is now.
    co_await (Sleep(d) || stopSignal_.async_wait(kNoThrow));
    co_return !stopping_;
}

void NatEngine::notify(const std::string& key) {
    // Never waits: no Punch waiting means nothing to do, and a pending notification is enough.
    if (auto it = punchChans_.find(key); it != punchChans_.end())
        it->second->try_send(boost::system::error_code{});
}

Result<> NatEngine::sendTo(const UDPAddr& to, std::span<const std::uint8_t> data) {
    boost::system::error_code ec;
    // The socket is non-blocking, so a full send buffer comes back here as an error rather than a
    // wait.
    socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (ec) return Error(ec.message(), ec);
    return {};
}

Result<> NatEngine::sendProbe(const UDPAddr& to) { return sendTo(to, probeBytes()); }

Result<> NatEngine::SendToPeerP2P(const std::string& token, std::span<const std::uint8_t> data) {
    auto p = peers_.Get(token);
    // Fails both for an unknown token and for a peer that is pre-registered but has no address
    // yet.
    if (!p || !p->Addr) return MakeError(fmt::format("peer {} not found", showKey(token)));
    return sendTo(*p->Addr, data);
}

bool NatEngine::OutboundHook(std::uint8_t idx, std::span<const std::uint8_t> payload) {
    // Tokens are collected first, so the sends run outside the ForEach callback.
    std::vector<std::string> seen;
    peers_.ForEach([&](const UDPPeer& p) {
        if (p.Seen) seen.push_back(p.Token);
    });
    if (seen.empty()) return false;
    std::vector<std::uint8_t> datagram;
    datagram.reserve(payload.size() + 1);
    // The wire format is one byte of player index followed by the payload, which is the same split
    // handleDatagram applies on receipt.
    datagram.push_back(idx);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    bool handled = false;
    for (const auto& token : seen) {
        if (auto r = SendToPeerP2P(token, datagram); !r) {
            Log("[bridge] p2p send to {}: {}", showKey(token), r.error());
        } else {
            handled = true;
        }
    }
    return handled;
}

asio::awaitable<Result<>> NatEngine::Punch(std::string toToken) {
    ++punches_;
    auto r = co_await punch(std::move(toToken));
    // Stop waits for this counter to reach zero. Cancelling the timer wakes Stop's loop, which
    // then checks the counter again.
    if (--punches_ == 0) punchesIdle_.cancel();
    co_return r;
}

asio::awaitable<Result<>> NatEngine::punch(std::string toToken) {
    const std::string shown = showKey(toToken);
    if (IsPeerConnected(toToken)) {
        Log("[nat] peer {} already connected, skipping punch", shown);
        co_return Result<>{};
    }
    if (stopping_) co_return MakeError(fmt::format("nat punch to {}: engine stopped", shown));

    auto ch = std::make_shared<Notification>(ex_, 1);
    // The channel is registered before the request is sent, so a punch_to or punch_from handled
    // later will find it through notify. A newer Punch for the same token replaces the older one's
    // entry.
    punchChans_[toToken] = ch;
    // Remove our own entry only: a later Punch for the same peer may have replaced it, and
    // taking its entry away would make that one miss its answer.
    struct Unregister {
        NatEngine* self;
        // These members are references to toToken and ch. Both are declared before this guard, so
        // they are destroyed after it and stay valid in the destructor.
        const std::string& key;
        const std::shared_ptr<Notification>& mine;
        ~Unregister() {
            auto it = self->punchChans_.find(key);
            if (it != self->punchChans_.end() && it->second == mine) self->punchChans_.erase(it);
        }
    } unregister{this, toToken, ch};

    Log("[nat] punching to {}...", shown);
    json request = {{"type", "punch_request"},
                    {"to", toToken},
                    {"from", ws_.token ? ws_.token() : std::string()},
                    {"from_local", localAddrText()}};
    Result<> sent = ws_.send ? ws_.send(request) : Result<>(MakeError("no lobby link"));
    if (!sent) co_return Wrap("nat punch_request send", sent.error());
    // The read loop must be running to see the peer's probes, so Start is called here. It runs
    // only after the request has gone out.
    Start();

    const auto stopped = [&] { return MakeError(fmt::format("nat punch to {}: engine stopped", shown)); };
    bool answered = false;
    // Polls the channel every Poll. With the defaults (3 s and 100 ms) that is about 30 checks
    // before the timeout.
    for (auto deadline = Clock::now() + t_.AnswerWait; Clock::now() < deadline;) {
        if (ch->try_receive([&](boost::system::error_code) { answered = true; })) break;
        if (!co_await pause(t_.Poll)) co_return stopped();
    }
    if (!answered) {
        co_return MakeError(fmt::format("nat punch timeout: no punch_to for {} within {}", shown,
                                        FormatDuration(t_.AnswerWait)));
    }
    Log("[nat] received punch_to for {}", shown);

    // Starting from min makes the first pass probe at once. After that, probes go out every
    // ProbePeriod, which is about 20 rounds in the default 10 s.
    auto nextProbe = Clock::time_point::min();
    for (auto deadline = Clock::now() + t_.Probing; Clock::now() < deadline;) {
        auto rec = peers_.Get(toToken);
        if (rec && rec->Seen) {
            Log("[nat] P2P established with {}", shown);
            co_return Result<>{};
        }
        if (Clock::now() > nextProbe) {
            if (rec && rec->Addr) {
                // Each round probes the recorded address and also, if the peer's WAN IP is known,
                // that IP with the same port. A record with no address yet gets no probes and only
                // waits.
                std::vector<UDPAddr> targets{*rec->Addr};
                if (!rec->WsIP.empty()) {
                    if (auto wan = buildWANAddr(rec->WsIP, rec->Addr)) targets.push_back(*wan);
                }
                for (const auto& target : targets) {
                    if (auto r = sendProbe(target); !r)
                        Log("[nat] punch to {} at {}: {}", shown, addrText(target), r.error());
                }
            }
            nextProbe = Clock::now() + t_.ProbePeriod;
        }
        if (!co_await pause(t_.Poll)) co_return stopped();
    }
    co_return MakeError(fmt::format("nat punch failed: no UDP response from {} within {}", shown,
                                    FormatDuration(t_.Probing)));
}

asio::awaitable<void> NatEngine::HandlePunchSignaling(std::string raw) {
    auto parsed = ParseJSON(raw);
    // A valid JSON value that is not an object, such as an array, is turned into an error here, so
    // readMembers only ever sees objects.
    if (parsed && !parsed->is_object()) parsed = MakeError("message is not a JSON object");
    Result<std::vector<std::string>> type =
        parsed ? readMembers(*parsed, {"type"}) : Result<std::vector<std::string>>(parsed.error());
    if (!type) {
        Log("[nat] signaling parse error: {}", type.error());
        co_return;
    }
    // A message without "type" reads as empty text and ends in the unhandled branch.
    const std::string& kind = (*type)[0];
    if (kind == "punch_request") {
        co_await handleRequest(*parsed);
    } else if (kind == "punch_to") {
        co_await handleTo(*parsed);
    } else if (kind == "punch_from") {
        handleFrom(*parsed);
    } else {
        Log("[nat] unhandled signaling type: {}", kind);
    }
}

asio::awaitable<void> NatEngine::handleRequest(const json& msg) {
    auto m = readMembers(msg, {"to", "from", "ws_ip", "from_local"});
    if (!m) {
        Log("[nat] punch_request parse error: {}", m.error());
        co_return;
    }
    const std::string from = (*m)[1], wsIP = (*m)[2], fromLocal = (*m)[3];
    // Our own request comes back from the lobby and must not be answered.
    if (from == selfToken_) co_return;  // our own request, echoed

    const std::string local = replaceZeroAddr(localAddrText());
    Log("[nat] punch_request from {} (ws_ip={} local={}), responding punch_to (local={})", showKey(from),
        wsIP, fromLocal, local);
    json answer = {{"type", "punch_to"}, {"to", from}, {"from", selfToken_}, {"from_local", local}};
    Result<> sent = ws_.send ? ws_.send(answer) : Result<>(MakeError("no lobby link"));
    if (!sent) Log("[nat] punch_to send error: {}", sent.error());

    // The peer is registered with no address. handleDatagram's second phase then assigns whatever
    // source its first datagram comes from.
    peers_.AddOrUpdate(from, std::nullopt);
    Log("[nat] pre-registered peer {} (addr pending PUNCH)", showKey(from));
    if (!wsIP.empty()) {
        peers_.SetWsIP(from, wsIP);
        Log("[nat] recorded peer {} WAN IP: {}", showKey(from), wsIP);
    }
    // The hole-opener needs both the WAN IP and the peer's local port. If either is missing, no
    // task is spawned.
    if (!wsIP.empty() && !fromLocal.empty() && !stopping_)
        tasks_.Spawn(holeOpener(from, wsIP, fromLocal), "[nat] hole-opener");
}

asio::awaitable<void> NatEngine::holeOpener(std::string from, std::string wsIP, std::string fromLocal) {
    // With the defaults this is 5 probes 500 ms apart. The loop ends early when pause reports that
    // the engine is stopping.
    for (int attempt = 1; attempt <= t_.OpenerProbes; ++attempt) {
        // Only the public address gets probes; of the peer's local address only the port counts.
        if (auto local = resolveUDPAddr(fromLocal)) {
            if (auto wan = buildWANAddr(wsIP, *local)) {
                if (auto r = sendProbe(*wan); !r) {
                    Log("[nat] hole-opener PUNCH #{} error: {}", attempt, r.error());
                } else if (attempt == 1) {
                    Log("[nat] hole-opener PUNCH \u2192 {} WAN {} ({} bytes)", showKey(from), addrText(*wan),
                        kPunchProbe.size());
                }
            }
        }
        if (!co_await pause(t_.OpenerGap)) co_return;
    }
}

asio::awaitable<void> NatEngine::handleTo(const json& msg) {
    auto m = readMembers(msg, {"from", "from_local", "ws_ip"});
    if (!m) {
        Log("[nat] punch_to parse error: {}", m.error());
        co_return;
    }
    const std::string from = (*m)[0], fromLocal = (*m)[1], wsIP = (*m)[2];
    auto addr = resolveUDPAddr(fromLocal);
    if (!addr) {
        Log("[nat] punch_to bad addr {}: {}", Quote(fromLocal), addr.error());
        co_return;
    }
    // A punch_to without "from" is keyed by the peer's address text, which showKey masks in the
    // log.
    const std::string key = from.empty() ? fromLocal : from;
    auto rec = peers_.Get(key);
    // A record that handleRequest pre-registered keeps its empty address, so handleDatagram
    // assigns the address the peer's datagrams really come from. Unknown peers, or peers that
    // already have an address, get the announced one.
    if (!rec || rec->Addr) {
        peers_.AddOrUpdate(key, *addr);
        Log("[nat] punch_to: recorded peer {} at {} (ws_ip={})", showKey(key), fromLocal, wsIP);
    } else {
        Log("[nat] punch_to: peer {} already pre-registered, keeping nil Addr (ws_ip={})", showKey(key),
            wsIP);
    }
    if (!wsIP.empty()) peers_.SetWsIP(key, wsIP);

    std::vector<UDPAddr> targets{*addr};
    if (!wsIP.empty()) {
        if (auto wan = buildWANAddr(wsIP, *addr)) targets.push_back(*wan);
    }
    for (const auto& target : targets) {
        Log("[nat] sending {} hole-punch packets to {} at {}", t_.BurstProbes, showKey(key),
            addrText(target));
        // With the defaults (5 probes, 50 ms gap, up to 2 targets), the caller is held for about
        // half a second. pause's result is ignored because the bursts themselves are harmless
        // after Stop.
        for (int i = 1; i <= t_.BurstProbes; ++i) {
            if (auto r = sendProbe(target); !r)
                Log("[nat] punch packet {} to {}: {}", i, showKey(key), r.error());
            // After Stop the pauses end at once, so the lobby link is not held up.
            co_await pause(t_.BurstGap);
        }
    }
    // A waiting Punch is notified only after all bursts, so its probing starts once our side of
    // the NAT has been opened.
    notify(key);
}

void NatEngine::handleFrom(const json& msg) {
    auto m = readMembers(msg, {"from", "addr"});
    if (!m) {
        Log("[nat] punch_from parse error: {}", m.error());
        return;
    }
    const std::string from = (*m)[0], addrIn = (*m)[1];
    auto addr = resolveUDPAddr(addrIn);
    if (!addr) {
        Log("[nat] punch_from bad addr {}: {}", Quote(addrIn), addr.error());
        return;
    }
    peers_.AddOrUpdate(from, *addr);
    Log("[nat] recorded peer {} at {}", showKey(from), addrIn);
    // Unlike handleTo, this handler sends no probes. It only records the address and wakes a
    // waiting Punch.
    notify(from);
}

asio::awaitable<void> NatEngine::readLoop() {
    Log("[nat] p2p read loop started on {}", localAddrText());
    // 65535 bytes is enough for any UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buf(65535);
    UDPAddr src;
    while (!stopping_) {
        // When the deadline wins, the pending receive is cancelled. This way stopping_ is checked
        // at least once every ReceiveDeadline.
        auto r = co_await (socket_.async_receive_from(asio::buffer(buf), src, kNoThrow) ||
                           Sleep(t_.ReceiveDeadline));
        if (r.index() == 1) continue;  // deadline: look at the stop signal, then receive again
        auto [ec, n] = std::get<0>(r);
        if (ec) {
            // Stop closes the socket, which fails the pending receive. That case ends the loop
            // without logging it as a read error.
            if (stopping_) co_return;
            // An ICMP report about an earlier probe is not a socket failure: one unanswered probe
            // must not cut every peer off for the rest of the run.
            if (IsLostDatagramError(ec)) {
                Log("[nat] p2p read: {} (datagram lost, reading on)", ec.message());
                continue;
            }
            Log("[nat] p2p read error: {}", ec.message());
            co_return;
        }
        handleDatagram(src, std::span<const std::uint8_t>(buf.data(), n));
    }
}

void NatEngine::handleDatagram(const UDPAddr& src, std::span<const std::uint8_t> data) {
    const std::string srcText = addrText(src);
    Log("[nat] received {} bytes from {}", data.size(), srcText);

    auto replyProbe = [&] {
        if (auto r = sendProbe(src); !r) Log("[nat] punch reply to {}: {}", srcText, r.error());
    };
    // Each phase takes the first qualifying record in the table's order.
    auto first = [&](auto&& pred) {
        std::optional<std::string> token;
        peers_.ForEach([&](const UDPPeer& p) {
            if (!token && pred(p)) token = p.Token;
        });
        return token;
    };

    bool matched = false;
    // The first phase looks for an exact address match, compared as text. A reply probe and the
    // log happen only when MarkSeen returns false.
    if (auto tok = first([&](const UDPPeer& p) { return p.Addr && addrText(*p.Addr) == srcText; })) {
        matched = true;
        if (!peers_.MarkSeen(*tok)) {
            Log("[nat] peer {} marked as seen (hole punch success)", showKey(*tok));
            replyProbe();
        }
    } else if (auto tok2 = first([](const UDPPeer& p) { return !p.Addr; })) {
        matched = true;
        peers_.AssignAddr(*tok2, src);
        Log("[nat] auto-assigned peer {} \u2192 {} (hole punch success)", showKey(*tok2), srcText);
        replyProbe();
    } else {
        const std::string srcIP = src.address().to_string();
        // The third phase matches the source IP against a peer's lobby-reported WAN IP, for a peer
        // whose NAT changed its port. That record's address is replaced with the real source.
        if (auto tok3 = first([&](const UDPPeer& p) { return !p.WsIP.empty() && p.WsIP == srcIP; })) {
            matched = true;
            peers_.AssignAddr(*tok3, src);
            Log("[nat] WAN-matched peer {} \u2192 {} (hole punch success)", showKey(*tok3), srcText);
            replyProbe();
        }
    }

    // For example, {3, 'a', 'b'} calls back with index 3 and payload "ab". A 1-byte datagram,
    // unmatched traffic and the 5-byte probe are all dropped. Without the isProbe check, a probe
    // would arrive as index 'P'.
    if (matched && dataCallback_ && data.size() >= 2 && !isProbe(data))
        dataCallback_(data[0], data.subspan(1));
}

asio::awaitable<void> NatEngine::Stop() {
    // Setting the flag first makes every later pause return false at once. Cancelling the signal
    // wakes the pauses that are already waiting.
    stopping_ = true;
    stopSignal_.cancel();
    boost::system::error_code ignored;
    // Closing the socket ends the pending receive, so the read loop can leave without waiting for
    // its deadline.
    if (socket_.is_open()) socket_.close(ignored);
    // Punches are waited on separately from the task group, because the relay hub runs them as its
    // own coroutines.
    co_await tasks_.Wait();
    while (punches_ > 0) co_await punchesIdle_.async_wait(kNoThrow);
    Log("[nat] stopped");
}

}  // namespace launcher

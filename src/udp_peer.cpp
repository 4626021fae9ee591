/*
 * Keeps the UDP peer records in one map keyed by token; lookups hand out copies, and only
 * AddOrUpdate creates a record while the other setters ignore unknown tokens.
 */
#include "udp_peer.hpp"

namespace launcher {

void UDPPeerMap::AddOrUpdate(const std::string& token, std::optional<UDPAddr> addr) {
    auto now = std::chrono::system_clock::now();
    auto it = peers_.find(token);
    // An existing record keeps its Token, WsIP and Seen flag; only the address (possibly cleared
    // to none) and LastSeen change.
    if (it != peers_.end()) {
        it->second.Addr = addr;
        it->second.LastSeen = now;
        return;
    }
    UDPPeer p;
    p.Token = token;
    p.Addr = addr;
    p.LastSeen = now;
    peers_.emplace(token, std::move(p));
}

std::optional<UDPPeer> UDPPeerMap::Get(const std::string& token) const {
    auto it = peers_.find(token);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

std::vector<UDPPeer> UDPPeerMap::All() const {
    std::vector<UDPPeer> out;
    out.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) out.push_back(peer);
    return out;
}

void UDPPeerMap::SetWsIP(const std::string& token, const std::string& wsIP) {
    if (auto it = peers_.find(token); it != peers_.end()) it->second.WsIP = wsIP;
}

bool UDPPeerMap::MarkSeen(const std::string& token) {
    auto it = peers_.find(token);
    if (it == peers_.end()) return false;
    // The first call on a record returns false and every later call true, since Seen is set here
    // and never cleared.
    bool was = it->second.Seen;
    it->second.Seen = true;
    return was;
}

void UDPPeerMap::AssignAddr(const std::string& token, const UDPAddr& addr) {
    auto it = peers_.find(token);
    // Unlike AddOrUpdate, an unknown token creates nothing, and LastSeen is left unchanged.
    if (it == peers_.end()) return;
    it->second.Addr = addr;
    it->second.Seen = true;
}

}  // namespace launcher

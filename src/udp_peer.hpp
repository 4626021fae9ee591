// The table of UDP peers: local game senders keyed by player index ("0".."255") and remote
// launchers keyed by lobby token.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace launcher {

using UDPAddr = boost::asio::ip::udp::endpoint;

struct UDPPeer {
    std::string Token;                    // the key, repeated
    std::optional<UDPAddr> Addr;          // none while known only from signaling
    std::string WsIP;                     // public IP as the lobby saw it; remote peers only
    std::chrono::system_clock::time_point LastSeen;
    bool Seen = false;                    // a datagram arrived on the peer-to-peer socket; never cleared
};

// Owns its records; readers get copies. Records are never removed. io thread only: each
// operation runs whole, so the table's rule (one operation at a time, nothing held across a
// send or a call out) holds without a lock.
class UDPPeerMap {
public:
    // Sets the address (none forgets it) and LastSeen; creates the record when missing.
    void AddOrUpdate(const std::string& token, std::optional<UDPAddr> addr);
    std::optional<UDPPeer> Get(const std::string& token) const;
    std::vector<UDPPeer> All() const;
    std::size_t Len() const { return peers_.size(); }
    void SetWsIP(const std::string& token, const std::string& wsIP);
    // Returns whether Seen was already set; false (and nothing created) for an unknown key.
    bool MarkSeen(const std::string& token);
    void AssignAddr(const std::string& token, const UDPAddr& addr);

    // Visits every record in place, without copies, for the per-datagram paths. `fn` must not
    // change the table.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        for (const auto& [key, peer] : peers_) fn(peer);
    }

    // Calls `fn` with the record for `token` in place, without a copy; returns whether there was
    // one. For the per-datagram paths; `fn` must not change the table.
    template <class Fn>
    bool Visit(const std::string& token, Fn&& fn) const {
        auto it = peers_.find(token);
        if (it == peers_.end()) return false;
        fn(it->second);
        return true;
    }

private:
    std::unordered_map<std::string, UDPPeer> peers_;
};

}  // namespace launcher

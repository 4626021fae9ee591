/*
 * Tests UDPPeerMap, whose records are keyed by token and hold a token, an optional address, a Seen
 * flag and a WsIP text. Only AddOrUpdate creates records; SetWsIP, MarkSeen and AssignAddr change
 * existing ones and ignore unknown tokens. Get and All return snapshots that later changes leave
 * alone, while Visit and ForEach pass the stored record itself.
 */
#include "udp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace launcher {
namespace {

UDPAddr addr(unsigned short port) { return UDPAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port); }

TEST(UDPPeerMap, AddOrUpdateKeepsWsIPAndSeenAndMayForgetTheAddress) {
    UDPPeerMap m;
    EXPECT_EQ(m.Len(), 0u);
    EXPECT_TRUE(m.All().empty());

    m.AddOrUpdate("tok", addr(1000));
    m.SetWsIP("tok", "203.0.113.5");
    // MarkSeen returns the earlier value of Seen: false on the first call, true after that.
    EXPECT_FALSE(m.MarkSeen("tok"));
    EXPECT_TRUE(m.MarkSeen("tok"));
    // Passing nullopt clears the address but keeps Seen and WsIP.
    m.AddOrUpdate("tok", std::nullopt);

    auto p = m.Get("tok");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Token, "tok");
    EXPECT_FALSE(p->Addr);
    EXPECT_TRUE(p->Seen);
    EXPECT_EQ(p->WsIP, "203.0.113.5");
    EXPECT_EQ(m.Len(), 1u);
}

TEST(UDPPeerMap, OperationsOnMissingKeysCreateNothing) {
    UDPPeerMap m;
    m.SetWsIP("x", "1.2.3.4");
    EXPECT_FALSE(m.MarkSeen("x"));
    // AssignAddr also sets Seen when the record exists.
    m.AssignAddr("x", addr(1));
    EXPECT_EQ(m.Len(), 0u);
    EXPECT_FALSE(m.Get("x"));
}

TEST(UDPPeerMap, AssignAddrSetsAddressAndSeenAndCopiesAreSnapshots) {
    UDPPeerMap m;
    m.AddOrUpdate("0", std::nullopt);
    m.AddOrUpdate("255", addr(7));
    auto before = m.All();
    m.AssignAddr("0", addr(9));
    auto p = m.Get("0");
    ASSERT_TRUE(p && p->Addr);
    EXPECT_EQ(p->Addr->port(), 9);
    EXPECT_TRUE(p->Seen);
    ASSERT_EQ(before.size(), 2u);
    for (const auto& r : before) {
        if (r.Token == "0") {
            EXPECT_FALSE(r.Seen);
        }
    }
}

TEST(UDPPeerMap, VisitAndForEachReadRecordsInPlace) {
    UDPPeerMap m;
    m.AddOrUpdate("3", addr(3));
    m.AddOrUpdate("tok", std::nullopt);
    const UDPPeer* seen = nullptr;
    EXPECT_TRUE(m.Visit("3", [&](const UDPPeer& p) { seen = &p; }));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Token, "3");
    EXPECT_EQ(seen->Addr, addr(3));
    EXPECT_FALSE(m.Visit("4", [&](const UDPPeer&) { ADD_FAILURE() << "called for a missing key"; }));
    std::vector<std::string> keys;
    m.ForEach([&](const UDPPeer& p) { keys.push_back(p.Token); });
    // ForEach's order is not relied on, so the keys are sorted before comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"3", "tok"}));
}

}  // namespace
}  // namespace launcher

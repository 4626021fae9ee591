// Small URL helpers shared by the lobby's WebSocket client, its REST client and the development
// lobby.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"

namespace launcher {

// The host of a URL authority (without brackets) and its port text, empty when there is none.
struct HostPort {
    std::string host;
    std::string_view port;  // refers into the authority
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; user information must be removed first.
// Only the shape is checked: the port text is the caller's to validate.
Result<HostPort> SplitHostPort(std::string_view authority);

// Percent-decodes a URL component ("+" stays as it is). Malformed escapes are kept verbatim.
std::string PercentDecode(std::string_view s);

}  // namespace launcher

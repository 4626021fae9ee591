/*
 * Splits a URL authority into its host and port text, and decodes percent escapes in a URL
 * component.
 */
#include "url.hpp"

namespace launcher {

Result<HostPort> SplitHostPort(std::string_view authority) {
    HostPort hp;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return MakeError("missing ']' in host");
        // For "[::1]:80", close is 4, so the host is "::1" without the brackets.
        hp.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return MakeError("invalid host in URL");
            hp.port = after.substr(1);
        }
    } else {
        // rfind takes the last colon, so "a:b:80" gives host "a:b" and port "80". With no colon,
        // npos makes the host the whole authority and the port stays empty.
        std::size_t colon = authority.rfind(':');
        hp.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) hp.port = authority.substr(colon + 1);
    }
    if (hp.host.empty()) return MakeError("no host in URL");
    return hp;
}

std::string PercentDecode(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after '%'; "%4g" fails that test and is copied through
        // unchanged.
        if (s[i] == '%' && i + 2 < s.size() && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
            // "%2F" gives 2*16+15 = 47, which is '/'.
            out.push_back(static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace launcher

// The HTTP client of the lobby's REST API: one request, one reply, over http or https.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace launcher {

struct LobbyHTTPReply {
    int status = 0;
    std::string body;
};

// How long one lobby call may take, from resolving the host to the last byte of the reply.
// Tests shorten it; the launcher always uses the default.
struct LobbyTiming {
    std::chrono::steady_clock::duration callBound = std::chrono::seconds(15);
};

using LobbyHeaders = std::vector<std::pair<std::string, std::string>>;

// Where a lobby request failed: the request could not be built (a malformed URL), it could not
// be sent or answered (resolution, connection, TLS, the time bound, no reply header), or the
// reply broke off after its header.
enum class LobbyStage { Build, Send, Read };

struct LobbyCallError {
    LobbyStage stage = LobbyStage::Send;
    Error error;
};

[[noreturn]] inline void throw_exception_from_error(const LobbyCallError& e, const boost::source_location&) {
    throw std::runtime_error(e.error.text);
}

using LobbyHTTPResult = boost::system::result<LobbyHTTPReply, LobbyCallError>;

// Sends `method` to `url` (http:// or https://, taken exactly as given: the path is not
// normalised) with `headers` and, when given, `body`, and reads the whole reply. https verifies
// the certificate chain against the system trust store and the host name, with SNI. Every
// failure (bad URL, resolution, connection, TLS, a connection broken before the reply ends, the
// time bound) is returned as an error; the status code is only reported, never judged.
// Keeps nothing between calls; any number may run at once on the io thread.
asio::awaitable<LobbyHTTPResult> LobbyRequest(std::string method, std::string url, LobbyHeaders headers,
                                              std::optional<std::string> body, LobbyTiming timing = {});

}  // namespace launcher

// The lobby session: the in-memory log-in state, the lobby REST calls, and the account and room
// endpoints of the local API (the room endpoints are in api_rooms.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_types.hpp"
#include "common.hpp"
#include "config.hpp"
#include "json_util.hpp"
#include "lobby_client.hpp"

namespace launcher {

// The lobby session of this run: token and display name, never written to disk. io thread
// only: both fields are copied or replaced together with no suspension point in between, so a
// reader never sees the token of one session with the name of another.
class AuthStore {
public:
    struct StatusInfo {
        bool loggedIn = false;
        std::string username;
    };

    void Set(std::string token, std::string username) {
        token_ = std::move(token);
        username_ = std::move(username);
    }
    void Clear() { Set({}, {}); }
    StatusInfo Status() const { return {!token_.empty(), username_}; }
    std::string Token() const { return token_; }

private:
    std::string token_;
    std::string username_;
};

// The digest of one lobby reply object; an empty member means absent or not a string.
struct LobbyResponse {
    std::string token;
    std::string username;
    std::string errDetail;  // "error", else "detail"
    std::string roomID;     // "id"
    std::string roomName;   // "name"
};

// How the session tells the relay hub about a new token or room (wired by start-up).
struct LobbyHooks {
    std::function<void(std::string)> setAuthToken;
    std::function<void(std::string)> setRoomID;
};

// One route of the session for the API server's table: method, path pattern ({id} is one
// segment), handler.
struct LobbyRoute {
    std::string method;
    std::string path;
    ApiHandler handler;
};

// Owns the AuthStore and serves the ten account and room endpoints, the automatic log-in and
// the room sync. Handlers run as concurrent tasks on the io thread; each awaits its lobby calls
// one after another. Created once by start-up and kept for the life of the process.
//
// Changes of the shared Config: every change of a Config field and the SaveConfig that follows
// it run with no co_await between them. With the single io thread that is the whole
// serialisation: two saves never interleave, and each save writes one complete state, also
// against the API server's own configuration endpoint, which follows the same rule.
class LobbySession {
public:
    LobbySession(Config& cfg, LobbyHooks hooks, LobbyTiming timing = {},
                 std::filesystem::path configFile = kConfigFile);

    AuthStore& Store() { return store_; }

    // Account endpoints.
    asio::awaitable<ApiReply> authLogin(ApiRequest req);
    asio::awaitable<ApiReply> authRegister(ApiRequest req);
    asio::awaitable<ApiReply> authStatus(ApiRequest req);
    asio::awaitable<ApiReply> authLogout(ApiRequest req);

    // Room endpoints (api_rooms.cpp).
    asio::awaitable<ApiReply> listRoomsHandler(ApiRequest req);
    asio::awaitable<ApiReply> createRoomHandler(ApiRequest req);
    asio::awaitable<ApiReply> syncRoomsHandler(ApiRequest req);
    asio::awaitable<ApiReply> activeRoomHandler(ApiRequest req);
    asio::awaitable<ApiReply> joinRoomHandler(ApiRequest req);
    asio::awaitable<ApiReply> leaveRoomHandler(ApiRequest req);

    // The ten routes above in the order the API server registers them.
    std::vector<LobbyRoute> Routes();

    // Logs in with the stored credentials (both must be non-empty, else nothing happens). An
    // error only when the lobby could not be asked or did not answer with a JSON object; any
    // failure clears the stored credentials.
    asio::awaitable<Result<>> AutoLogin();

    // The user's display name from the lobby profile, or empty (each failure is logged).
    asio::awaitable<std::string> fetchProfile(std::string token);

    // Brings the current room in line with the rooms the lobby lists for the user.
    asio::awaitable<void> syncMyRoom();

    // The two lobby REST operations: a call digested into a LobbyResponse, and a GET that
    // returns the raw body. Neither logs; the status code is never looked at.
    asio::awaitable<Result<LobbyResponse>> lobbyCall(std::string method, std::string path,
                                                     std::optional<json> body);
    asio::awaitable<Result<std::string>> lobbyGetRaw(std::string path);

private:
    struct Credentials {
        std::string username;
        std::string password;
    };

    // Steps after the lobby accepted a log-in: display name, store, relay, (for a local request)
    // the stored credentials, then the room sync. Returns the display name.
    asio::awaitable<std::string> completeLogin(LobbyResponse reply, std::optional<Credentials> store);
    asio::awaitable<ApiReply> activeRoomReply(bool afterSync);

    void setAuthToken(const std::string& token);
    void setRoomID(const std::string& id);
    // The caller has just changed the Config, without a co_await since (see the class comment).
    void saveConfig();
    LobbyHeaders lobbyHeaders();

    Config& cfg_;
    LobbyHooks hooks_;
    LobbyTiming timing_;
    std::filesystem::path configFile_;
    AuthStore store_;
};

// Parses the digest of a lobby reply body (exposed for tests of the digest rules).
Result<LobbyResponse> DigestLobbyReply(std::string_view body);

}  // namespace launcher

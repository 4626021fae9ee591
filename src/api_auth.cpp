/*
 * Serves the launcher's local account routes by forwarding them to the lobby's REST service and
 * keeping the resulting session. Each handler decodes its request body with decodeTextFields and
 * sends it through lobbyCall. lobbyCall builds headers with lobbyHeaders, which reads the token
 * from store_, and turns the reply into a LobbyResponse with DigestLobbyReply. A reply that
 * carries a token goes to completeLogin, which resolves the display name (through fetchProfile
 * when it is missing), stores the token, calls the hook, optionally saves the credentials and then
 * syncs the room. AutoLogin repeats the log-in at start from the saved credentials, and Routes
 * binds the account and room handlers to their methods and paths.
 */
#include "api_auth.hpp"

#include <cctype>
#include <initializer_list>

#include "log.hpp"

namespace launcher {
namespace {

// Each byte is lowered through unsigned char, so only single-byte letters fold: "UserName" equals
// "username", and strings of different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Reads the text members `keys` of a local request body. A member is matched to its key
// exactly or, failing that, without regard to letter case; an exact match wins over a folded
// one. Fails on anything but a JSON object (null counts as an object without members) and on a
// matched member that holds neither a text nor null. Other members are ignored.
std::optional<std::vector<std::string>> decodeTextFields(std::string_view body,
                                                         std::initializer_list<std::string_view> keys) {
    auto parsed = ParseJSON(body);
    if (!parsed) return std::nullopt;
    std::vector<std::string> values(keys.size());
    if (parsed->is_null()) return values;
    if (!parsed->is_object()) return std::nullopt;
    // exact[i] records that key i has had an exact match, after which folded names are skipped for
    // it. For example, {"USERNAME":"a","username":"b"} gives "b" in either member order.
    std::vector<bool> exact(keys.size(), false);
    for (auto& [name, value] : parsed->items()) {
        std::size_t i = 0;
        for (std::string_view key : keys) {
            bool isExact = name == key;
            // A null member leaves the value as it was (empty, or from an earlier folded match),
            // yet an exact null still blocks later folded matches.
            if (isExact || (!exact[i] && equalFold(name, key))) {
                if (value.is_string()) {
                    values[i] = value.get<std::string>();
                } else if (!value.is_null()) {
                    // A number, bool, array or object under a matching name fails the whole
                    // decode, which the handlers answer with 400.
                    return std::nullopt;
                }
                if (isExact) exact[i] = true;
            }
            ++i;
        }
    }
    return values;
}

}  // namespace

// An empty body or JSON null yields a response with every field empty; the handlers read its empty
// token as a rejected request, not as an error.
Result<LobbyResponse> DigestLobbyReply(std::string_view body) {
    LobbyResponse r;
    if (body.empty()) return r;
    auto parsed = ParseJSON(body);
    if (!parsed) return parsed.error();
    const json& v = *parsed;
    if (v.is_null()) return r;
    if (!v.is_object())
        return MakeError(fmt::format("lobby reply is a JSON {}, not an object", v.type_name()));
    r.token = StringMember(v, "token");
    r.username = StringMember(v, "username");
    r.errDetail = StringMember(v, "error");
    // When "error" gives an empty text, "detail" is used instead, so the handlers get one message
    // field for either form.
    if (r.errDetail.empty()) r.errDetail = StringMember(v, "detail");
    r.roomID = StringMember(v, "id");
    r.roomName = StringMember(v, "name");
    return r;
}

LobbySession::LobbySession(Config& cfg, LobbyHooks hooks, LobbyTiming timing,
                           std::filesystem::path configFile)
    : cfg_(cfg), hooks_(std::move(hooks)), timing_(timing), configFile_(std::move(configFile)) {}

LobbyHeaders LobbySession::lobbyHeaders() {
    LobbyHeaders headers{{"Content-Type", "application/json"}};
    // Read afresh on every call: a call that starts after log-out goes out without the header.
    std::string token = store_.Token();
    // The header value is "Token " plus the token, e.g. "Token abc"; with no token stored, only
    // Content-Type is sent.
    if (!token.empty()) headers.emplace_back("Authorization", "Token " + token);
    return headers;
}

asio::awaitable<Result<LobbyResponse>> LobbySession::lobbyCall(std::string method, std::string path,
                                                               std::optional<json> body) {
    std::optional<std::string> encoded;
    if (body) encoded = DumpJSON(*body);
    // A call without a body sends no payload. Only the stage's error is kept on failure, and the
    // stage itself is dropped.
    auto reply = co_await LobbyRequest(std::move(method), cfg_.LobbyRESTURL + path, lobbyHeaders(),
                                       std::move(encoded), timing_);
    if (!reply) co_return reply.error().error;
    co_return DigestLobbyReply(reply->body);
}

// The body is returned unparsed, and failures come back as the bare error, as in lobbyCall.
asio::awaitable<Result<std::string>> LobbySession::lobbyGetRaw(std::string path) {
    auto reply =
        co_await LobbyRequest("GET", cfg_.LobbyRESTURL + path, lobbyHeaders(), std::nullopt, timing_);
    if (!reply) co_return reply.error().error;
    co_return std::move(reply->body);
}

void LobbySession::setAuthToken(const std::string& token) {
    // An unset hook makes this a no-op.
    if (hooks_.setAuthToken) hooks_.setAuthToken(token);
}

void LobbySession::setRoomID(const std::string& id) {
    if (hooks_.setRoomID) hooks_.setRoomID(id);
}

void LobbySession::saveConfig() {
    // What a failed save means is the configuration's business; no reply changes.
    (void)SaveConfig(cfg_, configFile_);
}

// Every failure is logged with its stage and yields an empty name, so a failed profile lookup
// never fails the log-in that asked for it.
asio::awaitable<std::string> LobbySession::fetchProfile(std::string token) {
    // The store does not hold the token yet, so it is set here, and nothing else is.
    LobbyHeaders headers{{"Authorization", "Token " + token}};
    auto reply = co_await LobbyRequest("GET", cfg_.LobbyRESTURL + "/accounts/profile/", std::move(headers),
                                       std::nullopt, timing_);
    if (!reply) {
        const Error& e = reply.error().error;
        switch (reply.error().stage) {
            case LobbyStage::Build:
                Log("[auth] fetchProfile: request error: {}", e);
                break;
            case LobbyStage::Send:
                Log("[auth] fetchProfile: call error: {}", e);
                break;
            case LobbyStage::Read:
                Log("[auth] fetchProfile: read error: {}", e);
                break;
        }
        co_return std::string{};
    }
    auto parsed = ParseJSON(reply->body);
    // A JSON value other than an object or null becomes an error so it is logged like a parse
    // failure. Null passes through and then yields no name.
    if (parsed && !parsed->is_object() && !parsed->is_null())
        parsed = MakeError(fmt::format("profile is a JSON {}, not an object", parsed->type_name()));
    if (!parsed) {
        Log("[auth] fetchProfile: parse error: {}", parsed.error());
        co_return std::string{};
    }
    // display_name is preferred over username, and each is used only when non-empty.
    if (std::string name = StringMember(*parsed, "display_name"); !name.empty()) co_return name;
    if (std::string name = StringMember(*parsed, "username"); !name.empty()) co_return name;
    Log("[auth] fetchProfile: no display_name or username in response: {}", reply->body);
    co_return std::string{};
}

asio::awaitable<std::string> LobbySession::completeLogin(LobbyResponse reply,
                                                         std::optional<Credentials> creds) {
    std::string name = reply.username;
    // The profile is fetched only when the lobby reply named no user. An empty result is still
    // stored as the name.
    if (name.empty()) name = co_await fetchProfile(reply.token);
    store_.Set(reply.token, name);
    setAuthToken(reply.token);
    if (creds) {
        // The credentials as the local client sent them, for the next start's automatic log-in.
        cfg_.Username = std::move(creds->username);
        cfg_.Password = std::move(creds->password);
        saveConfig();
    }
    // Needs the token in the store: its own lobby request must carry it.
    co_await syncMyRoom();
    co_return name;
}

asio::awaitable<ApiReply> LobbySession::authLogin(ApiRequest req) {
    // Missing fields become empty texts and are still sent, so the lobby decides whether they are
    // acceptable.
    auto fields = decodeTextFields(req.body, {"username", "password"});
    if (!fields) co_return ErrorReply(400, "invalid request body");
    Credentials creds{(*fields)[0], (*fields)[1]};
    json body = {{"username", creds.username}, {"password", creds.password}};
    auto reply = co_await lobbyCall("POST", "/accounts/login/", std::move(body));
    if (!reply) {
        Log("[auth] login call failed: {}", reply.error());
        // Any transport failure answers 502, and its details go only to the log.
        co_return ErrorReply(502, "lobby unreachable");
    }
    // A reply without a token, including an empty body, answers 401 with the lobby's message,
    // which may be empty.
    if (reply->token.empty()) co_return ErrorReply(401, reply->errDetail);
    std::string name = co_await completeLogin(std::move(*reply), std::move(creds));
    json out = {{"status", "ok"}, {"username", name}};
    co_return JSONReply(200, out);
}

asio::awaitable<ApiReply> LobbySession::authRegister(ApiRequest req) {
    auto fields = decodeTextFields(req.body, {"username", "password", "email"});
    if (!fields) co_return ErrorReply(400, "invalid request body");
    Credentials creds{(*fields)[0], (*fields)[1]};
    const std::string& email = (*fields)[2];
    // display_name is set to the username and password_confirm repeats the password, so the local
    // client sends only username, password and optional email.
    json body = {{"username", creds.username},
                 {"password", creds.password},
                 {"display_name", creds.username},
                 {"password_confirm", creds.password}};
    if (!email.empty()) body["email"] = email;
    auto reply = co_await lobbyCall("POST", "/accounts/register/", std::move(body));
    if (!reply) {
        Log("[auth] register call failed: {}", reply.error());
        co_return ErrorReply(502, "lobby unreachable");
    }
    // A rejected registration answers 400, unlike the 401 of a rejected log-in.
    if (reply->token.empty()) co_return ErrorReply(400, reply->errDetail);
    std::string name = co_await completeLogin(std::move(*reply), std::move(creds));
    json out = {{"status", "ok"}, {"username", name}};
    co_return JSONReply(200, out);
}

asio::awaitable<ApiReply> LobbySession::authStatus(ApiRequest) {
    auto status = store_.Status();
    json out = {{"logged_in", status.loggedIn}, {"username", status.username}};
    co_return JSONReply(200, out);
}

asio::awaitable<ApiReply> LobbySession::authLogout(ApiRequest) {
    // The store is cleared first, so lobby calls starting after this go out without the
    // Authorization header. The lobby itself is not told of the log-out.
    store_.Clear();
    setAuthToken("");
    // Dropping the saved credentials keeps the next start from logging in automatically.
    cfg_.Username.clear();
    cfg_.Password.clear();
    saveConfig();
    json out = {{"status", "ok"}};
    co_return JSONReply(200, out);
}

asio::awaitable<Result<>> LobbySession::AutoLogin() {
    // With either credential missing nothing is tried, and the result is success.
    if (cfg_.Username.empty() || cfg_.Password.empty()) co_return Result<>{};
    Log("[auth] auto-login: trying {}...", cfg_.Username);
    json body = {{"username", cfg_.Username}, {"password", cfg_.Password}};
    auto reply = co_await lobbyCall("POST", "/accounts/login/", std::move(body));
    // A network failure clears the saved credentials and returns the error.
    if (!reply) {
        Log("[auth] auto-login failed (network): {} \u2014 clearing credentials", reply.error());
        cfg_.Username.clear();
        cfg_.Password.clear();
        saveConfig();
        co_return reply.error();
    }
    if (!reply->token.empty()) {
        // The credentials came from the file: they are not saved again.
        std::string name = co_await completeLogin(std::move(*reply), std::nullopt);
        Log("[auth] auto-login: logged in as {}", name);
        co_return Result<>{};
    }
    // A rejection also clears the credentials but returns success, so only transport failures
    // reach the caller as errors.
    Log("[auth] auto-login failed (auth): {} \u2014 clearing credentials", reply->errDetail);
    cfg_.Username.clear();
    cfg_.Password.clear();
    saveConfig();
    co_return Result<>{};
}

std::vector<LobbyRoute> LobbySession::Routes() {
    // Each handler captures this, so the session must outlive every route returned here.
    auto bind = [this](asio::awaitable<ApiReply> (LobbySession::*fn)(ApiRequest)) -> ApiHandler {
        return [this, fn](ApiRequest req) { return (this->*fn)(std::move(req)); };
    };
    return {
        {"POST", "/api/auth/login", bind(&LobbySession::authLogin)},
        {"POST", "/api/auth/register", bind(&LobbySession::authRegister)},
        {"GET", "/api/auth/status", bind(&LobbySession::authStatus)},
        {"POST", "/api/auth/logout", bind(&LobbySession::authLogout)},
        {"GET", "/api/rooms", bind(&LobbySession::listRoomsHandler)},
        {"POST", "/api/rooms", bind(&LobbySession::createRoomHandler)},
        {"GET", "/api/rooms/sync", bind(&LobbySession::syncRoomsHandler)},
        {"GET", "/api/rooms/active", bind(&LobbySession::activeRoomHandler)},
        {"POST", "/api/rooms/{id}/join", bind(&LobbySession::joinRoomHandler)},
        {"POST", "/api/rooms/{id}/leave", bind(&LobbySession::leaveRoomHandler)},
    };
}

}  // namespace launcher

// Runs tests/scripted_lobby.py as a real lobby REST service on 127.0.0.1 (port chosen by the
// system), and steers it through its /_script/ paths.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "api_auth.hpp"
#include "json_util.hpp"
#include "lobby_client.hpp"
#include "test_util.hpp"

// Passed to posix_spawnp so the script inherits this process's environment.
extern char** environ;

namespace launcher::test {

// A lobby base URL on which nothing listens.
inline std::string closedBase() {
    asio::io_context ioc;
    // Binding port 0 makes the system pick a free port, and closing the acceptor leaves nothing
    // listening on it.
    asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    a.close();
    return fmt::format("http://127.0.0.1:{}/api", port);
}

class ScriptedLobby {
public:
    explicit ScriptedLobby(std::vector<std::string> extraArgs = {}) {
        int fds[2];
        // Without a pipe, pid_ stays -1 and port_ stays empty, so Ready() is false.
        if (::pipe(fds) != 0) return;
        std::string script = (kSourceDir / "tests" / "scripted_lobby.py").string();
        std::vector<std::string> args{"python3", script};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end, so the line the script prints reaches
        // the read loop below.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // A failed spawn marks pid_ -1, so the destructor sends no signal.
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        // Holds the raw first line the script printed, with no check that it is a number.
        port_ = line;
    }
    // SIGTERM stops the script and waitpid reaps it before the object goes.
    ~ScriptedLobby() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ScriptedLobby(const ScriptedLobby&) = delete;
    ScriptedLobby& operator=(const ScriptedLobby&) = delete;

    // Needs both a started process and a port line read from it.
    bool Ready() const { return pid_ > 0 && !port_.empty(); }
    std::string Port() const { return port_; }
    std::string Root() const { return "http://127.0.0.1:" + port_; }
    std::string Base() const { return Root() + "/api"; }

    // Queues one canned answer (see the script for the members).
    asio::awaitable<void> Canned(json answer) {
        // A failed request records a non-fatal test failure and returns.
        auto r = co_await LobbyRequest("POST", Root() + "/_script/canned", {}, DumpJSON(answer));
        EXPECT_TRUE(r.has_value());
    }
    asio::awaitable<void> Canned(std::string method, std::string path, int status, std::string body,
                                 double delay = 0) {
        // delay defaults to 0 when no delay is wanted.
        json answer = {
            {"method", method}, {"path", path}, {"status", status}, {"body", body}, {"delay", delay}};
        co_await Canned(std::move(answer));
    }
    // Every lobby request recorded so far, oldest first.
    asio::awaitable<json> Requests() {
        // Returns an empty array when the request fails or its body does not parse.
        auto r = co_await LobbyRequest("GET", Root() + "/_script/requests", {}, std::nullopt);
        EXPECT_TRUE(r.has_value());
        if (!r) co_return json::array();
        auto parsed = ParseJSON(r->body);
        co_return parsed ? *parsed : json::array();
    }
    asio::awaitable<void> Reset() {
        auto r = co_await LobbyRequest("POST", Root() + "/_script/reset", {}, std::nullopt);
        EXPECT_TRUE(r.has_value());
    }

private:
    pid_t pid_ = -1;
    std::string port_;
};

// "METHOD path" of each recorded request, for comparing sequences.
inline std::vector<std::string> RequestLines(const json& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

// A header of a recorded request, or "<none>".
inline std::string RequestHeader(const json& request, const std::string& name) {
    // Only the recorded key is lowercased, so name must be given in lower case; "authorization"
    // matches a recorded "Authorization", but "Authorization" never matches.
    for (auto& [k, v] : request["headers"].items()) {
        std::string lower = k;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name) return v.get<std::string>();
    }
    return "<none>";
}

// A session on a fresh configuration in its own folder, recording what it tells the relay.
struct SessionRig {
    // session is built in the initializer list, before the body runs, so the environment variable
    // and the URL are set only after construction.
    explicit SessionRig(const std::string& base, LobbyTiming timing = {})
        : session(cfg, hooks(), timing, dir.Path() / "launcher.json") {
        ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
        cfg.LobbyRESTURL = base;
    }
    LobbyHooks hooks() {
        // Each hook appends every value it gets, in call order, so tests can compare whole
        // sequences.
        return {[this](std::string t) { tokens.push_back(std::move(t)); },
                [this](std::string r) { roomIDs.push_back(std::move(r)); }};
    }
    Config Saved() const { return LoadConfig(dir.Path() / "launcher.json"); }
    bool SavedExists() const { return std::filesystem::exists(dir.Path() / "launcher.json"); }

    TempDir dir;
    Config cfg;
    std::vector<std::string> tokens;
    std::vector<std::string> roomIDs;
    // Declared last, so dir, cfg and both vectors exist before session is built and hooks() can
    // capture this.
    LobbySession session;
};

inline ApiRequest Req(std::string method, std::string path, std::string body = {},
                      std::map<std::string, std::string> params = {}) {
    // The aggregate's order is method, path, params, body, which differs from this function's
    // argument order.
    return ApiRequest{std::move(method), std::move(path), std::move(params), std::move(body)};
}

// The reply body as JSON (null when it does not parse).
inline json Body(const ApiReply& r) {
    auto parsed = ParseJSON(r.body);
    return parsed ? *parsed : json();
}

}  // namespace launcher::test

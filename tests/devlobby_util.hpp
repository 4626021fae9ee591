// Test helpers around the development lobby: start the real binary on a free port, call its
// REST API, read its log, and wait for conditions inside coroutines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "json_util.hpp"
#include "test_util.hpp"

extern char** environ;

namespace launcher::test {

inline std::filesystem::path DevLobbyPath() { return kBinaryDir / "tools/devlobby/devlobby"; }

// One devlobby process on 127.0.0.1 and a port the system chose; its log goes to a file.
class DevLobby {
public:
    explicit DevLobby(std::vector<std::string> extra = {}, std::string listen = "127.0.0.1:0") {
        logPath_ = dir_.Path() / "devlobby.log";
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args{DevLobbyPath().string(), "--listen", listen};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // First line: "devlobby listening on 127.0.0.1:PORT".
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        auto colon = line.rfind(':');
        if (line.rfind("devlobby listening on ", 0) == 0 && colon != std::string::npos)
            port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
    }
    ~DevLobby() { Stop(); }
    DevLobby(const DevLobby&) = delete;
    DevLobby& operator=(const DevLobby&) = delete;

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool Running() const { return pid_ > 0 && port_ != 0; }
    unsigned short Port() const { return port_; }
    std::string WsURL(std::string scheme = "ws", std::string host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + "/ws";
    }
    std::string Log() const {
        std::ifstream f(logPath_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The log's messages (without date and time), one per line.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> out;
        std::istringstream in(Log());
        for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
        return out;
    }

private:
    TempDir dir_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

struct HttpReply {
    int status = 0;
    std::string body;
    json JSON() const {
        auto j = ParseJSON(body);
        return j ? *j : json();
    }
};

// Writes `bytes` to 127.0.0.1:port and reads until the server closes; "" when nothing listens.
inline std::string RawExchange(unsigned short port, const std::string& bytes) {
    namespace ip = asio::ip;
    asio::io_context ioc;
    ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return {};
    asio::write(s, asio::buffer(bytes), ec);
    std::string resp;
    char buf[4096];
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        resp.append(buf, n);
        if (ec) break;
    }
    return resp;
}

// One blocking HTTP/1.1 request to 127.0.0.1:port (connection closed after the reply).
inline HttpReply HttpCall(unsigned short port, const std::string& method, const std::string& path,
                          const std::string& token = "", const std::string& body = "",
                          const std::string& extraHeaders = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Token " + token + "\r\n";
    req += extraHeaders;
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
    std::string resp = RawExchange(port, req);
    HttpReply r;
    if (resp.size() > 12) r.status = std::atoi(resp.c_str() + 9);
    auto sep = resp.find("\r\n\r\n");
    if (sep != std::string::npos) r.body = resp.substr(sep + 4);
    return r;
}

// Registers `user` (password "pw-" + user) and returns its token, or "" on refusal.
inline std::string RegisterUser(unsigned short port, const std::string& user) {
    json body{{"username", user},
              {"password", "pw-" + user},
              {"password_confirm", "pw-" + user},
              {"display_name", user}};
    return StringMember(HttpCall(port, "POST", "/api/accounts/register/", "", DumpJSON(body)).JSON(),
                        "token");
}

// Creates a room owned by `token`'s user and joins it; returns the room id.
inline std::string CreateRoom(unsigned short port, const std::string& token, const std::string& name) {
    std::string id = StringMember(
        HttpCall(port, "POST", "/api/lobby/rooms/", token, DumpJSON(json{{"name", name}})).JSON(), "id");
    if (!id.empty()) HttpCall(port, "POST", "/api/lobby/rooms/" + id + "/join/", token);
    return id;
}

inline bool JoinRoom(unsigned short port, const std::string& token, const std::string& id) {
    return HttpCall(port, "POST", "/api/lobby/rooms/" + id + "/join/", token).status == 200;
}

// Waits until `pred` holds, checking every few milliseconds, at most `limit`.
inline asio::awaitable<bool> WaitFor(std::function<bool()> pred,
                                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await Sleep(std::chrono::milliseconds(5));
    }
    co_return true;
}

// Lines of `lines` that begin with `prefix`.
inline std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

}  // namespace launcher::test

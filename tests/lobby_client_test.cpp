// The lobby HTTP client over TLS: chain and host-name verification against a test authority
// that the test installs as the system trust store (SSL_CERT_FILE) before the first TLS call.
#include "lobby_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>

#include "scripted_lobby.hpp"
#include "test_util.hpp"

namespace launcher {
namespace {

using test::RunCo;
using test::ScriptedLobby;

// Runs the command through the shell with all output discarded; it returns true only when the exit
// status is 0.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A certificate authority and a server certificate for `dnsName` signed by it, in `dir`.
bool makeCA(const std::filesystem::path& dir, const std::string& ca) {
    auto p = (dir / ca).string();
    // Makes a self-signed P-256 certificate, valid for two days and marked as a CA that may sign
    // certificates. It writes `<ca>.key` (unencrypted, because of -nodes) and `<ca>.pem`.
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
              ca + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign -keyout " + p +
              ".key -out " + p + ".pem");
}
bool makeServerCert(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                    const std::string& dnsName) {
    auto c = (dir / ca).string(), s = (dir / name).string();
    // The DNS name is written to an extension file as a subjectAltName; the signing step below
    // reads that file.
    std::ofstream(s + ".ext") << "subjectAltName=DNS:" << dnsName << "\n";
    // Key and request first, then signing by the CA. Because of &&, nothing is signed if the first
    // step fails. -CAcreateserial creates the serial file the CA needs.
    return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + dnsName +
              " -keyout " + s + ".key -out " + s + ".csr") &&
           sh("openssl x509 -req -days 2 -in " + s + ".csr -CA " + c + ".pem -CAkey " + c +
              ".key -CAcreateserial -extfile " + s + ".ext -out " + s + ".pem");
}

TEST(LobbyClient, HttpsVerifiesChainAndHostName) {
    test::TempDir dir;
    const auto& d = dir.Path();
    // The "stranger" CA is never put into SSL_CERT_FILE, so certificates it signs must fail chain
    // verification.
    ASSERT_TRUE(makeCA(d, "trusted") && makeCA(d, "stranger"));
    ASSERT_TRUE(makeServerCert(d, "trusted", "good", "localhost"));
    ASSERT_TRUE(makeServerCert(d, "trusted", "misnamed", "elsewhere.test"));
    ASSERT_TRUE(makeServerCert(d, "stranger", "unknown", "localhost"));
    ::setenv("SSL_CERT_FILE", (d / "trusted.pem").c_str(), 1);

    // Each server is a ScriptedLobby given a certificate and key through --tls; all three listen
    // at the same time on their own ports.
    auto serve = [&](const std::string& name) {
        return std::make_unique<ScriptedLobby>(std::vector<std::string>{
            "--tls", (d / (name + ".pem")).string(), (d / (name + ".key")).string()});
    };
    auto good = serve("good"), misnamed = serve("misnamed"), unknown = serve("unknown");
    ASSERT_TRUE(good->Ready() && misnamed->Ready() && unknown->Ready());

    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"https://localhost:" + good->Port() + "/api/lobby/rooms/", true},
        {"HTTPS://localhost:" + good->Port() + "/api/lobby/rooms/", true},
        // The certificate names localhost, not the address.
        {"https://127.0.0.1:" + good->Port() + "/api/lobby/rooms/", false},
        {"https://localhost:" + misnamed->Port() + "/api/lobby/rooms/", false},
        {"https://localhost:" + unknown->Port() + "/api/lobby/rooms/", false},
        // Plain HTTP to a TLS port: no reply that parses.
        {"http://localhost:" + good->Port() + "/api/lobby/rooms/", false},
    };
    // The cases are passed as an argument, not captured, so the coroutine holds its own reference
    // that stays valid while RunCo runs it.
    RunCo([](const std::vector<Case>& cases) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            LobbyHeaders headers{{"Authorization", "Token nobody"}};
            // The token "nobody" gets past the client, and the scripted lobby still refuses it. So
            // a 401 with the fixed body proves the TLS exchange fully worked.
            auto r = co_await LobbyRequest("GET", c.url, headers, std::nullopt);
            EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().error.text);
            if (r) {
                EXPECT_EQ(r->status, 401);
                EXPECT_EQ(r->body, R"({"detail": "Authentication credentials were not provided."})");
            } else {
                // A failed handshake, a wrong host name and a garbled plain-HTTP reply are all
                // counted in the Send stage, not in Read.
                EXPECT_EQ(r.error().stage, LobbyStage::Send);
            }
        }
    }(cases));
}

// A reply that breaks off inside its body is a read failure, distinct from a failed send.
TEST(LobbyClient, ReplyCutShortIsAReadFailure) {
    RunCo([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto port = acceptor.local_endpoint().port();
        auto server = [](asio::ip::tcp::acceptor& a) -> asio::awaitable<void> {
            auto [ec, sock] = co_await a.async_accept(kNoThrow);
            if (ec) co_return;
            char buf[4096];
            (void)co_await sock.async_read_some(asio::buffer(buf), kNoThrow);
            // The header promises 100 body bytes, but only 9 follow. Then the coroutine returns
            // and the socket closes, cutting the body short.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"token\":";
            (void)co_await asio::async_write(sock, asio::buffer(reply), kNoThrow);
        };
        // The server runs detached on the same executor, so it accepts while LobbyRequest is
        // connecting.
        asio::co_spawn(ex, server(acceptor), asio::detached);
        auto r =
            co_await LobbyRequest("GET", fmt::format("http://127.0.0.1:{}/api/x/", port), {}, std::nullopt);
        EXPECT_FALSE(r.has_value());
        if (!r) {
            // Connect and send succeeded, so the failure must be reported at the Read stage.
            EXPECT_EQ(r.error().stage, LobbyStage::Read) << r.error().error.text;
        }
    }());
}

}  // namespace
}  // namespace launcher

// The lobby REST client: the one file of the lobby code that speaks HTTP itself (Beast).
#include "lobby_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>

#include "log.hpp"
#include "url.hpp"

namespace launcher {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Lobby replies are small JSON documents; anything near this size is not a lobby answer.
constexpr std::uint64_t kMaxReplyBody = 16 * 1024 * 1024;

struct Target {
    bool tls = false;
    std::string host;        // without brackets
    std::string port;        // decimal
    std::string hostHeader;  // as written in the URL
    std::string path;        // request target: path and query, never empty
};

Result<Target> parseURL(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return MakeError("invalid character in URL");
    }
    std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return MakeError("missing protocol scheme in URL");
    std::string scheme(url.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Target t;
    if (scheme == "https") {
        t.tls = true;
    } else if (scheme != "http") {
        return MakeError(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
    }
    std::string_view rest = url.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.find('@') != std::string_view::npos)
        return MakeError("user information in URL is not supported");
    t.hostHeader = std::string(authority);
    auto hp = SplitHostPort(authority);
    if (!hp) return hp.error();
    t.host = std::move(hp->host);
    std::string_view portText = hp->port;
    if (portText.empty()) {
        t.port = t.tls ? "443" : "80";
    } else {
        unsigned long n = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c)) || (n = n * 10 + (c - '0')) > 65535)
                return MakeError(fmt::format("invalid port {} in URL", Quote(portText)));
        }
        if (n == 0) return MakeError(fmt::format("invalid port {} in URL", Quote(portText)));
        t.port = std::string(portText);
    }
    if (std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    t.path = std::string(path);
    if (t.path.empty() || t.path.front() == '?') t.path.insert(0, "/");
    return t;
}

// One TLS client context for the process: the system trust store, peer verification always.
// Created on first use and never destroyed, so nothing of it runs at exit.
ssl::context& tlsContext() {
    static ssl::context* ctx = [] {
        auto* c = new ssl::context(ssl::context::tls_client);
        boost::system::error_code ignored;
        c->set_default_verify_paths(ignored);
        c->set_verify_mode(ssl::verify_peer, ignored);
        return c;
    }();
    return *ctx;
}

// Error text for a failed step: the request, the step and the cause; the time bound is named
// as such rather than as the socket's closing.
LobbyCallError stepError(const std::string& what, std::string_view step, boost::system::error_code ec,
                         LobbyTiming timing, LobbyStage stage = LobbyStage::Send) {
    if (ec == beast::error::timeout) {
        auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.callBound);
        return {stage,
                Error(fmt::format("{}: {}: no reply within {}", what, step, FormatDuration(bound)), ec)};
    }
    return {stage, Fail(fmt::format("{}: {}", what, step), ec)};
}

// Writes the request and reads the whole reply on a connected (and, for TLS, handshaken)
// stream. Ends at the deadline at the latest: the stream's timer closes the socket.
template <class Stream>
asio::awaitable<LobbyHTTPResult> exchange(Stream& stream, http::request<http::string_body>& req,
                                          const std::string& what, LobbyTiming timing) {
    auto [wec, wn] = co_await http::async_write(stream, req, kNoThrow);
    (void)wn;
    if (wec) co_return stepError(what, "write", wec, timing);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)hn;
    if (hec) co_return stepError(what, "read reply header", hec, timing);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)rn;
    if (rec) co_return stepError(what, "read reply body", rec, timing, LobbyStage::Read);
    auto& res = parser.get();
    co_return LobbyHTTPReply{static_cast<int>(res.result_int()), std::move(res.body())};
}

}  // namespace

asio::awaitable<LobbyHTTPResult> LobbyRequest(std::string method, std::string url, LobbyHeaders headers,
                                              std::optional<std::string> body, LobbyTiming timing) {
    const std::string what = fmt::format("{} {}", method, url);
    auto target = parseURL(url);
    if (!target) co_return LobbyCallError{LobbyStage::Build, Wrap(what, target.error())};
    const Target& t = *target;
    const auto deadline = Clock::now() + timing.callBound;

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(t.path);
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, "tarnwick-mp-launcher");
    for (auto& [name, value] : headers) req.set(name, value);
    if (body) req.body() = std::move(*body);
    req.prepare_payload();

    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ipError;
    auto ip = asio::ip::make_address(t.host, ipError);
    tcp::resolver::results_type endpoints;
    if (!ipError) {
        endpoints = tcp::resolver::results_type::create(
            tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(t.port))), t.host, t.port);
    } else {
        tcp::resolver resolver(ex);
        auto raced = co_await (resolver.async_resolve(t.host, t.port, kNoThrow) || Sleep(timing.callBound));
        if (raced.index() == 1) co_return stepError(what, "resolve", beast::error::timeout, timing);
        auto [ec, results] = std::get<0>(std::move(raced));
        if (ec) co_return stepError(what, "resolve", ec, timing);
        endpoints = std::move(results);
    }

    if (!t.tls) {
        beast::tcp_stream stream(ex);
        stream.expires_at(deadline);
        auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
        (void)ep;
        if (cec) co_return stepError(what, "connect", cec, timing);
        co_return co_await exchange(stream, req, what, timing);
    }

    beast::ssl_stream<beast::tcp_stream> stream(ex, tlsContext());
    SSL* handle = stream.native_handle();
    if (!ipError) {
        // An address is checked against the certificate's IP entries; SNI carries names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), t.host.c_str());
    } else {
        SSL_set_tlsext_host_name(handle, t.host.c_str());
        SSL_set1_host(handle, t.host.c_str());
    }
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kNoThrow);
    (void)ep;
    if (cec) co_return stepError(what, "connect", cec, timing);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (hec) co_return stepError(what, "tls handshake", hec, timing);
    co_return co_await exchange(stream, req, what, timing);
}

}  // namespace launcher

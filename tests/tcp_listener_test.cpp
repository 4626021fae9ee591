// The local TCP command channel over real loopback sockets.
#include "tcp_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using test::LogCapture;
using test::RunCo;

// One Handle call as RecordingHandler stores it, with the arguments in the order Handle receives
// them.
struct Command {
    std::string cmd;
    json data;
    std::string source;
    std::string connID;
};

// Appends each command the listener hands on. The tests read `commands` only after a pong reply,
// which comes back after the earlier lines on that connection.
class RecordingHandler : public TCPHandler {
public:
    void Handle(const std::string& cmd, const json& data, const std::string& source,
                const std::string& connID) override {
        commands.push_back({cmd, data, source, connID});
    }
    std::vector<Command> commands;
};

// A DS or game program's end of the channel.
class Client {
public:
    // The socket starts unconnected on the given executor. Connect is what opens it.
    explicit Client(asio::any_io_executor ex) : sock(ex) {}

    static asio::awaitable<std::unique_ptr<Client>> Connect(std::uint16_t port) {
        auto c = std::make_unique<Client>(co_await asio::this_coro::executor);
        // kNoThrow returns the error as the first element of the tuple instead of throwing it.
        auto [ec] = co_await c->sock.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kNoThrow);
        EXPECT_FALSE(ec) << ec.message();
        co_return c;
    }

    std::string ID() const { return fmt::format("127.0.0.1:{}", sock.local_endpoint().port()); }

    asio::awaitable<void> Send(std::string s) {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(s), kNoThrow);
        EXPECT_FALSE(ec) << ec.message();
    }

    // The next line with its LF; "" at the end of the stream; "<timeout>" after `limit`.
    asio::awaitable<std::string> ReadLine(std::chrono::steady_clock::duration limit = 5s) {
        // Awaitable `||` races the read against the timer and cancels the loser. The variant's
        // index tells which one finished: 0 for the read, 1 for the timer.
        auto r = co_await (asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n', kNoThrow) ||
                           Sleep(limit));
        if (r.index() == 1) co_return "<timeout>";
        auto [ec, n] = std::get<0>(r);
        // Every read error, including end of stream, becomes "". WaitClosed takes "" as the close.
        if (ec) co_return "";
        // async_read_until may read past the LF. Only the first n bytes form this line, and the
        // rest stays in buf for the next call.
        std::string line = buf.substr(0, n);
        buf.erase(0, n);
        co_return line;
    }

    // Reads (and drops) lines until the launcher closes the connection.
    asio::awaitable<bool> WaitClosed(std::chrono::steady_clock::duration limit = 5s) {
        // One deadline covers the whole wait, so a stream of lines cannot extend it. Each ReadLine
        // gets only the time that is left.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string line = co_await ReadLine(deadline - std::chrono::steady_clock::now());
            if (line.empty()) co_return true;
            if (line == "<timeout>") co_return false;
        }
        co_return false;
    }

    tcp::socket sock;
    std::string buf;
};

// Polls `cond` every 2 ms until it holds or `limit` passes. It is used where no reply shows a
// change, such as ConnectionCount after a close.
asio::awaitable<bool> WaitFor(std::function<bool()> cond, std::chrono::steady_clock::duration limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        // `cond` is tested before the clock, so a condition that becomes true just before the
        // deadline still counts.
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await Sleep(2ms);
    }
    co_return true;
}

// The exact ping reply as ReadLine returns it, with its LF.
const std::string kPong = "{\"cmd\":\"pong\"}\n";

TEST(TCPListener, AnswersPingsAndErrorsAndHandsOnCommands) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        RecordingHandler handler;
        // Port 0 lets the system choose a free port, which LocalPort reads back. "ds" appears in
        // the log prefix "[tcp:ds]" and as each command's source.
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "ds");
        EXPECT_TRUE(l.Start().has_value());
        EXPECT_TRUE(logs.Has(fmt::format("[tcp:ds] listening on 127.0.0.1:{}", l.LocalPort())));
        auto c = co_await Client::Connect(l.LocalPort());

        // A CRLF ending: the ping is still recognized and answered.
        co_await c->Send("{\"cmd\":\"ping\"}\r\n");
        EXPECT_EQ(co_await c->ReadLine(), kPong);

        // Empty and CR-only lines get no reply: the next line read answers the command after them.
        struct ErrorCase {
            std::string line;
            std::string reply;  // whole reply, or its beginning up to the error text's start
            bool prefixOnly;
        };
        // The first case starts with blank and CR-only lines. Since they draw no reply, the first
        // reply read belongs to "{}".
        const std::vector<ErrorCase> errors = {
            {"\n\r\n\r\r\n\n{}\n", "{\"error\":\"missing 'cmd' field\",\"status\":\"error\"}\n", false},
            {"{\"cmd\":5}\n", "{\"error\":\"cmd field: ", true},
            {"not json\n", "{\"error\":\"json parse: ", true},
            {"[1,2]\n", "{\"error\":\"json parse: ", true},
            {"{\"cmd\":\"\xff\xfe\"}\n", "{\"error\":\"json parse: ", true},
        };
        for (const auto& e : errors) {
            co_await c->Send(e.line);
            std::string reply = co_await c->ReadLine();
            if (e.prefixOnly) {
                EXPECT_EQ(reply.rfind(e.reply, 0), 0u) << reply;
                // The `false` argument makes json::parse report bad input without throwing.
                // Parsing the whole reply checks that the quoted decoder text still leaves valid
                // JSON with status "error".
                auto parsed = json::parse(reply, nullptr, false);
                EXPECT_EQ(parsed.value("status", ""), "error") << reply;
            } else {
                EXPECT_EQ(reply, e.reply);
            }
        }
        // Parse errors are logged as well as answered.
        EXPECT_TRUE(logs.Has("[tcp:ds] parse error: missing 'cmd' field"));

        // Commands reach the handler in order; "pong" and "ping" do not.
        co_await c->Send(
            "{\"cmd\":null,\"n\":1}\n{\"cmd\":\"pong\"}\n{\"cmd\":\"start\",\"big\":9007199254740993}\n");
        // The test relies on this ping as a barrier: its pong arrives after the earlier lines were
        // handled, so the count below is final.
        co_await c->Send("{\"cmd\":\"ping\"}\n");
        EXPECT_EQ(co_await c->ReadLine(), kPong);
        EXPECT_EQ(handler.commands.size(), 2u);
        if (handler.commands.size() == 2) {
            EXPECT_EQ(handler.commands[0].cmd, "");
            EXPECT_EQ(handler.commands[0].data, json::parse("{\"n\":1.0}"));
            // Numbers reach the handler as doubles, not integers, as in parseCommand.
            EXPECT_TRUE(handler.commands[0].data["n"].is_number_float());
            EXPECT_EQ(handler.commands[0].source, "ds");
            EXPECT_EQ(handler.commands[0].connID, c->ID());
            EXPECT_EQ(handler.commands[1].cmd, "start");
            // 9007199254740993 is 2^53+1, which a double cannot hold, so it arrives as the nearest
            // double, 9007199254740992.
            EXPECT_EQ(handler.commands[1].data["big"].get<double>(), 9007199254740992.0);
        }
        co_await l.Stop();
    }());
}

// A 6 MiB valid line, a 3 MiB invalid line and 64 KiB of random bytes each get handled or
// answered, and the connection stays open.
TEST(TCPListener, LongLinesAndGarbageKeepTheConnection) {
    RunCo([]() -> asio::awaitable<void> {
        RecordingHandler handler;
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "game");
        EXPECT_TRUE(l.Start().has_value());
        auto c = co_await Client::Connect(l.LocalPort());

        const std::string blob(6 * 1024 * 1024, 'x');
        // This 6 MiB command reaches the handler with its blob intact, as checked below.
        co_await c->Send("{\"cmd\":\"big\",\"blob\":\"" + blob + "\"}\n");
        // A long line that is not JSON: the reply quotes the decoder briefly.
        co_await c->Send(std::string(3 * 1024 * 1024, '{') + "\n");
        std::string reply = co_await c->ReadLine();
        EXPECT_EQ(reply.rfind("{\"error\":\"json parse: ", 0), 0u);
        // The decoder text in the reply is kept short however long the line was.
        EXPECT_LT(reply.size(), 4096u);

        std::mt19937 rng(7);
        std::string garbage;
        for (int i = 0; i < 64 * 1024; ++i) {
            char b = static_cast<char>(rng() & 0xff);
            // LF bytes become NUL, so the garbage stays one line and draws exactly one reply. The
            // fixed seed 7 makes the bytes the same on every run.
            garbage += (b == '\n') ? '\0' : b;
        }
        co_await c->Send(garbage + "\n");
        reply = co_await c->ReadLine();
        EXPECT_EQ(reply.rfind("{\"error\":\"json parse: ", 0), 0u);

        co_await c->Send("{\"cmd\":\"ping\"}\n");
        EXPECT_EQ(co_await c->ReadLine(), kPong);
        // Only "big" reached the handler. Neither the error lines nor the ping did.
        EXPECT_EQ(handler.commands.size(), 1u);
        if (!handler.commands.empty()) {
            EXPECT_EQ(handler.commands[0].cmd, "big");
            EXPECT_EQ(handler.commands[0].data["blob"], blob);
        }
        // After all of that input the connection is still the listener's only one.
        EXPECT_EQ(l.ConnectionCount(), 1u);
        co_await l.Stop();
    }());
}

TEST(TCPListener, ReadDeadlineKeepsTheConnectionAndDropsALineStartedBeforeIt) {
    RunCo([]() -> asio::awaitable<void> {
        RecordingHandler handler;
        TCPTimings timings;
        // 300 ms is well above the gap between the split writes below, and below the 1 s pause
        // later in the test.
        timings.ReadDeadline = 300ms;
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "ds", timings);
        EXPECT_TRUE(l.Start().has_value());
        auto c = co_await Client::Connect(l.LocalPort());

        // A line written in pieces within the deadline is one line. The start of the line comes
        // with a ping, so the deadline of the read that assembles it starts with the pong.
        co_await c->Send("{\"cmd\":\"ping\"}\n{\"cmd\":\"sta");
        EXPECT_EQ(co_await c->ReadLine(), kPong);
        // Completes the "start" line begun in the previous write. The pong that follows shows the
        // joined line was handled, as checked later.
        co_await c->Send("rt\"}\n{\"cmd\":\"ping\"}\n");
        EXPECT_EQ(co_await c->ReadLine(), kPong);

        // Silence longer than the deadline is no error, but the piece read before it is gone:
        // the rest of that line arrives alone.
        co_await c->Send("{\"cmd\":\"stop\",");
        // The pause is longer than ReadDeadline, so the partial line "{\"cmd\":\"stop\"," is
        // discarded. The next write's first line is then `"n":1}` alone, which fails to parse.
        co_await Sleep(1s);
        co_await c->Send("\"n\":1}\n{\"cmd\":\"ping\"}\n");
        std::string reply = co_await c->ReadLine();
        EXPECT_EQ(reply.rfind("{\"error\":\"json parse: ", 0), 0u) << reply;
        EXPECT_EQ(co_await c->ReadLine(), kPong);
        // Only "start" reached the handler. "stop" never did, since its line was split by the
        // deadline.
        EXPECT_EQ(handler.commands.size(), 1u);
        if (!handler.commands.empty()) {
            EXPECT_EQ(handler.commands[0].cmd, "start");
        }
        EXPECT_EQ(l.ConnectionCount(), 1u);
        co_await l.Stop();
    }());
}

// Runs the same checks for both ways a connection can end. In each case OnConnect and OnDisconnect
// run exactly once, with one close log line and no read error, and Stop does not repeat
// OnDisconnect.
TEST(TCPListener, ConnectionEndsCleanUpExactlyOnce) {
    enum class End { Disconnect, PeerCloses };
    for (End end : {End::Disconnect, End::PeerCloses}) {
        SCOPED_TRACE(end == End::Disconnect ? "disconnect command" : "peer closes");
        RunCo([](End end) -> asio::awaitable<void> {
            LogCapture logs;
            RecordingHandler handler;
            TCPListener l(co_await asio::this_coro::executor, 0, handler, "game");
            int connects = 0;
            std::vector<std::string> disconnected;
            // Callbacks are installed before Start, so they cover the first connection.
            l.SetOnConnect([&](std::shared_ptr<TCPConnection>) -> Result<> {
                ++connects;
                return {};
            });
            l.SetOnDisconnect([&](std::shared_ptr<TCPConnection> tc) {
                // By the time OnDisconnect runs, the connection already reports Closed.
                EXPECT_TRUE(tc->Closed());
                disconnected.push_back(tc->ConnID());
            });
            EXPECT_TRUE(l.Start().has_value());
            auto c = co_await Client::Connect(l.LocalPort());
            std::string id = c->ID();
            EXPECT_TRUE(co_await WaitFor([&] { return l.ConnectionCount() == 1; }));
            EXPECT_TRUE(logs.Has("[tcp:game] new connection " + id));

            if (end == End::Disconnect) {
                co_await c->Send("{\"cmd\":\"disconnect\"}\n");
                EXPECT_TRUE(co_await c->WaitClosed());
                EXPECT_TRUE(logs.Has("[tcp:game] client requested disconnect"));
            } else {
                // The listener sees end of stream. This is a normal end, so no "read error" line
                // is expected.
                c->sock.close();
            }
            EXPECT_TRUE(co_await WaitFor([&] { return l.ConnectionCount() == 0; }));
            EXPECT_EQ(connects, 1);
            EXPECT_EQ(disconnected, std::vector<std::string>{id});
            EXPECT_EQ(logs.Count("[tcp:game] connection closed: " + id), 1);
            EXPECT_FALSE(logs.HasPrefix("[tcp:game] read error"));
            co_await l.Stop();
            // Stop does not call OnDisconnect again for a connection that has already ended.
            EXPECT_EQ(disconnected.size(), 1u);
        }(end));
    }
}

// An error from OnConnect rejects the connection. It is closed and logged with the reason, but
// never counted, never logged as new and never passed to OnDisconnect. The first connection keeps
// working.
TEST(TCPListener, RefusedConnectionIsClosedAndTheFirstKeepsWorking) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        RecordingHandler handler;
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "ds");
        std::shared_ptr<TCPConnection> registered;
        int disconnects = 0;
        // Like the relay hub: one DS connection at a time.
        l.SetOnConnect([&](std::shared_ptr<TCPConnection> tc) -> Result<> {
            // The error's text becomes the reason in the "connection rejected" log line checked
            // below.
            if (registered) return MakeError("ds connection already registered");
            registered = tc;
            return {};
        });
        l.SetOnDisconnect([&](std::shared_ptr<TCPConnection> tc) {
            ++disconnects;
            if (registered == tc) registered.reset();
        });
        EXPECT_TRUE(l.Start().has_value());
        auto first = co_await Client::Connect(l.LocalPort());
        EXPECT_TRUE(co_await WaitFor([&] { return registered != nullptr; }));
        auto second = co_await Client::Connect(l.LocalPort());
        // The rejected client sees its connection closed.
        EXPECT_TRUE(co_await second->WaitClosed());
        EXPECT_TRUE(logs.Has("[tcp:ds] connection rejected: " + second->ID() +
                             " \u2014 ds connection already registered"));
        EXPECT_FALSE(logs.Has("[tcp:ds] new connection " + second->ID()));

        co_await first->Send("{\"cmd\":\"ping\"}\n");
        EXPECT_EQ(co_await first->ReadLine(), kPong);
        EXPECT_EQ(l.ConnectionCount(), 1u);
        // The rejection did not call OnDisconnect. The registered connection calls it once, at
        // Stop.
        EXPECT_EQ(disconnects, 0);
        co_await l.Stop();
        EXPECT_EQ(disconnects, 1);
    }());
}

TEST(TCPListener, KeepaliveClosesAPeerThatNeverAnswers) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        RecordingHandler handler;
        TCPTimings timings;
        // Pings go out every 50 ms, and a peer whose last pong is older than 200 ms is closed.
        timings.KeepAliveTick = 50ms;
        timings.KeepAliveTimeout = 200ms;
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "game", timings);
        EXPECT_TRUE(l.Start().has_value());
        auto silent = co_await Client::Connect(l.LocalPort());
        auto answering = co_await Client::Connect(l.LocalPort());

        // The answering peer pongs every ping until the silent one has been closed; the silent
        // one sends commands, which do not count as signs of life.
        bool silentClosed = false;
        int pingsSeen = 0;
        auto answer = [&]() -> asio::awaitable<void> {
            while (!silentClosed) {
                // A 200 ms read limit makes the loop recheck silentClosed often. Timeouts and
                // lines other than a ping are ignored.
                std::string line = co_await answering->ReadLine(200ms);
                if (line == "{\"cmd\":\"ping\"}\n") co_await answering->Send("{\"cmd\":\"pong\"}\n");
            }
        };
        // The silent peer keeps sending status commands but never pongs. The loop ends when its
        // connection closes ("") or nothing arrives for 5 s.
        auto talkUntilClosed = [&]() -> asio::awaitable<void> {
            while (true) {
                co_await silent->Send("{\"cmd\":\"status\"}\n");
                std::string line = co_await silent->ReadLine(5s);
                if (line == "{\"cmd\":\"ping\"}\n") ++pingsSeen;
                if (line.empty() || line == "<timeout>") break;
            }
            silentClosed = true;
        };
        // `&&` runs both coroutines at once and waits for both. `answer` stops once
        // talkUntilClosed sets silentClosed.
        co_await (answer() && talkUntilClosed());

        EXPECT_GE(pingsSeen, 1);
        // Only the start of the timeout line is fixed; the last-pong time after it varies.
        EXPECT_TRUE(logs.HasPrefix("[tcp:game] keepalive timeout for " + silent->ID() + " (last pong: "));
        EXPECT_TRUE(
            co_await WaitFor([&] { return logs.Has("[tcp:game] connection closed: " + silent->ID()); }));
        EXPECT_FALSE(logs.HasPrefix("[tcp:game] keepalive timeout for " + answering->ID()));
        // The answering peer's connection is the only one left.
        EXPECT_EQ(l.ConnectionCount(), 1u);
        co_await l.Stop();
    }());
}

TEST(TCPListener, SendJSONQueuesLinesUntilTheConnectionCloses) {
    RunCo([]() -> asio::awaitable<void> {
        RecordingHandler handler;
        TCPTimings timings;
        // A stalled write must not end the connection before closeLater closes it, so the write
        // deadline is set far beyond the test's waits.
        timings.WriteDeadline = 30s;  // the client stops reading on purpose
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "game", timings);
        std::shared_ptr<TCPConnection> conn;
        l.SetOnConnect([&](std::shared_ptr<TCPConnection> tc) -> Result<> {
            conn = tc;
            return {};
        });
        EXPECT_TRUE(l.Start().has_value());
        auto c = co_await Client::Connect(l.LocalPort());
        EXPECT_TRUE(co_await WaitFor([&] { return conn != nullptr; }));
        if (!conn) {
            co_await l.Stop();
            co_return;
        }
        EXPECT_EQ(conn->ConnID(), c->ID());

        json msg = json::parse(R"({"to":"game","cmd":"welcome","n":1.0,"x":0.5})");
        // Success only means the line was accepted for sending. The read below is what shows it
        // was written.
        auto sent = co_await conn->SendJSON(msg);
        EXPECT_TRUE(sent.has_value());
        // The expected line has members sorted by name, 1.0 written as 1, and a single LF.
        EXPECT_EQ(co_await c->ReadLine(), "{\"cmd\":\"welcome\",\"n\":1,\"to\":\"game\",\"x\":0.5}\n");

        // The client stops reading: the socket buffers fill, then the queue, then a sender waits
        // until the client goes away.
        json big = json::object();
        big["cmd"] = "bulk";
        big["blob"] = std::string(256 * 1024, 'b');
        int queued = 0;
        Result<> last;
        auto closeLater = [&]() -> asio::awaitable<void> {
            // Once the count stops growing a sender is waiting for room; then the client leaves.
            int seen = -1;
            // Samples `queued` every 300 ms. When it has not grown over a period, a SendJSON is
            // taken to be waiting for room.
            while (seen != queued) {
                seen = queued;
                co_await Sleep(300ms);
            }
            // Closing the client ends the connection, which fails the waiting SendJSON with
            // "connection closed" and so ends `fill`.
            c->sock.close();
        };
        auto fill = [&]() -> asio::awaitable<void> {
            while (true) {
                last = co_await conn->SendJSON(big);
                if (!last) break;
                ++queued;
            }
        };
        co_await (fill() && closeLater());
        // Each success is one 256 KiB message. At least kQueueCapacity fit before a sender waits,
        // because the socket buffers hold some as well.
        EXPECT_GE(queued, static_cast<int>(TCPConnection::kQueueCapacity));
        EXPECT_FALSE(last.has_value());
        if (!last) {
            EXPECT_EQ(last.error().text, "connection closed");
        }

        // After the close nothing is queued.
        EXPECT_TRUE(conn->Closed());
        // Once the connection is closed, SendJSON fails with the same text instead of queuing.
        auto after = co_await conn->SendJSON(msg);
        EXPECT_FALSE(after.has_value());
        if (!after) {
            EXPECT_EQ(after.error().text, "connection closed");
        }
        co_await l.Stop();
    }());
}

// Stop closes both open connections, calling OnDisconnect for each before it returns, and its
// final log line is "listener stopped".
TEST(TCPListener, StopClosesOpenConnectionsThenLogsStopped) {
    RunCo([]() -> asio::awaitable<void> {
        LogCapture logs;
        RecordingHandler handler;
        TCPListener l(co_await asio::this_coro::executor, 0, handler, "ds");
        int disconnects = 0;
        l.SetOnDisconnect([&](std::shared_ptr<TCPConnection>) { ++disconnects; });
        EXPECT_TRUE(l.Start().has_value());
        auto a = co_await Client::Connect(l.LocalPort());
        auto b = co_await Client::Connect(l.LocalPort());
        EXPECT_TRUE(co_await WaitFor([&] { return l.ConnectionCount() == 2; }));

        co_await l.Stop();
        // Both OnDisconnect calls have happened by the time Stop returns.
        EXPECT_EQ(disconnects, 2);
        EXPECT_EQ(l.ConnectionCount(), 0u);
        auto lines = logs.Lines();
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            // "listener stopped" comes after every connection's close line.
            EXPECT_EQ(lines.back(), "[tcp:ds] listener stopped");
        }
        int readErrors = 0;
        for (const auto& line : lines)
            if (line.rfind("[tcp:ds] read error: ", 0) == 0) ++readErrors;
        // Closing from Stop shows as exactly one read error per connection. A peer's own close
        // does not produce one.
        EXPECT_EQ(readErrors, 2);
        for (const auto& id : {a->ID(), b->ID()})
            EXPECT_EQ(logs.Count("[tcp:ds] connection closed: " + id), 1);
        EXPECT_TRUE(co_await a->WaitClosed());
        EXPECT_TRUE(co_await b->WaitClosed());
    }());
}

TEST(TCPListener, StartFailuresNameTheAddress) {
    RunCo([]() -> asio::awaitable<void> {
        RecordingHandler handler;
        auto ex = co_await asio::this_coro::executor;
        TCPListener taken(ex, 0, handler, "ds");
        EXPECT_TRUE(taken.Start().has_value());
        struct Case {
            std::int64_t port;
            std::string error;  // exact text, or "" for "address in use"
        };
        // Cut to 16 bits, 65536 + p would equal p. It must be rejected as invalid, not bound to
        // the taken port.
        const std::int64_t wrapped = 65536 + taken.LocalPort();  // must not bind the taken port
        const std::vector<Case> cases = {
            {taken.LocalPort(), ""},
            {wrapped, fmt::format("tcp listen 127.0.0.1:{}: invalid port", wrapped)},
            {-1, "tcp listen 127.0.0.1:-1: invalid port"},
        };
        for (const auto& c : cases) {
            TCPListener l(ex, c.port, handler, "game");
            auto r = l.Start();
            EXPECT_FALSE(r.has_value()) << c.port;
            if (!r && c.error.empty()) {
                EXPECT_EQ(r.error().text.rfind(fmt::format("tcp listen 127.0.0.1:{}: ", c.port), 0), 0u);
                // The system error is kept in error().code, so "address in use" can be told from
                // other failures.
                EXPECT_EQ(r.error().code, asio::error::address_in_use) << r.error().text;
            } else if (!r) {
                EXPECT_EQ(r.error().text, c.error);
            }
            // Stop is also called after a failed Start.
            co_await l.Stop();
        }
        co_await taken.Stop();
    }());
}

}  // namespace
}  // namespace launcher

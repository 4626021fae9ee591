// The process manager with small shell scripts as the DS and the game. Every script ends with
// `exec`, so each child is one process.
#include "process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_util.hpp"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace launcher::test;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Timings handed to most managers in this file; the five-second test instead uses the
// constructor's default, because its expected log names a five-second grace period.
const ProcessTimings kShort{std::chrono::milliseconds(800), std::chrono::milliseconds(20)};

// The default mode 0755 makes the script executable, so `exec` through its shebang works; 0644 is
// passed where a "Permission denied" start failure is wanted.
void writeScript(const fs::path& p, const std::string& body, fs::perms perms = fs::perms(0755)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, perms);
}

// Returns the whole file as one string, newlines included, so tests can compare exact contents
// such as "x\n".
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A script that records how it was started in `out`, then runs `tail`.
std::string recorder(const fs::path& out, const std::string& tail) {
    // Each argument goes on its own line in `args`, and `starts` gains one "x" per run. `done` is
    // created last, so once it exists the other files are complete. `tail` then `exec`s, so the
    // recorded PID stays the child's PID. Stdout is read into a variable before being written, so
    // the file redirection can never be what readlink sees for fd 1.
    std::string o = out.string();
    return "printf '%s\\n' \"$@\" > " + o + "/args\n" + "pwd > " + o + "/cwd\n" +
           "readlink /proc/$$/fd/0 > " + o + "/stdin\n" + "o1=$(readlink /proc/$$/fd/1); echo \"$o1\" > " +
           o + "/stdout\n" + "echo x >> " + o + "/starts\n" + ": > " + o + "/done\n" + tail + "\n";
}

// Polls up to 500 times at 20 ms (about ten seconds), then checks once more and returns that
// result, so a timeout reads as false.
asio::awaitable<bool> waitFor(std::function<bool()> cond) {
    for (int i = 0; i < 500 && !cond(); ++i) co_await Sleep(20ms);
    co_return cond();
}

// The child was reaped (by the watcher) and is gone.
void expectReaped(std::int64_t pid) {
    // errno is cleared first so a stale ECHILD from earlier code cannot make the check pass; -1
    // with ECHILD means the PID is no longer a child of this process, i.e. it was already waited
    // for.
    errno = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The process manager's lines after start-up: what a stop wrote, in order.
std::vector<std::string> stopLines(const LogCapture& log) {
    // `rfind(prefix, 0) == 0` is a prefix test; the "started, PID" lines are dropped so the rest
    // can be compared in exact order.
    std::vector<std::string> got;
    for (const auto& l : log.Lines())
        if (l.rfind("[proc] ", 0) == 0 && l.find("started, PID") == std::string::npos) got.push_back(l);
    return got;
}

// Runs the test body in `dir` as the working directory, then goes back.
class InDir {
public:
    // Relative DS and game paths in the config resolve against this directory, and the child's
    // expected working directory depends on it.
    explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

class WithPath {
public:
    // Prepends `first` so scripts named "python" or "dsprog" in the temp bin folder are found
    // before any real program.
    explicit WithPath(const fs::path& first) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (first.string() + ":" + old_).c_str(), 1);
    }
    ~WithPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

Config baseConfig() {
    Config c;
    c.DSFsltx = "fsgame.ltx";
    c.DSTCP = 19860;
    c.DSUDP = 19861;
    c.GameTCP = 19862;
    c.GameUDP = 19863;
    return c;
}

struct LaunchCase {
    std::string name;
    bool ds;
    std::string path;    // relative to the working folder "work", or absolute with {T} for the temp dir
    std::string script;  // where the script is written, relative to the temp dir
    std::string cwd;     // expected working directory, relative to the temp dir
    std::vector<std::string> args;
    std::string scriptLine;  // the expected "starting as Python script" line, if any
};

TEST(ProcessManager, CommandLinesAndWorkingDirectories) {
    // Expected DS arguments: dedicated mode, the fsltx file from the config, then the DS ports.
    const std::vector<std::string> dsArgs = {"-dedicated",     "-fsltx",          "fsgame.ltx",
                                             "--launcher-tcp", "127.0.0.1:19860", "--launcher-udp",
                                             "127.0.0.1:19861"};
    const std::vector<std::string> gameArgs = {"--launcher-tcp", "127.0.0.1:19862", "--launcher-udp",
                                               "127.0.0.1:19863"};
    // In the Python cases the script is written as bin/python, so the manager runs `python` from
    // the search path, and the recorded arguments are just the .py path. In the last case "SIM.PY"
    // runs directly with DS arguments, showing the .py check is case-sensitive.
    const std::vector<LaunchCase> cases = {
        {"script through python from the search path",
         true,
         "sims/ds_sim.py",
         "bin/python",
         "work",
         {"sims/ds_sim.py"},
         "[proc] DS starting as Python script: sims/ds_sim.py"},
        {"game script",
         false,
         "{T}/sims/game_sim.py",
         "bin/python",
         "work",
         {"{T}/sims/game_sim.py"},
         "[proc] Game starting as Python script: {T}/sims/game_sim.py"},
        {"absolute DS program runs in its folder", true, "{T}/dsdir/ds.exe", "dsdir/ds.exe", "dsdir", dsArgs,
         ""},
        {"relative DS program runs in its own folder", true, "bin/ds.exe", "work/bin/ds.exe", "work/bin",
         dsArgs, ""},
        {"bare DS name from the search path", true, "dsprog", "bin/dsprog", "work", dsArgs, ""},
        {"relative game program runs in the launcher's folder", false, "bin/game.exe", "work/bin/game.exe",
         "work", gameArgs, ""},
        {"absolute game program runs in its folder", false, "{T}/gamedir/game.exe", "gamedir/game.exe",
         "gamedir", gameArgs, ""},
        {".PY in capitals is a program", true, "{T}/dsdir/SIM.PY", "dsdir/SIM.PY", "dsdir", dsArgs, ""},
    };
    // The child should inherit this process's stdout. The buffer is zeroed and readlink gets one
    // byte less, so the result stays NUL-terminated.
    char ownStdout[512] = {};
    ASSERT_GT(::readlink("/proc/self/fd/1", ownStdout, sizeof ownStdout - 1), 0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Made canonical so expected working directories and {T}-filled arguments compare as text
        // with what the child prints.
        const fs::path T = fs::canonical(tmp.Path());
        auto fill = [&](std::string s) {
            // Replaces every "{T}", e.g. "{T}/sims/game_sim.py" becomes "<T>/sims/game_sim.py";
            // the search restarts from the front each time, which ends because T contains no
            // "{T}".
            for (std::size_t at; (at = s.find("{T}")) != std::string::npos;) s.replace(at, 3, T.string());
            return s;
        };
        fs::create_directories(T / "work");
        writeScript(T / c.script, recorder(T / "out", "exec sleep 30"));
        fs::create_directories(T / "out");
        InDir in(T / "work");
        WithPath path(T / "bin");
        LogCapture log;
        RunCo([&]() -> asio::awaitable<void> {
            ProcessManager pm(co_await asio::this_coro::executor, kShort);
            Config cfg = baseConfig();
            (c.ds ? cfg.DSPath : cfg.GamePath) = fill(c.path);
            auto started = c.ds ? pm.StartDS(cfg) : pm.StartGame(cfg);
            // On failure the manager's error text is printed, so a failed launch is explained in
            // the test output.
            EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
            std::int64_t pid = c.ds ? pm.DSPid() : pm.GamePid();
            EXPECT_GT(pid, 0);
            EXPECT_TRUE(log.Has(fmt::format("[proc] {} started, PID: {}", c.ds ? "DS" : "Game", pid)));
            // Waits for the marker the recorder writes last, so all recorded files are complete
            // before being read.
            EXPECT_TRUE(co_await waitFor([&] { return fs::exists(T / "out/done"); }));

            std::string want;
            for (const auto& a : c.args) want += fill(a) + "\n";
            EXPECT_EQ(readFile(T / "out/args"), want);
            EXPECT_EQ(readFile(T / "out/cwd"), (T / c.cwd).string() + "\n");
            // The child's stdin is expected to be /dev/null.
            EXPECT_EQ(readFile(T / "out/stdin"), "/dev/null\n");
            EXPECT_EQ(readFile(T / "out/stdout"), std::string(ownStdout) + "\n");
            // Only the Python cases log a "starting as Python script" line; every other case must
            // log neither the DS nor the Game variant.
            if (!c.scriptLine.empty())
                EXPECT_TRUE(log.Has(fill(c.scriptLine)));
            else
                EXPECT_FALSE(log.HasPrefix("[proc] DS starting as Python") ||
                             log.HasPrefix("[proc] Game starting as"));
            co_await pm.StopAll();
            // The child must already be waited for once StopAll returns.
            expectReaped(pid);
        }());
    }
}

TEST(ProcessManager, ExitLinesAndClearedSlots) {
    TempDir tmp;
    writeScript(tmp.Path() / "ok.sh", "exec true\n");
    // `exec sh -c 'exit 3'` makes the script's own PID end with status 3, giving a non-zero exit
    // line.
    writeScript(tmp.Path() / "three.sh", "exec sh -c 'exit 3'\n");
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        ProcessManager pm(co_await asio::this_coro::executor, kShort);
        Config cfg = baseConfig();
        cfg.DSPath = (tmp.Path() / "ok.sh").string();
        cfg.GamePath = (tmp.Path() / "three.sh").string();
        EXPECT_TRUE(pm.StartDS(cfg).has_value());
        EXPECT_TRUE(pm.StartGame(cfg).has_value());
        // PIDs are captured now because both getters return 0 once the children end by themselves.
        std::int64_t ds = pm.DSPid(), game = pm.GamePid();
        EXPECT_TRUE(pm.IsDSRunning() && pm.IsGameRunning());
        EXPECT_TRUE(co_await waitFor([&] { return !pm.IsDSRunning() && !pm.IsGameRunning(); }));
        EXPECT_EQ(pm.DSPid(), 0);
        EXPECT_EQ(pm.GamePid(), 0);
        EXPECT_EQ(log.Count(fmt::format("[proc] DS exited cleanly (pid {})", ds)), 1);
        // Exit 0 is logged as "exited cleanly"; a non-zero code is logged as "exit status N"; each
        // line appears exactly once.
        EXPECT_EQ(log.Count(fmt::format("[proc] Game exited (pid {}): exit status 3", game)), 1);
        expectReaped(ds);
        expectReaped(game);
        // A stop after the child ended by itself does nothing and says nothing.
        auto before = log.Lines().size();
        // The slot was already cleared by the child's own exit, so this stop must add no log
        // lines.
        co_await pm.StopDS();
        EXPECT_EQ(log.Lines().size(), before);
        // The slot starts again once stopped.
        EXPECT_TRUE(pm.StartDS(cfg).has_value());
        co_await pm.StopAll();
    }());
}

TEST(ProcessManager, SecondStartRefusedThenGracefulStop) {
    TempDir tmp;
    writeScript(tmp.Path() / "ds.sh", recorder(tmp.Path(), "exec sleep 30"));
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        ProcessManager pm(co_await asio::this_coro::executor, kShort);
        Config cfg = baseConfig();
        cfg.DSPath = (tmp.Path() / "ds.sh").string();
        EXPECT_TRUE(pm.StartDS(cfg).has_value());
        std::int64_t pid = pm.DSPid();
        // A start on a busy slot is refused with an error naming the running PID and leaves that
        // PID in place.
        auto second = pm.StartDS(cfg);
        EXPECT_FALSE(second.has_value());
        if (!second) {
            EXPECT_EQ(second.error().text, fmt::format("ds already running (pid {})", pid));
        }
        EXPECT_EQ(pm.DSPid(), pid);
        EXPECT_TRUE(co_await waitFor([&] { return fs::exists(tmp.Path() / "done"); }));
        // A single "x" shows the refused start spawned nothing.
        EXPECT_EQ(readFile(tmp.Path() / "starts"), "x\n");  // one process only

        co_await pm.StopDS();
        // The DS is already stopped here, so StopAll writes only its opening and closing lines.
        co_await pm.StopAll();
        std::vector<std::string> want = {
            fmt::format("[proc] stopping DS (pid {}), sending interrupt...", pid),
            fmt::format("[proc] DS exited (pid {}): signal: interrupt", pid),
            fmt::format("[proc] DS stopped gracefully (pid {})", pid),
            "[proc] stopping all processes...",
            "[proc] all processes stopped",
        };
        EXPECT_EQ(stopLines(log), want);
        expectReaped(pid);
    }());
}

// Real timings: the grace period is part of what the log says.
TEST(ProcessManager, ChildIgnoringInterruptIsTerminatedAfterFiveSeconds) {
    TempDir tmp;
    // `trap '' INT` sets SIGINT to ignored, which carries across `exec` into sleep. `done` is
    // written after the trap, so the interrupt is only sent once it is ignored.
    writeScript(tmp.Path() / "stubborn.sh",
                "trap '' INT\n: > " + (tmp.Path() / "done").string() + "\nexec sleep 60\n");
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        ProcessManager pm(co_await asio::this_coro::executor);
        Config cfg = baseConfig();
        cfg.GamePath = (tmp.Path() / "stubborn.sh").string();
        EXPECT_TRUE(pm.StartGame(cfg).has_value());
        std::int64_t pid = pm.GamePid();
        EXPECT_TRUE(co_await waitFor([&] { return fs::exists(tmp.Path() / "done"); }));

        // Queries answer while the stop waits.
        bool runningMeanwhile = false;
        std::int64_t pidMeanwhile = 0;
        // Runs in parallel with the stop through the `&&` operator and looks at the manager one
        // second in, while the stop is still within its grace period.
        auto probe = [&]() -> asio::awaitable<void> {
            co_await Sleep(1s);
            runningMeanwhile = pm.IsGameRunning();
            pidMeanwhile = pm.GamePid();
        };
        // Both branches must finish, so this returns only after the forced kill and the reap.
        co_await (pm.StopAll() && probe());
        EXPECT_TRUE(runningMeanwhile);
        EXPECT_EQ(pidMeanwhile, pid);
        EXPECT_FALSE(pm.IsGameRunning());

        std::vector<std::string> want = {
            "[proc] stopping all processes...",
            fmt::format("[proc] stopping Game (pid {}), sending interrupt...", pid),
            fmt::format("[proc] Game didn't stop within 5s, force killing (pid {})", pid),
            fmt::format("[proc] Game exited (pid {}): signal: killed", pid),
            "[proc] all processes stopped",
        };
        EXPECT_EQ(stopLines(log), want);
        expectReaped(pid);
    }());
}

TEST(ProcessManager, StartFailuresLeaveTheSlotStopped) {
    TempDir tmp;
    // Canonical so the paths inside the expected error texts match what the manager reports.
    const fs::path T = fs::canonical(tmp.Path());
    writeScript(T / "noexec.sh", "exec true\n", fs::perms(0644));
    fs::create_directories(T / "folder");
    struct Case {
        std::string path, error;
    };
    // Path problems come back as the system's error text. A name with no slash that is not found
    // on the search path, the empty string included, gets the "executable file not found in $PATH"
    // wording.
    const std::vector<Case> cases = {
        {(T / "missing").string(), "start ds: " + (T / "missing").string() + ": No such file or directory"},
        {(T / "noexec.sh").string(), "start ds: " + (T / "noexec.sh").string() + ": Permission denied"},
        {(T / "folder").string(), "start ds: " + (T / "folder").string() + ": Is a directory"},
        {"no-such-program-here",
         "start ds: exec: \"no-such-program-here\": executable file not found in $PATH"},
        {"", "start ds: exec: \"\": executable file not found in $PATH"},
    };
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        ProcessManager pm(co_await asio::this_coro::executor, kShort);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            Config cfg = baseConfig();
            cfg.DSPath = c.path;
            auto r = pm.StartDS(cfg);
            EXPECT_FALSE(r.has_value());
            if (!r) {
                EXPECT_EQ(r.error().text, c.error);
            }
            // Each failure must leave the DS slot stopped with PID 0, so the next case can start
            // again.
            EXPECT_FALSE(pm.IsDSRunning());
            EXPECT_EQ(pm.DSPid(), 0);
        }
        Config cfg = baseConfig();
        cfg.GamePath = (T / "missing").string();
        auto r = pm.StartGame(cfg);
        EXPECT_FALSE(r.has_value());
        if (!r) {
            // The same failure on the game slot is prefixed "start game".
            EXPECT_EQ(r.error().text,
                      "start game: " + (T / "missing").string() + ": No such file or directory");
        }
        EXPECT_FALSE(log.HasPrefix("[proc] DS started"));
        co_await pm.StopAll();
    }());
}

TEST(ProcessManager, StopsWithNothingRunning) {
    LogCapture log;
    RunCo([&]() -> asio::awaitable<void> {
        ProcessManager pm(co_await asio::this_coro::executor, kShort);
        // Stopping empty slots one by one logs nothing, whereas StopAll always writes its opening
        // and closing lines.
        co_await pm.StopDS();
        co_await pm.StopGame();
        EXPECT_TRUE(log.Lines().empty());
        co_await pm.StopAll();
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[proc] stopping all processes...",
                                                         "[proc] all processes stopped"}));
    }());
}

}  // namespace
}  // namespace launcher

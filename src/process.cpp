#include "process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <boost/process/v2/environment.hpp>
#else
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "log.hpp"

namespace launcher {

namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

struct ProcessManager::Child {
    explicit Child(bp::process p) : proc(std::move(p)) {
#ifndef _WIN32
        // Signals go through a descriptor of this very process, so a signal sent after the
        // child was reaped fails instead of reaching whatever reuses its pid.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(proc.id()), 0));
#endif
    }
    ~Child() {
#ifndef _WIN32
        if (pidfd >= 0) ::close(pidfd);
#endif
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bp::process proc;
#ifndef _WIN32
    int pidfd = -1;
#endif
};

namespace {

using boost::system::error_code;

bool isSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool hasSeparator(std::string_view p) {
    for (char c : p)
        if (isSeparator(c)) return true;
    return false;
}

// The script test: the last three characters are exactly ".py".
bool isScript(std::string_view path) { return path.size() >= 3 && path.ends_with(".py"); }

// The path without its last element, cleaned; "." for a bare file name.
std::string dirPart(const std::string& path) {
    fs::path parent = fs::path(path).parent_path().lexically_normal();
    if (parent.empty()) return ".";
    return parent.string();
}

// Exists, is a regular file and may be executed: checked before spawning, so that a bad path
// becomes an error value instead of a forked child that fails in exec.
Result<> checkExecutable(const fs::path& exe) {
#ifdef _WIN32
    std::error_code ec;
    auto st = fs::status(exe, ec);
    if (ec) return Fail(exe.string(), error_code(ec.value(), boost::system::system_category()));
    if (fs::is_directory(st)) return Fail(exe.string(), make_error_code(boost::system::errc::is_a_directory));
    if (!fs::is_regular_file(st))
        return Fail(exe.string(), make_error_code(boost::system::errc::permission_denied));
    return {};
#else
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0)
        return Fail(exe.string(), error_code(errno, boost::system::system_category()));
    if (S_ISDIR(st.st_mode)) return Fail(exe.string(), make_error_code(boost::system::errc::is_a_directory));
    if (!S_ISREG(st.st_mode))
        return Fail(exe.string(), make_error_code(boost::system::errc::permission_denied));
    if (::access(exe.c_str(), X_OK) != 0)
        return Fail(exe.string(), error_code(errno, boost::system::system_category()));
    return {};
#endif
}

// A bare name through the search path; the current directory is never searched, also not
// through an empty or relative entry.
fs::path searchPath(const std::string& name) {
#ifdef _WIN32
    return fs::path(bp::environment::find_executable(name).string());
#else
    const char* env = std::getenv("PATH");
    std::string_view rest = env ? env : "";
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
#endif
}

// The program file to execute: a bare name is looked up, a path with a separator is taken from
// the launcher's working directory.
Result<fs::path> resolveProgram(const std::string& program) {
    fs::path exe;
    if (!hasSeparator(program)) {
        exe = searchPath(program);
        if (exe.empty())
            return Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(program)),
                         make_error_code(boost::system::errc::no_such_file_or_directory));
    } else {
        std::error_code ec;
        exe = fs::absolute(program, ec);
        if (ec) return Fail(program, error_code(ec.value(), boost::system::system_category()));
    }
    if (auto ok = checkExecutable(exe); !ok) return ok.error();
    return exe;
}

Result<> interruptChild(bp::process& proc, [[maybe_unused]] int pidfd) {
#ifdef _WIN32
    (void)proc;
    return MakeError("not supported by windows");
#else
    error_code ec;
    if (pidfd >= 0) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0) != 0)
            ec.assign(errno, boost::system::system_category());
    } else {
        proc.interrupt(ec);
    }
    if (ec) return MakeError(ec.message());
    return {};
#endif
}

// The result is ignored by the caller: a child that is already gone needs nothing.
void terminateChild(bp::process& proc, [[maybe_unused]] int pidfd) {
#ifdef _WIN32
    ::TerminateProcess(proc.native_handle(), 1);
#else
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else {
        error_code ignored;
        proc.terminate(ignored);
    }
#endif
}

// Why a child ended, empty for a clean exit: "exit status 3", "signal: killed".
std::string exitText(error_code ec, int code, [[maybe_unused]] int raw) {
    if (ec) return ec.message();
#ifndef _WIN32
    if (WIFSIGNALED(raw)) {
        std::string name = ::strsignal(WTERMSIG(raw));
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z' && (name.size() < 2 || name[1] > 'Z'))
            name[0] = static_cast<char>(name[0] - 'A' + 'a');
        std::string text = "signal: " + name;
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
#endif
    if (code == 0) return {};
    return fmt::format("exit status {}", code);
}

}  // namespace

ProcessManager::Slot::Slot(const char* l, const char* n) : label(l), name(n) {}
ProcessManager::Slot::~Slot() = default;

ProcessManager::ProcessManager(asio::any_io_executor ex, ProcessTimings t)
    : ex_(ex), timings_(t), watchers_(ex) {}

ProcessManager::~ProcessManager() = default;

Result<> ProcessManager::StartDS(const Config& cfg) { return start(ds_, cfg, true); }
Result<> ProcessManager::StartGame(const Config& cfg) { return start(game_, cfg, false); }

Result<> ProcessManager::start(Slot& slot, const Config& cfg, bool isDS) {
    if (slot.running) return MakeError(fmt::format("{} already running (pid {})", slot.name, slot.pid));

    const std::string& path = isDS ? cfg.DSPath : cfg.GamePath;
    std::string program;
    std::vector<std::string> args;
    std::string dir = ".";  // the launcher's own working directory
    if (isScript(path)) {
        Log("[proc] {} starting as Python script: {}", slot.label, path);
        program = "python";
        args = {path};
    } else {
        program = path;
        if (isDS) {
            args = {"-dedicated",
                    "-fsltx",
                    cfg.DSFsltx,
                    "--launcher-tcp",
                    fmt::format("127.0.0.1:{}", cfg.DSTCP),
                    "--launcher-udp",
                    fmt::format("127.0.0.1:{}", cfg.DSUDP)};
            dir = dirPart(path);
        } else {
            args = {"--launcher-tcp", fmt::format("127.0.0.1:{}", cfg.GameTCP), "--launcher-udp",
                    fmt::format("127.0.0.1:{}", cfg.GameUDP)};
            if (fs::path(path).is_absolute()) dir = dirPart(path);
        }
    }

    std::string what = fmt::format("start {}", slot.name);
    auto exe = resolveProgram(program);
    if (!exe) return Wrap(what, exe.error());

    std::unique_ptr<Child> child;
    try {
        // Output and errors stay the launcher's own streams; input is the null device.
        bp::process proc(ex_, exe->string(), args, bp::process_start_dir(dir),
                         bp::process_stdio{nullptr, {}, {}});
        child = std::make_unique<Child>(std::move(proc));
    } catch (const boost::system::system_error& e) {
        return Wrap(what, Fail(exe->string(), e.code()));
    }

    Child* c = child.get();
    slot.proc = std::move(child);
    slot.pid = c->proc.id();
    slot.running = true;
    Log("[proc] {} started, PID: {}", slot.label, slot.pid);
    watchers_.Spawn(watchProcess(slot, c), fmt::format("[proc] {} watcher", slot.label));
    return {};
}

// Ends when the child has ended and was reaped: the only place that reaps it.
asio::awaitable<void> ProcessManager::watchProcess(Slot& slot, Child* child) {
    auto [ec, code] = co_await child->proc.async_wait(kNoThrow);
    int raw = child->proc.native_exit_code();
    // Reaped: the handle must not look at this pid again (it may already name another process).
    if (!ec) (void)child->proc.detach();
    std::int64_t pid = slot.pid;
    slot.running = false;
    slot.proc.reset();
    std::string why = exitText(ec, code, raw);
    if (why.empty())
        Log("[proc] {} exited cleanly (pid {})", slot.label, pid);
    else
        Log("[proc] {} exited (pid {}): {}", slot.label, pid, why);
}

// Ends when the watcher has cleared the slot, or when the caller's race cancels it.
asio::awaitable<void> ProcessManager::waitForExit(Slot& slot, std::int64_t pid) {
    while (slot.running && slot.pid == pid) {
        co_await Sleep(timings_.pollPeriod);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

asio::awaitable<void> ProcessManager::stop(Slot& slot) {
    if (!slot.running || !slot.proc) co_return;
    const std::int64_t pid = slot.pid;
    Child* child = slot.proc.get();
    Log("[proc] stopping {} (pid {}), sending interrupt...", slot.label, pid);
#ifdef _WIN32
    const int pidfd = -1;
#else
    const int pidfd = child->pidfd;
#endif
    if (auto sent = interruptChild(child->proc, pidfd); !sent)
        Log("[proc] {} interrupt signal error: {}", slot.label, sent.error());

    auto r = co_await (waitForExit(slot, pid) || Sleep(timings_.stopGrace));
    if (r.index() == 0) {
        Log("[proc] {} stopped gracefully (pid {})", slot.label, pid);
        co_return;
    }
    Log("[proc] {} didn't stop within {}, force killing (pid {})", slot.label,
        FormatDuration(timings_.stopGrace), pid);
    // Only the child this stop interrupted: a child started since then is left alone.
    if (slot.proc && slot.pid == pid) {
#ifdef _WIN32
        terminateChild(slot.proc->proc, -1);
#else
        terminateChild(slot.proc->proc, slot.proc->pidfd);
#endif
    }
}

asio::awaitable<void> ProcessManager::StopDS() { co_await stop(ds_); }
asio::awaitable<void> ProcessManager::StopGame() { co_await stop(game_); }

asio::awaitable<void> ProcessManager::StopAll() {
    Log("[proc] stopping all processes...");
    co_await stop(ds_);
    co_await stop(game_);
    co_await watchers_.Wait();
    Log("[proc] all processes stopped");
}

bool ProcessManager::IsDSRunning() const { return ds_.running; }
bool ProcessManager::IsGameRunning() const { return game_.running; }
std::int64_t ProcessManager::DSPid() const { return ds_.running ? ds_.pid : 0; }
std::int64_t ProcessManager::GamePid() const { return game_.running ? game_.pid : 0; }

}  // namespace launcher

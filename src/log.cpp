#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace launcher {
namespace {

// The sinks and the lock that keeps lines whole. The logger is the one object that threads
// other than the io thread may touch (tests, the process child between fork and exec), so it
// takes a real lock.
struct Logger {
    std::mutex mu;
    std::FILE* file = nullptr;  // launcher.log, or none: then standard error alone
    bool toStderr = true;
    std::function<void(std::string_view)> observer;
    std::time_t stampSecond = -1;  // the second that `stamp` was formatted for
    char stamp[64] = {};           // "YYYY/MM/DD HH:MM:SS"
    fmt::memory_buffer line;
};

Logger& logger() {
    static Logger* l = new Logger();  // never destroyed: tasks may log during exit
    return *l;
}

// Formats the local date and time once per second; most lines reuse it.
void refreshStamp(Logger& l) {
    std::time_t now = std::time(nullptr);
    if (now == l.stampSecond) return;
    std::tm tm{};
    localtime_r(&now, &tm);
    std::snprintf(l.stamp, sizeof l.stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    l.stampSecond = now;
}

// Writes `l.line` (message already in it after the stamp) to the sinks. Caller holds the lock.
void emit(Logger& l, std::size_t messageStart) {
    if (l.line.size() == messageStart || l.line.data()[l.line.size() - 1] != '\n') l.line.push_back('\n');
    if (l.observer) {
        std::string_view msg(l.line.data() + messageStart, l.line.size() - messageStart - 1);
        l.observer(msg);
    }
    if (l.toStderr) {
        std::fwrite(l.line.data(), 1, l.line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    // A failed write to standard output ends the line: it does not reach the file either.
    if (std::fwrite(l.line.data(), 1, l.line.size(), stdout) != l.line.size()) return;
    if (std::fflush(stdout) != 0) return;
    if (l.file) {
        std::fwrite(l.line.data(), 1, l.line.size(), l.file);
        std::fflush(l.file);
    }
}

std::size_t startLine(Logger& l) {
    refreshStamp(l);
    l.line.clear();
    l.line.append(std::string_view(l.stamp, 19));
    l.line.push_back(' ');
    return l.line.size();
}

}  // namespace

bool LogOpenFile(const char* path) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !f) ::close(fd);
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.file = f;
    l.toStderr = (f == nullptr);
    return f != nullptr;
}

void LogCloseFile() {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    if (l.file) std::fclose(l.file);
    l.file = nullptr;
}

void LogLine(std::string_view message) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    std::size_t start = startLine(l);
    l.line.append(message);
    emit(l, start);
}

void LogFormatted(fmt::string_view format, fmt::format_args args) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    std::size_t start = startLine(l);
    fmt::vformat_to(std::back_inserter(l.line), format, args);
    emit(l, start);
}

void LogFatalLine(std::string_view message) {
    LogLine(message);
    std::_Exit(1);
}

void SetLogObserver(std::function<void(std::string_view)> observer) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.observer = std::move(observer);
}

std::string Redact(std::string_view token) {
    // Count four characters, not bytes, so a multi-byte character is never cut.
    std::size_t i = 0;
    int chars = 0;
    while (i < token.size() && chars < 4) {
        unsigned char c = static_cast<unsigned char>(token[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        ++chars;
    }
    if (i >= token.size()) return "***";
    return std::string(token.substr(0, i)) + "***";
}

std::string RedactURL(std::string_view url) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t q = url.find("token=", pos);
        // Only a query parameter counts: "token=" right after '?' or '&'.
        while (q != std::string_view::npos && (q == 0 || (url[q - 1] != '?' && url[q - 1] != '&')))
            q = url.find("token=", q + 1);
        if (q == std::string_view::npos) break;
        std::size_t valStart = q + 6;
        std::size_t valEnd = url.find_first_of("&#", valStart);
        if (valEnd == std::string_view::npos) valEnd = url.size();
        out.append(url.substr(pos, valStart - pos));
        out.append(Redact(url.substr(valStart, valEnd - valStart)));
        pos = valEnd;
    }
    out.append(url.substr(pos));
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) return "0s";
    std::string sign;
    unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    if (ns < 0) sign = "-";
    // Fraction digits of `v / unit` with trailing zeros removed.
    auto frac = [](unsigned long long v, unsigned long long unit, int digits) {
        unsigned long long whole = v / unit, rest = v % unit;
        std::string s = std::to_string(whole);
        if (rest) {
            std::string f = fmt::format("{:0{}}", rest, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s;
    };
    if (u < 1000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1000000ULL) return sign + frac(u, 1000ULL, 3) + "\u00b5s";
    if (u < 1000000000ULL) return sign + frac(u, 1000000ULL, 6) + "ms";
    unsigned long long secNs = u % 60000000000ULL;
    unsigned long long mins = u / 60000000000ULL;
    std::string out = sign;
    if (mins >= 60) out += std::to_string(mins / 60) + "h";
    if (mins > 0) out += std::to_string(mins % 60) + "m";
    return out + frac(secNs, 1000000000ULL, 9) + "s";
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\a': out += "\\a"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\v': out += "\\v"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Multi-byte UTF-8: keep a valid sequence as it is, escape a stray byte.
        std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace launcher

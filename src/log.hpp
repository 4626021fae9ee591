// The process-wide log: "YYYY/MM/DD HH:MM:SS message" to standard output and launcher.log,
// or to standard error alone when the file cannot be opened.
#pragma once

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace launcher {

// Opens `path` for appending (created 0644). On success lines go to standard output, then the
// file; on failure every line goes to standard error alone. Returns whether the file opened.
bool LogOpenFile(const char* path = "launcher.log");
void LogCloseFile();

// Writes one message as one whole line (a line feed is added unless present).
void LogLine(std::string_view message);
void LogFormatted(fmt::string_view format, fmt::format_args args);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
    LogFormatted(format, fmt::make_format_args(args...));
}

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void LogFatalLine(std::string_view message);
template <class... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> format, Args&&... args) {
    LogFatalLine(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Tests observe the messages (without the date and time) through this hook; it runs under the
// logger's lock, so it must not log.
void SetLogObserver(std::function<void(std::string_view)> observer);

// A lobby token as the log may show it: its first four characters and "***", or "***" alone
// for a token of four characters or fewer.
std::string Redact(std::string_view token);
// A URL with the value of its "token" query parameter redacted.
std::string RedactURL(std::string_view url);

// A duration with unit letters: "4s", "31.5s", "1m0.25s", "150ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// A text in double quotes with Go-style escapes, for %q.
std::string Quote(std::string_view s);

}  // namespace launcher

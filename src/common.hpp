// Shared vocabulary: errors as values, the nothrow completion token and a timer pause.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace launcher {

namespace asio = boost::asio;

// A failure: its full text ("start ds: exec: No such file or directory") and the innermost cause.
// Not constructible from a text alone, so that Result<std::string> converts from a text as a value.
struct Error {
    Error() = default;
    Error(std::string t, boost::system::error_code c) : text(std::move(t)), code(c) {}
    std::string text;
    boost::system::error_code code;
};

inline Error MakeError(std::string text) { return Error(std::move(text), {}); }

// "what: cause" from a system error code.
inline Error Fail(std::string_view what, boost::system::error_code ec) {
    return Error(fmt::format("{}: {}", what, ec.message()), ec);
}

// Prefixes what was being done; the cause stays available in `code`.
inline Error Wrap(std::string_view what, Error inner) {
    inner.text = fmt::format("{}: {}", what, inner.text);
    return inner;
}

// Called by boost::system::result::value() on an error; we never rely on it as control flow.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.text);
}

template <class T = void>
using Result = boost::system::result<T, Error>;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Pauses the calling coroutine; ends early only when the timer is cancelled.
inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kNoThrow);
}

}  // namespace launcher

template <>
struct fmt::formatter<launcher::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const launcher::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};

// Helpers shared by the tests: run a coroutine on a fresh io_context, paths, log capture.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"
#include "log.hpp"

namespace launcher::test {

inline const std::filesystem::path kSourceDir = LAUNCHER_SOURCE_DIR;
inline const std::filesystem::path kBinaryDir = LAUNCHER_BINARY_DIR;

// Runs one coroutine to completion on its own io_context; rethrows what it throws.
template <class T>
T RunCo(asio::awaitable<T> a) {
    asio::io_context ioc(1);
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    ioc.run();
    return f.get();
}

// Collects every log message (without date and time) while it lives.
class LogCapture {
public:
    LogCapture() {
        SetLogObserver([this](std::string_view m) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(m);
        });
    }
    ~LogCapture() { SetLogObserver(nullptr); }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool Has(std::string_view line) const {
        for (const auto& l : Lines())
            if (l == line) return true;
        return false;
    }
    bool HasPrefix(std::string_view prefix) const {
        for (const auto& l : Lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    int Count(std::string_view line) const {
        int n = 0;
        for (const auto& l : Lines())
            if (l == line) ++n;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// A fresh empty folder under the system's temporary folder, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace launcher::test

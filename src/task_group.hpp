// Counts the tasks of one component so that its Stop can wait for all of them.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "common.hpp"

namespace launcher {

// io thread only. Every component task is spawned through a group; none is detached.
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor ex);

    // Starts `task` on the group's executor and counts it until it ends, however it ends.
    void Spawn(asio::awaitable<void> task, std::string what);

    // Ends when no counted task is left (at once when none was ever spawned).
    asio::awaitable<void> Wait();

    std::size_t Count() const { return count_; }
    asio::any_io_executor Executor() { return idle_.get_executor(); }

private:
    asio::steady_timer idle_;
    std::size_t count_ = 0;
};

}  // namespace launcher

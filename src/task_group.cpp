/*
 * Counts spawned coroutines and wakes waiters through a timer that never expires: Spawn raises the
 * count, each completion lowers it and cancels the timer at zero, and Wait waits again while tasks
 * remain.
 */
#include "task_group.hpp"

#include <boost/asio/co_spawn.hpp>

#include "log.hpp"

namespace launcher {

TaskGroup::TaskGroup(asio::any_io_executor ex) : idle_(ex, asio::steady_timer::time_point::max()) {}

void TaskGroup::Spawn(asio::awaitable<void> task, std::string what) {
    ++count_;
    auto done = [this, what = std::move(what)](std::exception_ptr e) {
        if (e) {
            // A task that throws is a bug; say which one and keep the process running.
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                Log("[launcher] task {} ended unexpectedly: {}", what, ex.what());
            } catch (...) {
                Log("[launcher] task {} ended unexpectedly", what);
            }
        }
        // Cancelling leaves the expiry at max, so later waits still block until cancelled again.
        if (--count_ == 0) idle_.cancel();
    };
    asio::co_spawn(idle_.get_executor(), std::move(task), std::move(done));
}

asio::awaitable<void> TaskGroup::Wait() {
    while (count_ > 0) co_await idle_.async_wait(kNoThrow);
}

}  // namespace launcher

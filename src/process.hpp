// Starts, watches and stops the DS and the game, at most one of each.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common.hpp"
#include "config.hpp"
#include "task_group.hpp"

namespace launcher {

// How long a stop waits before it terminates, and how often it looks. Tests shorten them.
struct ProcessTimings {
    std::chrono::steady_clock::duration stopGrace = std::chrono::seconds(5);
    std::chrono::steady_clock::duration pollPeriod = std::chrono::milliseconds(100);
};

// Owns the two child processes and one watcher task per started child. io thread only: a start
// runs from its check of the slot to the new child's registration without a suspension point,
// so nothing can observe or change the slot half-way; stops and queries never block.
class ProcessManager {
public:
    explicit ProcessManager(asio::any_io_executor ex, ProcessTimings t = {});
    ~ProcessManager();
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;

    Result<> StartDS(const Config& cfg);
    Result<> StartGame(const Config& cfg);

    // Interrupt, wait up to the grace period, then terminate. Never fails; a stop of a slot that
    // is not running returns at once without a log line.
    asio::awaitable<void> StopDS();
    asio::awaitable<void> StopGame();
    // Both stops, then waits until every watcher has seen its child end.
    asio::awaitable<void> StopAll();

    bool IsDSRunning() const;
    bool IsGameRunning() const;
    // The pid while the slot runs, else 0.
    std::int64_t DSPid() const;
    std::int64_t GamePid() const;

private:
    struct Child;  // the operating-system process and its handles
    struct Slot {
        Slot(const char* l, const char* n);
        ~Slot();
        const char* label;  // "DS" or "Game"
        const char* name;   // "ds" or "game", for error texts
        std::unique_ptr<Child> proc;
        std::int64_t pid = 0;
        bool running = false;
    };

    Result<> start(Slot& slot, const Config& cfg, bool isDS);
    asio::awaitable<void> stop(Slot& slot);
    asio::awaitable<void> watchProcess(Slot& slot, Child* child);
    asio::awaitable<void> waitForExit(Slot& slot, std::int64_t pid);

    asio::any_io_executor ex_;
    ProcessTimings timings_;
    Slot ds_{"DS", "ds"};
    Slot game_{"Game", "game"};
    TaskGroup watchers_;
};

}  // namespace launcher

// The thread of a player, started on first use. What the thread and its callers share
// lives as long as the thread does, so a player that gives up on a thread stuck in the
// sound system can leave it behind, and go, without pulling anything from under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace soundcheck {

// What a player's thread shares with its callers; a player's own state derives from it.
struct SharedState {
    std::mutex mutex;
    std::condition_variable changed;
    bool thread_done = false;  // under mutex
};

class PlayerThread {
public:
    PlayerThread() = default;
    PlayerThread(const PlayerThread&) = delete;
    PlayerThread& operator=(const PlayerThread&) = delete;
    // A thread that has not ended by now is left to end on its own.
    ~PlayerThread()
    {
        if (thread_.joinable())
            thread_.detach();
    }

    // With the state's mutex held: starts `body(state)` on a thread of its own unless one
    // was started before. True while that thread runs; false once it has ended, or when
    // no thread can be had (a process or memory limit).
    template <class State>
    bool ensure(const std::shared_ptr<State>& state, void (*body)(State&))
    {
        if (thread_.joinable() || failed_ || joined_)
            return thread_.joinable() && !state->thread_done;
        try {
            thread_ = std::thread([state, body] {
                body(*state);
                std::lock_guard lock(state->mutex);
                state->thread_done = true;
                state->changed.notify_all();
            });
        } catch (...) {
            failed_ = true;
            return false;
        }
        return true;
    }

    bool started() const { return thread_.joinable(); }

    // With `lock` held on the state's mutex: waits for the thread to end, at most until
    // `deadline`, and joins it. False when it has not ended: it is left behind. Either
    // way no thread is started again: a player that has ended stays ended.
    bool join_by(std::unique_lock<std::mutex>& lock, SharedState& state,
                 std::chrono::steady_clock::time_point deadline)
    {
        joined_ = true;
        if (!thread_.joinable())
            return true;
        if (!state.changed.wait_until(lock, deadline, [&] { return state.thread_done; })) {
            thread_.detach();
            return false;
        }
        lock.unlock();
        thread_.join();
        lock.lock();
        return true;
    }

private:
    std::thread thread_;
    bool failed_ = false;
    bool joined_ = false;
};

}  // namespace soundcheck

// MessageBeep's engine: the alert plays on a thread of its own, beside the tune, and a
// sound system that stops answering cannot hold up the verdict.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace soundcheck {

class AlertPlayer {
public:
    AlertPlayer() = default;
    AlertPlayer(const AlertPlayer&) = delete;
    AlertPlayer& operator=(const AlertPlayer&) = delete;

    // Starts the warning sound: the theme's, or our own if the theme has none. True once
    // it is playing; false if nothing could be started within a bounded time.
    bool play();

    // Asks the alert thread to stop what still sounds and release the sound system.
    void stop();

    // Stops, then waits for that. False when the alert thread is stuck in the sound system
    // and cannot be joined.
    bool finish();

private:
    enum class Result { None, Started, Refused };

    void run();
    void report(bool started);

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned requests_ = 0;
    unsigned handled_ = 0;
    Result result_ = Result::None;
    bool done_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace soundcheck

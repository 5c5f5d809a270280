// MessageBeep's engine: the theme's warning sound plays on a thread of its own, beside the
// tune, and a sound system that stops answering cannot hold up the verdict. Once the sound
// has played, the alert lets go of the sound system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace soundcheck {

class AlertPlayer {
public:
    using Clock = std::chrono::steady_clock;

    // `fallback` plays our own alert when the theme's cannot be played, within the time
    // it is given; true when it started.
    explicit AlertPlayer(std::function<bool(Clock::duration)> fallback);
    AlertPlayer(const AlertPlayer&) = delete;
    AlertPlayer& operator=(const AlertPlayer&) = delete;

    // Starts the warning sound: the theme's, or our own. True once it is playing; false
    // if nothing could be started within a bounded time.
    bool play();

    // Stops what still sounds and lets go of the sound system, now.
    void release();

    // Releases, then ends the alert thread. False when it is stuck in the sound system and
    // cannot be joined.
    bool finish();

private:
    enum class Result { None, Started, Refused };

    void run();

    std::function<bool(Clock::duration)> fallback_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    Result result_ = Result::None;
    bool release_ = false;
    bool finished_ = false;
    bool stop_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace soundcheck

#include "alert_player.h"

#include "theme_alert.h"

namespace soundcheck {

namespace {

using namespace std::chrono_literals;

// Longest wait for the sound system's answer. A healthy one takes milliseconds; a starved
// or cold-started machine (everything loaded from disk) can take seconds and is not
// broken; a frozen server must still not hold the run for long.
constexpr auto kAnswerBound = 3s;
// How long our own alert may take to start once the theme's has been refused: the
// device it plays on is usually open by then.
constexpr auto kFallbackBound = 500ms;
// How long after the theme's sound has ended its context is destroyed.
constexpr auto kAfterFinish = 100ms;
// Longest wait for the sound system to let go of the alert at the end of the run.
constexpr auto kReleaseBound = 300ms;

}  // namespace

AlertPlayer::AlertPlayer(std::function<bool(Clock::duration)> fallback) : fallback_(std::move(fallback)) {}

bool AlertPlayer::play()
{
    const auto start = Clock::now();
    std::unique_lock lock(mutex_);
    if (stop_)
        return false;
    if (!thread_.joinable() && !done_) {
        try {
            thread_ = std::thread(&AlertPlayer::run, this);
        } catch (...) {
            return false;  // no thread to be had: nothing could be started
        }
    }
    requested_ = true;
    result_ = Result::None;
    release_ = false;
    changed_.notify_all();
    if (!changed_.wait_until(lock, start + kAnswerBound, [&] { return result_ != Result::None; }))
        return false;  // no answer: the sound system is stuck, our own alert would be too
    if (result_ == Result::Started)
        return true;
    lock.unlock();
    return fallback_ && fallback_(kFallbackBound);
}

void AlertPlayer::run()
{
    ThemeAlert theme;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || requested_ || release_ || finished_; });
        if (stop_)
            break;
        if (requested_) {
            requested_ = false;
            lock.unlock();
            const bool started = theme.start([this] {
                std::lock_guard finished(mutex_);
                finished_ = true;
                changed_.notify_all();
            });
            lock.lock();
            result_ = started ? Result::Started : Result::Refused;
            changed_.notify_all();
        }
        if (finished_) {
            // libcanberra calls back before its own thread is done with the sound: give
            // it a moment before its module goes away with the context.
            finished_ = false;
            changed_.wait_for(lock, kAfterFinish, [&] { return stop_ || requested_; });
            release_ = true;
        }
        if (release_) {
            release_ = false;
            lock.unlock();
            theme.release();
            lock.lock();
        }
    }
    lock.unlock();
    theme.release();
    lock.lock();
    done_ = true;
    changed_.notify_all();
}

void AlertPlayer::release()
{
    std::lock_guard lock(mutex_);
    release_ = true;
    changed_.notify_all();
}

bool AlertPlayer::finish()
{
    std::unique_lock lock(mutex_);
    stop_ = true;
    changed_.notify_all();
    if (!thread_.joinable())
        return true;
    if (!changed_.wait_for(lock, kReleaseBound, [&] { return done_; }))
        return false;
    lock.unlock();
    thread_.join();
    return true;
}

}  // namespace soundcheck

#include "alert_player.h"

#include "builtin_alert.h"
#include "theme_alert.h"

#include <chrono>

namespace soundcheck {

namespace {

using namespace std::chrono_literals;

// Longest wait for the sound system to start the alert; a healthy one takes milliseconds.
constexpr auto kStartTimeout = 500ms;
// Longest wait for the sound system to let go of the alert at the end of the run.
constexpr auto kReleaseTimeout = 300ms;

}  // namespace

bool AlertPlayer::play()
{
    std::unique_lock lock(mutex_);
    if (!thread_.joinable())
        thread_ = std::thread(&AlertPlayer::run, this);
    const unsigned request = ++requests_;
    result_ = Result::None;
    changed_.notify_all();
    changed_.wait_for(lock, kStartTimeout, [&] { return handled_ >= request && result_ != Result::None; });
    return handled_ >= request && result_ == Result::Started;
}

void AlertPlayer::report(bool started)
{
    std::lock_guard lock(mutex_);
    ++handled_;
    result_ = started ? Result::Started : Result::Refused;
    changed_.notify_all();
}

void AlertPlayer::run()
{
    {
        ThemeAlert theme;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || requests_ > handled_; });
            if (stop_)
                break;
            lock.unlock();
            if (theme.start())
                report(true);
            else
                play_builtin_alert(stop_, [&](bool started) { report(started); });
            lock.lock();
        }
    }  // the theme's sound is released here, even if it still plays
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

void AlertPlayer::stop()
{
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
}

bool AlertPlayer::finish()
{
    stop();
    std::unique_lock lock(mutex_);
    if (!thread_.joinable())
        return true;
    if (!changed_.wait_for(lock, kReleaseTimeout, [&] { return done_; }))
        return false;
    lock.unlock();
    thread_.join();
    return true;
}

}  // namespace soundcheck

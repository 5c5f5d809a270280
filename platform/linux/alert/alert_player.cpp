#include "alert/alert_player.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace soundcheck {

namespace {

using namespace std::chrono_literals;

// How long after the theme's sound has ended its context is destroyed.
constexpr auto kAfterFinish = 100ms;
// Longest wait for the sound system to let go of the alert at the end of the run.
constexpr auto kReleaseBound = 300ms;
// How much nicer than the tune's threads the alert's run.
constexpr int kYield = 5;

}  // namespace

AlertPlayer::AlertPlayer(std::function<std::unique_ptr<AlertSound>()> make_sound,
                         std::function<bool(Clock::time_point)> fallback)
    : fallback_(std::move(fallback))
{
    state_->make_sound = std::move(make_sound);
}

AlertPlayer::~AlertPlayer()
{
    finish();
}

bool AlertPlayer::play(Clock::time_point deadline)
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.stop || !thread_.ensure(state_, &AlertPlayer::run))
        return false;  // no thread to be had: nothing could be started
    s.requested = true;
    s.given_up = false;
    s.result = Result::None;
    s.release = false;
    s.changed.notify_all();
    // A healthy sound system answers in milliseconds; a starved or cold-started machine
    // (everything loaded from disk) can take seconds and is not broken; a frozen server
    // must still not hold the run past the deadline.
    if (!s.changed.wait_until(lock, deadline, [&] { return s.result != Result::None; })) {
        // No answer: the sound system is stuck, our own alert would be too. A sound that
        // starts after all is stopped at once.
        s.given_up = true;
        return false;
    }
    if (s.result == Result::Started)
        return true;
    lock.unlock();
    return fallback_ && fallback_(deadline);
}

void AlertPlayer::run(State& s)
{
    // The theme's sound, and the threads libcanberra starts for it, yield to the tune's:
    // on a slow or busy machine, loading and starting the alert must not starve the tones.
    const pid_t self = gettid();
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (errno == 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(nice + kYield, 19));
    std::unique_ptr<AlertSound> theme;
    try {
        theme = s.make_sound();
    } catch (...) {
        // Out of memory: every request is refused, and our own alert may still play.
    }
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return s.stop || s.requested || s.release || s.finished; });
        if (s.stop)
            break;
        if (s.requested) {
            s.requested = false;
            lock.unlock();
            const bool started = theme && theme->start([&s] {
                std::lock_guard finished(s.mutex);
                s.finished = true;
                s.changed.notify_all();
            });
            lock.lock();
            s.result = started ? Result::Started : Result::Refused;
            s.release = s.release || (started && s.given_up);
            s.changed.notify_all();
        }
        if (s.finished) {
            // libcanberra calls back before its own thread is done with the sound: give
            // it a moment before its module goes away with the context.
            s.finished = false;
            s.changed.wait_for(lock, kAfterFinish, [&] { return s.stop || s.requested; });
            s.release = true;
        }
        if (s.release) {
            s.release = false;
            lock.unlock();
            if (theme)
                theme->release();
            lock.lock();
        }
    }
    lock.unlock();
    theme.reset();
    lock.lock();
}

void AlertPlayer::release()
{
    std::lock_guard lock(state_->mutex);
    state_->release = true;
    state_->changed.notify_all();
}

bool AlertPlayer::finish()
{
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    return thread_.join_by(lock, *state_, Clock::now() + kReleaseBound);
}

}  // namespace soundcheck

// The callers' side of the tone engine: requests, and the bounded waits for their answers.
#include "tone_player.h"

#include "player_timing.h"

#include <algorithm>

namespace soundcheck {

TonePlayer::TonePlayer(OutputOpener open, std::function<void()> device_busy)
    : open_(std::move(open)), device_busy_(std::move(device_busy))
{
}

TonePlayer::~TonePlayer()
{
    interrupt();
    if (finish())
        return;
    // Stuck in the sound system: it keeps what it uses, we cannot wait for it.
    if (thread_.joinable())
        thread_.detach();
}

bool TonePlayer::ensure_thread()
{
    if (thread_.joinable() || thread_done_)
        return !thread_done_;
    if (thread_failed_)
        return false;
    try {
        thread_ = std::thread(&TonePlayer::run, this);
    } catch (...) {
        // No thread to be had (a process or memory limit): no sound, but no crash.
        thread_failed_ = true;
        return false;
    }
    return true;
}

void TonePlayer::prepare()
{
    std::lock_guard lock(mutex_);
    if (!ensure_thread())
        return;
    prepare_ = true;
    changed_.notify_all();
}

bool TonePlayer::wait_until_open(Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    if (!ensure_thread())
        return false;
    // Called once the alert plays, so the sound system works: a refusal now is most likely
    // the alert holding what the tones need (descriptors, the device), until it lets go.
    changed_.wait_until(lock, deadline, [&] { return interrupted_ || rate_ != 0; });
    return rate_ != 0 && !interrupted_;
}

bool TonePlayer::play(std::uint32_t frequency, std::uint32_t duration_ms)
{
    const auto start = Clock::now();
    const auto nominal_end = start + std::chrono::milliseconds(duration_ms);
    if (duration_ms == 0)
        return true;

    std::unique_lock lock(mutex_);
    if (interrupted_ || finishing_ || !ensure_thread()) {
        lock.unlock();
        if (!interrupted_)
            std::this_thread::sleep_until(nominal_end);  // the tune keeps its timing in silence
        return false;
    }
    const std::uint64_t serial = ++tone_serial_;
    tone_frequency_ = frequency;
    tone_ms_ = duration_ms;
    tone_new_ = true;
    changed_.notify_all();

    for (;;) {
        const auto lead = rate_ ? time_of(lead_, rate_) : kMaxLead;
        const auto earliest = nominal_end - lead;
        const bool begun = begun_serial_ == serial;
        const auto now = Clock::now();
        if (interrupted_)
            break;
        // When the device thread looks late (a slow or busy machine), what it last saw
        // heard goes on playing meanwhile: reckon it on by the clock, a little, so that
        // the next tone is still queued in time.
        const auto seen = std::chrono::duration_cast<std::chrono::microseconds>(
            std::min<Clock::duration>(now - heard_at_, kReckonAhead));
        const std::uint64_t heard = !streaming_ ? heard_ : std::min(written_, heard_ + frames_in(seen, rate_));
        const bool heard_all = begun && heard + lead_ >= begun_end_;
        if (heard_all && now >= earliest)
            break;
        // A tone that has not begun by its end is lost (the tune keeps its time in
        // silence); one that has may run late, while the device makes progress, up to
        // the overrun bound.
        const auto give_up = begun ? std::max(earliest, std::min(nominal_end + kOverrun, last_progress_ + kStall))
                                   : nominal_end;
        if (now >= give_up)
            break;
        waiting_for_ = begun ? begun_end_ : 0;
        auto wake = heard_all ? earliest : give_up;
        if (begun && streaming_ && !heard_all && rate_) {
            // When the clock says the rest has been heard, unless the device thread says so first.
            wake = std::min(wake, now + time_of(begun_end_ - lead_ - heard, rate_));
        }
        changed_.wait_until(lock, wake);
    }
    waiting_for_ = 0;
    const bool played = begun_serial_ == serial && heard_ > begun_start_ && carries(rate_, frequency);
    // Whatever is left of it stops here (within a fade), so the next tone starts on time.
    cut_serial_ = serial;
    changed_.notify_all();
    return played;
}

bool TonePlayer::play_alert(Clock::duration bound)
{
    std::unique_lock lock(mutex_);
    if (interrupted_ || finishing_ || !ensure_thread())
        return false;
    const std::uint64_t serial = ++alert_serial_;
    alert_new_ = true;
    changed_.notify_all();
    // A device that cannot be had (not a busy one) is an answer: no need to wait it out.
    const std::uint64_t failures = open_failures_;
    return changed_.wait_for(lock, bound, [&] {
        return interrupted_ || (alert_begun_ == serial && written_ > alert_start_) ||
               (open_failures_ > failures && !transient_open_error(last_open_error_));
    }) && !interrupted_ && alert_begun_ == serial && written_ > alert_start_;
}

void TonePlayer::interrupt()
{
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
}

bool TonePlayer::finish()
{
    std::unique_lock lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
    if (!thread_.joinable())
        return true;
    // The device thread ends once all is heard or the device stalls; if it cannot even
    // do that, it is stuck in the sound system and we leave it behind.
    const auto asked = Clock::now();
    while (!thread_done_) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        if (!thread_done_ && Clock::now() > std::max(last_progress_ + kStall, asked) + kCloseGrace)
            return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

}  // namespace soundcheck

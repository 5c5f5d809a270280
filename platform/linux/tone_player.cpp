// The callers' side of the tone engine: requests, and the bounded waits for their answers.
#include "tone_player.h"

#include "player_timing.h"

#include <algorithm>
#include <thread>

namespace soundcheck {

TonePlayer::TonePlayer(OutputOpener open, std::function<void()> device_busy)
    : state_(std::make_shared<EngineState>(std::move(open), std::move(device_busy)))
{
}

TonePlayer::~TonePlayer()
{
    interrupt();
    finish();
}

bool TonePlayer::running()
{
    return thread_.ensure(state_, &run_device);
}

void TonePlayer::withdraw(std::uint64_t id, bool silence)
{
    auto& s = *state_;
    outstanding_.erase(id);
    const auto pending = std::find_if(s.requests.begin(), s.requests.end(), [&](const Request& r) { return r.id == id; });
    if (pending != s.requests.end())
        s.requests.erase(pending);
    else
        s.withdrawals.push_back({id, silence});
    s.changed.notify_all();
}

void TonePlayer::prepare()
{
    std::lock_guard lock(state_->mutex);
    if (!running())
        return;
    state_->prepare = true;
    opens_at_prepare_ = state_->opens;
    state_->changed.notify_all();
}

bool TonePlayer::wait_until_open(Clock::time_point deadline)
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!running())
        return false;
    // Called once the alert plays, so the sound system works: a refusal now is most likely
    // the alert holding what the tones need (descriptors, the device), until it lets go.
    // A device that opened and was lost again while the alert took its time to start did
    // open: the first tone opens it again.
    const auto opened = [&] { return s.progress.rate != 0 || s.opens > opens_at_prepare_; };
    s.changed.wait_until(lock, deadline, [&] { return interrupted_ || opened(); });
    return opened() && !interrupted_;
}

bool TonePlayer::play(std::uint32_t frequency, std::uint32_t duration_ms)
{
    const auto nominal_end = Clock::now() + std::chrono::milliseconds(duration_ms);
    if (duration_ms == 0)
        return true;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (interrupted_ || s.finishing || !running()) {
        const bool keep_time = !interrupted_;
        lock.unlock();
        if (keep_time)
            std::this_thread::sleep_until(nominal_end);  // the tune keeps its timing in silence
        return false;
    }
    const std::uint64_t id = ++last_id_;
    outstanding_.insert(id);
    s.requests.push_back({Request::Kind::Tone, id, frequency, duration_ms});
    s.changed.notify_all();

    const bool heard_all = wait_for_tone(lock, id, nominal_end);
    // (The rate is not asked here: the device may be opening anew.)
    const bool played = s.tone_id == id && heard_by_now(s.progress, Clock::now()) > s.tone_start && !s.tone_silent;
    // Heard but for its lead, the rest of it plays on; otherwise the call gives up on it.
    if (heard_all)
        outstanding_.erase(id);
    else if (outstanding_.count(id))
        withdraw(id, true);
    return played;
}

bool TonePlayer::wait_for_tone(std::unique_lock<std::mutex>& lock, std::uint64_t id, Clock::time_point nominal_end)
{
    auto& s = *state_;
    bool heard_all = false;
    for (;;) {
        if (!outstanding_.count(id))
            break;  // interrupted
        const auto now = Clock::now();
        const bool begun = s.tone_id == id;
        const auto lead = s.progress.rate ? time_of(s.lead, s.progress.rate) : kMaxLead;
        const auto earliest = nominal_end - lead;
        const std::uint64_t heard = heard_by_now(s.progress, now);
        heard_all = begun && heard + s.lead >= s.tone_end;
        if (heard_all && now >= earliest)
            break;
        // A tone that has not begun by its end is lost (the tune keeps its time in
        // silence); one that has may run late, while the device makes progress, up to
        // the overrun bound.
        const auto give_up = begun ? std::max(earliest, std::min(nominal_end + kOverrun, s.last_progress + kStall))
                                   : nominal_end;
        if (now >= give_up)
            break;
        // The device thread looks at the device again in time to say it, once it knows:
        // woken only if it would look too late (each wake-up costs a little on a slow
        // machine, and it naps for at most a short while).
        if (const std::uint64_t frame = begun ? s.tone_end : 0; frame != s.waiting_for) {
            s.waiting_for = frame;
            const std::uint64_t to_hear = frame - std::min(frame, heard + s.lead);
            const auto due = s.progress.rate ? now + time_of(to_hear, s.progress.rate) : now;
            if (frame != 0 && s.looks_by > due)
                s.changed.notify_all();
        }
        auto wake = heard_all ? earliest : give_up;
        if (begun && s.progress.streaming && !heard_all) {
            // When the clock says the rest has been heard, unless the device thread says so first.
            wake = std::min(wake, now + time_of(s.tone_end - s.lead - heard, s.progress.rate));
        }
        s.changed.wait_until(lock, wake);
    }
    s.waiting_for = 0;
    return heard_all;
}

bool TonePlayer::play_alert(Clock::time_point deadline)
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (interrupted_ || s.finishing || !running())
        return false;
    const std::uint64_t id = ++last_id_;
    outstanding_.insert(id);
    s.requests.push_back({Request::Kind::Alert, id, 0, 0});
    s.changed.notify_all();
    // A device that cannot be had (not a busy one) is an answer: no need to wait it out.
    const std::uint64_t failures = s.open_failures;
    const auto sounds = [&] { return s.alert_id == id && s.progress.written > s.alert_start; };
    s.changed.wait_until(lock, deadline, [&] {
        return !outstanding_.count(id) || sounds() ||
               (s.open_failures > failures && !transient_open_error(s.last_open_error));
    });
    const bool started = outstanding_.count(id) && sounds();
    if (outstanding_.count(id)) {
        if (started)
            outstanding_.erase(id);
        else
            withdraw(id, true);
    }
    return started;
}

void TonePlayer::interrupt()
{
    std::lock_guard lock(state_->mutex);
    interrupted_ = true;
    while (!outstanding_.empty())
        withdraw(*outstanding_.begin(), true);
    state_->changed.notify_all();
}

bool TonePlayer::finish()
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.finishing = true;
    s.changed.notify_all();
    // The device thread ends once what was queued has been heard; if it cannot even do
    // that, it is stuck in the sound system and we leave it behind.
    return thread_.join_by(lock, s, Clock::now() + kFinishBound);
}

}  // namespace soundcheck

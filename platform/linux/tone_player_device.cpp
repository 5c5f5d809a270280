// The device thread of the tone engine: opens the device (again, when it is gone), renders
// what callers asked for into the room the device has, and keeps account of what has been
// heard. It owns the renderer and the device; callers see only what it publishes.
#include "player_timing.h"
#include "tone_player.h"

#include <algorithm>
#include <cerrno>

namespace soundcheck {

namespace {

// Fade a held tone end out once the device holds less than this: the caller then has the
// rest of its lead to queue the next tone.
constexpr auto kHoldFloor = 12ms;
// What is kept queued while no tone sounds (silence, or our alert alone): enough to keep
// the stream running between two calls, little enough not to delay the next tone.
constexpr auto kIdleLead = 20ms;
// Silence after the last sound: some servers cut a stream's last milliseconds
// (pipewire-pulse about 5.5 ms).
constexpr auto kEndPad = 10ms;
// A device left with nothing to play for this long is closed; the next sound opens it.
constexpr auto kIdleClose = 1s;
// Slack on the device's own account of what it still has to play, at the end.
constexpr auto kDrainMargin = 20ms;
// How often a device that refuses to open is tried again.
constexpr auto kOpenRetry = 20ms;
// Errors that ALSA cannot recover from, for this long, mean the stream is gone.
constexpr auto kGoneAfter = 200ms;
// How much longer than the device had queued the thread may be away before the stream is
// taken to have run dry.
constexpr auto kAwayMargin = 200ms;
// The longest the thread sleeps while it has a stream.
constexpr auto kLongestNap = 100ms;

}  // namespace

bool transient_open_error(int error)
{
    return error == -EBUSY || error == -EAGAIN || error == -ECONNREFUSED;
}

void TonePlayer::run()
{
    run_device();
    std::lock_guard lock(mutex_);
    thread_done_ = true;
    changed_.notify_all();
}

void TonePlayer::take_requests(ToneRenderer& renderer)
{
    // A tone that began is the one last handed to the renderer.
    if (renderer.tone_serial() != begun_renderer_serial_) {
        begun_renderer_serial_ = renderer.tone_serial();
        begun_serial_ = queued_serial_;
        begun_start_ = renderer.tone_start();
    }
    if (cut_serial_ != 0) {
        if (cut_serial_ == queued_serial_)
            renderer.cut_tone();
        cut_serial_ = 0;
    }
    if (tone_new_) {
        renderer.queue_tone(tone_frequency_, frames_for(renderer.rate(), tone_ms_));
        queued_serial_ = tone_serial_;
        tone_new_ = false;
    }
    if (begun_serial_ == queued_serial_)
        begun_end_ = renderer.tone_end();
    if (alert_new_) {
        renderer.start_alert();
        alert_new_ = false;
        alert_begun_ = alert_serial_;
        alert_start_ = renderer.alert_start();
    }
}

void TonePlayer::run_device()
{
    ToneRenderer renderer(48000);
    std::unique_ptr<AudioOutput> out;
    std::vector<Sample> staged;      // rendered but not yet taken by the device
    std::size_t staged_len = 0;
    std::uint64_t period = 0;
    std::uint64_t buffer = 0;
    bool streaming = false;          // the device plays, and its clock runs
    std::uint64_t clock_base = 0;    // what had been heard when it started
    Clock::time_point clock_start{};
    Clock::time_point error_since{};
    Clock::time_point idle_since{};
    Clock::time_point drained_by{};
    std::uint64_t end_of_sound = 0;  // at the end: where the last sound and its padding end

    std::unique_lock lock(mutex_);
    // What the device held and what was staged is lost: go on after silence.
    const auto lose_queued = [&] {
        staged_len = 0;
        written_ = heard_ = renderer.position();
        streaming = false;
        renderer.after_gap();
    };
    // The device ran dry or was suspended: what it held is gone, but what we had not yet
    // handed over plays on, faded in after the silence.
    const auto resume_after_gap = [&] {
        const std::size_t fade = renderer.fade_frames();
        if (staged_len < fade) {
            lose_queued();
            return;
        }
        fade_in(staged.data(), fade);
        written_ = heard_ = renderer.position() - staged_len;
        streaming = false;
    };
    const auto close = [&] {
        lock.unlock();
        out.reset();  // may take a while on a server that went away
        lock.lock();
        lose_queued();
        error_since = idle_since = drained_by = {};
    };

    Clock::time_point last_look = Clock::now();
    for (;;) {
        take_requests(renderer);

        if (!out) {
            if (finishing_)
                return;
            if (!renderer.sounding() && !prepare_) {
                changed_.wait(lock);
                continue;
            }
            lock.unlock();
            int error = 0;
            auto opened = open_(error);
            if (!opened && error == -EBUSY && device_busy_)
                device_busy_();
            lock.lock();
            if (!opened) {
                ++open_failures_;
                last_open_error_ = error;
                changed_.notify_all();
                // Busy, refused or absent: try again while there is something to play.
                changed_.wait_for(lock, kOpenRetry);
                continue;
            }
            out = std::move(opened);
            prepare_ = false;
            renderer.set_rate(out->rate());
            rate_ = out->rate();
            period = std::max<std::uint64_t>(out->period_frames(), 1);
            buffer = std::max<std::uint64_t>(out->buffer_frames(), 2 * period);
            lead_ = std::max(std::min(period, frames_in(kMaxLead, rate_)), 2 * renderer.fade_frames() + 1);
            staged.assign(buffer, 0);
            lose_queued();
            last_progress_ = Clock::now();
            changed_.notify_all();
            continue;
        }

        // Away for longer than the device had to play (the process was stopped, or
        // starved): it ran dry, whether or not it says so, and some servers then wait for
        // a full buffer before they play again. Start afresh, before rendering more.
        if (streaming && Clock::now() - last_look > time_of(written_ - heard_, rate_) + kAwayMargin) {
            close();
            continue;
        }

        // At the end: fade out what sounds; silence pads it once it has ended.
        if (finishing_ && renderer.holding())
            renderer.end_hold();
        const bool finishing = finishing_;
        const std::uint64_t heard_before = heard_;
        lock.unlock();

        // Render what there is room for and hand the device what it takes, unlocked:
        // a plugin may take its time.
        const std::uint64_t ahead = renderer.position() - heard_before;
        const std::uint64_t space = staged.size() - staged_len;
        // Tones fill the buffer; our alert alone only a little of it, so that the first
        // tone, which comes a moment later, is not queued behind it.
        const std::uint64_t fill = renderer.tone_sounding() ? buffer : frames_in(kIdleLead, rate_);
        if (renderer.sounding() && ahead < fill)
            staged_len += renderer.render(staged.data() + staged_len, std::min(space, fill - ahead));
        if (!renderer.sounding()) {
            std::uint64_t silence = 0;
            if (finishing) {
                if (end_of_sound == 0)
                    end_of_sound = renderer.position() + frames_in(kEndPad, rate_);
                silence = end_of_sound - std::min(end_of_sound, renderer.position());
            } else if (written_ > 0 || staged_len > 0) {
                // Nothing to play: a little silence at a time keeps a running stream
                // going without delaying the next sound by much.
                const std::uint64_t idle_lead = frames_in(kIdleLead, rate_);
                const std::uint64_t now_ahead = renderer.position() - heard_before;
                silence = now_ahead < idle_lead ? idle_lead - now_ahead : 0;
            }
            silence = std::min<std::uint64_t>(silence, staged.size() - staged_len);
            staged_len += renderer.render_silence(staged.data() + staged_len, silence);
        }
        int error = 0;
        long taken = 0;
        if (staged_len > 0) {
            const long room = out->room();
            if (room < 0) {
                error = static_cast<int>(room);
            } else if (room > 0) {
                taken = out->write(staged.data(), std::min<std::size_t>(staged_len, room));
                if (taken < 0) {
                    error = static_cast<int>(taken);
                    taken = 0;
                } else if (taken > 0) {
                    std::copy(staged.begin() + taken, staged.begin() + staged_len, staged.begin());
                    staged_len -= taken;
                    if (const int e = out->start(); e < 0)
                        error = e;
                }
            }
        }
        long delay = 0;
        if (!error && (delay = out->delay()) < 0) {
            error = static_cast<int>(delay);
            delay = 0;
        }
        const int recovered = error ? out->recover(error) : 1;
        lock.lock();

        const auto now = Clock::now();
        last_look = now;
        written_ += static_cast<std::uint64_t>(taken);
        if (taken > 0 && !streaming) {
            streaming = true;
            clock_base = heard_;
            clock_start = now;
        }
        // Heard: what the device says, but never more than its time allows: a device
        // that swallows data at once does not make tones shorter.
        const std::uint64_t by_clock = streaming ? clock_base + frames_in(std::chrono::duration_cast<std::chrono::microseconds>(now - clock_start), rate_) : heard_;
        std::uint64_t by_device = written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(delay));
        if (error) {
            if (recovered == 0) {
                // An underrun or a suspend: the stream goes on after silence.
                resume_after_gap();
                by_device = heard_;
            } else {
                // Not one ALSA recovers from. Some plugins err for a moment right after a
                // recovery; errors that last mean the stream is gone: open it anew.
                if (error_since == Clock::time_point{})
                    error_since = now;
                if (error == -ENODEV || error == -EBADFD || now - error_since > kGoneAfter) {
                    close();
                    continue;
                }
                by_device = by_clock;  // meanwhile, go by the clock
            }
        } else {
            error_since = {};
        }
        const std::uint64_t heard = std::min({by_device, by_clock, written_});
        if (heard > heard_) {
            heard_ = heard;
            last_progress_ = now;
        }
        heard_at_ = now;
        streaming_ = streaming && !error;
        take_requests(renderer);
        changed_.notify_all();

        // Between two tones: fade the held end out when the next tone has not come in time.
        const std::uint64_t to_hear = written_ - heard_ + staged_len;
        if (renderer.holding() && to_hear < frames_in(kHoldFloor, rate_)) {
            renderer.end_hold();
            continue;
        }
        if (end_of_sound != 0 && renderer.position() >= end_of_sound && staged_len == 0) {
            if (drained_by == Clock::time_point{})
                drained_by = now + time_of(written_ - heard_, rate_) + kDrainMargin;
            if (heard_ >= written_ || now > drained_by || now > last_progress_ + kStall) {
                lock.unlock();
                out.reset();
                lock.lock();
                return;
            }
        } else if (finishing_ && now > last_progress_ + kStall) {
            lock.unlock();
            out.reset();
            lock.lock();
            return;
        }
        if (!renderer.sounding() && !finishing_ && !tone_new_ && !alert_new_) {
            if (idle_since == Clock::time_point{})
                idle_since = now;
            if (now - idle_since > kIdleClose) {
                close();
                continue;
            }
        } else {
            idle_since = {};
        }

        // Sleep until the next thing is due: a top-up, a held end to decide, a caller's
        // frame heard, the end drained; a new request wakes us at once.
        std::uint64_t due = frames_in(kLongestNap, rate_);
        const std::uint64_t now_ahead = renderer.position() - heard_;
        if (renderer.tone_sounding() && !renderer.holding())
            due = std::min(due, now_ahead > buffer - period ? now_ahead - (buffer - period) : 0);
        if (renderer.holding())
            due = std::min(due, to_hear - frames_in(kHoldFloor, rate_));
        if (waiting_for_ > heard_ + lead_)
            due = std::min(due, waiting_for_ - lead_ - heard_);
        if (end_of_sound != 0)
            due = std::min(due, std::max<std::uint64_t>(written_ - heard_, 1));
        if (!renderer.tone_sounding() && written_ > 0)
            due = std::min(due, now_ahead > frames_in(kIdleLead, rate_) / 2 ? now_ahead - frames_in(kIdleLead, rate_) / 2 : 0);
        auto nap = std::clamp<std::chrono::microseconds>(time_of(due, rate_), 1ms, kLongestNap);
        if (error)
            nap = std::max<std::chrono::microseconds>(nap, 5ms);
        changed_.wait_for(lock, nap);
    }
}

}  // namespace soundcheck

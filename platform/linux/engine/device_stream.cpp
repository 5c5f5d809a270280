#include "engine/device_stream.h"

#include "engine/engine_timing.h"

#include <algorithm>
#include <cerrno>

namespace soundcheck {

DeviceStream::DeviceStream(std::unique_ptr<AudioOutput> out, ToneRenderer& renderer, std::uint64_t heard_before)
    : out_(std::move(out)),
      period_(std::max<std::uint64_t>(out_->period_frames(), 1)),
      buffer_(std::max<std::uint64_t>(out_->buffer_frames(), 2 * period_))
{
    renderer.set_rate(out_->rate());
    progress_.rate = out_->rate();
    // The margin covers a late wake-up at a join, but the buffer must be able to hold it
    // beside a period of the next tone.
    margin_ = std::max(std::min(buffer_ - period_, frames_in(kJoinMargin, progress_.rate)), 2 * renderer.fade_frames() + 1);
    const bool deep = buffer_ >= 2 * period_ + frames_in(kTopUpFloor, progress_.rate);
    top_up_below_ = deep ? buffer_ - 2 * period_ : buffer_;
    staged_.resize(2 * buffer_);
    handed_.resize(buffer_);
    progress_.heard = progress_.written = heard_before;
    lose_queued(renderer);
    last_look_ = Clock::now();
}

std::uint64_t DeviceStream::lead() const
{
    return latency_ + std::min(std::max(margin_, burst_), std::max(buffer_ - period_, margin_));
}

std::uint64_t DeviceStream::held_by_room() const
{
    return buffer_ - std::min<std::uint64_t>(buffer_, static_cast<std::uint64_t>(last_room_));
}

std::uint64_t DeviceStream::buffered() const
{
    // A device that takes sound in bursts larger than its period (a sound server's graph
    // running a large quantum) says exactly what its buffer holds, while its account of
    // what lies beyond moves with the phase of its cycle; others (a sound server's plugin
    // told of room only as its server asks for more) tell it better by their account.
    if (burst_ > period_ * 3 / 2 && last_room_ >= 0)
        return held_by_room();
    const std::uint64_t held = progress_.written - progress_.heard;
    return held > latency_ ? held - latency_ : 0;
}

std::uint64_t DeviceStream::queued(const ToneRenderer& r) const
{
    // Never more than the device has yet to play: a sound server's plugin tells of room
    // only as its server asks for more, and its room may stand still while the server
    // plays all it has.
    const std::uint64_t in_buffer =
        last_room_ >= 0 ? std::min(held_by_room(), progress_.written - progress_.heard) : buffered();
    return r.position() - progress_.written + in_buffer;
}

// What the device's account tells of its depth: what it has yet to play beyond what its
// buffer holds is latency, and a device that takes more at once than the time between two
// looks explains takes it in bursts (a sound server's graph, a quantum at a time), which a
// join must have queued.
void DeviceStream::measure(long room, long taken, long delay)
{
    const auto now = Clock::now();
    if (room < 0)
        return;
    const long held = static_cast<long>(buffer_) - room + taken;
    // An output that knows what lies beyond its buffer says so, and its word stands as it
    // is now; for others it is the most they have been seen to hold beyond the buffer.
    const long beyond = out_->beyond_buffer();
    if (beyond >= 0)
        latency_ = static_cast<std::uint64_t>(beyond);
    else if (playing_ && delay > held)
        latency_ = std::max<std::uint64_t>(latency_, static_cast<std::uint64_t>(delay - held));
    if (playing_ && last_room_ >= 0 && room > last_room_) {
        const auto between = std::chrono::duration_cast<std::chrono::microseconds>(now - last_look_);
        // What it took beyond what the time between the looks explains: no more than a
        // frame or two of a device that plays as the clock goes, up to a burst of one that
        // takes them.
        const std::uint64_t took = static_cast<std::uint64_t>(room - last_room_);
        const std::uint64_t explained = frames_in(between, rate());
        // A device takes no burst larger than it says it holds: one that swallows sound at
        // once and says none is left (a null device) plays by the clock.
        if (took > explained)
            burst_ = std::max(burst_, std::min<std::uint64_t>(took - explained, std::max(delay, 0L)));
    }
    last_room_ = room - taken;
}

void DeviceStream::account_from(std::uint64_t at)
{
    progress_.written = progress_.heard = at;
    progress_.before_ours = 0;
    heard_at_ = Clock::now();
    progress_.streaming = playing_ = false;
    last_room_ = -1;
}

void DeviceStream::lose_queued(ToneRenderer& r)
{
    staged_len_ = handed_len_ = 0;
    account_from(r.position());
    r.after_gap();
}

void DeviceStream::lose(ToneRenderer& r)
{
    // It may have played on since it was last asked, until it went (at the latest when it
    // first erred): what the clock allows of that counts as heard, so that nothing is heard
    // twice (a moment may be lost instead).
    const auto went_by = error_since_ != Clock::time_point{} ? error_since_ : Clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(std::max(went_by, heard_at_) - heard_at_);
    const std::uint64_t heard = playing_ ? std::min(progress_.written, progress_.heard + frames_in(since, rate()))
                                         : progress_.heard;
    r.rewind(r.position() - heard);
    lose_queued(r);
}

void DeviceStream::discard(ToneRenderer& r)
{
    if (progress_.written > progress_.heard)
        out_->drop();
    lose_queued(r);
}

void DeviceStream::cut_short(ToneRenderer& r)
{
    // Where it stands, as it says just before the drop. What lies beyond its buffer (a deep
    // output's) is not taken back by a drop and plays first; a frame or two of latency is
    // the account's own jitter, and skipping it would step the tone.
    const long delay = out_->delay();
    std::uint64_t at = progress_.heard;
    if (delay >= 0 && playing_) {
        const std::uint64_t played = progress_.written - std::min<std::uint64_t>(progress_.written, delay);
        const std::uint64_t beyond = latency_ > r.fade_frames() ? latency_ : 0;
        at = std::min(progress_.written, std::max(at, played + beyond));
    }
    out_->drop();
    r.cut_back_to(at);
    staged_len_ = handed_len_ = 0;
    account_from(r.position());
}

// The device ran dry or was suspended: what it held is gone, but what we had not yet
// handed over plays on, faded in after the silence.
void DeviceStream::resume_after_gap(ToneRenderer& r)
{
    const std::size_t fade = r.fade_frames();
    if (staged_len_ < fade) {
        lose_queued(r);
        return;
    }
    fade_in(staged_.data(), fade);
    handed_len_ = 0;
    account_from(r.position() - staged_len_);
}

// The last frames handed over, as many as the device can hold: a restart hands them over
// again.
void DeviceStream::remember(const Sample* frames, std::size_t count)
{
    const std::size_t size = handed_.size();
    if (count >= size) {
        std::copy(frames + (count - size), frames + count, handed_.begin());
        handed_len_ = size;
        return;
    }
    const std::size_t keep = std::min(handed_len_, size - count);
    std::copy(handed_.begin() + (handed_len_ - keep), handed_.begin() + handed_len_, handed_.begin());
    std::copy(frames, frames + count, handed_.begin() + keep);
    handed_len_ = keep + count;
}

std::chrono::microseconds DeviceStream::still_bound() const
{
    return std::max<std::chrono::microseconds>(time_of(2 * period_ + latency_, rate()), kStillAtLeast);
}

bool DeviceStream::standing_still(Clock::time_point now) const
{
    // One that errs plays nothing, but it has not stood still: what it played until it
    // erred is not in our account yet, and a restart would hand it over again. Its errors
    // either clear or, lasting, make it gone.
    return playing_ && moved_ && !erring() && progress_.written > progress_.heard && now - moved_at_ > still_bound();
}

void DeviceStream::restart(ToneRenderer& r)
{
    out_->drop();  // an error shows on the next pass
    // What it held and had not played goes back in front of what was staged, to play from
    // where it stood, after the silence.
    const std::size_t held = std::min<std::uint64_t>(buffered(), handed_len_);
    std::copy_backward(staged_.begin(), staged_.begin() + staged_len_, staged_.begin() + staged_len_ + held);
    std::copy(handed_.begin() + (handed_len_ - held), handed_.begin() + handed_len_, staged_.begin());
    staged_len_ += held;
    resume_after_gap(r);
}

bool DeviceStream::away(Clock::time_point now) const
{
    return playing_ && now - last_look_ > time_of(progress_.written - progress_.heard, rate()) + kAwayMargin;
}

void DeviceStream::render_ahead(ToneRenderer& r, std::uint64_t fill, std::uint64_t silence_until, std::uint64_t trailing)
{
    const std::uint64_t ahead = r.position() - progress_.heard;
    const std::uint64_t space = staged_.size() - staged_len_;
    if (r.sounding() && ahead < fill) {
        staged_len_ += r.render(staged_.data() + staged_len_, std::min(space, fill - ahead));
        if (!r.sounding())
            silence_until = std::max(silence_until, r.position() + trailing);
    }
    if (!r.sounding() && silence_until > r.position()) {
        const std::uint64_t silence = std::min<std::uint64_t>(silence_until - r.position(), staged_.size() - staged_len_);
        staged_len_ += r.render_silence(staged_.data() + staged_len_, silence);
    }
}

DeviceStream::Handover DeviceStream::hand_over_staged(const ToneRenderer& r)
{
    Handover h;
    // A deep device topped up two periods at a time is left alone until it is down to that.
    const bool topped_up = r.tone_sounding() && !r.holding() && buffered() > top_up_below_;
    if (staged_len_ == 0 || topped_up)
        return h;
    h.room = out_->room();
    if (h.room < 0) {
        h.error = static_cast<int>(h.room);
        return h;
    }
    if (h.room == 0)
        return h;
    const long taken = out_->write(staged_.data(), std::min<std::size_t>(staged_len_, h.room));
    if (taken == -EAGAIN || taken == -EINTR)
        return h;  // not taken this time: nothing wrong with the stream
    if (taken < 0) {
        h.error = static_cast<int>(taken);
        return h;
    }
    if (taken > 0) {
        h.taken = taken;
        remember(staged_.data(), static_cast<std::size_t>(taken));
        std::copy(staged_.begin() + taken, staged_.begin() + staged_len_, staged_.begin());
        staged_len_ -= taken;
        if (const int e = out_->start(); e < 0)
            h.error = e;
    }
    return h;
}

DeviceStream::Outcome DeviceStream::account(ToneRenderer& r, Handover h, Clock::time_point looked)
{
    long delay = 0;
    bool read = !h.error;
    if (read && (delay = out_->delay()) < 0) {
        if (delay == -EAGAIN || delay == -EINTR)
            read = false;  // no reading this time: what was heard stays as it was
        else
            h.error = static_cast<int>(delay);
        delay = 0;
    }
    const int recovered = h.error ? out_->recover(h.error) : 1;

    progress_.written += static_cast<std::uint64_t>(h.taken);
    const auto now = Clock::now();
    if (h.taken > 0 && !playing_) {
        playing_ = true;
        clock_base_ = progress_.heard;
        clock_start_ = looked;
        moved_ = false;
        moved_at_ = now;
    }
    if (read && !h.error)
        measure(h.room < 0 ? out_->room() : h.room, h.taken, delay);
    last_look_ = now;
    if (h.error) {
        progress_.streaming = false;
        if (recovered == 0) {
            // An underrun or a suspend: the stream goes on after silence.
            resume_after_gap(r);
            error_since_ = {};
        } else {
            // Not one ALSA recovers from. Some plugins err for a moment right after a
            // recovery; errors that last mean the stream is gone. Meanwhile nothing is
            // taken to be heard.
            if (error_since_ == Clock::time_point{})
                error_since_ = now;
            if (h.error == -ENODEV || h.error == -EBADFD || now - error_since_ > kGoneAfter)
                return Outcome::Gone;
        }
        return Outcome::Playing;
    }
    error_since_ = {};
    progress_.streaming = playing_;
    if (!read)
        return Outcome::Playing;
    // Heard: what the device says, but never more than its time allows: a device that
    // swallows data at once does not make tones shorter.
    const std::uint64_t by_clock =
        playing_
            ? clock_base_ + frames_in(std::chrono::duration_cast<std::chrono::microseconds>(now - clock_start_), rate())
            : progress_.heard;
    const std::uint64_t by_device = progress_.written - std::min<std::uint64_t>(progress_.written, static_cast<std::uint64_t>(delay));
    const std::uint64_t heard = std::max(progress_.heard, std::min({by_device, by_clock, progress_.written}));
    if (heard > progress_.heard) {
        progress_.played += heard - progress_.heard;
        moved_ = true;
        moved_at_ = now;
    }
    progress_.heard = heard;
    const std::uint64_t unheard = progress_.written - heard;
    progress_.before_ours = static_cast<std::uint64_t>(delay) > unheard ? static_cast<std::uint64_t>(delay) - unheard : 0;
    heard_at_ = looked;
    return Outcome::Playing;
}

DeviceStream::Outcome DeviceStream::pump(ToneRenderer& r, std::uint64_t fill, std::uint64_t silence_until,
                                         std::uint64_t trailing)
{
    // Away for longer than the device had to play (the process was stopped, or starved):
    // it ran dry. A device that says so recovers below; one that says it plays on is not
    // telling (some servers then wait for a full buffer before they play again): start
    // afresh, before rendering more.
    if (away(Clock::now()) && out_->delay() >= 0)
        return Outcome::Gone;
    render_ahead(r, fill, silence_until, trailing);
    // The device may play what it is given, and what it says it has played may move on,
    // from here: the clocks that bound what is heard start no later.
    const auto looked = Clock::now();
    return account(r, hand_over_staged(r), looked);
}

}  // namespace soundcheck

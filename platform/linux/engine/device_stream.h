// One open sound device as the tone engine uses it: what was rendered but not yet taken,
// the account of what has been heard, recovery from underruns and suspends, and the signs
// that the stream is gone. Only the device thread uses it, without holding the lock: a
// plugin may take its time.
#pragma once

#include "output/audio_output.h"
#include "engine/device_progress.h"
#include "engine/tone_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace soundcheck {

// Leaves what it allocates unwritten, so that room the stream never uses costs no memory.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
};

class DeviceStream {
public:
    using Clock = std::chrono::steady_clock;

    // Takes the opened device; the renderer goes on at its rate, after silence.
    DeviceStream(std::unique_ptr<AudioOutput> out, ToneRenderer& renderer, std::uint64_t heard_before);

    unsigned rate() const { return progress_.rate; }
    std::uint64_t period() const { return period_; }
    std::uint64_t buffer() const { return buffer_; }
    // What lies between our buffer and the listener, in frames: what the device says it
    // has yet to play beyond what its buffer holds (a sound server's own buffers, a
    // Bluetooth link, a network sink), the most it has said since it opened.
    std::uint64_t latency() const { return latency_; }
    // How long before its tone's end a call is answered, in frames: the device's latency,
    // and in our buffer as much as it takes away at once, or at least the margin that
    // covers a slow machine's late wake-up at a join.
    std::uint64_t lead() const;
    // What a join must have queued in our buffer at the least: the cover for a slow
    // machine's late wake-up.
    std::uint64_t margin() const { return margin_; }
    // Frames handed over that were still in our buffer at the last look, short of the
    // latency.
    std::uint64_t buffered() const;
    // Frames rendered that have not left our buffer: staged, or in the buffer as its room
    // said at the last look (a deep device's account of what it played swings with its
    // cycle, its room much less).
    std::uint64_t queued(const ToneRenderer& r) const;
    // While a tone sounds, more of it is handed over once the buffer holds no more than
    // this: a deep device (a sound server's plugin, where each write is a round trip to the
    // server) takes it two periods at a time; a shallow one whatever it has room for.
    std::uint64_t top_up_below() const { return top_up_below_; }
    const Progress& progress() const { return progress_; }
    // Frames rendered that the device has not played yet.
    std::uint64_t unheard(const ToneRenderer& r) const { return r.position() - progress_.heard; }

    enum class Outcome { Playing, Gone };

    // One pass: renders what there is room for, up to `fill` frames ahead of what has
    // been heard (and, when nothing sounds, silence up to `silence_until` in the renderer's
    // count, and at least `trailing` frames of it after a sound that ends in this pass),
    // hands the device what it takes and reads what it has played.
    Outcome pump(ToneRenderer& r, std::uint64_t fill, std::uint64_t silence_until, std::uint64_t trailing = 0);

    // Drops what the device holds and what was staged: what follows comes after silence.
    void discard(ToneRenderer& r);
    // Drops what the device holds and what was staged, and has the sounding tone fade out
    // from where the device stands, in phase: it stops at once, and without a step where
    // the device plays on from where it says it stood.
    void cut_short(ToneRenderer& r);

    // Whether the device has played, holds more, and has played none of it for longer than
    // two of its periods and its latency: it ran dry without saying so. A deep device
    // whose account stands still while it fills is not standing still, nor one that errs.
    bool standing_still(Clock::time_point now) const;
    // How long a device that plays may play none of what it holds: two of its periods and
    // its latency.
    std::chrono::microseconds still_bound() const;
    // Starts the device again: what its buffer held and had not played plays again from
    // where it stood, after a moment's silence; what had gone on past the buffer is not
    // handed over again.
    void restart(ToneRenderer& r);
    // The stream is lost with what it held: what of the current tone had not been heard
    // is rendered again for the next stream.
    void lose(ToneRenderer& r);
    // Plays out what the device holds, as far as it can tell, before it is closed.
    void drain() { out_->drain(); }

    // Whether the last pass met an error that has not yet cleared.
    bool erring() const { return error_since_ != Clock::time_point{}; }
    // Whether the thread last looked longer ago than the device had sound to play (the
    // process was stopped, or starved): the device ran dry unwatched.
    bool away(Clock::time_point now) const;

private:
    // What one hand-over did: the room the device had (-1 when not asked), frames it
    // took, and the error it met, if any.
    struct Handover {
        long room = -1;
        long taken = 0;
        int error = 0;
    };
    // A pass is three steps: render into the staging what the targets ask for, hand the
    // device what it takes, and read its account of what it has played.
    void render_ahead(ToneRenderer& r, std::uint64_t fill, std::uint64_t silence_until, std::uint64_t trailing);
    Handover hand_over_staged(const ToneRenderer& r);
    Outcome account(ToneRenderer& r, Handover h, Clock::time_point looked);
    // What our buffer holds by its room at the last look.
    std::uint64_t held_by_room() const;
    void resume_after_gap(ToneRenderer& r);
    // The account starts again at renderer position `at`: the device holds nothing of
    // ours, and is to be started again.
    void account_from(std::uint64_t at);
    void lose_queued(ToneRenderer& r);
    void remember(const Sample* frames, std::size_t count);

    std::unique_ptr<AudioOutput> out_;
    void measure(long room, long taken, long delay);

    std::uint64_t period_;
    std::uint64_t buffer_;
    std::uint64_t margin_;
    std::uint64_t top_up_below_;
    std::uint64_t latency_ = 0;
    std::uint64_t burst_ = 0;        // the most the device took away between two looks
    long last_room_ = -1;            // room after the last look's write, -1 when unknown
    Progress progress_;
    // Rendered but not yet taken by the device: room for a buffer's worth, and as much
    // again handed back by a restart, which seldom comes.
    std::vector<Sample, UnwrittenAllocator<Sample>> staged_;
    std::size_t staged_len_ = 0;
    std::vector<Sample, UnwrittenAllocator<Sample>> handed_;  // the last frames handed to the device
    std::size_t handed_len_ = 0;
    bool playing_ = false;           // the device plays, and its clock runs
    std::uint64_t clock_base_ = 0;   // what had been heard when it started
    Clock::time_point clock_start_{};
    bool moved_ = false;             // what is heard has moved on since the device started
    Clock::time_point moved_at_{};
    Clock::time_point error_since_{};
    Clock::time_point last_look_{};
    // When what is heard was last known: from before the look that measured it, so that
    // what the device plays after that, while this thread is held up, is reckoned with.
    Clock::time_point heard_at_{};
};

}  // namespace soundcheck

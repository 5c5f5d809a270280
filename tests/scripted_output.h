// A sound device for tests: it plays in real time what it is given, records what it
// played, and misbehaves on cue as real devices and servers do, for the states of the
// player that no real server shows on demand.
#pragma once

#include "output/audio_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace soundcheck::test {

struct Script {
    std::string name;
    unsigned rate = 16000;
    std::size_t period = 320;    // 20 ms
    std::size_t buffer = 1600;   // 100 ms
    long xrun_at = -1;           // after this many frames played, it runs dry once
    int errors_after_recover = 0;// delay() then fails with -EIO this many times
    long gone_at = -1;           // after this many frames played, the stream is gone (by
                                 // the clock: what it holds beyond them is never played)...
    int gone_error = -ENODEV;    // ...and says this (-EIO: ALSA's pulse plugin when its
                                 // server was killed, until a drop leaves it -EBADFD)
    long stall_at = -1;          // after this many frames played, it stops playing
    long dry_unsaid_at = -1;     // after this many frames played, it runs dry without saying
                                 // so, and plays on only once it holds its buffer less a
                                 // period, as ALSA's pulse plugin told late of an underrun
    long suspend_at = -1;        // after this many frames played, it is suspended once
    int resume_tries = 0;        // a resume then answers -EAGAIN this many times
    bool instant = false;        // takes everything at once and says it was heard
    int refusals = 0;            // opens refused as busy before one succeeds
    int open_ms = 0;             // each open takes this long
    long block_at = -1;          // after this many frames played, one write blocks...
    int block_ms = 0;            // ...this long, as a plugin waiting on its server does
    int close_ms = 0;            // closing takes this long
    int latency_ms = 0;          // delay() says this much more than it holds, as a server does
    int still_ms = 0;            // for this long after it starts, delay() says what it said
                                 // first, as a deep device's account stands still while it fills
    std::size_t quantum = 0;     // holding less than this, it plays none of it until drained,
                                 // as a sound server keeps what does not fill its cycle
    unsigned reopen_rate = 0;    // a stream opened after the first runs at this rate
    int late_answer_ms = 0;      // delay() answers this long after it looked, as from a
                                 // thread preempted on its way back
    int burst_at_ms = -1;        // for this long after it starts it plays and takes nothing,
    std::size_t burst_leaves = 0;// then takes all but this much of the buffer at once into
                                 // a depth of its own, which plays by the clock: a server
                                 // kept waiting on a busy machine, then taking a large cycle
    int room_lag_ms = 0;         // room() tells of what it played this long late, as a sound
                                 // server's plugin tells of room only as its server asks for more
    bool interrupted_calls = false;  // every third write -EINTR, every fifth delay() -EAGAIN
    bool never_opens = false;
};

// What all the streams of one test played, and how often they were asked things.
struct Device {
    explicit Device(Script s) : script(std::move(s)) {}
    Script script;
    std::mutex mutex;
    std::vector<Sample> played;
    int opens = 0;
    int closes = 0;
    int refused = 0;
    int underruns = 0;             // times it ran dry with nothing to play
    // Where in `played` it ran dry with nothing to play, and for how many frames, until it
    // was written to again: silence to the listener, which `played` does not hold.
    std::vector<std::pair<std::size_t, std::size_t>> dry;
    int drains = 0;
    long calls = 0;
    struct Write {
        std::size_t given_before;  // frames handed over before it
        std::size_t held;          // frames the device held when it came
    };
    std::vector<Write> writes;     // every write that handed over frames
    std::size_t given = 0;
    bool ran_dry = false;
    bool suspended = false;
    bool gone = false;
    bool went = false;
};

class ScriptedOutput final : public AudioOutput {
public:
    using Clock = std::chrono::steady_clock;

    static OutputOpener opener(std::shared_ptr<Device> device)
    {
        return [device](int& error) -> std::unique_ptr<AudioOutput> {
            std::this_thread::sleep_for(std::chrono::milliseconds(device->script.open_ms));
            std::lock_guard lock(device->mutex);
            if (device->script.never_opens || device->refused < device->script.refusals) {
                ++device->refused;
                error = device->script.never_opens ? -ENOENT : -EBUSY;
                return nullptr;
            }
            ++device->opens;
            device->gone = false;  // a server that restarted
            const unsigned rate = device->opens > 1 && device->script.reopen_rate ? device->script.reopen_rate
                                                                                  : device->script.rate;
            return std::make_unique<ScriptedOutput>(device, rate);
        };
    }

    ScriptedOutput(std::shared_ptr<Device> device, unsigned rate) : device_(std::move(device)), rate_(rate) {}
    ~ScriptedOutput() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(device_->script.close_ms));
        std::lock_guard lock(device_->mutex);
        ++device_->closes;
    }

    unsigned rate() const override { return rate_; }
    std::size_t period_frames() const override { return device_->script.period; }
    std::size_t buffer_frames() const override { return device_->script.buffer; }

    long write(const Sample* frames, std::size_t count) override
    {
        block_once();
        std::lock_guard lock(device_->mutex);
        if (device_->script.interrupted_calls && ++writes_ % 3 == 0)
            return -EINTR;
        if (const int e = advance())
            return e;
        const std::size_t room = device_->script.buffer - in_buffer();
        const std::size_t n = std::min(count, room);
        if (n > 0 && !running_) {
            if (ran_dry_at_) {
                const auto dry = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *ran_dry_at_);
                device_->dry.emplace_back(device_->played.size(), static_cast<std::size_t>(dry.count() * rate_ / 1000000));
                ran_dry_at_.reset();
            }
            running_ = true;
            start_ = Clock::now();
            consumed_at_start_ = consumed_;
            still_delay_ = -1;
        }
        if (n > 0) {
            device_->writes.push_back({device_->given, queue_.size()});
            device_->given += n;
        }
        queue_.insert(queue_.end(), frames, frames + n);
        if (waiting_for_fill_ && queue_.size() + device_->script.period >= device_->script.buffer) {
            waiting_for_fill_ = false;
            start_ = Clock::now();
            consumed_at_start_ = consumed_;
        }
        if (device_->script.instant)
            play(queue_.size());
        return static_cast<long>(n);
    }

    int start() override { return 0; }

    long delay() override
    {
        const long delay = look();
        std::this_thread::sleep_for(std::chrono::milliseconds(device_->script.late_answer_ms));
        return delay;
    }

    long look()
    {
        std::lock_guard lock(device_->mutex);
        if (const int e = advance())
            return e;
        if (errors_left_ > 0) {
            --errors_left_;
            return -EIO;
        }
        if (device_->script.interrupted_calls && ++delays_ % 5 == 0)
            return -EAGAIN;
        const long delay = static_cast<long>(queue_.size()) + device_->script.latency_ms * static_cast<long>(rate_) / 1000;
        if (running_ && Clock::now() - start_ < std::chrono::milliseconds(device_->script.still_ms)) {
            if (still_delay_ < 0)
                still_delay_ = delay;
            return still_delay_;
        }
        return delay;
    }

    long room() override
    {
        std::lock_guard lock(device_->mutex);
        if (const int e = advance())
            return e;
        const std::size_t untold = running_ ? std::min<std::size_t>(static_cast<std::size_t>(consumed_ - consumed_at_start_),
                                                                    device_->script.room_lag_ms * rate_ / 1000)
                                            : 0;
        return static_cast<long>(device_->script.buffer - std::min(device_->script.buffer, in_buffer() + untold));
    }

    int recover(int error) override
    {
        std::lock_guard lock(device_->mutex);
        if (error == -ESTRPIPE && suspended_) {
            if (resume_tries_left_ > 0) {
                --resume_tries_left_;
                return -EAGAIN;
            }
            suspended_ = false;
            error = -EPIPE;  // resumed: what it held is lost, as after an underrun
        }
        if (error != -EPIPE || device_->gone)
            return error;
        queue_.clear();  // what it held is lost
        taken_beyond_ = 0;
        running_ = false;
        xrun_ = false;
        waiting_for_fill_ = false;
        errors_left_ = device_->script.errors_after_recover;
        return 0;
    }

    int drop() override
    {
        std::lock_guard lock(device_->mutex);
        if (device_->gone)
            return -ENODEV;
        queue_.clear();
        taken_beyond_ = 0;
        running_ = false;
        xrun_ = false;
        waiting_for_fill_ = false;
        return 0;
    }

    int drain() override
    {
        {
            std::lock_guard lock(device_->mutex);
            draining_ = true;
        }
        for (;;) {
            {
                std::lock_guard lock(device_->mutex);
                if (const int e = advance())
                    return e == -EPIPE ? 0 : e;  // ran dry: all of it was played
                if (queue_.empty() || !running_) {
                    ++device_->drains;
                    return 0;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    // Blocks, unlocked, the first time a write comes past the scripted frame.
    void block_once()
    {
        {
            std::lock_guard lock(device_->mutex);
            if (device_->script.block_at < 0 || blocked_ ||
                static_cast<long>(device_->played.size()) < device_->script.block_at)
                return;
            blocked_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(device_->script.block_ms));
    }

    // Plays what the clock says has been played since the last call; 0 or an error.
    int advance()
    {
        ++device_->calls;
        if (device_->gone)
            return device_->script.gone_error;
        if (suspended_)
            return -ESTRPIPE;
        if (xrun_)
            return -EPIPE;
        if (running_ && device_->script.burst_at_ms >= 0 && !burst_taken_) {
            if (Clock::now() - start_ < std::chrono::milliseconds(device_->script.burst_at_ms))
                return 0;  // not yet: nothing taken, nothing played
            burst_taken_ = true;
            taken_beyond_ = queue_.size() - std::min(queue_.size(), device_->script.burst_leaves);
            start_ = Clock::now();
            consumed_at_start_ = consumed_;
        }
        if (running_ && !device_->script.instant && !waiting_for_fill_) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
            const long due = consumed_at_start_ + static_cast<long>(elapsed.count() * rate_ / 1000000);
            const std::size_t quantum = draining_ ? 0 : device_->script.quantum;
            const std::size_t playable = quantum ? queue_.size() - queue_.size() % quantum : queue_.size();
            play(std::max(0L, std::min<long>(due - consumed_, static_cast<long>(playable))));
            if (device_->gone)
                return device_->script.gone_error;  // went between two calls
            if (queue_.empty() && due > consumed_) {
                ++device_->underruns;
                ran_dry_at_ = start_ + std::chrono::microseconds((consumed_ - consumed_at_start_) * 1000000 / rate_);
                xrun_ = true;  // ran dry: everything given was played
                running_ = false;
                return -EPIPE;
            }
            if (quantum && due > consumed_) {  // holds the rest, without running dry
                start_ = Clock::now();
                consumed_at_start_ = consumed_;
            }
        }
        if (xrun_)
            return -EPIPE;
        return 0;
    }

    void play(std::size_t n)
    {
        const Script& s = device_->script;
        const long total = static_cast<long>(device_->played.size());
        if (s.gone_at >= 0 && !device_->went && total + static_cast<long>(n) > s.gone_at)
            n = static_cast<std::size_t>(std::max(0L, s.gone_at - total));
        if (s.stall_at >= 0 && total + static_cast<long>(n) > s.stall_at) {
            n = static_cast<std::size_t>(std::max(0L, s.stall_at - total));
            start_ = Clock::now() + std::chrono::hours(1);  // plays nothing more, ever
        }
        device_->played.insert(device_->played.end(), queue_.begin(), queue_.begin() + static_cast<long>(n));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
        taken_beyond_ -= std::min(taken_beyond_, n);
        consumed_ += static_cast<long>(n);
        const long now_total = static_cast<long>(device_->played.size());
        if (s.xrun_at >= 0 && !device_->ran_dry && now_total >= s.xrun_at) {
            device_->ran_dry = true;
            xrun_ = true;  // as if we had not written in time: what is queued is lost
        }
        if (s.dry_unsaid_at >= 0 && !device_->ran_dry && now_total >= s.dry_unsaid_at)
            device_->ran_dry = waiting_for_fill_ = true;
        if (s.gone_at >= 0 && !device_->went && now_total >= s.gone_at)
            device_->gone = device_->went = true;
        if (s.suspend_at >= 0 && !device_->suspended && now_total >= s.suspend_at) {
            device_->suspended = suspended_ = true;
            resume_tries_left_ = s.resume_tries;
            running_ = false;
        }
    }

    // What it holds in the buffer: all it holds, but for what a burst took beyond it.
    std::size_t in_buffer() const { return queue_.size() - taken_beyond_; }

    std::shared_ptr<Device> device_;
    std::deque<Sample> queue_;       // all it holds, to play in order
    std::size_t taken_beyond_ = 0;   // the front of it, taken out of the buffer by a burst
    bool burst_taken_ = false;
    bool running_ = false;
    bool xrun_ = false;
    std::optional<Clock::time_point> ran_dry_at_;  // when it last played all it had
    bool suspended_ = false;
    bool waiting_for_fill_ = false;
    bool draining_ = false;
    bool blocked_ = false;
    long writes_ = 0;
    long delays_ = 0;
    int resume_tries_left_ = 0;
    int errors_left_ = 0;
    unsigned rate_;
    long still_delay_ = -1;
    long consumed_ = 0;
    long consumed_at_start_ = 0;
    Clock::time_point start_{};
};

}  // namespace soundcheck::test

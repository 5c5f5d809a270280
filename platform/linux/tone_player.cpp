#include "tone_player.h"

#include "alsa_output.h"

#include <algorithm>

namespace soundcheck {

namespace {

using namespace std::chrono_literals;

// How long a call may overrun its tone, and how long the device may make no progress at
// the end before we stop waiting for it.
constexpr auto kOverrun = 500ms;
constexpr auto kStall = 500ms;
// How long closing the device may take once it has stopped making progress.
constexpr auto kCloseGrace = 200ms;
// Slack on the device's own account of what it still has to play.
constexpr auto kDrainMargin = 20ms;
// How often the device thread looks at the device when nobody waits for it, and how soon
// it looks again at the least.
constexpr std::chrono::microseconds kLook = 100ms;
constexpr std::chrono::microseconds kLookSoonest = 1ms;

}  // namespace

bool TonePlayer::heard_tone(std::uint64_t end) const
{
    if (status_ != Status::Playing)
        return false;
    if (heard_ + period_ >= end)
        return true;
    // All of it is in the device and little is left to take: return now so the next tone
    // is queued before the device runs dry.
    return written_ + tail_.size() >= end && device_queued_ >= 0 &&
           static_cast<std::size_t>(device_queued_) <= period_;
}

std::chrono::microseconds TonePlayer::next_look() const
{
    // Look at the device seldom, unless a caller waits for a frame about to be heard: its
    // answer is then due when that frame plays.
    std::uint64_t due;
    if (waiting_for_ != 0)
        due = waiting_for_ > period_ ? waiting_for_ - period_ : 0;
    else if (finishing_)
        due = written_;
    else
        return kLook;
    const auto until_due = std::chrono::microseconds(
        due > heard_ ? static_cast<long long>((due - heard_) * 1000000 / kSampleRate) : 0);
    return std::clamp<std::chrono::microseconds>(until_due, kLookSoonest, kLook);
}

bool TonePlayer::play(std::uint32_t frequency, std::uint32_t duration_ms)
{
    const auto start = Clock::now();
    const auto nominal_end = start + std::chrono::milliseconds(duration_ms);

    std::vector<Sample> tone;
    if (after_silence_)
        generator_.reset();
    generator_.append(frequency, tone_frames(duration_ms), tone);
    if (tone.empty())
        return true;
    if (after_silence_)
        fade_in(tone.data(), tone.size());
    after_silence_ = false;

    std::unique_lock lock(mutex_);
    if (status_ == Status::Idle) {
        status_ = Status::Opening;
        last_progress_ = start;
        thread_ = std::thread(&TonePlayer::run, this);
    }
    if (status_ != Status::Failed) {
        const std::size_t hold = std::min(kFadeFrames, tone.size());
        pending_.insert(pending_.end(), tail_.begin(), tail_.end());
        pending_.insert(pending_.end(), tone.begin(), tone.end() - static_cast<long>(hold));
        appended_ += tail_.size() + tone.size() - hold;
        tail_.assign(tone.end() - static_cast<long>(hold), tone.end());
        const std::uint64_t end = appended_ + tail_.size();
        waiting_for_ = end;
        changed_.notify_all();
        // A device that has stopped playing gets its half second of grace once, not on
        // every tone: after that the tune keeps its own time.
        while (status_ != Status::Failed && !heard_tone(end)) {
            const auto give_up = std::min(nominal_end + kOverrun, std::max(nominal_end, last_progress_ + kStall));
            if (Clock::now() >= give_up)
                break;
            changed_.wait_until(lock, give_up);
        }
        waiting_for_ = 0;
    }
    const bool played = status_ != Status::Failed;
    lock.unlock();
    if (!played)
        std::this_thread::sleep_until(nominal_end);  // keep the tune's timing without sound
    return played;
}

bool TonePlayer::finish()
{
    std::unique_lock lock(mutex_);
    if (!thread_.joinable())
        return true;
    finishing_ = true;
    if (!tail_.empty()) {
        fade_out(tail_.data(), tail_.size());
        pending_.insert(pending_.end(), tail_.begin(), tail_.end());
        appended_ += tail_.size();
        tail_.clear();
    }
    changed_.notify_all();
    // The device thread ends when all is heard or the device stalls; if it cannot even do
    // that, it is stuck in the sound system and we leave it behind.
    while (!thread_done_) {
        changed_.wait_for(lock, 10ms);
        if (!thread_done_ && Clock::now() > last_progress_ + kStall + kCloseGrace)
            return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

void TonePlayer::run()
{
    run_device();
    std::lock_guard lock(mutex_);
    thread_done_ = true;
    changed_.notify_all();
}

void TonePlayer::run_device()
{
    auto out = AlsaOutput::open();
    {
        std::lock_guard lock(mutex_);
        last_progress_ = Clock::now();
        if (!out) {
            status_ = Status::Failed;
            changed_.notify_all();
            return;
        }
        period_ = out->period_frames();
        buffer_ = out->buffer_frames();
        status_ = Status::Playing;
    }

    std::vector<Sample> chunk;
    Clock::time_point drained_by{};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const std::size_t count = std::min(pending_.size() - next_, buffer_);
            chunk.assign(pending_.begin() + static_cast<long>(next_),
                         pending_.begin() + static_cast<long>(next_ + count));
        }
        long written = 0;
        if (!chunk.empty())
            written = out->write(chunk.data(), chunk.size());
        // Play as soon as there is something to play: a tone can be shorter than the
        // start threshold, and a server may take less than it.
        if (written > 0 || (chunk.empty() && written_ > 0))
            out->start();
        const long delay = out->delay();
        const long queued = out->queued();

        std::unique_lock lock(mutex_);
        if (written < 0 || delay < 0 || queued < 0) {
            status_ = Status::Failed;
            changed_.notify_all();
            return;
        }
        next_ += static_cast<std::size_t>(written);
        written_ += static_cast<std::uint64_t>(written);
        if (next_ == pending_.size()) {
            pending_.clear();
            next_ = 0;
        }
        const std::uint64_t heard = written_ - std::min<std::uint64_t>(written_, delay);
        const auto now = Clock::now();
        if (heard > heard_ || written > 0) {
            heard_ = std::max(heard_, heard);
            last_progress_ = now;
        }
        device_queued_ = queued;
        changed_.notify_all();

        const bool all_written = next_ == pending_.size();
        if (finishing_ && all_written) {
            // What the device reported queued when the last frame went in is the most that
            // is left to hear: a plugin whose delay stops updating cannot hold us longer.
            if (drained_by == Clock::time_point{})
                drained_by = now + std::chrono::microseconds(1000000LL * delay / kSampleRate) + kDrainMargin;
            if (heard_ >= written_ || now > drained_by || now > last_progress_ + kStall)
                return;
        }
        auto nap = next_look();
        const bool device_full = !all_written && static_cast<std::size_t>(written) < chunk.size();
        if (device_full) {
            // Let the device play down to half its buffer, then top it up in one go, rather
            // than wake for every period.
            const long above_half = queued - static_cast<long>(buffer_ / 2);
            nap = std::min(nap, std::max(kLookSoonest, std::chrono::microseconds(
                                                           above_half * 1000000LL / kSampleRate)));
        }
        if (device_full || all_written)
            changed_.wait_for(lock, nap);
    }
}

}  // namespace soundcheck

// Beep's engine: tones go into a queue that a device thread feeds to ALSA, so that the
// tune plays gap-free and no call can hang on a device or server that stops answering.
#pragma once

#include "tone_generator.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace soundcheck {

class TonePlayer {
public:
    using Clock = std::chrono::steady_clock;

    TonePlayer() = default;
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Queues a tone and returns once it has been heard but for about one device period,
    // and at most half a second past its nominal end. False when no device plays it; the
    // call then still takes the tone's duration.
    bool play(std::uint32_t frequency, std::uint32_t duration_ms);

    // Fades the last tone out, waits until it has been heard and closes the device. False
    // when the device thread is stuck in the sound system and cannot be joined.
    bool finish();

private:
    enum class Status { Idle, Opening, Playing, Failed };

    void run();
    void run_device();
    bool heard_tone(std::uint64_t end) const;
    std::chrono::microseconds next_look() const;

    // Touched by the calling thread only.
    ToneGenerator generator_;
    bool after_silence_ = true;

    // Shared with the device thread, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Status status_ = Status::Idle;
    std::vector<Sample> pending_;   // queued frames; [0, next_) are already written
    std::size_t next_ = 0;
    std::vector<Sample> tail_;      // end of the latest tone, held back until we know
                                    // whether another tone follows or sound stops here
    std::uint64_t appended_ = 0;    // frames ever put in pending_
    std::uint64_t written_ = 0;     // frames ever handed to the device
    std::uint64_t heard_ = 0;       // frames the device has played
    long device_queued_ = -1;       // frames the device holds but has not taken yet
    std::uint64_t waiting_for_ = 0; // end of the tone a caller waits to hear, if any
    std::size_t period_ = 0;
    std::size_t buffer_ = 0;
    Clock::time_point last_progress_{};
    bool finishing_ = false;
    bool thread_done_ = false;

    std::thread thread_;
};

}  // namespace soundcheck

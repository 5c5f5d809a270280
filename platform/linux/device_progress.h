// What the device thread tells callers of what the device has played, and the one way
// both sides reckon from it what has been heard by now.
#pragma once

#include "player_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace soundcheck {

struct Progress {
    using Clock = std::chrono::steady_clock;

    unsigned rate = 0;             // frames per second; 0 while no device is open
    std::uint64_t written = 0;     // frames handed to the device, in the renderer's count
    std::uint64_t heard = 0;       // frames played by then
    std::uint64_t played = 0;      // frames the device was seen to play: unlike `heard`, not
                                   // moved on by what a gap or a drop wrote off
    Clock::time_point heard_at{};  // when that was read
    bool streaming = false;        // the device plays, so what is heard moves on
};

// Heard by `now`: what was last read, reckoned on by the clock a little while the device
// plays, since on a busy machine the device thread may be late to look again.
inline std::uint64_t heard_by_now(const Progress& p, Progress::Clock::time_point now)
{
    if (!p.streaming || p.rate == 0)
        return p.heard;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - p.heard_at);
    return std::min(p.written, p.heard + frames_in(std::min<std::chrono::microseconds>(since, kReckonAhead), p.rate));
}

}  // namespace soundcheck

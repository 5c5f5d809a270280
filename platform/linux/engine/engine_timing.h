// The time bounds of the tone engine, shared by its callers' side and its device thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace soundcheck {

using namespace std::chrono_literals;

// What a call is answered ahead of its tone's end beyond the device's own latency, so that
// the next tone is queued in time: enough to cover a slow or busy machine's late wake-up
// at a join.
constexpr std::chrono::microseconds kJoinMargin = 100ms;
// How long a call may run past its nominal end while its tone plays late.
constexpr auto kOverrun = 500ms;
// How long a device may make no progress before calls stop waiting for it; given once,
// not on every tone, since progress stays old while the device is stuck.
constexpr auto kStall = 500ms;
// How long the end of the run waits for the device thread beyond what the device holds:
// the last tone's fade, a drain and a close. Fixed when the end is asked for, so a device
// that keeps playing cannot move it on.
constexpr auto kFinishBound = 800ms;
// The most of what a device holds that the end waits to hear: deeper than this, the end
// keeps to its bound and what is left plays without us.
constexpr auto kDeepestEnd = 1500ms;

// Frames in a stretch of time at `rate`, and the time that many frames take.
inline std::uint64_t frames_in(std::chrono::microseconds t, unsigned rate)
{
    return t.count() <= 0 ? 0 : static_cast<std::uint64_t>(t.count()) * rate / 1000000;
}

inline std::chrono::microseconds time_of(std::uint64_t frames, unsigned rate)
{
    return std::chrono::microseconds(static_cast<long long>(frames * 1000000 / rate));
}

}  // namespace soundcheck

// The time bounds of the tone engine, shared by its callers' side and its device thread.
#pragma once

#include <chrono>

namespace soundcheck {

using namespace std::chrono_literals;

// The most a call returns before its tone has ended, so the next tone is queued in time.
constexpr std::chrono::microseconds kMaxLead = 40ms;
// How long a call may run past its nominal end while its tone plays late.
constexpr auto kOverrun = 500ms;
// How long a device may make no progress before calls stop waiting for it; given once,
// not on every tone, since progress stays old while the device is stuck.
constexpr auto kStall = 500ms;
// How far a caller reckons on by the clock from what the device thread last saw heard.
constexpr auto kReckonAhead = 30ms;
// How long the device thread may take to close once the device has stopped.
constexpr auto kCloseGrace = 300ms;

}  // namespace soundcheck

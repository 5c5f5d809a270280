// Every time that tunes the tone engine, in one place, each with the reason for its value:
// the callers' bounds, the device thread's phases (opening, playing, the end) and the
// device stream's reckoning.
#pragma once

#include <chrono>
#include <cstdint>

namespace soundcheck {

using namespace std::chrono_literals;

// --- A call's bounds -----------------------------------------------------------------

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

// --- Opening -------------------------------------------------------------------------

// How often a device that is busy or turned us away is tried again, and one that is
// missing or refused.
constexpr auto kBusyRetry = 20ms;
constexpr auto kMissingRetry = 250ms;
// A crowded server turns a stream away for a moment; one that refuses for longer is most
// likely not running at all (ALSA's default sent to a server that is not there, as over
// ssh). Our own alert is then answered no, and past the second bound the device is tried
// only as often as a missing one.
constexpr auto kRefusedAnswer = 500ms;
constexpr auto kRefusedSlow = 1s;

// --- Playing -------------------------------------------------------------------------

// Fade a held tone end out once our buffer holds less than this: the caller then has the
// rest of its lead to queue the next tone.
constexpr auto kHoldFloor = 30ms;
// A call answered with less than that left (a server took our buffer in one burst as it
// was answered) still gets a moment to ask for the next tone, since it needs our lock to
// ask: its held end fades once the moment has passed, or our buffer is down to what the
// fade and a late look need.
constexpr auto kCallerGrace = 10ms;
constexpr auto kHoldLastFloor = 5ms;
// What is kept queued while no tone sounds: enough to keep the stream running between two
// calls, little enough not to delay the next tone by much. Our alert alone keeps as much
// more as the device thread has been seen to wake late, up to the second bound: on a slow
// machine (an emulated one) the first tone may come later than the first 20 ms have
// played, and the alert must not be cut off meanwhile; on a machine that keeps up, the
// first tone is not kept waiting behind it.
constexpr auto kIdleLead = 20ms;
constexpr auto kAlertLeadAtMost = 60ms;
// A device left with nothing to play for this long after a sound is closed; the next
// sound opens it. One opened ahead of the first sound stays open for it: a slow machine's
// alert may take longer than this to start, and the first tone must not then wait for a
// reopen.
constexpr auto kIdleClose = 1s;
// The longest the thread sleeps while it has a stream.
constexpr auto kLongestNap = 100ms;
// How long after a deep device has played down to its top-up it tells of the room: a
// sound server's plugin learns of it from the server.
constexpr auto kRoomLag = 10ms;
// The least time between two looks while the stream errs: a plugin that errs for a moment
// after a recovery is not asked again at once.
constexpr auto kErringLook = 5ms;

// --- The device stream ---------------------------------------------------------------

// Errors that ALSA cannot recover from, for this long, mean the stream is gone.
constexpr auto kGoneAfter = 200ms;
// How much longer than the device had queued the thread may be away before the stream is
// taken to have run dry.
constexpr auto kAwayMargin = 200ms;
// The least time a device that holds sound may play none of it before it counts as run
// dry: a device's account may move only once a period, and a deep device's may stand
// still for as long as its latency while it fills.
constexpr auto kStillAtLeast = 100ms;
// The least a deep device holds when a tone is topped up two periods at a time.
constexpr auto kTopUpFloor = 200ms;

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

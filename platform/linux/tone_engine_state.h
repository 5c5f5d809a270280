// What the callers of the tone engine and its device thread share: requests, each with an
// id, going one way; what the device has played going the other.
#pragma once

#include "audio_output.h"
#include "device_progress.h"
#include "player_thread.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace soundcheck {

struct Request {
    enum class Kind { Tone, Alert };
    Kind kind = Kind::Tone;
    std::uint64_t id = 0;
    std::uint32_t frequency = 0;
    std::uint32_t ms = 0;
};

// A request withdrawn after the device thread took it. `silence` when its caller gave up
// on it: what of it the device still holds is dropped too, so nothing of it sounds later.
struct Withdrawal {
    std::uint64_t id = 0;
    bool silence = false;
};

struct EngineState : SharedState {
    EngineState(OutputOpener o, std::function<void()> busy) : open(std::move(o)), device_busy(std::move(busy)) {}

    const OutputOpener open;
    const std::function<void()> device_busy;

    // From callers, all under mutex.
    std::deque<Request> requests;          // not yet taken by the device thread
    std::vector<Withdrawal> withdrawals;   // taken, then withdrawn
    bool prepare = false;                  // open the device ahead of the first sound
    bool finishing = false;
    std::uint64_t waiting_for = 0;         // the frame a caller waits to hear, or 0

    // From the device thread.
    Progress progress;
    std::uint64_t lead = 0;                // frames a call returns before its tone's end
    std::uint64_t tone_id = 0;             // the latest tone that began to render
    std::uint64_t tone_start = 0;          // where it begins and ends in the renderer's count
    std::uint64_t tone_end = 0;
    bool tone_silent = false;              // rendered as a rest: the rate cannot carry it
    std::uint64_t alert_id = 0;            // the latest alert that began to render
    std::uint64_t alert_start = 0;
    Progress::Clock::time_point last_progress{};
    // While it naps with a stream, when it looks at the device again at the latest (and
    // at what callers asked); max() while it waits for a request, min() while it looks.
    Progress::Clock::time_point looks_by = Progress::Clock::time_point::min();
    std::uint64_t opens = 0;               // times the device was opened
    std::uint64_t open_failures = 0;
    int last_open_error = 0;
};

// The device thread's body.
void run_device(EngineState& state);

// Whether an error from opening the device may go away by itself soon: the device is
// busy, or a crowded server turned us away for a moment.
bool transient_open_error(int error);

}  // namespace soundcheck

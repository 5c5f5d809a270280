// What the callers of the tone engine and its device thread share: commands going one way
// on a queue, and a ticket per request coming back, which only the device thread answers.
// Callers never reckon the device's progress themselves.
#pragma once

#include "output/audio_output.h"
#include "engine/player_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace soundcheck {

// The answer to one request.
struct Ticket {
    enum class State {
        Waiting,   // not begun: no device has taken any of it yet
        Sounding,  // begun on the device
        Heard,     // tone: heard but for its lead, the rest plays on; alert: taken by the
                   // device; device ahead of the tune: open
        Dropped,   // over without that: withdrawn, lost, or no device to be had
    };
    explicit Ticket(std::uint64_t i) : id(i) {}
    const std::uint64_t id;
    State state = State::Waiting;
    bool played = false;                // some of it has been heard
    std::chrono::microseconds lead{0};  // with Heard: how long before its end it was answered

    bool answered() const { return state == State::Heard || state == State::Dropped; }
};

struct Command {
    enum class Kind { Tone, Alert, Withdraw, Prepare, Finish };
    Kind kind = Kind::Tone;
    std::shared_ptr<Ticket> ticket;  // the request's, or the one withdrawn
    std::uint32_t frequency = 0;
    std::uint32_t ms = 0;
    // A tone's end by the clock, fixed when its call got its turn: a device that makes no
    // progress is given up on no sooner than that less its lead.
    std::chrono::steady_clock::time_point nominal_end{};
};

struct EngineState : SharedState {
    EngineState(OutputOpener o, std::function<void()> busy) : open(std::move(o)), device_busy(std::move(busy)) {}

    const OutputOpener open;
    const std::function<void()> device_busy;

    // From callers, who notify `commanded`; tickets are answered on `changed`.
    std::deque<Command> commands;
    std::condition_variable commanded;
    // From the device thread: how long playing out what the device holds takes, and
    // whether a device is open.
    std::chrono::microseconds holds{0};
    bool device_open = false;
};

// The device thread's body.
void run_device(EngineState& state);

// Whether an error from opening the device may go away by itself soon: the device is
// busy, or a crowded server turned us away for a moment.
bool transient_open_error(int error);

}  // namespace soundcheck

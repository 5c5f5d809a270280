// The device thread's own account, shared by its phases: the loop that takes the callers'
// commands and chooses what to do next (device_loop), opening and closing the stream
// (device_opening), playing and answering tickets (device_playing), and the end of the run
// (device_ending). Only the device thread touches it; the callers see only their tickets.
#pragma once

#include "engine/device_stream.h"
#include "engine/engine_timing.h"
#include "engine/tickets.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace soundcheck {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// A tone handed to the renderer whose ticket is not answered yet.
struct ToneEntry {
    std::shared_ptr<Ticket> ticket;
    Clock::time_point nominal_end;
    bool begun = false;
    bool silent = false;     // a rest: the device's rate cannot carry it
    std::uint64_t start = 0; // where it begins and ends in the renderer's count, once begun
    std::uint64_t end = 0;
};

struct AlertEntry {
    std::shared_ptr<Ticket> ticket;
    std::uint64_t start = 0;
};

// The one judge of a stall: a device that holds sound and plays none of it for longer than
// its depth explains. Time in which the thread was kept from looking (the process was
// stopped, or the machine starved it) is nobody's watch, so never the device's stall.
class StallWatchdog {
public:
    // The device played, or there was nothing for it to play: the watch starts again.
    void progressed(Clock::time_point now) { last_progress_ = now; }
    // The thread looked `late` after it meant to: that time was not watched.
    void unwatched(Clock::duration late)
    {
        last_progress_ += late;
        latest_ = std::max(latest_, late);
    }
    // The latest the thread has looked so far: how far ahead a slow machine must be fed.
    Clock::duration latest_look() const { return latest_; }
    // How long the device has made no progress.
    Clock::duration still_for(Clock::time_point now) const { return now - last_progress_; }
    // Whether it has made none for longer than a stall's bound and `depth`, which a deep
    // device's account may stand still for while it fills.
    bool stalled(Clock::time_point now, std::chrono::microseconds depth = {}) const
    {
        return now > last_progress_ + kStall + depth;
    }

private:
    Clock::time_point last_progress_{};
    Clock::duration latest_{};
};

struct Device {
    ToneRenderer renderer{48000};
    std::optional<DeviceStream> stream;

    // The requests: waiting for the renderer, and handed to it but not yet answered.
    std::deque<Command> waiting;
    std::vector<ToneEntry> tones;
    std::optional<AlertEntry> alert;

    struct Opening {
        bool ahead = false;  // open the device ahead of the first sound
        std::vector<std::shared_ptr<Ticket>> tickets;  // answered when the device opens
        Clock::time_point refused_since{};  // the first of the refusals in a row
        int last_error = 0;
    } opening;

    // What is known of the open stream; new with each stream.
    struct OnStream {
        std::uint64_t began_at = 0;  // where it began, in the renderer's count
        Progress seen;               // its progress at the last look
        bool sounded = false;        // something has sounded on it
        bool drop_held = false;      // what it holds is to be dropped
        bool cut_held = false;       // ...but for a fade of the sounding tone from where it stands
        Clock::time_point idle_since{};
        Clock::time_point holder_answered_at{};  // when the sounding tone's call was answered
    } on_stream;

    struct Ending {
        bool asked = false;                        // the run is ending
        std::optional<std::uint64_t> sound_ends;   // where its last sound ends
        Clock::time_point heard_by{};              // when that will have been heard
    } ending;

    StallWatchdog watchdog;
};

// Answers a ticket; the device thread alone does.
void answer(EngineState& s, const std::shared_ptr<Ticket>& t, Ticket::State state);
// Frames heard: the stream's account, or all that was rendered while no stream is open.
std::uint64_t heard(const Device& d);
// A caller gave up on its request: take it back wherever it is, so nothing of it sounds
// later. A device that has stalled plays nothing anyway, and is not asked to stop: it
// might wait with its server.
void take_back(EngineState& s, Device& d, std::shared_ptr<Ticket> t, bool stalled = false);

// Opening (device_opening.cpp).
// Opens the device, unlocked. False when it cannot be had now; the caller waits to retry.
bool open_stream(EngineState& s, Device& d, Lock& lock);
void close_stream(EngineState& s, Device& d, Lock& lock);
std::chrono::microseconds retry_after(const Device& d);

// Playing (device_playing.cpp).
// Hands the renderer what is waiting, at the open stream's rate.
void hand_over(Device& d);
// What the stream should hold ahead of what is heard, and until where silence goes on
// when nothing sounds.
std::uint64_t fill_target(const Device& d);
std::uint64_t silence_target(Device& d);
// What follows the end of a sound as silence, in the same pass: a server that plays only
// whole cycles (PipeWire's pulse server, a quantum at a time) keeps back the end of a sound
// that does not fill one, and plays it a cycle later, after silence, with a step. At the
// end of the run nothing follows: the drain plays the end out.
std::uint64_t silence_after_sound(const Device& d);
// After a pass: what the device has played answers the tickets.
void answer_from_progress(EngineState& s, Device& d, Clock::time_point now);
// Whether a caller waits for sound the device holds.
bool waited_for(const Device& d);
// Whether a held tone end is to end now: the next tone has not come in time, or the run
// ends.
bool held_end_due(const Device& d, Clock::time_point now);
// Ends a held tone end, by what the device said at this pass: it fades out while the
// device still plays the tone. A device that has played all it was given (the process
// was stopped, or starved, past the tone's end) has cut the tone already; its fade, after
// that silence, would sound on its own.
void end_hold(Device& d);
// How long to sleep until the next thing is due.
std::chrono::microseconds time_to_next_look(const Device& d);

// The end (device_ending.cpp).
// The stream is told that it ends once our buffer holds no more than this.
std::uint64_t drain_below(const DeviceStream& st);
// Marks where the last sound ends, once it has been rendered.
void mark_end_of_sound(Device& d);
bool drain_due(Device& d, Clock::time_point now);
void play_out_and_close(EngineState& s, Device& d, Lock& lock, Clock::time_point now);
bool stalled_at_end(const Device& d, Clock::time_point now);
// The thread is done: no ticket is left waiting for it.
void answer_the_rest(EngineState& s, Device& d);

}  // namespace soundcheck

// MessageBeep's engine: the theme's warning sound plays on a thread of its own, beside the
// tune, and a sound system that stops answering cannot hold up the verdict. Once the sound
// has played, the alert lets go of the sound system.
#pragma once

#include "engine/player_thread.h"
#include "alert/alert_sound.h"

#include <chrono>
#include <functional>
#include <memory>

namespace soundcheck {

class AlertPlayer {
public:
    using Clock = std::chrono::steady_clock;

    // `make_sound` makes the theme's sound, on the alert's thread; `fallback` plays our own
    // alert when the theme's cannot be played, by the deadline it is given; true when it
    // started.
    AlertPlayer(std::function<std::unique_ptr<AlertSound>()> make_sound,
                std::function<bool(Clock::time_point)> fallback);
    // Finishes; a thread stuck in the sound system is left behind with what it uses.
    ~AlertPlayer();
    AlertPlayer(const AlertPlayer&) = delete;
    AlertPlayer& operator=(const AlertPlayer&) = delete;

    // Starts the warning sound: the theme's, or our own. True once it is playing; false
    // if nothing could be started by `deadline`.
    bool play(Clock::time_point deadline);

    // Stops what still sounds and lets go of the sound system, now.
    void release();

    // Releases, then ends the alert thread. False when it is stuck in the sound system and
    // cannot be joined.
    bool finish();

private:
    enum class Result { None, Started, Refused };
    struct State : SharedState {
        std::function<std::unique_ptr<AlertSound>()> make_sound;
        bool requested = false;
        bool given_up = false;  // the caller stopped waiting: nothing of it may sound later
        Result result = Result::None;
        bool release = false;
        bool finished = false;  // the theme's sound has ended
        bool stop = false;
    };

    static void run(State& s);

    std::function<bool(Clock::time_point)> fallback_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    PlayerThread thread_;
};

}  // namespace soundcheck

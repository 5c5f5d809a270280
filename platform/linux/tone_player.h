// Beep's engine. A call queues a request with an id and waits; a device thread owns the
// oscillator and renders into the device only as much as it has room for, so a call is
// cheap, memory stays flat for any duration, and no device or server that stops answering
// can hold a call past its bound. A call that gives up withdraws its request, wherever it
// is, so nothing of it sounds later. Faults are states to recover from: an underrun or a
// suspend resumes, a stream that is gone is opened anew for the next sound.
#pragma once

#include "tone_engine_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace soundcheck {

class TonePlayer {
public:
    using Clock = std::chrono::steady_clock;

    // `device_busy` is called (from the device thread) when the device refuses to open
    // because something holds it: our own alert may be holding it and can let go.
    explicit TonePlayer(OutputOpener open, std::function<void()> device_busy = {});
    // Interrupts and finishes; a device thread stuck in the sound system is left behind
    // with what it uses.
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Opens the device ahead of the first sound, so that the first tone starts at once.
    void prepare();

    // Waits until the device is open, or has opened since `prepare`, at most until
    // `deadline`. False when it has not.
    bool wait_until_open(Clock::time_point deadline);

    // Plays a tone. Returns once it has been heard but for a short lead that keeps the
    // next tone gapless (at most 100 ms); never before its nominal end less that lead,
    // whatever the device says; a tone whose stream starts late plays whole and its call
    // returns late, but never more than half a second past its nominal end. True when
    // some of it was heard; false when nothing of it was (and then nothing of it will be).
    bool play(std::uint32_t frequency, std::uint32_t duration_ms);

    // Our own alert, mixed over whatever plays. True once the device has taken its first
    // frames; false if it has not by `deadline`, and then it is withdrawn. Does not wait
    // for it to end.
    bool play_alert(Clock::time_point deadline);

    // Withdraws every request still waiting for its answer; every waiting and later call
    // returns at once, with false.
    void interrupt();

    // Fades out what sounds, waits until it has been heard and closes the device, within
    // a bound fixed now. False when the device thread is stuck in the sound system.
    bool finish();

private:
    bool running();
    void withdraw(std::uint64_t id, bool silence);
    bool wait_for_tone(std::unique_lock<std::mutex>& lock, std::uint64_t id, Clock::time_point nominal_end);

    std::shared_ptr<EngineState> state_;
    PlayerThread thread_;
    // Under the state's mutex.
    std::uint64_t last_id_ = 0;
    std::set<std::uint64_t> outstanding_;  // requests whose callers still wait
    bool interrupted_ = false;
    std::uint64_t opens_at_prepare_ = 0;
};

}  // namespace soundcheck

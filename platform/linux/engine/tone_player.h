// Beep's engine. A call queues a request and waits on its ticket, to a deadline fixed at
// the call; a device thread owns the oscillator and renders into the device only as much
// as it has room for, so a call is cheap, memory stays flat for any duration, and no
// device or server that stops answering can hold a call past its bound. A call that gives
// up withdraws its request, wherever it is, so nothing of it sounds later. Faults are
// states to recover from: an underrun or a suspend resumes, a stream that is gone is
// opened anew and the tone plays on.
#pragma once

#include "engine/tickets.h"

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

    // Waits until the device has opened since `prepare`, at most until `deadline`. False
    // when it has not.
    bool wait_until_open(Clock::time_point deadline);

    // Plays a tone. Returns once it has been heard but for a lead that keeps the next tone
    // gapless: the device's own latency and 100 ms (more where the device takes sound in
    // larger bursts); never before its nominal end less that lead, whatever the device
    // says; a tone whose stream starts late plays whole and its call returns late, but
    // never more than half a second past its nominal end. True when it was heard, or
    // some of it, or on a device deeper than the tone is long, when it was handed over
    // whole to a device that plays; false when nothing of it was heard (and then nothing
    // of it will be).
    // A caller that waited for its turn has used that time up: the call returns by
    // latest_return(called_at, duration_ms) whatever happens, and a tone whose turn came
    // late is cut there. A tone of no length plays nothing and is true while the device is
    // open.
    bool play(std::uint32_t frequency, std::uint32_t duration_ms, Clock::time_point called_at = Clock::now());
    // The latest a call made at `called_at` returns: its tone's nominal end and the overrun
    // a tone that plays late may take.
    static Clock::time_point latest_return(Clock::time_point called_at, std::uint32_t duration_ms);

    // Our own alert, mixed over whatever plays. True once the device has taken its first
    // frames; false if it has not by `deadline`, and then it is withdrawn, or when the
    // device cannot be had. Does not wait for it to end.
    bool play_alert(Clock::time_point deadline);

    // Withdraws every request still waiting for its answer; every waiting and later call
    // returns at once, with false.
    void interrupt();

    // Fades out what sounds, waits until it has been heard and closes the device, within
    // a bound fixed now. False when the device thread is stuck in the sound system. Once
    // finished, a player stays finished: later calls return false at once.
    bool finish();

private:
    // Under the state's mutex.
    std::shared_ptr<Ticket> ask(Command command);
    void give_up(std::shared_ptr<Ticket> ticket);  // a copy: it may be the set's own
    bool closed() const { return interrupted_ || finished_; }

    std::shared_ptr<EngineState> state_;
    PlayerThread thread_;
    // Under the state's mutex.
    std::uint64_t last_id_ = 0;
    std::set<std::shared_ptr<Ticket>> outstanding_;  // requests whose callers still wait
    std::shared_ptr<Ticket> opened_;                 // the device opened ahead of the tune
    bool interrupted_ = false;
    bool finished_ = false;
};

}  // namespace soundcheck

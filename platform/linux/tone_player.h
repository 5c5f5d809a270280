// Beep's engine. A call queues a small command and waits; a device thread owns the
// oscillator and renders into the device only as much as it has room for, so a call is
// cheap, memory stays flat for any duration, and no device or server that stops answering
// can hold a call past its bound. Faults are states to recover from: an underrun or a
// suspend resumes, a stream that is gone is opened anew for the next sound.
#pragma once

#include "audio_output.h"
#include "tone_renderer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace soundcheck {

class TonePlayer {
public:
    using Clock = std::chrono::steady_clock;

    // `device_busy` is called (from the device thread) when the device refuses to open
    // because something holds it: our own alert may be holding it and can let go.
    explicit TonePlayer(OutputOpener open, std::function<void()> device_busy = {});
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Opens the device ahead of the first sound, so that the first tone starts at once.
    void prepare();

    // Waits until the device is open, at most until `deadline`. False when it is not.
    bool wait_until_open(Clock::time_point deadline);

    // Plays a tone. Returns once it has been heard but for a short lead that keeps the
    // next tone gapless (at most one period, at most 40 ms); never before its nominal
    // end less that lead, whatever the device says; and, if the device stops making
    // progress or starts late, no later than half a second past its nominal end. True
    // when some of it was heard; false when nothing of it played.
    bool play(std::uint32_t frequency, std::uint32_t duration_ms);

    // Our own alert, mixed over whatever plays. True once the device has taken its first
    // frames, false if it has not within `bound`. Does not wait for it to end.
    bool play_alert(Clock::duration bound);

    // Makes every waiting and later call return at once, with false.
    void interrupt();

    // Fades out what sounds, waits until it has been heard and closes the device. False
    // when the device thread is stuck in the sound system and cannot be joined.
    bool finish();

private:

    bool ensure_thread();
    void run();
    void run_device();
    void take_requests(ToneRenderer& renderer);

    OutputOpener open_;
    std::function<void()> device_busy_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    bool thread_failed_ = false;
    bool thread_done_ = false;

    // Requests from callers.
    bool prepare_ = false;
    bool interrupted_ = false;
    bool finishing_ = false;
    std::uint64_t tone_serial_ = 0;     // latest tone asked for
    std::uint32_t tone_frequency_ = 0;
    std::uint32_t tone_ms_ = 0;
    bool tone_new_ = false;             // not yet taken by the device thread
    std::uint64_t cut_serial_ = 0;      // latest tone whose caller stopped waiting
    std::uint64_t alert_serial_ = 0;    // latest alert asked for
    bool alert_new_ = false;

    // What the device thread tells callers, in frames of the renderer's count.
    unsigned rate_ = 0;                 // 0 until a device is open
    std::uint64_t lead_ = 0;
    std::uint64_t heard_ = 0;
    Clock::time_point heard_at_{};      // when heard_ was last looked at
    bool streaming_ = false;            // the device plays, so what is heard moves on
    std::uint64_t written_ = 0;
    std::uint64_t begun_serial_ = 0;    // latest tone that began to render
    std::uint64_t begun_start_ = 0;
    std::uint64_t begun_end_ = 0;
    std::uint64_t begun_renderer_serial_ = 0;
    std::uint64_t queued_serial_ = 0;     // latest tone handed to the renderer
    std::uint64_t alert_begun_ = 0;     // latest alert that began to render
    std::uint64_t alert_start_ = 0;
    std::uint64_t waiting_for_ = 0;     // the frame a caller waits to hear, or 0
    Clock::time_point last_progress_{};
    std::uint64_t open_failures_ = 0;
    int last_open_error_ = 0;
};

// Whether an error from opening the device may go away by itself soon: the device is
// busy, or a crowded server turned us away for a moment.
bool transient_open_error(int error);

}  // namespace soundcheck

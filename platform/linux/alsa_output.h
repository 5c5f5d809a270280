// ALSA playback on the "default" device, which reaches PulseAudio, PipeWire or bare
// hardware alike. Non-blocking throughout: callers pace themselves with wait().
#pragma once

#include "tone_generator.h"

#include <alsa/asoundlib.h>

#include <cstddef>
#include <memory>

namespace soundcheck {

class AlsaOutput {
public:
    // Opens and configures mono 16-bit playback at kSampleRate; null when that fails.
    static std::unique_ptr<AlsaOutput> open();
    ~AlsaOutput();

    AlsaOutput(const AlsaOutput&) = delete;
    AlsaOutput& operator=(const AlsaOutput&) = delete;

    // Hands over as many frames as the device takes now: the count, or -1 once it fails.
    long write(const Sample* frames, std::size_t count);

    // Starts playback of what is queued even below the start threshold (short sounds).
    void start();

    // Frames written but not yet heard, and frames written but not yet taken by the
    // device; both -1 when the device has failed.
    long delay();
    long queued();

    // Waits at most timeout_ms for room to write.
    void wait(int timeout_ms);

    std::size_t period_frames() const { return period_; }
    std::size_t buffer_frames() const { return buffer_; }

private:
    explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}
    bool recover(int error);

    snd_pcm_t* pcm_;
    std::size_t period_ = 0;
    std::size_t buffer_ = 0;
    bool failed_ = false;
};

}  // namespace soundcheck

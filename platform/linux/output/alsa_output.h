// ALSA playback on the "default" device, which reaches PulseAudio, PipeWire or bare
// hardware alike. Non-blocking throughout; the device thread paces itself.
#pragma once

#include "output/audio_output.h"

#include <alsa/asoundlib.h>

#include <vector>

namespace soundcheck {

class AlsaOutput final : public AudioOutput {
public:
    // Opens "default" for 16- or 32-bit playback at the rate nearest 48 kHz and the
    // device's own channel count (a bare card may take neither mono nor 48 kHz).
    static std::unique_ptr<AudioOutput> open(int& error);
    ~AlsaOutput() override;

    unsigned rate() const override { return rate_; }
    std::size_t period_frames() const override { return period_; }
    std::size_t buffer_frames() const override { return buffer_; }

    long write(const Sample* frames, std::size_t count) override;
    int start() override;
    long delay() override;
    long room() override;
    int recover(int error) override;
    int drop() override;
    int drain() override;

private:
    explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}
    int configure();

    snd_pcm_t* pcm_;
    unsigned rate_ = 0;
    unsigned channels_ = 1;
    bool wide_ = false;  // 32-bit samples
    std::size_t period_ = 0;
    std::size_t buffer_ = 0;
    // Frames handed over since the stream was last prepared: until it starts, nothing
    // of it has been heard (and some plugins cannot say so themselves).
    snd_pcm_uframes_t since_prepare_ = 0;
    std::vector<std::int32_t> wide_frames_;
    std::vector<Sample> frames_;
};

}  // namespace soundcheck

// Pure sine synthesis for Beep: no device involved, so it can be tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace soundcheck {

using Sample = std::int16_t;

constexpr unsigned kSampleRate = 48000;

// Frames in a tone of the given length at kSampleRate.
constexpr std::size_t tone_frames(std::uint32_t duration_ms)
{
    return static_cast<std::size_t>(kSampleRate) * duration_ms / 1000;
}

// Frames over which sound fades in from silence or out to it: long enough for no click,
// short enough to leave the first and last tones their length.
constexpr std::size_t kFadeFrames = kSampleRate * 2 / 1000;

// Peak amplitude: loud enough to hear, with headroom for the alert playing alongside.
constexpr double kAmplitude = 0.5 * 32767;

class ToneGenerator {
public:
    // Appends `frames` frames of a sine at `frequency`, starting at the phase where the
    // previous tone stopped, so consecutive tones join without a step.
    void append(std::uint32_t frequency, std::size_t frames, std::vector<Sample>& out,
                double amplitude = kAmplitude);

    // Starts the next tone from phase zero, for sound that begins after silence.
    void reset() { phase_ = 0.0; }

private:
    double phase_ = 0.0;  // in cycles, kept in [0, 1)
};

// Raised-cosine ramps over the first or last `frames` samples (all of them if fewer).
void fade_in(Sample* samples, std::size_t count, std::size_t frames = kFadeFrames);
void fade_out(Sample* samples, std::size_t count, std::size_t frames = kFadeFrames);

}  // namespace soundcheck

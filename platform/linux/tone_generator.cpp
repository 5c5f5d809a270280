/*
 * Computes sine samples whose phase runs on from one append to the next, and separately scales
 * either end of a buffer in place, from or to silence.
 */
#include "tone_generator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace soundcheck {

void ToneGenerator::append(std::uint32_t frequency, std::size_t frames, std::vector<Sample>& out,
                           double amplitude)
{
    const double step = static_cast<double>(frequency) / kSampleRate;
    out.reserve(out.size() + frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Phase from the tone's start rather than summed per sample: no drift on long tones.
        const double cycles = phase_ + step * static_cast<double>(i);
        out.push_back(static_cast<Sample>(std::lround(amplitude * std::sin(2 * std::numbers::pi * cycles))));
    }
    // Keeps only the fraction of a cycle: 72 frames at 1000 Hz make 1.5 cycles, so the next tone
    // starts at 0.5.
    phase_ = std::fmod(phase_ + step * static_cast<double>(frames), 1.0);
}

namespace {

double ramp(std::size_t i, std::size_t frames)
{
    // Rises from 0 at i = 0 through 0.5 halfway; callers keep i below frames, so frames is never
    // zero here.
    return 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(frames));
}

Sample scaled(Sample s, double gain)
{
    return static_cast<Sample>(std::lround(s * gain));
}

}  // namespace

void fade_in(Sample* samples, std::size_t count, std::size_t frames)
{
    const std::size_t n = std::min(count, frames);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = scaled(samples[i], ramp(i, n));
}

void fade_out(Sample* samples, std::size_t count, std::size_t frames)
{
    const std::size_t n = std::min(count, frames);
    // Counts back from the end, so the very last sample gets gain 0.
    for (std::size_t i = 0; i < n; ++i)
        samples[count - 1 - i] = scaled(samples[count - 1 - i], ramp(i, n));
}

}  // namespace soundcheck

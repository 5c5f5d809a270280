// The tone generator and our own alert sound, without a device: lengths, pitch, and no
// step in the waveform where sound starts, stops or changes pitch.
#include "alert_sound.h"
#include "tone_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>
#include <vector>

using namespace soundcheck;

namespace {

const std::pair<std::uint32_t, std::uint32_t> kTune[] = {
    {294, 125}, {440, 250}, {524, 250}, {660, 250}, {415, 125}, {440, 1000},
};

// Frequency from the first and last upward zero crossings, interpolated between samples.
double measured_frequency(const std::vector<Sample>& s)
{
    double first = -1, last = -1;
    int cycles = -1;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double t = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++cycles;
        }
    }
    return cycles * static_cast<double>(kSampleRate) / (last - first);
}

// Largest change from one sample to the next.
int largest_step(const std::vector<Sample>& s, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    int step = 0;
    for (std::size_t i = from + 1; i < std::min(to, s.size()); ++i)
        step = std::max(step, std::abs(s[i] - s[i - 1]));
    return step;
}

// The most a sine of this frequency and amplitude moves between two samples, plus rounding.
int sine_step(double frequency, double amplitude = kAmplitude)
{
    return static_cast<int>(std::ceil(amplitude * 2 * std::sin(std::numbers::pi * frequency / kSampleRate))) + 1;
}

// The tune as Beep renders it: one generator, faded in at the start and out at the end.
std::vector<Sample> render_tune(std::vector<std::size_t>* joins = nullptr)
{
    ToneGenerator generator;
    std::vector<Sample> tune;
    for (const auto& [frequency, ms] : kTune) {
        generator.append(frequency, tone_frames(ms), tune);
        if (joins)
            joins->push_back(tune.size());
    }
    fade_in(tune.data(), tune.size());
    fade_out(tune.data(), tune.size());
    return tune;
}

}  // namespace

TEST(ToneGenerator, ToneHasExactlyRateTimesDurationFrames)
{
    for (const std::uint32_t ms : {0u, 1u, 125u, 250u, 1000u, 1234u}) {
        ToneGenerator generator;
        std::vector<Sample> out;
        generator.append(440, tone_frames(ms), out);
        EXPECT_EQ(out.size(), std::size_t{48} * ms) << ms << " ms";
    }
}

TEST(ToneGenerator, PitchIsTheRequestedFrequency)
{
    for (const auto& [frequency, ms] : kTune) {
        ToneGenerator generator;
        std::vector<Sample> out;
        generator.append(frequency, tone_frames(ms), out);
        EXPECT_NEAR(measured_frequency(out), frequency, 0.05) << frequency << " Hz";
    }
}

TEST(ToneGenerator, PhaseCarriesOverFromOneToneToTheNext)
{
    // Two halves rendered in turn equal one tone rendered whole.
    ToneGenerator split, whole;
    std::vector<Sample> a, b;
    split.append(524, 1000, a);
    split.append(524, 1000, a);
    whole.append(524, 2000, b);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_LE(std::abs(a[i] - b[i]), 1) << "frame " << i;
}

TEST(ToneGenerator, TuneHasNoStepAtItsEdgesOrJoins)
{
    std::vector<std::size_t> joins;
    const std::vector<Sample> tune = render_tune(&joins);
    EXPECT_EQ(tune.front(), 0);
    EXPECT_EQ(tune.back(), 0);
    std::size_t start = 0;
    for (std::size_t i = 0; i < std::size(kTune); ++i) {
        // Around each join, no sample moves further than the faster of the two tones can.
        const double faster = std::max(kTune[i].first, kTune[std::min(i + 1, std::size(kTune) - 1)].first);
        EXPECT_LE(largest_step(tune, joins[i] - 8, joins[i] + 8), sine_step(faster)) << "join " << i;
        EXPECT_LE(largest_step(tune, start, joins[i]), sine_step(kTune[i].first)) << "tone " << i;
        start = joins[i];
    }
}

TEST(ToneGenerator, FadesRampFromAndToSilence)
{
    ToneGenerator generator;
    std::vector<Sample> tone;
    generator.append(660, tone_frames(20), tone);
    fade_in(tone.data(), tone.size());
    fade_out(tone.data(), tone.size());
    EXPECT_EQ(tone.front(), 0);
    EXPECT_EQ(tone.back(), 0);
    // Past the fade the tone is at full level again.
    const auto middle = std::minmax_element(tone.begin() + kFadeFrames, tone.end() - kFadeFrames);
    EXPECT_GT(*middle.second, 0.99 * kAmplitude);
    EXPECT_LT(*middle.first, -0.99 * kAmplitude);
    // Faded parts stay below full level.
    for (std::size_t i = 0; i < kFadeFrames / 2; ++i)
        EXPECT_LT(std::abs(tone[i]), 0.5 * kAmplitude) << i;
}

TEST(BuiltinAlert, StartsAndEndsInSilenceWithoutStep)
{
    const std::vector<Sample> alert = builtin_alert_sound();
    EXPECT_EQ(alert.size(), tone_frames(300));
    EXPECT_EQ(alert.front(), 0);
    EXPECT_EQ(alert.back(), 0);
    const int peak = *std::max_element(alert.begin(), alert.end());
    EXPECT_LE(peak, 0.3 * 32767 + 1);
    EXPECT_LE(largest_step(alert), sine_step(1760, peak));
}

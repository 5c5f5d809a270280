// The renderer without a device: exact lengths at any rate, pitch, joins without a step,
// fades where sound starts and stops, held tone ends, cuts, gaps, and our own alert.
#include "engine/tone_renderer.h"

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

// Renders everything that sounds, in chunks of `chunk` frames, as the device thread does.
void render_all(ToneRenderer& r, std::vector<Sample>& out, std::size_t chunk = 480)
{
    std::vector<Sample> buf(chunk);
    for (;;) {
        // A short chunk does not end the loop, an empty one does. That happens when nothing is
        // left, but also when a tone is holding its end, so callers look at holding() to tell the
        // two apart.
        const std::size_t n = r.render(buf.data(), buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        if (n == 0)
            return;
    }
}

// The tune as Beep plays it: each tone queued once the one before holds its end, and
// the last faded out.
std::vector<Sample> render_tune(ToneRenderer& r, std::vector<std::uint64_t>* starts = nullptr)
{
    std::vector<Sample> out;
    for (const auto& [frequency, ms] : kTune) {
        r.queue_tone(frequency, frames_for(r.rate(), ms));
        render_all(r, out);
        // Read while this tone is still the current one. The renderer starts fresh and its whole
        // output goes into `out`, so the frame number doubles as an index into the tune.
        if (starts)
            starts->push_back(r.tone_start());
        EXPECT_TRUE(r.holding());
    }
    // No tone follows the last one, so its held frames have to be released here; they come out
    // faded and belong to its length.
    r.end_hold();
    render_all(r, out);
    EXPECT_FALSE(r.sounding());
    return out;
}

// Frequency from the first and last upward zero crossings, interpolated between samples.
double measured_frequency(const Sample* s, std::size_t count, unsigned rate)
{
    double first = -1, last = -1;
    // Starts at -1 because n crossings enclose n - 1 cycles.
    int cycles = -1;
    for (std::size_t i = 1; i < count; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            // From -300 to 100 the line crosses zero three quarters of the way, so t is (i - 1) +
            // 0.75.
            const double t = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++cycles;
        }
    }
    // Needs two crossings at least: with a single one this is 0 / 0, a NaN that no EXPECT_NEAR
    // accepts.
    return cycles * static_cast<double>(rate) / (last - first);
}

int largest_step(const std::vector<Sample>& s, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    int step = 0;
    // Compares pairs inside [from, to), so the step into `from` itself is not counted.
    for (std::size_t i = from + 1; i < std::min(to, s.size()); ++i)
        step = std::max(step, std::abs(s[i] - s[i - 1]));
    return step;
}

// The most a sine of this frequency and amplitude moves between two samples, plus rounding.
int sine_step(double frequency, unsigned rate, double amplitude = kToneAmplitude)
{
    // Two sines a phase d apart differ by 2 sin(d / 2) at most, and here d is 2 pi frequency /
    // rate.
    return static_cast<int>(std::ceil(amplitude * 2 * std::sin(std::numbers::pi * frequency / rate))) + 2;
}

}  // namespace

TEST(ToneRenderer, TuneHasExactLengthsPitchAndNoStepAtAnyRate)
{
    for (const unsigned rate : {48000u, 44100u, 22050u}) {
        ToneRenderer r(rate);
        std::vector<std::uint64_t> starts;
        const std::vector<Sample> tune = render_tune(r, &starts);
        std::uint64_t total = 0;
        for (const auto& [f, ms] : kTune)
            total += frames_for(rate, ms);
        ASSERT_EQ(tune.size(), total) << rate;
        EXPECT_EQ(tune.front(), 0);
        EXPECT_EQ(tune.back(), 0);
        // The end of the tune serves as the start after the last tone, so that starts[i + 1]
        // exists for each tone.
        starts.push_back(total);
        for (std::size_t i = 0; i < std::size(kTune); ++i) {
            const auto [frequency, ms] = kTune[i];
            EXPECT_EQ(starts[i + 1] - starts[i], frames_for(rate, ms)) << rate << " tone " << i;
            // (away from the fade-out, where rounding to silence makes crossings of its own)
            const std::uint64_t fade = frames_for(rate, kFadeMs);
            EXPECT_NEAR(measured_frequency(&tune[starts[i]], starts[i + 1] - starts[i] - fade, rate), frequency, 0.1)
                << rate << " tone " << i;
            // The last tone has no successor, so the index is clamped and it is compared with
            // itself.
            const double faster = std::max(frequency, kTune[std::min(i + 1, std::size(kTune) - 1)].first);
            // Runs 8 frames into the next tone to take in the join, which is why the faster of the
            // two sets the bound.
            EXPECT_LE(largest_step(tune, starts[i], starts[i + 1] + 8), sine_step(faster, rate)) << rate << " tone " << i;
        }
    }
}

TEST(ToneRenderer, SplitRenderingEqualsWholeAndLongTonesKeepTheirPhase)
{
    // A tone far longer than any buffer, rendered in odd chunks, matches the sine exactly.
    ToneRenderer r(48000);
    // 2^40 frames are some 265 days at this rate, so the tone cannot end within the test.
    r.queue_tone(440, std::uint64_t{1} << 40);
    std::vector<Sample> buf(997);
    std::uint64_t at = 0;
    for (int chunk = 0; chunk < 3000; ++chunk) {
        ASSERT_EQ(r.render(buf.data(), buf.size()), buf.size());
        at += buf.size();
    }
    // The chunk compared starts at frame 2,991,000, over a minute in, where a phase error adding
    // up from chunk to chunk would show.
    r.render(buf.data(), buf.size());
    for (std::size_t i = 0; i < buf.size(); ++i) {
        const double expected = kToneAmplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(at + i) / 48000);
        ASSERT_NEAR(buf[i], expected, 1.5) << i;
    }
}

TEST(ToneRenderer, PauseBetweenTonesFadesOutAndInWithoutReplay)
{
    ToneRenderer r(48000);
    std::vector<Sample> out;
    r.queue_tone(440, frames_for(48000, 250));
    render_all(r, out);
    ASSERT_TRUE(r.holding());
    r.end_hold();  // no tone came in time
    render_all(r, out);
    // The fade-out lies within the tone's 12000 frames and adds none.
    ASSERT_EQ(out.size(), frames_for(48000, 250));
    EXPECT_EQ(out.back(), 0);
    std::vector<Sample> pause(4800);
    r.render_silence(pause.data(), pause.size());
    out.insert(out.end(), pause.begin(), pause.end());
    r.queue_tone(660, frames_for(48000, 250));
    render_all(r, out);
    r.end_hold();
    render_all(r, out);
    ASSERT_EQ(out.size(), frames_for(48000, 500) + 4800);
    // Frame 16800: 12000 of the first tone, then 4800 of the pause.
    EXPECT_EQ(out[frames_for(48000, 250) + 4800], 0) << "the second tone fades in";
    EXPECT_LE(largest_step(out), sine_step(660, 48000));
}

TEST(ToneRenderer, CutEndsWithinAFadeAndDropsWhatHasNotBegun)
{
    ToneRenderer r(48000);
    std::vector<Sample> out(48000);
    r.queue_tone(440, 48000);
    ASSERT_EQ(r.render(out.data(), 10000), 10000u);
    r.cut_tone();
    EXPECT_LE(r.tone_end(), 10000 + frames_for(48000, kFadeMs));
    r.end_hold();
    const std::size_t rest = r.render(out.data() + 10000, 38000);
    EXPECT_LE(rest, frames_for(48000, kFadeMs));
    EXPECT_EQ(out[10000 + rest - 1], 0);
    EXPECT_FALSE(r.sounding());

    r.queue_tone(660, 4800);
    r.cut_tone();
    EXPECT_FALSE(r.sounding());

    // Cut back to a frame already rendered (the device dropped what it held from there): the
    // tone goes on from that frame in phase, as if rendered through, and fades out.
    ToneRenderer whole(48000), back(48000);
    std::vector<Sample> through(20000), cut(20000);
    whole.queue_tone(440, 48000);
    back.queue_tone(440, 48000);
    ASSERT_EQ(whole.render(through.data(), through.size()), through.size());
    ASSERT_EQ(back.render(cut.data(), cut.size()), cut.size());
    back.cut_tone();
    back.cut_back_to(12345);
    EXPECT_EQ(back.position(), 12345u);
    const std::size_t tail = back.render(cut.data() + 12345, cut.size() - 12345);
    EXPECT_EQ(tail, frames_for(48000, kFadeMs));
    EXPECT_NEAR(cut[12345], through[12345], 0.01 * kToneAmplitude) << "in phase (the fade has just begun)";
    EXPECT_EQ(cut[12345 + tail - 1], 0);
    cut.resize(12345 + tail);
    EXPECT_LE(largest_step(cut), sine_step(440, 48000));
    EXPECT_FALSE(back.sounding());
}

TEST(ToneRenderer, FrequencyTheRateCannotCarryIsSilence)
{
    // The first and third pairs sit exactly at half the rate, which already counts as too high.
    for (const auto& [rate, frequency] : {std::pair{48000u, 24000u}, {48000u, 32767u}, {22050u, 11025u}, {8000u, 5000u}}) {
        ToneRenderer r(rate);
        std::vector<Sample> out;
        r.queue_tone(frequency, 1000);
        render_all(r, out);
        // Silence still takes the tone's full time, and all of it comes without end_hold().
        EXPECT_EQ(out.size(), 1000u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](Sample s) { return s == 0; })) << rate << " " << frequency;
    }
}

TEST(ToneRenderer, AfterAGapSoundFadesInAgain)
{
    ToneRenderer r(48000);
    std::vector<Sample> out(2000);
    r.queue_tone(440, 48000);
    r.render(out.data(), 1000);
    r.after_gap();  // the device lost what it held
    // Overwrites the buffer from its start, so out[0] is the first frame after the gap.
    r.render(out.data(), 2000);
    EXPECT_EQ(out[0], 0);
    EXPECT_LE(largest_step(out), sine_step(440, 48000));
}

TEST(ToneRenderer, AlertMixesOverTonesAndEndsInSilence)
{
    ToneRenderer r(48000);
    r.start_alert();
    std::vector<Sample> alone;
    // The alert runs to its end by itself; unlike a tone it needs no end_hold().
    render_all(r, alone);
    ASSERT_EQ(alone.size(), frames_for(48000, 300));
    EXPECT_EQ(alone.front(), 0);
    EXPECT_EQ(alone.back(), 0);
    EXPECT_LE(*std::max_element(alone.begin(), alone.end()), kAlertAmplitude + 1);
    EXPECT_LE(largest_step(alone), sine_step(1760, 48000, kAlertAmplitude));
    // Measures just the first 120 ms, 5760 frames or about 211 cycles.
    EXPECT_NEAR(measured_frequency(alone.data(), frames_for(48000, 120), 48000), 1760, 1);

    // Over a tone: the sum, without clipping.
    ToneRenderer both(48000);
    // A tone of one second outlasts the 300 ms rendered, so neither its end nor its fade-out
    // enters the comparison.
    both.queue_tone(440, 48000);
    both.start_alert();
    std::vector<Sample> mixed(frames_for(48000, 300));
    both.render(mixed.data(), mixed.size());
    ToneRenderer tone(48000);
    tone.queue_tone(440, 48000);
    std::vector<Sample> plain(mixed.size());
    tone.render(plain.data(), plain.size());
    // Taking the plain tone away must leave the alert as rendered alone. The tolerance of 2 covers
    // rounding in the separate renderings; a clipped peak would differ by more.
    for (std::size_t i = 0; i < mixed.size(); ++i)
        ASSERT_NEAR(mixed[i] - plain[i], alone[i], 2) << i;
}

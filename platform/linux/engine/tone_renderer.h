// Pure synthesis for Beep and our own alert: sines at the device's rate, joined without a
// step, faded in after silence and out before it. No device involved, so it can be tested
// on its own; the device thread asks it for as many frames as the device has room for.
#pragma once

#include "output/audio_output.h"

#include <cstddef>
#include <cstdint>

namespace soundcheck {

// Peak amplitude of the tones: loud enough to hear, with headroom for the alert on top.
constexpr double kToneAmplitude = 0.5 * 32767;
// Our own alert: two falling tones above the tune's range, quieter than the tune.
constexpr double kAlertAmplitude = 0.3 * 32767;
// Sound fades in from silence and out to it over 2 ms: no click, and the first and last
// tones keep their length.
constexpr unsigned kFadeMs = 2;

// Frames in `ms` milliseconds at `rate`.
constexpr std::uint64_t frames_for(unsigned rate, std::uint64_t ms)
{
    return rate * ms / 1000;
}

// Whether a device at `rate` can carry a sine of `frequency` without aliasing.
constexpr bool carries(unsigned rate, std::uint32_t frequency)
{
    return frequency > 0 && 2ull * frequency < rate;
}

// Raised-cosine fade from silence over the first `count` samples.
void fade_in(Sample* samples, std::size_t count);

class ToneRenderer {
public:
    explicit ToneRenderer(unsigned rate);

    unsigned rate() const { return rate_; }
    // A device of another rate: what follows is rendered for it, after silence. A tone
    // that this rate cannot carry becomes a rest.
    void set_rate(unsigned rate);

    // The next tone, played after the current one ends (at once if nothing sounds).
    // Frequency 0 is a rest: silence of that length. `id` names it for a later cut.
    void queue_tone(std::uint32_t frequency, std::uint64_t frames, std::uint64_t id = 0);
    // Ends the current tone within a fade's length and drops one not yet begun.
    void cut_tone();
    // The same for the tone named `id` alone, wherever it is: queued or sounding.
    void cut_tone(std::uint64_t id);
    // Starts our own alert, mixed over whatever else plays.
    void start_alert(std::uint64_t id = 0);
    // Ends the current tone at once, for when the device dropped what it held: what it
    // plays next comes after silence anyway.
    void stop_tone();
    // Ends the alert named `id` within a fade's length, if it still sounds.
    void cut_alert(std::uint64_t id);
    // The device lost what it held or starts anew: what follows comes after silence.
    void after_gap();
    // The device lost the last `frames` rendered: what of them was the current tone is
    // rendered again, after silence, so that the tone plays on from where it was heard.
    void rewind(std::uint64_t frames);
    // The device dropped all it held from `position` on and plays on from there without a
    // gap: what follows starts there, and the current tone, if it sounds there, goes on in
    // phase and ends within a fade's length.
    void cut_back_to(std::uint64_t position);
    // No tone follows the current one in time: fade it out now.
    void end_hold();

    // Renders up to `frames` frames of what sounds. Stops short where sound ends, and
    // where it holds the current tone's last fade frames back because nothing is queued
    // after it: whether they fade out depends on whether another tone comes in time.
    std::size_t render(Sample* out, std::size_t frames);
    // Renders silence, for while nothing sounds.
    std::size_t render_silence(Sample* out, std::size_t frames);

    // True while render() would stop at once for a held tone end.
    bool holding() const;
    // True while a tone, a queued tone or the alert still has frames to render.
    bool sounding() const;
    bool alert_sounding() const { return alert_pos_ < alert_frames_; }
    bool tone_sounding() const { return done_ < tone_.frames || has_next_; }

    // Frames rendered so far, and where the latest tone begins and ends in that count
    // (its end as it stands: a cut moves it earlier).
    std::uint64_t position() const { return position_; }
    // The id the latest tone to begin was queued with.
    std::uint64_t tone_id() const { return tone_.id; }
    // Whether the latest tone to begin is a rest: a frequency the rate cannot carry.
    bool tone_silent() const { return tone_.frequency == 0; }
    std::uint64_t tone_start() const { return tone_start_; }
    std::uint64_t tone_end() const { return tone_start_ + tone_.frames; }
    // Where the latest alert begins in that count.
    std::uint64_t alert_start() const { return alert_start_; }
    std::uint64_t fade_frames() const { return fade_; }

private:
    struct Tone {
        std::uint32_t frequency = 0;
        std::uint64_t frames = 0;
        std::uint64_t id = 0;
    };

    void begin_next_tone();
    double phase_at(std::uint64_t done) const;
    void set_oscillator();
    double tone_sample();
    double alert_sample();

    unsigned rate_;
    std::uint64_t fade_;
    std::uint64_t position_ = 0;

    // The tone voice.
    bool has_next_ = false;
    Tone next_;
    Tone tone_;                   // the current tone; frames == done_ when it has ended
    std::uint64_t done_ = 0;      // frames of it rendered
    std::uint64_t fade_in_ = 0;   // its fade-in length, 0 when it joins the one before
    std::uint64_t fade_out_ = 0;  // its fade-out length once decided, 0 while undecided
    bool after_silence_ = true;
    double phase_ = 0;            // in cycles, in [0, 1), at frame phase_done_ of the tone
    std::uint64_t phase_done_ = 0;
    double osc_sin_ = 0, osc_cos_ = 1, step_sin_ = 0, step_cos_ = 1;  // the phasor and its step
    std::uint64_t tone_start_ = 0;

    // The alert voice.
    std::uint64_t alert_frames_ = 0;
    std::uint64_t alert_pos_ = 0;
    std::uint64_t alert_start_ = 0;
    std::uint64_t alert_id_ = 0;
    double alert_phase_ = 0;

    // Frames of the fade-in of everything after a gap; fade_ once it is over.
    std::uint64_t gap_fade_done_ = ~std::uint64_t{0};
};

}  // namespace soundcheck

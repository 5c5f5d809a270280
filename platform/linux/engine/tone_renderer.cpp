/*
 * Mixes a tone voice and an alert voice into one run of mono samples, counted by position_.
 * render() begins the queued tone once the current one has run out, sums both voices and applies
 * any fade due after a gap. A sounding tone with nothing queued stops short of its end until
 * another is queued or end_hold() settles its fade. The tone's phase is kept as phase_ at frame
 * phase_done_, so code that moves done_ back must move that pair with it.
 */
#include "engine/tone_renderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace soundcheck {

namespace {

// Our own alert: 1760 Hz, then 1320 Hz.
constexpr std::uint32_t kAlertHigh = 1760;
constexpr std::uint32_t kAlertLow = 1320;
constexpr unsigned kAlertHighMs = 120;
constexpr unsigned kAlertMs = 300;

// Raised cosine from 0 (i = 0) towards 1 (i = n).
double ramp(std::uint64_t i, std::uint64_t n)
{
    // n must not be 0; the callers here test a frame count against it first. With n = 96, i = 48
    // gives 0.5.
    return 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
}

Sample clamp_sample(double v)
{
    return static_cast<Sample>(std::clamp<long>(std::lrint(v), -32768, 32767));
}

}  // namespace

void fade_in(Sample* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = clamp_sample(samples[i] * ramp(i, count));
}

ToneRenderer::ToneRenderer(unsigned rate) : rate_(rate), fade_(frames_for(rate, kFadeMs)) {}

void ToneRenderer::set_rate(unsigned rate)
{
    if (rate == rate_)
        return;
    // Keep what is left of each sound its length in time.
    const auto rescale = [&](std::uint64_t frames) { return frames * rate / rate_; };
    if (done_ < tone_.frames) {
        // Only the unrendered part is rescaled: 4800 frames left at 48000 become 4410 at 44100.
        // rate_ must keep the old rate until all of these are done.
        tone_.frames = done_ + rescale(tone_.frames - done_);
    }
    next_.frames = rescale(next_.frames);
    if (!carries(rate, tone_.frequency))
        tone_.frequency = 0;
    if (!carries(rate, next_.frequency))
        next_.frequency = 0;
    if (alert_sounding()) {
        alert_frames_ = alert_pos_ + rescale(alert_frames_ - alert_pos_);
    }
    rate_ = rate;
    fade_ = frames_for(rate, kFadeMs);
    after_gap();
}

void ToneRenderer::queue_tone(std::uint32_t frequency, std::uint64_t frames, std::uint64_t id)
{
    if (!carries(rate_, frequency))
        frequency = 0;
    // There is one slot: a tone queued before the last one has begun replaces it.
    next_ = {frequency, frames, id};
    has_next_ = true;
}

void ToneRenderer::cut_tone()
{
    if (has_next_) {
        has_next_ = false;
        return;
    }
    if (done_ >= tone_.frames)
        return;
    const std::uint64_t keep = std::min<std::uint64_t>(fade_, tone_.frames / 2);
    tone_.frames = std::min(tone_.frames, done_ + keep);
    // An undecided fade-out stays 0 here, so a tone queued in time can still join the shortened
    // one; otherwise render() holds until end_hold().
    fade_out_ = std::min(fade_out_, tone_.frames - done_);
}

void ToneRenderer::cut_tone(std::uint64_t id)
{
    if (has_next_ && next_.id == id) {
        has_next_ = false;
    } else if (!has_next_ && tone_.id == id) {
        cut_tone();
        // Comes after the cut, since it turns the frames then left into the fade-out; without it
        // render() would wait at the shortened end for a successor.
        end_hold();
    }
}

void ToneRenderer::stop_tone()
{
    tone_.frames = std::min(tone_.frames, done_);
    after_silence_ = true;
}

void ToneRenderer::cut_alert(std::uint64_t id)
{
    if (alert_id_ != id || !alert_sounding())
        return;
    const std::uint64_t fade = std::min<std::uint64_t>(fade_, alert_frames_ / 2);
    // alert_sample() works out its fade anew from alert_frames_ / 2, so a shortened alert must
    // still span two fades. With a fade of 96, a cut at 96 leaves 192 frames and the same fade; a
    // cut at 50 would leave 146, and a fade of 73 would shift the ramp mid-way.
    if (alert_pos_ < fade)
        alert_frames_ = alert_pos_;  // still fading in from silence: stop at once
    else
        alert_frames_ = std::min(alert_frames_, alert_pos_ + fade);
}

void ToneRenderer::start_alert(std::uint64_t id)
{
    alert_id_ = id;
    alert_start_ = position_;
    alert_pos_ = 0;
    alert_phase_ = 0;
    alert_frames_ = carries(rate_, kAlertHigh) ? frames_for(rate_, kAlertMs) : 0;
}

void ToneRenderer::after_gap()
{
    // A tone that begins next fades in by itself; one cut off mid-way, or our alert,
    // fades in again where it goes on.
    after_silence_ = true;
    if ((done_ > 0 && done_ < tone_.frames) || (alert_pos_ > 0 && alert_sounding()))
        gap_fade_done_ = 0;
}

void ToneRenderer::rewind(std::uint64_t frames)
{
    const std::uint64_t from = position_ - std::min(frames, position_);
    if (done_ == 0 || tone_start_ + done_ <= from) {
        after_gap();  // only silence, or another voice, was lost
        return;
    }
    // With the tone begun at 9500 and position_ at 10000, losing 200 frames resumes at its frame
    // 300; losing 800 restarts it at 9500, not before.
    const std::uint64_t again_from = std::max(from, tone_start_);
    done_ = again_from - tone_start_;
    position_ = again_from;
    // The phase after a gap is free: the tone fades in again.
    phase_ = 0;
    phase_done_ = done_;
    // A tone that joined the one before has no fade-in, and after_gap() starts none for a tone at
    // frame 0.
    if (done_ == 0)
        fade_in_ = std::min<std::uint64_t>(fade_, tone_.frames / 2);
    after_gap();
}

void ToneRenderer::cut_back_to(std::uint64_t position)
{
    if (position >= position_)
        return;
    // Our alert, if it was rendered past there, goes back with it, and fades in again as
    // after a gap.
    if (alert_start_ + alert_pos_ > position) {
        alert_pos_ = position - std::min(position, alert_start_);
        gap_fade_done_ = 0;
    }
    if (position < tone_start_ || position >= tone_end()) {
        position_ = position;
        after_gap();
        return;
    }
    const std::uint64_t done = position - tone_start_;
    const double step = static_cast<double>(tone_.frequency) / rate_;
    // Signed arithmetic, as done may lie before phase_done_, where phase_at() would wrap. At a
    // step of 0.01 from phase 0.25, going back 50 frames gives -0.25, which becomes 0.75.
    const double phase = std::fmod(phase_ + step * (static_cast<double>(done) - static_cast<double>(phase_done_)), 1.0);
    phase_ = phase < 0 ? phase + 1 : phase;
    phase_done_ = done_ = done;
    position_ = position;
    tone_.frames = std::min(tone_.frames, done_ + std::min<std::uint64_t>(fade_, tone_.frames / 2));
    fade_out_ = tone_.frames - done_;
}

bool ToneRenderer::holding() const
{
    // A sounding tone near its end with nothing after it and no decision yet.
    if (done_ >= tone_.frames || tone_.frequency == 0 || fade_out_ != 0 || has_next_)
        return false;
    return tone_.frames - done_ <= std::min<std::uint64_t>(fade_, tone_.frames / 2);
}

void ToneRenderer::end_hold()
{
    // All that is left becomes the fade, so a call before the hold begins stretches it over the
    // whole remainder.
    if (done_ < tone_.frames && fade_out_ == 0)
        fade_out_ = tone_.frames - done_;
}

bool ToneRenderer::sounding() const
{
    return done_ < tone_.frames || has_next_ || alert_sounding();
}

void ToneRenderer::begin_next_tone()
{
    // Joins the tone before without a step, unless sound stopped in between.
    const bool joins = !after_silence_ && next_.frequency != 0;
    // Read before tone_ is replaced, since phase_at() needs the old frequency: this is the phase
    // the old tone's next sample would have had.
    phase_ = joins ? phase_at(tone_.frames) : 0;
    phase_done_ = 0;
    tone_ = next_;
    has_next_ = false;
    done_ = 0;
    fade_out_ = 0;
    fade_in_ = joins ? 0 : std::min<std::uint64_t>(fade_, tone_.frames / 2);
    after_silence_ = false;
    tone_start_ = position_;
    set_oscillator();
}

void ToneRenderer::set_oscillator()
{
    const double angle = 2 * std::numbers::pi * phase_at(done_);
    const double step = 2 * std::numbers::pi * static_cast<double>(tone_.frequency) / rate_;
    osc_sin_ = std::sin(angle);
    osc_cos_ = std::cos(angle);
    step_sin_ = std::sin(step);
    step_cos_ = std::cos(step);
}

double ToneRenderer::phase_at(std::uint64_t done) const
{
    const double step = static_cast<double>(tone_.frequency) / rate_;
    return std::fmod(phase_ + step * static_cast<double>(done - phase_done_), 1.0);
}

double ToneRenderer::tone_sample()
{
    if (done_ >= tone_.frames) {
        after_silence_ = true;
        return 0;
    }
    double v = 0;
    if (tone_.frequency != 0) {
        // A rotating phasor, set anew from the exact phase at every render: cheap per
        // sample, and no drift however long the tone.
        v = kToneAmplitude * osc_sin_;
        const double c = osc_cos_ * step_cos_ - osc_sin_ * step_sin_;
        osc_sin_ = osc_sin_ * step_cos_ + osc_cos_ * step_sin_;
        osc_cos_ = c;
        if (done_ < fade_in_)
            v *= ramp(done_, fade_in_);
        // This counts the present frame, so the last one has left = 1 and a ramp of 0: a faded
        // tone ends at zero.
        const std::uint64_t left = tone_.frames - done_;
        if (fade_out_ != 0 && left <= fade_out_)
            v *= ramp(left - 1, fade_out_);
    }
    ++done_;
    // An end without a fade leaves the flag clear, which lets the next tone join in phase.
    if (done_ == tone_.frames && (fade_out_ != 0 || tone_.frequency == 0))
        after_silence_ = true;
    return v;
}

double ToneRenderer::alert_sample()
{
    if (!alert_sounding())
        return 0;
    const std::uint64_t high = frames_for(rate_, kAlertHighMs);
    const std::uint32_t frequency = alert_pos_ < high ? kAlertHigh : kAlertLow;
    double v = kAlertAmplitude * std::sin(2 * std::numbers::pi * alert_phase_);
    alert_phase_ = std::fmod(alert_phase_ + static_cast<double>(frequency) / rate_, 1.0);
    const std::uint64_t fade = std::min<std::uint64_t>(fade_, alert_frames_ / 2);
    if (alert_pos_ < fade)
        v *= ramp(alert_pos_, fade);
    const std::uint64_t left = alert_frames_ - alert_pos_;
    if (left <= fade)
        v *= ramp(left - 1, fade);
    ++alert_pos_;
    return v;
}

std::size_t ToneRenderer::render(Sample* out, std::size_t frames)
{
    std::size_t n = 0;
    // rewind(), cut_back_to() and set_rate() change the phase or the step but not the phasor, so
    // it is rebuilt here.
    if (done_ < tone_.frames)
        set_oscillator();
    while (n < frames) {
        if (done_ >= tone_.frames && has_next_)
            begin_next_tone();
        // (a hold can only begin within a fade's length of the tone's end)
        if ((tone_.frames - done_ <= fade_ && holding()) || !sounding())
            break;
        double v = tone_sample() + alert_sample();
        if (gap_fade_done_ < fade_) {
            v *= ramp(gap_fade_done_, fade_);
            ++gap_fade_done_;
        }
        out[n++] = clamp_sample(v);
        ++position_;
    }
    if (done_ < tone_.frames) {
        // With the anchor at done_, set_rate() can change the step without affecting frames
        // already rendered. An ended tone keeps its anchor for begin_next_tone().
        phase_ = phase_at(done_);
        phase_done_ = done_;
    }
    return n;
}

std::size_t ToneRenderer::render_silence(Sample* out, std::size_t frames)
{
    std::fill(out, out + frames, Sample{0});
    // Silence advances the same count as sound. It belongs where no tone is mid-way, as rewind()
    // and cut_back_to() take a tone's frames to run unbroken from tone_start_.
    position_ += frames;
    after_silence_ = true;
    return frames;
}

}  // namespace soundcheck

#include "output/alsa_output.h"

#include <cerrno>

namespace soundcheck {

namespace {

constexpr unsigned kPreferredRate = 48000;
// A buffer deep enough that a busy or starved machine does not run it dry between two
// top-ups, and periods long enough that the server and the device thread wake only a few
// times a second: most of a run's CPU time goes to those wake-ups. The joins do not
// depend on the period, since a call returns a lead ahead of its tone's end.
constexpr unsigned kBufferUs = 500000;
constexpr unsigned kPeriodUs = 100000;

}  // namespace

std::unique_ptr<AudioOutput> AlsaOutput::open(int& error)
{
    snd_pcm_t* pcm = nullptr;
    error = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (error < 0)
        return nullptr;
    std::unique_ptr<AlsaOutput> out(new AlsaOutput(pcm));
    error = out->configure();
    if (error < 0)
        return nullptr;
    return out;
}

int AlsaOutput::configure()
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm_, hw);
    if (err < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return err;
    if (snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0) {
        if ((err = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S32)) < 0)
            return err;
        wide_ = true;
    }
    // Mono where the device mixes down itself; otherwise its own count, each the same.
    channels_ = 1;
    if ((err = snd_pcm_hw_params_set_channels_near(pcm_, hw, &channels_)) < 0)
        return err;
    rate_ = kPreferredRate;
    if ((err = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate_, nullptr)) < 0)
        return err;
    // Sizes are wishes: a device that cannot meet them keeps its own.
    unsigned buffer_us = kBufferUs;
    unsigned period_us = kPeriodUs;
    snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, nullptr);
    if ((err = snd_pcm_hw_params(pcm_, hw)) < 0)
        return err;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    buffer_ = buffer;
    period_ = period;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm_, sw)) < 0)
        return err;
    // Play as soon as anything is written: a short tone may never fill a start threshold.
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, 1);
    snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
    // What has been played is silenced at once: a card stopped late at the end of a drain
    // (an emulated one on a busy host) plays on into the buffer, which then holds silence,
    // not what it played a round before.
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_get_boundary(sw, &boundary) == 0) {
        snd_pcm_sw_params_set_silence_threshold(pcm_, sw, 0);
        snd_pcm_sw_params_set_silence_size(pcm_, sw, boundary);
    }
    if ((err = snd_pcm_sw_params(pcm_, sw)) < 0)
        return err;
    // Room to convert into only where the device takes other than our mono 16-bit frames.
    if (wide_)
        wide_frames_.resize(buffer_ * channels_);
    else if (channels_ > 1)
        frames_.resize(buffer_ * channels_);
    return 0;
}

AlsaOutput::~AlsaOutput()
{
    snd_pcm_close(pcm_);
}

long AlsaOutput::write(const Sample* frames, std::size_t count)
{
    count = std::min(count, buffer_);
    const void* data = frames;
    if (channels_ > 1 || wide_) {
        for (std::size_t i = 0; i < count; ++i) {
            for (unsigned c = 0; c < channels_; ++c) {
                if (wide_)
                    wide_frames_[i * channels_ + c] = static_cast<std::int32_t>(frames[i]) * 65536;
                else
                    frames_[i * channels_ + c] = frames[i];
            }
        }
        data = wide_ ? static_cast<const void*>(wide_frames_.data()) : frames_.data();
    }
    const snd_pcm_state_t before = snd_pcm_state(pcm_);
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, count);
    if (n == -EAGAIN)
        return 0;
    if (n > 0 && before == SND_PCM_STATE_PREPARED)
        since_prepare_ += static_cast<snd_pcm_uframes_t>(n);
    return n;
}

int AlsaOutput::start()
{
    if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED)
        return 0;
    const int err = snd_pcm_start(pcm_);
    return err == -EBADFD ? 0 : err;
}

long AlsaOutput::delay()
{
    switch (snd_pcm_state(pcm_)) {
    case SND_PCM_STATE_PREPARED:
        // Not started: nothing heard. The pulse plugin answers snd_pcm_delay with an
        // error here, so we do not ask it.
        return static_cast<long>(since_prepare_);
    case SND_PCM_STATE_XRUN:
        return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
        return -ESTRPIPE;
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
        break;
    default:
        return -ENODEV;
    }
    snd_pcm_sframes_t frames = 0;
    const int err = snd_pcm_delay(pcm_, &frames);
    if (err < 0)
        return err;
    return frames < 0 ? 0 : frames;
}

long AlsaOutput::room()
{
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0)
        return avail;
    return std::min<long>(avail, static_cast<long>(buffer_));
}

int AlsaOutput::recover(int error)
{
    since_prepare_ = 0;
    if (error == -ESTRPIPE) {
        // snd_pcm_recover would wait for the resume without bound: try once, and let the
        // device thread come back (its errors are bounded) while the device is not ready.
        const int resumed = snd_pcm_resume(pcm_);
        if (resumed == -EAGAIN)
            return -EAGAIN;
        return resumed < 0 ? snd_pcm_prepare(pcm_) : 0;
    }
    return snd_pcm_recover(pcm_, error, 1);
}

int AlsaOutput::drop()
{
    since_prepare_ = 0;
    const int err = snd_pcm_drop(pcm_);
    return err < 0 ? err : snd_pcm_prepare(pcm_);
}

int AlsaOutput::drain()
{
    const snd_pcm_state_t state = snd_pcm_state(pcm_);
    if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED)
        return 0;  // nothing left to play out
    if (state == SND_PCM_STATE_PREPARED && since_prepare_ > 0) {
        if (const int err = snd_pcm_start(pcm_); err < 0)
            return err;
    }
    // Waiting is what the drain is for: it blocks until the device has played what it
    // holds (a sound server's plugin until its server says so).
    snd_pcm_nonblock(pcm_, 0);
    return snd_pcm_drain(pcm_);
}

}  // namespace soundcheck

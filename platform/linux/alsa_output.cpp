#include "alsa_output.h"

#include "brief_retry.h"

#include <cerrno>

namespace soundcheck {

namespace {

// Long enough that a busy machine does not run the device dry between two writes and that
// it needs topping up only a few times a second; the run's end waits for what is heard,
// not for the buffer, so this adds nothing to it.
constexpr unsigned kLatencyUs = 160000;

}  // namespace

std::unique_ptr<AlsaOutput> AlsaOutput::open()
{
    snd_pcm_t* pcm = nullptr;
    const int err = retry_while_busy(
        [&] { return snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); },
        [](int e) { return e == -ECONNREFUSED || e == -EAGAIN || e == -EBUSY; });
    if (err < 0)
        return nullptr;
    std::unique_ptr<AlsaOutput> out(new AlsaOutput(pcm));
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate,
                           1, kLatencyUs) < 0)
        return nullptr;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_get_params(pcm, &buffer, &period) < 0)
        return nullptr;
    out->buffer_ = buffer;
    out->period_ = period;
    return out;
}

AlsaOutput::~AlsaOutput()
{
    snd_pcm_close(pcm_);
}

bool AlsaOutput::recover(int error)
{
    // Underruns and suspends are recoverable; anything else means the device is gone.
    if (error == -EPIPE || error == -ESTRPIPE) {
        if (snd_pcm_recover(pcm_, error, 1) == 0)
            return true;
    }
    failed_ = true;
    return false;
}

long AlsaOutput::write(const Sample* frames, std::size_t count)
{
    if (failed_)
        return -1;
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames, count);
    if (n == -EAGAIN)
        return 0;
    if (n < 0)
        return recover(static_cast<int>(n)) ? 0 : -1;
    return n;
}

void AlsaOutput::start()
{
    if (!failed_ && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED)
        snd_pcm_start(pcm_);
}

long AlsaOutput::delay()
{
    if (failed_)
        return -1;
    // Ran dry: everything written has been heard (some plugins keep a stale delay then).
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN)
        return 0;
    snd_pcm_sframes_t frames = 0;
    const int err = snd_pcm_delay(pcm_, &frames);
    if (err == -EPIPE)
        return 0;
    if (err < 0)
        return recover(err) ? 0 : -1;
    return frames < 0 ? 0 : frames;
}

long AlsaOutput::queued()
{
    if (failed_)
        return -1;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail == -EPIPE)
        return 0;
    if (avail < 0)
        return recover(static_cast<int>(avail)) ? 0 : -1;
    return avail >= static_cast<snd_pcm_sframes_t>(buffer_) ? 0 : static_cast<long>(buffer_ - avail);
}

void AlsaOutput::wait(int timeout_ms)
{
    if (!failed_)
        snd_pcm_wait(pcm_, timeout_ms);
}

}  // namespace soundcheck

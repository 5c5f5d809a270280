// What the sound layer plays through: the device of the tones and the theme's alert. The
// program links the real ones (ALSA and libcanberra, alsa_platform.cpp); tests link their
// own, to drive the verdict and the end of the run without a sound server.
#pragma once

#include "audio_output.h"

#include <functional>
#include <memory>

namespace soundcheck {

// The desktop's warning sound.
class AlertSound {
public:
    virtual ~AlertSound() = default;
    // Starts it; false when there is none or it cannot be played. `finished` is called,
    // from another thread, once it has ended.
    virtual bool start(std::function<void()> finished) = 0;
    // Stops it if it still plays and lets go of the sound system.
    virtual void release() = 0;
};

struct SoundPlatform {
    OutputOpener open_tones;
    // Made on the alert's own thread, which alone uses it.
    std::function<std::unique_ptr<AlertSound>()> make_alert;
};

const SoundPlatform& sound_platform();

}  // namespace soundcheck

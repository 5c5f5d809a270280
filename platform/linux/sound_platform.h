// What the sound layer plays through: the device of the tones and the theme's alert. The
// program links the real ones (ALSA and libcanberra, alsa_platform.cpp); tests link their
// own, to drive the verdict and the end of the run without a sound server.
#pragma once

#include "alert/alert_sound.h"
#include "output/audio_output.h"

#include <functional>
#include <memory>

namespace soundcheck {

struct SoundPlatform {
    OutputOpener open_tones;
    // Made on the alert's own thread, which alone uses it.
    std::function<std::unique_ptr<AlertSound>()> make_alert;
};

const SoundPlatform& sound_platform();

}  // namespace soundcheck

// The real sound platform: tones through ALSA's default device, the alert from the sound
// theme through libcanberra.
#include "output/alsa_output.h"
#include "sound_platform.h"
#include "alert/theme_alert.h"

namespace soundcheck {

const SoundPlatform& sound_platform()
{
    static const SoundPlatform platform{
        AlsaOutput::open,
        [] { return std::make_unique<ThemeAlert>(); },
    };
    return platform;
}

}  // namespace soundcheck

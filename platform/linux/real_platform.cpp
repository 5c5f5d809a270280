// The real sound platform: the tones where ALSA's default device points, and the alert from
// the sound theme through libcanberra. Where that device is ALSA's pulse plugin, the tones go
// to the sound server in its own protocol (PulseAudio, or PipeWire's pulse server), which
// tells what it has played; anything else goes through ALSA as the configuration says: a
// card, dmix, a file, a server that is not running, and PipeWire's own plugin, which speaks
// PipeWire's native protocol (through its pulse server, at a forced quantum of 8192 frames,
// the tones came out with gaps of a whole quantum, while PipeWire's plugin carries them whole).
#include "alert/theme_alert.h"
#include "output/alsa_default.h"
#include "output/alsa_output.h"
#include "output/server_output.h"
#include "sound_platform.h"

#include <cerrno>

namespace soundcheck {

namespace {

std::unique_ptr<AudioOutput> open_tones(int& error)
{
    const AlsaDefault& to = alsa_default();
    if (to.sound_server) {
        if (auto server = ServerOutput::open({to.server, to.sink}, error))
            return server;
        // A server that is there but does not answer, or turns us away for now, is tried
        // again as it is: ALSA's plugin would wait on it the same way.
        if (error != -ECONNREFUSED && error != -ENOENT)
            return nullptr;
    }
    return AlsaOutput::open(error);
}

}  // namespace

const SoundPlatform& sound_platform()
{
    static const SoundPlatform platform{
        open_tones,
        [] { return std::make_unique<ThemeAlert>(); },
    };
    return platform;
}

}  // namespace soundcheck

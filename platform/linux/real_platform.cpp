// The real sound platform: the tones where ALSA's default device points, and the alert from
// the sound theme through libcanberra. Where that device is a sound server that speaks
// PulseAudio's protocol (PulseAudio, or PipeWire with its pulse server), the tones go to
// the server in its own protocol, which tells what it has played; anything else (a card,
// dmix, a file, PipeWire without its pulse server, a server that is not running) goes
// through ALSA, as the configuration says.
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
    if (to.kind != AlsaDefault::Kind::Other) {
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

// Where ALSA's "default" device sends sound, as the machine's and the user's ALSA
// configuration have it: the choice of output follows it.
#pragma once

#include <string>

namespace soundcheck {

struct AlsaDefault {
    enum class Kind {
        SoundServer,  // ALSA's pulse plugin: a server that speaks PulseAudio's protocol
        PipeWire,     // PipeWire's own plugin: its pulse server, where it runs, is the same graph
        Other,        // a card, dmix, a file, anything else
    };
    Kind kind = Kind::Other;
    // For the pulse plugin: the server and the sink it names, if it names them.
    std::string server;
    std::string sink;
};

// Reads it once; later calls give the same answer.
const AlsaDefault& alsa_default();

}  // namespace soundcheck

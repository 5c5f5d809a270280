// Where ALSA's "default" device sends sound, as the machine's and the user's ALSA
// configuration have it: the choice of output follows it.
#pragma once

#include <string>

namespace soundcheck {

struct AlsaDefault {
    // ALSA's pulse plugin: a sound server that speaks PulseAudio's protocol (PulseAudio, or
    // PipeWire's pulse server), with the server and the sink it names, if it names them.
    bool sound_server = false;
    std::string server;
    std::string sink;
};

// Reads it once; later calls give the same answer.
const AlsaDefault& alsa_default();

}  // namespace soundcheck

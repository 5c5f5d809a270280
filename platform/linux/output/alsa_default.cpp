#include "output/alsa_default.h"

#include <alsa/asoundlib.h>

namespace soundcheck {

namespace {

std::string string_field(snd_config_t* node, const char* key)
{
    snd_config_t* field = nullptr;
    const char* value = nullptr;
    if (snd_config_search(node, key, &field) < 0 || snd_config_get_string(field, &value) < 0 || !value)
        return {};
    return value;
}

AlsaDefault read_alsa_default()
{
    AlsaDefault found;
    // The configuration as any ALSA program loads it: its files, hooks and the user's own.
    // A reference of our own, since libcanberra's thread may update the global one as we
    // read it (in qemu's emulation of arm64, the default read that way was now and then
    // not the user's).
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return found;
    snd_config_t* definition = nullptr;
    const int searched = snd_config_search_definition(top, "pcm", "default", &definition);
    snd_config_unref(top);
    if (searched < 0)
        return found;
    const std::string type = string_field(definition, "type");
    if (type == "pulse") {
        found.kind = AlsaDefault::Kind::SoundServer;
        found.server = string_field(definition, "server");
        found.sink = string_field(definition, "device");
    } else if (type == "pipewire") {
        found.kind = AlsaDefault::Kind::PipeWire;
    }
    snd_config_delete(definition);
    return found;
}

}  // namespace

const AlsaDefault& alsa_default()
{
    static const AlsaDefault found = read_alsa_default();
    return found;
}

}  // namespace soundcheck

// Preloaded into soundcheck by the fault tests: every open of a sound device sleeps first,
// as on a cold or crowded sound server that is slow to answer: snd_pcm_open for ALSA, and
// each connection to a sound server in its own protocol made outside it (the tones' own,
// and libcanberra's pulse backend's for the alert); the probe that ALSA's configuration
// makes to see whether a server runs is not slowed, so that an open is slow once on either
// path. The delay comes from SOUNDCHECK_TEST_OPEN_DELAY_MS.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pulse/context.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// ALSA's pulse plugin connects inside snd_pcm_open: one open sleeps once. ALSA's
// configuration probes for a server while a definition is looked up.
thread_local bool in_open = false;
thread_local bool in_config = false;

void sleep_as_asked()
{
    if (const char* ms = std::getenv("SOUNDCHECK_TEST_OPEN_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
}

}  // namespace

extern "C" int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    using Open = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "snd_pcm_open"));
    sleep_as_asked();
    in_open = true;
    const int opened = real(pcm, name, stream, mode);
    in_open = false;
    return opened;
}

extern "C" int snd_config_search_definition(snd_config_t* config, const char* base, const char* key,
                                            snd_config_t** result)
{
    using Search = int (*)(snd_config_t*, const char*, const char*, snd_config_t**);
    static const auto real = reinterpret_cast<Search>(dlsym(RTLD_NEXT, "snd_config_search_definition"));
    const bool outer = !in_config;
    in_config = true;
    const int found = real(config, base, key, result);
    if (outer)
        in_config = false;
    return found;
}

extern "C" int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api)
{
    using Connect = int (*)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
    static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_context_connect"));
    if (!in_open && !in_config)
        sleep_as_asked();
    return real(c, server, flags, api);
}

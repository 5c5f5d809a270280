// Preloaded into soundcheck by the fault tests: every open of a sound device sleeps first,
// as on a cold or crowded sound server that is slow to answer: snd_pcm_open for ALSA, and
// the tones' own connection to a sound server in its own protocol (the one made without
// autospawn; the probe that ALSA's configuration makes to see whether a server runs is
// not slowed, so that an open of the tones is slow once on either path). The delay comes
// from SOUNDCHECK_TEST_OPEN_DELAY_MS.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pulse/context.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// ALSA's pulse plugin connects inside snd_pcm_open: one open sleeps once.
thread_local bool in_open = false;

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

extern "C" int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api)
{
    using Connect = int (*)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
    static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_context_connect"));
    if (!in_open && (flags & PA_CONTEXT_NOAUTOSPAWN))
        sleep_as_asked();
    return real(c, server, flags, api);
}

// Preloaded into soundcheck by the fault tests: every snd_pcm_open sleeps first, as on a
// cold or crowded sound server that is slow to answer. The delay comes from
// SOUNDCHECK_TEST_OPEN_DELAY_MS.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    using Open = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "snd_pcm_open"));
    if (const char* ms = std::getenv("SOUNDCHECK_TEST_OPEN_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
    return real(pcm, name, stream, mode);
}

// MessageBeep and Beep on Linux, and the end of the run that they share.
#include "sound_api.h"

#include "alert_player.h"
#include "tone_player.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

soundcheck::AlertPlayer* alert = nullptr;
soundcheck::TonePlayer* tones = nullptr;

// After main returns: release the alert while the last tone plays out. If the sound
// system holds one of our threads and will not let go, end the process without it.
void end_of_run()
{
    if (alert)
        alert->stop();
    const bool tones_done = !tones || tones->finish();
    const bool alert_done = !alert || alert->finish();
    if (!tones_done || !alert_done) {
        std::fflush(nullptr);
        _exit(0);
    }
    delete tones;
    delete alert;
}

void at_end_of_run()
{
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(end_of_run); });
}

}  // namespace

BOOL MessageBeep(UINT)
{
    // The program only asks for the warning sound; every kind plays it here.
    at_end_of_run();
    if (!alert)
        alert = new soundcheck::AlertPlayer;
    return alert->play() ? 1 : 0;
}

BOOL Beep(DWORD frequency, DWORD duration_ms)
{
    at_end_of_run();
    if (!tones)
        tones = new soundcheck::TonePlayer;
    return tones->play(frequency, duration_ms) ? 1 : 0;
}

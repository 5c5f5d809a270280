/*
 * Feeds the alert to the audio device by polling: each pass writes what fits, starts playback and
 * reads the delay to tell when the sound has played out.
 */
#include "builtin_alert.h"

#include "alert_sound.h"
#include "alsa_output.h"

#include <chrono>

namespace soundcheck {

void play_builtin_alert(const std::atomic<bool>& stop, const std::function<void(bool)>& started)
{
    auto out = AlsaOutput::open();
    if (!out) {
        started(false);
        return;
    }
    const std::vector<Sample> sound = builtin_alert_sound();
    std::size_t next = 0;
    bool reported = false;
    auto last_progress = std::chrono::steady_clock::now();
    long last_delay = -1;
    while (!stop) {
        if (next < sound.size()) {
            const long n = out->write(sound.data() + next, sound.size() - next);
            if (n < 0)
                break;
            if (n > 0 && !reported) {
                started(true);
                reported = true;
            }
            // Zero taken leaves the position as it was, and the next pass offers the same samples
            // again.
            next += static_cast<std::size_t>(n);
        }
        if (next > 0)
            out->start();  // play what is there, whatever the start threshold
        const long delay = out->delay();
        if (delay < 0 || (next == sound.size() && delay == 0))
            break;
        // Give up on a device that stops playing, rather than hold the run's end.
        const auto now = std::chrono::steady_clock::now();
        // Any change counts as progress, even a rise after a write; -1 matches no delay that gets
        // here.
        if (delay != last_delay) {
            last_delay = delay;
            last_progress = now;
        } else if (now - last_progress > std::chrono::milliseconds(500)) {
            break;
        }
        out->wait(5);
    }
    // Stopped or failed before a sample was taken: the caller still gets its one answer.
    if (!reported)
        started(false);
}

}  // namespace soundcheck

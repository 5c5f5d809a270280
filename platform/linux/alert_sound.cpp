/*
 * Renders two tones back to back into one buffer, then fades only the buffer's outer ends.
 */
#include "alert_sound.h"

namespace soundcheck {

std::vector<Sample> builtin_alert_sound()
{
    // 0.3 of the 16-bit peak, about 9830.
    constexpr double kAlertAmplitude = 0.3 * 32767;
    ToneGenerator generator;
    std::vector<Sample> sound;
    generator.append(1760, tone_frames(120), sound, kAlertAmplitude);
    generator.append(1320, tone_frames(180), sound, kAlertAmplitude);
    fade_in(sound.data(), sound.size());
    fade_out(sound.data(), sound.size());
    return sound;
}

}  // namespace soundcheck

// The samples of our own alert, for machines whose sound theme has no warning sound.
#pragma once

#include "tone_generator.h"

#include <vector>

namespace soundcheck {

// Two falling tones above the tune's range, faded in and out, quieter than the tune so
// the two can overlap without clipping.
std::vector<Sample> builtin_alert_sound();

}  // namespace soundcheck

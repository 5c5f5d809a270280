// A short alert of our own, played on the audio device when the sound theme has none: the
// verdict should say whether the machine plays sound, not whether a theme is installed.
#pragma once

#include <atomic>
#include <functional>

namespace soundcheck {

// Plays the alert to its end or until `stop` is set. `started` is called once: with true
// as soon as the device has taken the first samples, or with false if it will not.
void play_builtin_alert(const std::atomic<bool>& stop, const std::function<void(bool)>& started);

}  // namespace soundcheck

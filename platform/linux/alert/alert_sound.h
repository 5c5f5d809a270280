// A sound the alert's thread plays: the desktop theme's warning sound (theme_alert), or a
// test's own.
#pragma once

#include <functional>

namespace soundcheck {

class AlertSound {
public:
    virtual ~AlertSound() = default;
    // Starts it; false when there is none or it cannot be played. `finished` is called,
    // from another thread, once it has ended.
    virtual bool start(std::function<void()> finished) = 0;
    // Stops it if it still plays and lets go of the sound system.
    virtual void release() = 0;
};

}  // namespace soundcheck

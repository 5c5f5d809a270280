// The warning sound from the desktop's sound theme, through libcanberra.
#pragma once

#include "alert/alert_sound.h"

#include <functional>

struct ca_context;

namespace soundcheck {

class ThemeAlert final : public AlertSound {
public:
    ThemeAlert() = default;
    ~ThemeAlert() override { release(); }
    ThemeAlert(const ThemeAlert&) = delete;
    ThemeAlert& operator=(const ThemeAlert&) = delete;

    // Starts the theme's "dialog-warning" sound; false when the theme has none or it
    // cannot be played. `finished` is called, from another thread, once it has ended.
    bool start(std::function<void()> finished) override;

    // Stops the sound if it still plays and lets go of the sound system: its connection
    // to the server, or the device, which a card that takes one stream at a time needs.
    void release() override;

private:
    ca_context* context_ = nullptr;
    std::function<void()> finished_;
};

}  // namespace soundcheck

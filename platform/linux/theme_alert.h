// The warning sound from the desktop's sound theme, through libcanberra.
#pragma once

struct ca_context;

namespace soundcheck {

class ThemeAlert {
public:
    ThemeAlert();
    ~ThemeAlert();  // stops the sound if it still plays and releases the sound system

    ThemeAlert(const ThemeAlert&) = delete;
    ThemeAlert& operator=(const ThemeAlert&) = delete;

    // Starts the theme's "dialog-warning" sound; false when the theme has none or it
    // cannot be played.
    bool start();

private:
    ca_context* context_ = nullptr;
};

}  // namespace soundcheck

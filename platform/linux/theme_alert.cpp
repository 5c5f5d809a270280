#include "theme_alert.h"

#include <canberra.h>

#include <chrono>
#include <thread>

namespace soundcheck {

ThemeAlert::ThemeAlert()
{
    if (ca_context_create(&context_) != CA_SUCCESS) {
        context_ = nullptr;
        return;
    }
    ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "soundcheck", nullptr);
}

ThemeAlert::~ThemeAlert()
{
    if (context_)
        ca_context_destroy(context_);
}

bool ThemeAlert::start()
{
    if (!context_)
        return false;
    // A busy sound server can turn a connection away for a moment: try again briefly. A
    // theme without the sound, or no device at all, is an answer, not a hiccup.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    for (;;) {
        const int result = ca_context_play(context_, 0, CA_PROP_EVENT_ID, "dialog-warning",
                                           CA_PROP_EVENT_DESCRIPTION, "Sound check", nullptr);
        if (result == CA_SUCCESS)
            return true;
        if (result != CA_ERROR_IO || std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace soundcheck

#include "theme_alert.h"

#include "brief_retry.h"

#include <canberra.h>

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
    // A theme without the sound, or no device at all, is an answer, not a hiccup.
    const int result = retry_while_busy(
        [&] {
            return ca_context_play(context_, 0, CA_PROP_EVENT_ID, "dialog-warning",
                                   CA_PROP_EVENT_DESCRIPTION, "Sound check", nullptr);
        },
        [](int r) { return r == CA_ERROR_IO; });
    return result == CA_SUCCESS;
}

}  // namespace soundcheck

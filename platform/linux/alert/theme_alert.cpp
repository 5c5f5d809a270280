#include "alert/theme_alert.h"

#include <canberra.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace soundcheck {

namespace {

using namespace std::chrono_literals;

// A crowded server turns connections away for a moment: worth trying again for a while,
// but not for long, since a server that is not running at all refuses the same way (our
// own alert, on the tone device, is tried next).
constexpr auto kRetryFor = 400ms;
constexpr auto kRetryEvery = 20ms;

void on_finished(ca_context*, std::uint32_t, int, void* userdata)
{
    const auto* finished = static_cast<const std::function<void()>*>(userdata);
    if (*finished)
        (*finished)();
}

// libcanberra plays on threads of its own that may still be winding down when the
// context goes and unloads its backend: keep the loaded backends' code to the end. The
// paths are collected first and opened after the walk: dlopen inside dl_iterate_phdr
// takes the loader's locks in the opposite order to another thread loading a library.
void keep_backends_loaded()
{
    std::vector<std::string> backends;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "/libcanberra-0."))
                static_cast<std::vector<std::string>*>(found)->emplace_back(info->dlpi_name);
            return 0;
        },
        &backends);
    for (const auto& path : backends)
        dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

bool ThemeAlert::start(std::function<void()> finished)
{
    release();
    finished_ = std::move(finished);
    const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
    for (;;) {
        int result = ca_context_create(&context_);
        if (result == CA_SUCCESS) {
            ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "soundcheck", nullptr);
            ca_proplist* props = nullptr;
            result = ca_proplist_create(&props);
            if (result == CA_SUCCESS) {
                ca_proplist_sets(props, CA_PROP_EVENT_ID, "dialog-warning");
                ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, "Sound check");
                // Streamed from the file, never uploaded into the server's sample cache,
                // where it would outlive the run (the pulse backend's default, said here).
                ca_proplist_sets(props, CA_PROP_CANBERRA_CACHE_CONTROL, "never");
                result = ca_context_play_full(context_, 0, props, on_finished, &finished_);
                ca_proplist_destroy(props);
            }
            if (result == CA_SUCCESS) {
                keep_backends_loaded();
                return true;
            }
            release();
        } else {
            context_ = nullptr;
        }
        // A theme without the sound, or no device at all, is an answer, not a hiccup.
        if (result != CA_ERROR_IO || std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(kRetryEvery);
    }
}

void ThemeAlert::release()
{
    if (context_)
        ca_context_destroy(context_);
    context_ = nullptr;
}

}  // namespace soundcheck

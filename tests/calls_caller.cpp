// Plays the calls its arguments name, in order, from one thread, and prints what each
// returned: "FREQUENCY:MS" a tone, "alert" the warning sound, "sleep:MS" a pause between
// calls, as a caller that beeps with pauses (an alarm, a Morse sender, a script) makes.
#include "sound_api.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    std::string returned;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* colon = std::strchr(arg, ':');
        const unsigned long ms = colon ? std::strtoul(colon + 1, nullptr, 10) : 0;
        if (std::strcmp(arg, "alert") == 0)
            returned += MessageBeep(MB_ICONWARNING) ? '1' : '0';
        else if (std::strncmp(arg, "sleep:", 6) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        else
            returned += Beep(static_cast<DWORD>(std::strtoul(arg, nullptr, 10)), static_cast<DWORD>(ms)) ? '1' : '0';
    }
    std::printf("%s\n", returned.c_str());
    std::fflush(stdout);
    return 0;
}

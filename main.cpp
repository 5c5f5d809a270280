// soundcheck: asks the platform for its warning alert, says whether the request was
// accepted, then plays a short tune so a person can hear that tones come out.
#ifdef _WIN32
#include <windows.h>
#else
#include "sound_api.h"
#endif

#include <iostream>

int main()
{
    const bool accepted = MessageBeep(MB_ICONWARNING) != 0;
    std::cout << (accepted ? "test passed " : "test failed ") << std::endl;

    const struct { DWORD frequency; DWORD duration; } tune[] = {
        {294, 125}, {440, 250}, {524, 250}, {660, 250}, {415, 125}, {440, 1000},
    };
    for (const auto& tone : tune)
        Beep(tone.frequency, tone.duration);

    return 0;
}

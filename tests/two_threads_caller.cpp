// A caller of the sound layer from several threads at once: two threads play tones side
// by side, one of them after asking for the alert, and a third keeps calling as the
// process ends. Prints what each call returned.
// With "endless": one thread plays a tone without end, and the main thread ends the
// process half a second after it began, saying "exit" first.
#include "sound_api.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "endless") {
        std::thread([] { Beep(440, 0xFFFFFFFF); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("exit\n");
        std::fflush(stdout);
        std::exit(0);
    }
    std::string a, b;
    std::atomic<bool> alerted{false};
    std::thread first([&] {
        a += MessageBeep(MB_ICONWARNING) ? '1' : '0';
        alerted = true;
        for (int i = 0; i < 3; ++i)
            a += Beep(440, 150) ? '1' : '0';
    });
    std::thread second([&] {
        // Once the alert has been answered the device is open: a tone asked for before
        // that may rightly be lost on a slow machine, since it must not begin after its end.
        while (!alerted)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 3; ++i)
            b += Beep(660, 150) ? '1' : '0';
    });
    first.join();
    second.join();
    // Still calling while the run ends, and after: those calls return zero.
    static std::atomic<int> late_ok{0};
    std::thread([] {
        for (;;)
            if (Beep(880, 20))
                ++late_ok;
    }).detach();
    std::printf("first %s second %s\n", a.c_str(), b.c_str());
    std::fflush(stdout);
    return 0;
}

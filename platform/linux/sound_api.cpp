// MessageBeep and Beep on Linux, and the end of the run that they share. Calls may come
// from several threads at once and after the end of the run: they are taken one at a
// time, and once the run has ended they do nothing and return zero.
#include "sound_api.h"

#include "alert/alert_player.h"
#include "sound_platform.h"
#include "engine/tone_player.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Windows' Beep takes frequencies from 37 to 32767 Hz.
constexpr DWORD kLowestFrequency = 37;
constexpr DWORD kHighestFrequency = 32767;
// How long the alert request waits for an answer: the theme's sound, our own, and the
// device of the tune, all within the one bound.
constexpr auto kAnswerBound = 3s;
// How long the end of the run waits for a call still in progress on another thread.
constexpr auto kCallsBound = 1s;

// Calls are taken one at a time; each waits for its turn only as long as its own bound,
// reckoned from when it was called. (A mutex and a condition rather than a timed mutex,
// whose timed lock ThreadSanitizer does not see.)
class Turn {
public:
    explicit Turn(std::chrono::steady_clock::time_point deadline)
    {
        auto& t = turns();
        std::unique_lock lock(t.mutex);
        had_ = t.free.wait_until(lock, deadline, [&] { return !t.taken; });
        if (had_)
            t.taken = true;
    }
    ~Turn()
    {
        if (!had_)
            return;
        auto& t = turns();
        std::lock_guard lock(t.mutex);
        t.taken = false;
        t.free.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return had_; }

private:
    struct Turns {
        std::mutex mutex;
        std::condition_variable free;
        bool taken = false;  // under mutex
    };
    // Never destroyed: calls may still come from other threads as the process ends.
    static Turns& turns()
    {
        static auto* t = new Turns;
        return *t;
    }
    bool had_ = false;
};

// Set in a call's turn, or without one by an end of the run that could not have it in
// time: an atomic, so that a late call reads it either way.
std::atomic<bool> ended{false};
// Made on first use and kept to the end of the process: a call that comes late finds
// them still there.
std::atomic<soundcheck::AlertPlayer*> alert{nullptr};
std::atomic<soundcheck::TonePlayer*> tones{nullptr};

// Registered with on_exit, which hands over the status the process was asked to end
// with: a run that cannot wait for the sound system still ends with it.
void end_of_run(int status, void*)
{
    // A call in progress on another thread returns at once.
    if (auto* t = tones.load())
        t->interrupt();
    if (auto* a = alert.load())
        a->release();
    const Turn turn(std::chrono::steady_clock::now() + kCallsBound);
    ended = true;
    auto* t = tones.load();
    auto* a = alert.load();
    // Let the last tone play out while the alert lets go; if the sound system holds one of
    // our threads and will not let go, end the process without it.
    const bool tones_done = !t || t->finish();
    const bool alert_done = !a || a->finish();
    if (!turn || !tones_done || !alert_done) {
        std::fflush(nullptr);
        _exit(status);
    }
}

// Made in a call's turn, on first use.
soundcheck::TonePlayer& tone_player()
{
    if (!tones.load()) {
        static std::once_flag registered;
        std::call_once(registered, [] { on_exit(end_of_run, nullptr); });
        tones = new soundcheck::TonePlayer(soundcheck::sound_platform().open_tones, [] {
            // Something holds the device: on a card that takes one stream at a time, it
            // may be our own alert, which gives way to the tune.
            if (auto* a = alert.load())
                a->release();
        });
    }
    return *tones.load();
}

soundcheck::AlertPlayer& alert_player()
{
    if (!alert.load()) {
        auto& t = tone_player();
        alert = new soundcheck::AlertPlayer(soundcheck::sound_platform().make_alert,
                                            [&t](auto deadline) { return t.play_alert(deadline); });
    }
    return *alert.load();
}

}  // namespace

BOOL MessageBeep(UINT)
{
    // The program only asks for the warning sound; every kind plays it here.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    try {
        const Turn turn(deadline);
        if (!turn || ended)
            return 0;
        auto& alert = alert_player();
        auto& tones = tone_player();
        tones.prepare();  // the tone device opens while the alert starts
        // Accepted when the alert plays and the tune has a device to play on: a sound
        // check that cannot sound its tones has not passed.
        return alert.play(deadline) && tones.wait_until_open(deadline) ? 1 : 0;
    } catch (...) {
        return 0;  // out of memory or threads: nothing was started
    }
}

BOOL Beep(DWORD frequency, DWORD duration_ms)
{
    if (frequency < kLowestFrequency || frequency > kHighestFrequency)
        return 0;
    const auto called_at = std::chrono::steady_clock::now();
    const auto nominal_end = called_at + std::chrono::milliseconds(duration_ms);
    try {
        // A call whose turn has not come within its own bound plays nothing.
        const Turn turn(soundcheck::TonePlayer::latest_return(called_at, duration_ms));
        if (!turn || ended)
            return 0;
        return tone_player().play(frequency, duration_ms, called_at) ? 1 : 0;
    } catch (...) {
        // Out of memory: no sound, but the tune keeps its time.
        std::this_thread::sleep_until(nominal_end);
        return 0;
    }
}

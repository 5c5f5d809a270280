// The tone engine's states, driven through a scripted device: what is heard and what Beep
// returns when the device runs dry, errs after a recovery, goes away, swallows data,
// stalls, opens slowly or is busy; and what callers may do to it.
#include "case_name.h"
#include "scripted_output.h"
#include "engine/tone_player.h"
#include "engine/tone_renderer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

using namespace soundcheck;
using namespace soundcheck::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kRate = 16000;
struct Tone {
    std::uint32_t frequency;
    std::uint32_t ms;
};
// Three tones whose pitches a 10 ms block tells apart.
const Tone kTune[] = {{500, 200}, {1000, 200}, {1500, 300}};

// Milliseconds of `played` in which `frequency` sounds on its own, in 10 ms blocks.
double heard_ms(const std::vector<Sample>& played, std::uint32_t frequency)
{
    const std::size_t block = kRate / 100;
    int blocks = 0;
    for (std::size_t at = 0; at + block <= played.size(); at += block) {
        double energy = 0, re = 0, im = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const double x = played[at + i];
            const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / kRate;
            energy += x * x;
            re += x * std::cos(w);
            im += x * std::sin(w);
        }
        // A whole sine at this pitch puts all of its energy here: 2 (re² + im²) / n.
        const double at_pitch = 2 * (re * re + im * im) / block;
        if (energy > block * 1000.0 * 1000.0 && at_pitch > 0.9 * energy)
            ++blocks;
    }
    return blocks * 10.0;
}

struct Outcome {
    std::vector<bool> returned;
    std::vector<double> took_ms;
    std::vector<double> heard;
    double finish_ms = 0;
    bool finished = false;
    bool busy_reported = false;
    std::shared_ptr<Device> device;
};

Outcome play_tune(const Script& script)
{
    Outcome o;
    o.device = std::make_shared<Device>(script);
    {
        TonePlayer player(ScriptedOutput::opener(o.device), [&] { o.busy_reported = true; });
        for (const auto& tone : kTune) {
            const auto start = std::chrono::steady_clock::now();
            o.returned.push_back(player.play(tone.frequency, tone.ms));
            o.took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        const auto start = std::chrono::steady_clock::now();
        o.finished = player.finish();
        o.finish_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    std::lock_guard lock(o.device->mutex);
    for (const auto& tone : kTune)
        o.heard.push_back(heard_ms(o.device->played, tone.frequency));
    return o;
}

// Stops this whole process (SIGSTOP, as job control or a debugger does) `after` from now,
// for `stopped`, from a child that only sleeps and signals; the child, to wait for.
pid_t stop_this_process(std::chrono::milliseconds after, std::chrono::milliseconds stopped)
{
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const auto sleep = [](std::chrono::milliseconds t) {
            const timespec ts{static_cast<time_t>(t.count() / 1000), static_cast<long>(t.count() % 1000) * 1000000};
            nanosleep(&ts, nullptr);
        };
        sleep(after);
        kill(parent, SIGSTOP);
        sleep(stopped);
        kill(parent, SIGCONT);
        _exit(0);
    }
    return child;
}

// Frames of the tune up to `ms` into its second tone.
long into_second_tone(int ms)
{
    return static_cast<long>(kRate * (kTune[0].ms + ms) / 1000);
}

// A tone counts as whole when all but the two 10 ms blocks at its ends are heard.
constexpr double kWhole = -20;
constexpr double kAny = -1000;

struct DeviceCase {
    Script script;
    std::vector<bool> returned;
    std::vector<double> heard_at_least;  // relative to the nominal length
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.script.name; }

// One test each, so that CTest runs them side by side.
const DeviceCase kDeviceCases[] = {
    {{.name = "healthy"}, {1, 1, 1}, {kWhole, kWhole, kWhole}},
    {{.name = "runs dry in the second tone", .xrun_at = into_second_tone(100)}, {1, 1, 1}, {kWhole, kAny, kWhole}},
    {{.name = "errs right after the recovery", .xrun_at = into_second_tone(100), .errors_after_recover = 3},
     {1, 1, 1}, {kWhole, kAny, kWhole}},
    {{.name = "stream gone, opens again", .gone_at = into_second_tone(100)}, {1, 1, 1}, {kWhole, kAny, kWhole}},
    // What it played while the thread was held up past its last look counts as heard.
    {{.name = "stream gone, opens again, its answers late", .gone_at = into_second_tone(100), .late_answer_ms = 25},
     {1, 1, 1}, {kWhole, kAny, kWhole}},
    // A server killed in the last tone and back at once: what it held unheard is lost
    // with it, and the tone plays on from the new stream, only once. When it went after
    // the thread last heard from it cannot be told: all of that time counts as played. Here
    // it went just after a look, and the next came a period (100 ms) later, or up to 50 ms
    // more in a sanitizer's build (ThreadSanitizer's lost 120 ms).
    {{.name = "a server's stream gone in the last tone, opens again", .period = 1600, .buffer = 8000,
      .gone_at = into_second_tone(kTune[1].ms + 100)}, {1, 1, 1}, {kWhole, kWhole, -160}},
    // The same with a killed server's errors, which go on for a while before the stream is
    // taken for gone: meanwhile it plays nothing, but it has not stood still, and what it
    // played up to its end must not be handed to the next stream again.
    {{.name = "a killed server's stream errs in the last tone, opens again", .period = 1600, .buffer = 8000,
      .gone_at = into_second_tone(kTune[1].ms + 100), .gone_error = -EIO}, {1, 1, 1}, {kWhole, kWhole, -160}},
    {{.name = "takes data at once", .instant = true}, {1, 1, 1}, {kWhole, kWhole, kWhole}},
    // The end of the last tone plays only once the stream is told that it ends.
    {{.name = "holds what does not fill its quantum until drained", .quantum = 1024}, {1, 1, 1}, {kWhole, kWhole, -10}},
    {{.name = "stalls in the second tone", .stall_at = into_second_tone(100)}, {1, 1, 0}, {kWhole, -110, -300}},
    {{.name = "suspended in the second tone, resumes on the fourth try", .suspend_at = into_second_tone(100),
      .resume_tries = 3}, {1, 1, 1}, {kWhole, kAny, kWhole}},
    // The first request waits while the device opens, then plays whole, late.
    {{.name = "opens while the first tone is asked for", .open_ms = 120}, {1, 1, 1}, {kWhole, kWhole, kWhole}},
    {{.name = "opens slower than the first tone", .open_ms = 250}, {0, 1, 1}, {-200, kWhole, kWhole}},
    {{.name = "busy twice, then free", .refusals = 2}, {1, 1, 1}, {kWhole, kWhole, kWhole}},
    {{.name = "a write blocks past the buffer in the second tone", .block_at = into_second_tone(50), .block_ms = 300},
     {1, 1, 1}, {kWhole, kAny, kWhole}},
    {{.name = "closing takes its time", .close_ms = 400}, {1, 1, 1}, {kWhole, kWhole, kWhole}},
    {{.name = "calls interrupted or told to try again", .interrupted_calls = true}, {1, 1, 1}, {kWhole, kWhole, kWhole}},
    {{.name = "never opens", .never_opens = true}, {0, 0, 0}, {-200, -200, -300}},
};

class ScriptedDevices : public testing::TestWithParam<DeviceCase> {};

}  // namespace

TEST_P(ScriptedDevices, PlayTheTuneAsTheDeviceAllows)
{
    const DeviceCase& c = GetParam();
    const Outcome o = play_tune(c.script);
    EXPECT_EQ(o.returned, c.returned);
    for (std::size_t i = 0; i < std::size(kTune); ++i) {
        const double nominal = kTune[i].ms;
        EXPECT_GE(o.heard[i], nominal + c.heard_at_least[i]) << "tone " << i;
        EXPECT_LE(o.heard[i], nominal + 10) << "tone " << i << " heard more than once";
        // A call that says its tone did not play leaves nothing of it behind.
        if (!o.returned[i]) {
            EXPECT_EQ(o.heard[i], 0) << "tone " << i;
        }
        // Never much before its end, whatever the device says (but for a first tone that
        // a stream yet to show its depth takes whole); never long after it.
        const bool taken_whole = i == 0 && c.script.buffer >= kRate * kTune[0].ms / 1000;
        EXPECT_GE(o.took_ms[i], taken_whole ? 0 : nominal - 101) << "tone " << i;
        EXPECT_LE(o.took_ms[i], nominal + 500 + 150) << "tone " << i;
    }
    EXPECT_TRUE(o.finished);
    EXPECT_LT(o.finish_ms, 1000);
    // Looking at the device about once a period, not spinning on it.
    EXPECT_LT(o.device->calls, 1500);
}

INSTANTIATE_TEST_SUITE_P(TonePlayer, ScriptedDevices, testing::ValuesIn(kDeviceCases),
                         [](const testing::TestParamInfo<DeviceCase>& info) { return case_name(info.param.script.name); });

TEST(TonePlayer, BusyDeviceAsksTheAlertToLetGo)
{
    EXPECT_TRUE(play_tune({.name = "busy", .refusals = 1}).busy_reported);
    EXPECT_FALSE(play_tune({.name = "free"}).busy_reported);
}

TEST(TonePlayer, StallGetsItsGraceOncePerRun)
{
    const Outcome o = play_tune({.name = "stalls in the first tone", .stall_at = 800});
    // The calls after the stall together run past their ends by one grace at most (the
    // first may hand part of it on to the second), and the last is on time.
    double over = 0;
    for (std::size_t i = 0; i < std::size(kTune); ++i)
        over += o.took_ms[i] - kTune[i].ms;
    EXPECT_LE(over, 500 + 50);
    EXPECT_LE(o.took_ms[2], kTune[2].ms + 50);
}

TEST(TonePlayer, DeviceThatRanDryUnsaidIsStartedAgain)
{
    // A buffer of 500 ms in periods of 100 ms, as the program asks of ALSA. The device stops
    // in the second tone, holding less than it waits for, so the third tone never makes it
    // play again. Started again once it has stood still for two periods, it plays what it
    // held from where it stood, and the rest of the tune, each tone once, late by that wait
    // and by up to one of the device thread's looks (100 ms apart at most), with 50 ms for a
    // sanitizer's build among other tests (one came 0.7 ms past the two alone); left
    // waiting, the third call gives up on its tone.
    const Outcome o = play_tune({.name = "runs dry unsaid in the second tone", .period = 1600, .buffer = 8000,
                                 .dry_unsaid_at = into_second_tone(60)});
    EXPECT_EQ(o.returned, (std::vector<bool>{1, 1, 1}));
    for (std::size_t i = 0; i < std::size(kTune); ++i) {
        EXPECT_GE(o.heard[i], kTune[i].ms - 20) << "tone " << i;
        EXPECT_LE(o.heard[i], kTune[i].ms + 10) << "tone " << i;
        EXPECT_LE(o.took_ms[i], kTune[i].ms + 200 + 100 + 50) << "tone " << i;
    }
}

TEST(TonePlayer, LongToneOnADeepDeviceGoesOverTwoPeriodsAtATime)
{
    // A sound server's geometry (500 ms in periods of 100 ms), where each write is a round
    // trip to the server: a long tone is handed over two periods at a time, not in slivers
    // at every look, and the device never holds less than 200 ms of it meanwhile.
    auto device = std::make_shared<Device>(Script{.name = "deep", .period = 1600, .buffer = 8000});
    TonePlayer player(ScriptedOutput::opener(device));
    ASSERT_TRUE(player.play(1000, 1500));
    ASSERT_TRUE(player.finish());
    std::lock_guard lock(device->mutex);
    EXPECT_GE(heard_ms(device->played, 1000), 1480);
    const std::size_t tone = kRate * 1500 / 1000;
    std::size_t top_ups = 0;
    for (const auto& w : device->writes) {
        if (w.given_before == 0 || w.given_before + 8000 > tone)
            continue;  // the first, and those once the rest fits the buffer
        ++top_ups;
        EXPECT_GE(w.held, kRate * 200 / 1000) << "after " << w.given_before << " frames";
    }
    EXPECT_LE(top_ups, 4u) << "of a second's worth after the first buffer";
}

TEST(TonePlayer, FrequencyTheDeviceCannotCarryPlaysNothing)
{
    // 9 kHz is above half of 16 kHz: rendered at 48 kHz or 16 kHz alike, it would sound as
    // its 7 kHz alias.
    struct Case {
        Script script;
        std::uint32_t first_ms;  // a tone the device carries plays first for this long
    };
    const Case cases[] = {
        {{.name = "the first call, on a device yet to open"}, 0},
        {{.name = "after a tone"}, 100},
        // Gone in the first tone, it opens again at a third of the rate, and the second
        // tone must be rendered for that.
        {{.name = "a reopen at a lower rate", .rate = 48000, .period = 960, .buffer = 4800, .gone_at = 48000 * 100 / 1000,
          .reopen_rate = 16000}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.name);
        auto device = std::make_shared<Device>(c.script);
        TonePlayer player(ScriptedOutput::opener(device));
        if (c.first_ms)
            player.play(1000, c.first_ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(player.play(9000, 200));
        // Like a tone's call, a lead before its end at the most.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 99ms) << "keeps its time";
        ASSERT_TRUE(player.finish());
        std::lock_guard lock(device->mutex);
        EXPECT_EQ(heard_ms(device->played, 9000), 0);
        EXPECT_EQ(heard_ms(device->played, 7000), 0);  // nor anything it would alias to
    }
}

TEST(TonePlayer, DeepDevicesPlayEachToneWholeAndOnceAndEndWhenHeard)
{
    // What lies beyond the buffer (a Bluetooth link, a sound server's large quantum) is
    // latency: each call is answered that much earlier than its tone's end as well, so
    // that the next tone is queued before the buffer runs dry, and the end waits until the
    // last tone has been heard, not just handed over.
    const Script cases[] = {
        {.name = "latency larger than a tone", .period = 1600, .buffer = 8000, .latency_ms = 300},
        {.name = "account stands still while it fills", .period = 1600, .buffer = 8000, .latency_ms = 150,
         .still_ms = 300},
    };
    for (const auto& script : cases) {
        SCOPED_TRACE(script.name);
        Outcome o;
        o.device = std::make_shared<Device>(script);
        int underruns = 0;
        {
            TonePlayer player(ScriptedOutput::opener(o.device));
            for (const auto& tone : kTune)
                o.returned.push_back(player.play(tone.frequency, tone.ms));
            {
                std::lock_guard lock(o.device->mutex);
                underruns = o.device->underruns;
            }
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(player.finish());
            o.finish_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        EXPECT_EQ(o.returned, (std::vector<bool>{1, 1, 1}));
        EXPECT_EQ(underruns, 0) << "ran dry at a join";
        std::lock_guard lock(o.device->mutex);
        for (std::size_t i = 0; i < std::size(kTune); ++i) {
            const double heard = heard_ms(o.device->played, kTune[i].frequency);
            EXPECT_GE(heard, kTune[i].ms - 20) << "tone " << i;
            EXPECT_LE(heard, kTune[i].ms + 10) << "tone " << i << " heard more than once";
        }
        // The last call is answered as much as the buffer (500 ms) and the latency hold
        // before the end of what it queued.
        EXPECT_GE(o.finish_ms, script.latency_ms) << "the end came before the last tone was heard";
        EXPECT_LE(o.finish_ms, script.latency_ms + 500 + 150);
    }
}

TEST(TonePlayer, CallAnsweredByABurstStillJoinsItsNextTone)
{
    // A server kept waiting (a busy machine) takes nothing of the first tone for a while,
    // then all of our buffer but 16 ms at once: the call is answered only then, with less
    // left than a held end is normally kept for. Its caller, answered under the device
    // thread's lock, must still have the moment it needs to queue the next tone.
    auto device = std::make_shared<Device>(
        Script{.name = "burst", .period = 1600, .buffer = 8000, .burst_at_ms = 70, .burst_leaves = 260});
    {
        TonePlayer player(ScriptedOutput::opener(device));
        for (const auto& tone : kTune)
            EXPECT_TRUE(player.play(tone.frequency, tone.ms));
        {
            std::lock_guard lock(device->mutex);
            EXPECT_EQ(device->underruns, 0) << "ran dry at a join";
        }
        EXPECT_TRUE(player.finish());
    }
    std::lock_guard lock(device->mutex);
    const auto& p = device->played;
    for (const auto& tone : kTune)
        EXPECT_GE(heard_ms(p, tone.frequency), tone.ms - 20) << tone.frequency << " Hz";
    // No silence from the first sound to the last but a sine's own zero crossings.
    std::size_t first = 0, last = p.size();
    while (first < last && p[first] == 0)
        ++first;
    while (last > first && p[last - 1] == 0)
        --last;
    std::size_t run = 0, longest = 0;
    for (std::size_t i = first; i < last; ++i)
        longest = std::max(longest, run = p[i] == 0 ? run + 1 : 0);
    EXPECT_LE(longest, 2u) << "a gap at a join";
}

TEST(TonePlayer, FinishedPlayerStaysFinished)
{
    auto device = std::make_shared<Device>(Script{.name = "finished"});
    TonePlayer player(ScriptedOutput::opener(device));
    ASSERT_TRUE(player.finish());
    const auto start = std::chrono::steady_clock::now();
    player.prepare();
    EXPECT_FALSE(player.wait_until_open(start + 300ms));
    EXPECT_FALSE(player.play(500, 100));
    EXPECT_FALSE(player.play_alert(start + 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "answered at once";
    std::lock_guard lock(device->mutex);
    EXPECT_EQ(device->opens, 0) << "the device thread was started again";
}

TEST(TonePlayer, PauseBetweenCallsIsSilenceWithoutReplayOrClick)
{
    const Script cases[] = {
        {.name = "pause"},
        // A sound server's plugin tells of room only as its server asks for more: its room
        // says it holds more than it has left to play, and the held end must fade all the same.
        {.name = "pause, room told late", .room_lag_ms = 50},
    };
    for (const auto& script : cases) {
        SCOPED_TRACE(script.name);
        auto device = std::make_shared<Device>(script);
        TonePlayer player(ScriptedOutput::opener(device));
        // 201 ms of 750 Hz: its held end begins at the sine's peak, where a cut is a step as
        // large as the tone.
        ASSERT_TRUE(player.play(750, 201));
        std::this_thread::sleep_for(170ms);  // 70 ms or more past the tone's end
        ASSERT_TRUE(player.play(1000, 200));
        ASSERT_TRUE(player.finish());
        std::lock_guard lock(device->mutex);
        const auto& p = device->played;
        EXPECT_GE(heard_ms(p, 750), 180);
        EXPECT_LE(heard_ms(p, 750), 200);
        EXPECT_GE(heard_ms(p, 1000), 180);
        // No step larger than the faster sine makes, anywhere: faded out and in. (But where
        // the device ran dry mid-tone: a machine that starves the device thread for longer
        // than the buffer cuts any player's sound, as it did beside two busy loops per core.)
        const int sine_step = static_cast<int>(std::ceil(kToneAmplitude * 2 * std::sin(std::numbers::pi * 1000 / kRate))) + 2;
        const auto ran_dry_at = [&](std::size_t i) {
            return std::any_of(device->dry.begin(), device->dry.end(), [&](const auto& d) { return d.first == i; });
        };
        int largest = 0;
        std::size_t at = 0;
        for (std::size_t i = 1; i < p.size(); ++i) {
            if (std::abs(p[i] - p[i - 1]) > largest && !ran_dry_at(i))
                largest = std::abs(p[i] - p[i - 1]), at = i;
        }
        EXPECT_LE(largest, sine_step) << "at " << at * 1000.0 / kRate << " ms";
        // And silence in between: at least 60 ms of it, with any time the device ran dry in it
        // (a sanitizer's build on a busy machine may feed the pause's silence late).
        std::size_t run = 0, longest = 0;
        auto dry = device->dry.begin();
        for (std::size_t i = 0; i < p.size(); ++i) {
            for (; dry != device->dry.end() && dry->first == i; ++dry)
                longest = std::max(longest, run += dry->second);
            run = p[i] == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_GE(longest, kRate * 60 / 1000);
    }
}

TEST(TonePlayer, EndlessToneIsCheapAndEndsWhenInterrupted)
{
    // The sound stops once the call has given up on it, faded from where the device stood,
    // not after what the device held of it (here 100 ms, and a sound server's 500 ms): up
    // to 50 ms more for a slow machine's device thread to act.
    const Script scripts[] = {{.name = "endless"}, {.name = "endless, deep", .period = 1600, .buffer = 8000}};
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        auto device = std::make_shared<Device>(script);
        TonePlayer player(ScriptedOutput::opener(device));
        std::atomic<bool> done{false};
        const auto called = std::chrono::steady_clock::now();
        std::thread caller([&] {
            player.play(500, 0xFFFFFFFF);
            done = true;
        });
        std::this_thread::sleep_for(400ms);
        EXPECT_FALSE(done);
        const auto start = std::chrono::steady_clock::now();
        player.interrupt();
        caller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_FALSE(player.play(500, 100)) << "after the end, calls do nothing";
        ASSERT_TRUE(player.finish());
        std::lock_guard lock(device->mutex);
        const auto& p = device->played;
        EXPECT_GE(heard_ms(p, 500), 250);
        std::size_t last = p.size();
        while (last > 0 && p[last - 1] == 0)
            --last;
        // The tone began as it was called: it sounded until the interrupt, and no longer.
        const double until_interrupt_ms = std::chrono::duration<double, std::milli>(start - called).count();
        EXPECT_LE(last * 1000.0 / kRate, until_interrupt_ms + 50) << "ms sounded, of which after the interrupt";
        // No step larger than the sine makes: faded out where it stopped.
        const int sine_step = static_cast<int>(std::ceil(kToneAmplitude * 2 * std::sin(std::numbers::pi * 500 / kRate))) + 2;
        int largest = 0;
        for (std::size_t i = 1; i < p.size(); ++i)
            largest = std::max(largest, std::abs(p[i] - p[i - 1]));
        EXPECT_LE(largest, sine_step);
    }
}

TEST(TonePlayer, InterruptedWhileTheDeviceOpensLeavesNothingBehind)
{
    auto device = std::make_shared<Device>(Script{.name = "slow open", .open_ms = 1500});
    auto player = std::make_unique<TonePlayer>(ScriptedOutput::opener(device));
    std::thread caller([&] { EXPECT_FALSE(player->play(500, 1000)); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    player->interrupt();
    caller.join();
    EXPECT_FALSE(player->finish()) << "the device thread is still in the open";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "the end keeps its bound";
    player.reset();  // the thread left behind keeps what it uses
    std::this_thread::sleep_for(2000ms);
    std::lock_guard lock(device->mutex);
    EXPECT_EQ(device->opens, 1);
    EXPECT_EQ(heard_ms(device->played, 500), 0) << "an abandoned tone sounded once the device was there";
}

TEST(TonePlayer, OwnAlertPlaysOnTheToneDevice)
{
    // The first tone, asked for as soon as the alert has started, joins it at once: the
    // alert keeps no more queued ahead of it than a machine that keeps up needs.
    constexpr unsigned rate = 48000;
    auto device = std::make_shared<Device>(Script{.name = "alert", .rate = rate, .period = 960, .buffer = 4800});
    TonePlayer player(ScriptedOutput::opener(device));
    player.prepare();
    EXPECT_TRUE(player.play_alert(std::chrono::steady_clock::now() + 500ms));
    EXPECT_TRUE(player.play(500, 200));
    ASSERT_TRUE(player.finish());
    std::lock_guard lock(device->mutex);
    const auto& p = device->played;
    EXPECT_GE(p.size(), rate * 300 / 1000);
    const auto first_sound = std::find_if(p.begin(), p.end(), [](Sample v) { return v != 0; }) - p.begin();
    // Where 500 Hz first holds a quarter of the level in a block of two of its periods.
    const std::size_t block = rate / 250;
    std::size_t tone_at = p.size();
    for (std::size_t at = static_cast<std::size_t>(first_sound); at + block <= p.size(); at += block / 4) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const double w = 2 * std::numbers::pi * 500 * static_cast<double>(i) / rate;
            re += p[at + i] * std::cos(w);
            im += p[at + i] * std::sin(w);
        }
        if (2 * std::hypot(re, im) / block > kToneAmplitude / 4) {
            tone_at = at;
            break;
        }
    }
    EXPECT_LE(1000.0 * static_cast<double>(tone_at - first_sound) / rate, 20 + 15) << "ms after the alert began";

    auto absent = std::make_shared<Device>(Script{.name = "no device", .never_opens = true});
    TonePlayer nothing(ScriptedOutput::opener(absent));
    EXPECT_FALSE(nothing.play_alert(std::chrono::steady_clock::now() + 100ms));
}

TEST(TonePlayer, DeviceOpenedAheadIsReadyForTheFirstTone)
{
    // A slow machine's theme alert may take longer to start than a device stays open with
    // nothing to play after a sound, and longer than the stall bound. The first tone must
    // neither wait for a reopen slower than itself, nor count the wait as a stall and give
    // up on a device whose account of what was heard lags by its latency.
    auto device = std::make_shared<Device>(
        Script{.name = "opened ahead", .period = 1600, .buffer = 8000, .open_ms = 250, .latency_ms = 150});
    TonePlayer player(ScriptedOutput::opener(device));
    player.prepare();
    EXPECT_TRUE(player.wait_until_open(std::chrono::steady_clock::now() + 1000ms));
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(player.play(500, 200));
    ASSERT_TRUE(player.finish());
    std::lock_guard lock(device->mutex);
    EXPECT_EQ(device->opens, 1);
    EXPECT_GE(heard_ms(device->played, 500), 180);
}

TEST(TonePlayer, ProcessStoppedMidToneLeavesTheTonesAfterItWhole)
{
    // Stopped for a second in a tone, on a server's geometry and latency. Nobody watched
    // the device meanwhile, so that second is no stall of the device's: the short tone
    // asked for after the resume plays whole, and its call waits for it. Counted as a
    // stall, the call gave up on it a lead before its end, before the device could show
    // that it played any of it, and nothing of it was heard.
    auto device = std::make_shared<Device>(Script{.name = "stopped", .period = 1600, .buffer = 8000, .latency_ms = 100});
    TonePlayer player(ScriptedOutput::opener(device));
    // Well before the first call returns (a lead before its end), on a busy machine too.
    // The tone is longer than the buffer: the stream's first tone, taken whole, would be
    // answered at once.
    const pid_t stopper = stop_this_process(150ms, 1000ms);
    ASSERT_GT(stopper, 0);
    player.play(500, 600);  // the stop rightly costs it
    EXPECT_TRUE(player.play(1000, 125));
    EXPECT_TRUE(player.play(1500, 300));
    EXPECT_TRUE(player.finish());
    waitpid(stopper, nullptr, 0);
    std::lock_guard lock(device->mutex);
    EXPECT_GE(heard_ms(device->played, 1000), 125 - 20);
    EXPECT_GE(heard_ms(device->played, 1500), 300 - 20);
}

TEST(TonePlayer, ProcessStoppedAtAHeldEndLeavesNothingOfItForLater)
{
    // Stopped while the last tone's end is held back for a next tone, and for longer than
    // the device holds: it plays all it was given and runs dry, cutting the tone there.
    // What was held back must not sound after the silence, on its own, when the run ends.
    auto device = std::make_shared<Device>(Script{.name = "stopped", .period = 1600, .buffer = 8000, .latency_ms = 100});
    TonePlayer player(ScriptedOutput::opener(device));
    // The tone is handed over whole at once, and its call returns 200 ms before its end.
    const pid_t stopper = stop_this_process(200ms, 600ms);
    ASSERT_GT(stopper, 0);
    EXPECT_TRUE(player.play(500, 600));
    EXPECT_TRUE(player.finish());
    waitpid(stopper, nullptr, 0);
    std::lock_guard lock(device->mutex);
    ASSERT_GT(device->underruns, 0) << "the device did not run dry in the stop";
    const auto& p = device->played;
    EXPECT_GE(heard_ms(p, 500), 600 - 20);
    // Nothing after the silence, if anything was handed over after it at all.
    if (device->dry.empty())
        return;
    const auto after = std::find_if(p.begin() + static_cast<long>(device->dry.front().first), p.end(),
                                    [](Sample v) { return v != 0; });
    EXPECT_TRUE(after == p.end()) << "sound " << (after - p.begin()) * 1000.0 / kRate << " ms into what was played, after "
                              << device->dry.front().second * 1000.0 / kRate << " ms of silence";
}

// MessageBeep and Beep as the program calls them, over a sound platform of the test's own:
// a scripted tone device and a theme's alert that plays, is refused or never answers. The
// verdict for each, and the end of the run, without a sound server. Each case runs in a
// process of its own (the layer keeps its players to the end of the process).
#include "case_name.h"
#include "scripted_output.h"
#include "sound_api.h"
#include "sound_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace soundcheck;
using namespace soundcheck::test;
using namespace std::chrono_literals;

namespace {

enum class Theme { Plays, Refused, NeverAnswers, Slow };

// What the platform is in the case at hand; set before the first call.
Theme theme = Theme::Plays;
std::shared_ptr<Device> device;

class TestAlert final : public AlertSound {
public:
    bool start(std::function<void()>) override
    {
        if (theme == Theme::NeverAnswers)
            std::this_thread::sleep_for(1h);
        if (theme == Theme::Slow)
            std::this_thread::sleep_for(1500ms);  // a starved machine's theme, within the bound
        return theme == Theme::Plays || theme == Theme::Slow;
    }
    void release() override {}
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exit codes of a case's process, each saying what went wrong.
enum : int { kRight = 0, kWrongVerdict = 10, kTooSlow, kSoundedLate, kHeardNothing };

}  // namespace

const SoundPlatform& soundcheck::sound_platform()
{
    static const SoundPlatform platform{
        [](int& error) { return ScriptedOutput::opener(device)(error); },
        [] { return std::make_unique<TestAlert>(); },
    };
    return platform;
}

struct VerdictCase {
    const char* name;
    Theme theme;
    Script script;
    BOOL verdict;
    double longest_s;  // for MessageBeep to answer
};

// One test each, so that CTest runs them side by side: several wait out the verdict's
// bound of three seconds.
const VerdictCase kVerdictCases[] = {
    {"theme plays, device opens", Theme::Plays, {.name = "healthy"}, 1, 0.5},
    {"theme refused, our own alert on the device", Theme::Refused, {.name = "healthy"}, 1, 0.5},
    {"theme plays, no device for the tune", Theme::Plays, {.name = "none", .never_opens = true}, 0, 3.2},
    {"theme refused, no device at all", Theme::Refused, {.name = "none", .never_opens = true}, 0, 0.5},
    {"theme refused, device opens late within the bound", Theme::Refused, {.name = "late", .open_ms = 700}, 1, 1.2},
    {"theme refused, device opens past the bound", Theme::Refused, {.name = "too late", .open_ms = 3500}, 0, 3.2},
    {"theme never answers", Theme::NeverAnswers, {.name = "healthy"}, 0, 3.2},
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, SaysWhetherTheAlertStartedAndTheTuneHasADevice)
{
    const VerdictCase& c = GetParam();
    EXPECT_EXIT(
        {
            theme = c.theme;
            device = std::make_shared<Device>(c.script);
            const auto start = Clock::now();
            const BOOL verdict = MessageBeep(MB_ICONWARNING);
            const double took = seconds_since(start);
            if (verdict != c.verdict)
                std::_Exit(kWrongVerdict);
            if (took > c.longest_s)
                std::_Exit(kTooSlow);
            // A refused alert leaves nothing to sound later, even once the device is there.
            if (!verdict) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.script.open_ms) + 500ms);
                std::lock_guard lock(device->mutex);
                for (const Sample s : device->played)
                    if (s != 0)
                        std::_Exit(kSoundedLate);
            }
            std::exit(kRight);
        },
        testing::ExitedWithCode(kRight), "");
}

INSTANTIATE_TEST_SUITE_P(SoundLayer, Verdict, testing::ValuesIn(kVerdictCases),
                         [](const testing::TestParamInfo<VerdictCase>& info) { return case_name(info.param.name); });

TEST(SoundLayer, EndOfRunKeepsTheExitStatusAndItsBound)
{
    struct Case {
        const char* name;
        Script script;
        double longest_s;  // from exit() to the end of the process
    };
    const Case cases[] = {
        {"healthy", {.name = "healthy"}, 0.5},
        {"stalled mid-tone, a call in progress on another thread", {.name = "stalls", .stall_at = 4000}, 2.4},
        {"open that never returns", {.name = "stuck open", .open_ms = 60000}, 2.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        EXPECT_EXIT(
            {
                theme = Theme::Refused;
                device = std::make_shared<Device>(c.script);
                std::thread([] { Beep(440, 5000); }).detach();
                std::this_thread::sleep_for(400ms);
                std::exit(3);
            },
            testing::ExitedWithCode(3), "");
        EXPECT_LT(seconds_since(start), 0.4 + c.longest_s);
    }
}

TEST(SoundLayer, TuneHeardOnTheDevice)
{
    EXPECT_EXIT(
        {
            theme = Theme::Plays;
            device = std::make_shared<Device>(Script{.name = "48 kHz", .rate = 48000, .period = 1920, .buffer = 12000});
            const bool accepted = MessageBeep(MB_ICONWARNING);
            const bool played = Beep(440, 200) && Beep(660, 200);
            std::size_t frames = 0;
            {
                std::lock_guard lock(device->mutex);
                frames = device->played.size();
            }
            std::exit(accepted && played && frames >= 48000u * 250 / 1000 ? kRight : kHeardNothing);
        },
        testing::ExitedWithCode(kRight), "");
}

TEST(SoundLayer, CallsKeepTheirBoundsFromWhenTheyWereMade)
{
    // A tone asked for on another thread while the alert takes its time: its call waits its
    // turn, but no longer than its own bound, its tone's length and the half second a late
    // tone may take. Reckoned from when it got its turn, it returned after the alert's 1.5 s.
    EXPECT_EXIT(
        {
            theme = Theme::Slow;
            device = std::make_shared<Device>(Script{.name = "healthy"});
            std::thread([] { MessageBeep(MB_ICONWARNING); }).detach();
            std::this_thread::sleep_for(100ms);
            const auto start = Clock::now();
            Beep(440, 200);
            std::exit(seconds_since(start) < 0.2 + 0.5 + 0.15 ? kRight : kTooSlow);
        },
        testing::ExitedWithCode(kRight), "");
}

TEST(SoundLayer, ToneOfNoLengthSaysWhetherTheDeviceIsOpen)
{
    struct Case {
        const char* name;
        Script script;
        BOOL returned;
    };
    const Case cases[] = {
        {"a device, opened for the alert", {.name = "healthy"}, 1},
        {"no device at all", {.name = "none", .never_opens = true}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                theme = Theme::Refused;
                device = std::make_shared<Device>(c.script);
                MessageBeep(MB_ICONWARNING);
                const BOOL short_one = Beep(440, 0);
                std::exit(short_one == c.returned ? kRight : kWrongVerdict);
            },
            testing::ExitedWithCode(kRight), "");
    }
}

// The device thread of the tone engine: opens the device (again, when it is gone), hands
// the renderer what callers asked for, lets the stream play it, and tells callers what
// has been heard. It owns the renderer and the stream; callers see only what it publishes.
#include "device_stream.h"
#include "player_timing.h"
#include "tone_engine_state.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace soundcheck {

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// Fade a held tone end out once the device holds less than this: the caller then has the
// rest of its lead to queue the next tone.
constexpr auto kHoldFloor = 30ms;
// What is kept queued while no tone sounds: enough to keep the stream running between two
// calls, little enough not to delay the next tone. Our alert alone keeps more: until the
// first tone comes, a slow machine (an emulated one) must not cut it off.
constexpr auto kIdleLead = 20ms;
constexpr auto kAlertLead = 60ms;
// Silence after the last sound: some servers cut a stream's last milliseconds
// (pipewire-pulse about 5.5 ms). The stream closes once no more than that is left of the
// padding, without waiting for the rest or running dry; the 2 ms heard before then are
// the margin on the device's account of what it has played (every stack measured kept
// the tune whole with none), and each of them is a millisecond more the run takes.
constexpr auto kEndPad = 8ms;
constexpr auto kEndCut = 6ms;
// A device left with nothing to play for this long after a sound is closed; the next
// sound opens it. One opened ahead of the first sound stays open for it: a slow machine's
// alert may take longer than this to start, and the first tone must not then wait for a
// reopen.
constexpr auto kIdleClose = 1s;
// Slack on the device's own account of what it still has to play, at the end.
constexpr auto kDrainMargin = 20ms;
// How often a device that is busy or turned us away is tried again, and one that is
// missing or refused.
constexpr auto kBusyRetry = 20ms;
constexpr auto kMissingRetry = 250ms;
// The longest the thread sleeps while it has a stream.
constexpr auto kLongestNap = 100ms;
// How long after a deep device has played down to its top-up it tells of the room: a
// sound server's plugin learns of it from the server.
constexpr auto kRoomLag = 10ms;

// The device thread's own account, beside what it shares.
struct Device {
    ToneRenderer renderer{48000};
    std::optional<DeviceStream> stream;
    std::uint64_t end_of_sound = 0;   // at the end: where the last sound and its padding end
    Clock::time_point idle_since{};
    Clock::time_point drained_by{};
    std::uint64_t last_tone = 0;      // the tone last published as begun
    std::uint64_t notified_heard = 0; // the caller's frame last notified as heard
    std::uint64_t notified_alert = 0; // the alert last notified as sounding
    bool sounded = false;             // something has sounded on the open stream
    bool drop_held = false;           // what the device holds is to be dropped
};

// Hands the renderer what callers asked for and withdrew, and publishes which tone and
// alert have begun. Under the lock.
void take_requests(EngineState& s, Device& d)
{
    auto& r = d.renderer;
    for (const auto& w : s.withdrawals) {
        const bool sounding_tone = r.tone_id() == w.id && r.tone_sounding();
        const bool heard_any = s.progress.heard > r.tone_start();
        r.cut_tone(w.id);
        r.cut_alert(w.id);
        // A caller that gave up on a tone of which nothing was heard: what the device
        // still holds of it must not sound later.
        if (w.silence && sounding_tone && (!d.stream || !heard_any)) {
            r.stop_tone();  // with no device, nothing of it is left to fade
            d.drop_held = d.stream.has_value();  // the device is told unlocked: it may take its time
        }
    }
    s.withdrawals.clear();
    while (!s.requests.empty()) {
        const Request q = s.requests.front();
        if (q.kind == Request::Kind::Tone) {
            if (r.tone_sounding() && !r.holding())
                break;  // one tone at a time: the next comes once this one holds its end
            r.queue_tone(q.frequency, frames_for(r.rate(), q.ms), q.id);
        } else {
            r.start_alert(q.id);
            s.alert_id = q.id;
            s.alert_start = r.alert_start();
            s.changed.notify_all();
        }
        s.requests.pop_front();
    }
    if (r.tone_id() != 0 && r.tone_id() == s.tone_id) {
        s.tone_end = r.tone_end();  // a cut moves it
    }
}

// After a pass: what a tone that began, and the device, tell callers. Notifies only
// when a waiter may need it.
void publish(EngineState& s, Device& d, Clock::time_point now)
{
    auto& r = d.renderer;
    const Progress& p = d.stream->progress();
    bool changed = false;
    // Progress is the device playing (what a gap or a drop wrote off does not count), or,
    // before anything sounded on the stream, the device taking sound after it had played
    // all it held: a device idle before its first sound (opened ahead of the tune, waiting
    // for a slow alert) has not stalled.
    const bool had_played_all = s.progress.heard >= s.progress.written;
    if (p.played > s.progress.played || (had_played_all && !d.sounded && p.written > s.progress.written))
        s.last_progress = now;
    s.progress = p;
    if (r.tone_id() != d.last_tone && r.tone_id() != 0) {
        d.last_tone = r.tone_id();
        s.tone_id = r.tone_id();
        s.tone_start = r.tone_start();
        s.tone_silent = r.tone_silent();
        changed = true;
    }
    if (s.tone_id == r.tone_id())
        s.tone_end = r.tone_end();
    if (s.waiting_for != 0 && p.heard + s.lead >= s.waiting_for && d.notified_heard != s.waiting_for) {
        d.notified_heard = s.waiting_for;
        changed = true;
    }
    if (s.alert_id != d.notified_alert && p.written > s.alert_start) {
        d.notified_alert = s.alert_id;
        changed = true;
    }
    if (changed)
        s.changed.notify_all();
}

void close_stream(EngineState& s, Device& d, Lock& lock)
{
    auto stream = std::move(d.stream);
    d.stream.reset();
    lock.unlock();
    stream.reset();  // may take a while on a server that went away
    lock.lock();
    d.renderer.after_gap();
    s.progress.rate = 0;
    s.progress.streaming = false;
    s.progress.written = s.progress.heard = d.renderer.position();
    d.idle_since = d.drained_by = {};
    d.drop_held = false;
    s.changed.notify_all();
}

// Opens the device, unlocked. False when it cannot be had now; the caller waits to retry.
bool open_stream(EngineState& s, Device& d, Lock& lock)
{
    lock.unlock();
    int error = 0;
    auto opened = s.open(error);
    if (!opened && error == -EBUSY && s.device_busy)
        s.device_busy();
    lock.lock();
    if (!opened) {
        ++s.open_failures;
        s.last_open_error = error;
        s.changed.notify_all();
        return false;
    }
    d.stream.emplace(std::move(opened), d.renderer, d.renderer.position());
    d.sounded = false;
    ++s.opens;
    s.prepare = false;
    s.lead = d.stream->lead();
    s.progress = d.stream->progress();
    s.last_progress = Clock::now();
    s.changed.notify_all();
    return true;
}

// What is kept queued while no tone sounds.
std::uint64_t idle_lead(const Device& d)
{
    return frames_in(d.renderer.alert_sounding() ? kAlertLead : kIdleLead, d.stream->rate());
}

// What the stream should hold ahead of what is heard, and until where silence goes on
// when nothing sounds.
std::uint64_t fill_target(const Device& d)
{
    return d.renderer.tone_sounding() ? d.stream->buffer() : idle_lead(d);
}

std::uint64_t silence_target(const EngineState& s, Device& d)
{
    const auto& r = d.renderer;
    const unsigned rate = d.stream->rate();
    if (s.finishing) {
        if (d.end_of_sound == 0 && !r.sounding())
            d.end_of_sound = r.position() + frames_in(kEndPad, rate);
        return d.end_of_sound;
    }
    // Nothing to play: a little silence at a time keeps a running stream going without
    // delaying the next sound by much.
    if (d.stream->progress().written == 0 && r.position() == 0)
        return 0;
    return d.stream->progress().heard + frames_in(kIdleLead, rate);
}

// How long to sleep until the next thing is due: a top-up, a held end to decide, a
// caller's frame heard, the end drained. A new request wakes the thread at once.
std::chrono::microseconds nap(const EngineState& s, const Device& d)
{
    const auto& r = d.renderer;
    const auto& st = *d.stream;
    const std::uint64_t heard = st.progress().heard;
    const std::uint64_t ahead = r.position() - heard;
    const std::uint64_t to_hear = st.unheard(r);
    std::uint64_t due = frames_in(kLongestNap, st.rate());
    if (r.tone_sounding() && !r.holding()) {
        const std::uint64_t held = st.progress().written - heard;
        if (st.top_up_below() < st.buffer())  // a moment after it has made the room
            due = std::min(due, (held > st.top_up_below() ? held - st.top_up_below() : 0) + frames_in(kRoomLag, st.rate()));
        else
            due = std::min(due, ahead > st.buffer() - st.period() ? ahead - (st.buffer() - st.period()) : 0);
    }
    if (r.holding())
        due = std::min(due, to_hear - std::min(to_hear, frames_in(kHoldFloor, st.rate())));
    if (s.waiting_for > heard + s.lead)
        due = std::min(due, s.waiting_for - s.lead - heard);
    if (d.end_of_sound != 0) {
        const std::uint64_t left = st.progress().written - heard;
        const std::uint64_t cut = frames_in(kEndCut, st.rate());
        due = std::min(due, std::max<std::uint64_t>(left > cut ? left - cut : 0, 1));
    }
    if (!r.tone_sounding() && st.progress().written > 0) {
        const std::uint64_t half = idle_lead(d) / 2;
        due = std::min(due, ahead > half ? ahead - half : 0);
    }
    auto t = std::clamp<std::chrono::microseconds>(time_of(due, st.rate()), 1ms, kLongestNap);
    if (st.erring())
        t = std::max<std::chrono::microseconds>(t, 5ms);
    return t;
}

// Waits for a request, or until `nap` has passed when it is given, saying until when.
void wait_for_requests(EngineState& s, Lock& lock, std::optional<std::chrono::microseconds> nap)
{
    if (nap) {
        s.looks_by = Clock::now() + *nap;
        s.changed.wait_for(lock, *nap);
        // Kept from looking again in time (the process was stopped, or the machine starved
        // it): nobody watched the device meanwhile, so that time is not the device's stall.
        if (const auto late = Clock::now() - s.looks_by; late > Clock::duration::zero())
            s.last_progress += late;
    } else {
        s.looks_by = Clock::time_point::max();
        s.changed.wait(lock);
    }
    s.looks_by = Clock::time_point::min();
}

// Whether the run's end has been played out (or cannot be), so the stream can close.
bool ended(EngineState& s, Device& d, Clock::time_point now)
{
    const auto& r = d.renderer;
    const auto& p = d.stream->progress();
    if (now > s.last_progress + kStall && (s.finishing || d.end_of_sound != 0))
        return true;
    if (d.end_of_sound == 0 || r.position() < d.end_of_sound || d.stream->unheard(r) > p.written - p.heard)
        return false;  // still rendering, or not all handed over
    if (d.drained_by == Clock::time_point{})
        d.drained_by = now + time_of(p.written - p.heard, p.rate) + kDrainMargin;
    return p.heard + frames_in(kEndCut, p.rate) >= p.written || now > d.drained_by;
}

}  // namespace

bool transient_open_error(int error)
{
    // Out of descriptors, too: the alert may be holding them until it lets go.
    return error == -EBUSY || error == -EAGAIN || error == -ECONNREFUSED || error == -EMFILE || error == -ENFILE;
}

void run_device(EngineState& s)
{
    Device d;
    Lock lock(s.mutex);
    for (;;) {
        take_requests(s, d);

        if (!d.stream) {  // closed: open when there is something to play
            // At the end, a device that is not open is not opened again for what is left.
            if (s.finishing)
                return;
            const bool wanted = d.renderer.sounding() || !s.requests.empty() || s.prepare;
            if (!wanted) {
                wait_for_requests(s, lock, std::nullopt);
                continue;
            }
            if (!open_stream(s, d, lock))
                wait_for_requests(s, lock, transient_open_error(s.last_open_error) ? kBusyRetry : kMissingRetry);
            continue;
        }

        // At the end with nothing to play and nothing playing (an open that came late):
        // close at once.
        if (s.finishing && !d.renderer.sounding() && !d.stream->progress().streaming &&
            d.stream->unheard(d.renderer) == 0) {
            close_stream(s, d, lock);
            return;
        }
        // Playing: at the end, fade out what sounds; silence pads it once it has ended.
        if (s.finishing && d.renderer.holding())
            d.renderer.end_hold();
        const std::uint64_t fill = fill_target(d);
        const std::uint64_t silence_until = silence_target(s, d);
        const bool drop_held = std::exchange(d.drop_held, false);
        // Back after longer than the device had to play, from wherever the thread was
        // stopped: nobody watched the device meanwhile.
        if (d.stream->away(Clock::now()))
            s.last_progress = Clock::now();
        lock.unlock();
        if (drop_held)
            d.stream->discard(d.renderer);
        const auto outcome = d.stream->pump(d.renderer, fill, silence_until);
        lock.lock();
        const auto now = Clock::now();
        if (outcome == DeviceStream::Outcome::Gone) {
            close_stream(s, d, lock);
            continue;
        }
        publish(s, d, now);
        // A device that holds what a caller waits for and plays none of it ran dry without
        // saying so: ALSA's pulse plugin, told of an underrun only after more sound came,
        // leaves its server waiting for most of a buffer before it plays again, which the
        // end of a tone never gives it while its caller waits. Start it again.
        if (s.waiting_for > d.stream->progress().heard && d.stream->standing_still(now)) {
            lock.unlock();
            d.stream->restart(d.renderer);
            lock.lock();
            publish(s, d, Clock::now());
            continue;
        }
        take_requests(s, d);
        // At the end, the last sound has just been rendered: its padding follows at once,
        // before the device has played out what it holds.
        if (s.finishing && d.end_of_sound == 0 && !d.renderer.sounding())
            continue;

        // Between two tones: fade the held end out when the next tone has not come in time.
        if (d.renderer.holding() && d.stream->unheard(d.renderer) < frames_in(kHoldFloor, d.stream->rate())) {
            d.renderer.end_hold();
            continue;
        }
        if (ended(s, d, now)) {
            close_stream(s, d, lock);
            return;
        }
        d.sounded = d.sounded || d.renderer.sounding();
        if (d.sounded && !d.renderer.sounding() && !s.finishing && s.requests.empty()) {
            if (d.idle_since == Clock::time_point{})
                d.idle_since = now;
            if (now - d.idle_since > kIdleClose) {
                close_stream(s, d, lock);
                continue;
            }
        } else {
            d.idle_since = {};
        }
        wait_for_requests(s, lock, nap(s, d));
    }
}

}  // namespace soundcheck

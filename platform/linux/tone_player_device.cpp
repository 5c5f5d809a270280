// The device thread of the tone engine: takes the callers' commands, opens the device
// (again, when it is gone), hands the renderer the requests once it knows the device's
// rate, lets the stream play them, and answers each request's ticket. It owns the
// renderer and the stream; callers see only their tickets.
#include "device_stream.h"
#include "player_timing.h"
#include "tone_engine_state.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace soundcheck {

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;
using State = Ticket::State;

// Fade a held tone end out once our buffer holds less than this: the caller then has the
// rest of its lead to queue the next tone.
constexpr auto kHoldFloor = 30ms;
// A call answered with less than that left (a server took our buffer in one burst as it
// was answered) still gets a moment to ask for the next tone, since it needs our lock to
// ask: its held end fades once the moment has passed, or our buffer is down to what the
// fade and a late look need.
constexpr auto kCallerGrace = 10ms;
constexpr auto kHoldLastFloor = 5ms;
// What is kept queued while no tone sounds: enough to keep the stream running between two
// calls, little enough not to delay the next tone by much. Our alert alone keeps more:
// until the first tone comes, a slow machine (an emulated one) must not cut it off.
constexpr auto kIdleLead = 20ms;
constexpr auto kAlertLead = 60ms;
// A device left with nothing to play for this long after a sound is closed; the next
// sound opens it. One opened ahead of the first sound stays open for it: a slow machine's
// alert may take longer than this to start, and the first tone must not then wait for a
// reopen.
constexpr auto kIdleClose = 1s;
// How often a device that is busy or turned us away is tried again, and one that is
// missing or refused.
constexpr auto kBusyRetry = 20ms;
constexpr auto kMissingRetry = 250ms;
// A crowded server turns a stream away for a moment; one that refuses for longer is most
// likely not running at all (ALSA's default sent to a server that is not there, as over
// ssh). Our own alert is then answered no, and past the second bound the device is tried
// only as often as a missing one.
constexpr auto kRefusedAnswer = 500ms;
constexpr auto kRefusedSlow = 1s;
// The longest the thread sleeps while it has a stream.
constexpr auto kLongestNap = 100ms;
// How long after a deep device has played down to its top-up it tells of the room: a
// sound server's plugin learns of it from the server.
constexpr auto kRoomLag = 10ms;

// A tone handed to the renderer whose ticket is not answered yet.
struct ToneEntry {
    std::shared_ptr<Ticket> ticket;
    Clock::time_point nominal_end;
    bool begun = false;
    bool silent = false;     // a rest: the device's rate cannot carry it
    std::uint64_t start = 0; // where it begins and ends in the renderer's count, once begun
    std::uint64_t end = 0;
};

struct AlertEntry {
    std::shared_ptr<Ticket> ticket;
    std::uint64_t start = 0;
};

// The device thread's own account.
struct Device {
    ToneRenderer renderer{48000};
    std::optional<DeviceStream> stream;
    std::deque<Command> waiting;   // requests not yet handed to the renderer
    std::vector<ToneEntry> tones;
    std::optional<AlertEntry> alert;
    std::vector<std::shared_ptr<Ticket>> open_tickets;  // answered when the device opens
    bool prepare = false;          // open the device ahead of the first sound
    bool finishing = false;
    std::optional<std::uint64_t> end_of_sound;  // at the end: where the last sound ends
    std::uint64_t opened_at = 0;      // where the open stream began, in the renderer's count
    Clock::time_point idle_since{};
    Clock::time_point drained_by{};
    Clock::time_point last_progress{};
    Clock::time_point refused_since{};  // the first of the refusals in a row
    int last_open_error = 0;
    Progress seen;                 // the stream's progress at the last look
    bool sounded = false;          // something has sounded on the open stream
    bool drop_held = false;        // what the device holds is to be dropped
    bool cut_held = false;         // ...but for a fade of the sounding tone from where it stands
    Clock::time_point holder_answered_at{};  // when the sounding tone's call was answered
};

void answer(EngineState& s, const std::shared_ptr<Ticket>& t, State state)
{
    t->state = state;
    s.changed.notify_all();
}

std::uint64_t heard(const Device& d)
{
    return d.stream ? d.stream->progress().heard : d.renderer.position();
}

// A caller gave up on its request: take it back wherever it is, so nothing of it sounds
// later. On a device that has stalled nothing sounds anyway, and it is not asked to stop:
// it might wait with its server.
void withdraw(EngineState& s, Device& d, std::shared_ptr<Ticket> t, bool stalled = false)
{
    auto& r = d.renderer;
    const auto waiting = std::find_if(d.waiting.begin(), d.waiting.end(), [&](const Command& c) { return c.ticket == t; });
    if (waiting != d.waiting.end())
        d.waiting.erase(waiting);
    const auto tone = std::find_if(d.tones.begin(), d.tones.end(), [&](const ToneEntry& e) { return e.ticket == t; });
    if (tone != d.tones.end()) {
        const bool sounding = r.tone_id() == t->id && r.tone_sounding();
        const bool heard_any = tone->begun && heard(d) > tone->start;
        r.cut_tone(t->id);
        // Nothing of it heard: what the device still holds of it must not sound later.
        if (sounding && !heard_any) {
            r.stop_tone();
            d.drop_held = d.stream.has_value();  // the device is told unlocked: it may take its time
        }
        // Heard in part: it fades out from where the device stands, not after all that the
        // device holds of it (up to a buffer's worth, past the end of the process).
        if (sounding && heard_any && heard(d) < r.tone_end() && !stalled)
            d.cut_held = d.stream.has_value();
        d.tones.erase(tone);
    }
    if (d.alert && d.alert->ticket == t) {
        r.cut_alert(t->id);
        d.alert.reset();
    }
    if (!t->answered())
        answer(s, t, State::Dropped);
}

// Under the lock.
void take_commands(EngineState& s, Device& d)
{
    while (!s.commands.empty()) {
        Command c = std::move(s.commands.front());
        s.commands.pop_front();
        switch (c.kind) {
        case Command::Kind::Tone:
        case Command::Kind::Alert:
            d.waiting.push_back(std::move(c));
            break;
        case Command::Kind::Withdraw:
            withdraw(s, d, c.ticket);
            break;
        case Command::Kind::Prepare:
            if (d.stream)
                answer(s, c.ticket, State::Heard);
            else
                d.open_tickets.push_back(c.ticket), d.prepare = true;
            break;
        case Command::Kind::Finish:
            d.finishing = true;
            break;
        }
    }
}

// Hands the renderer what is waiting, once a stream is open and it plays at the device's
// rate: one tone at a time, the next once this one holds its end.
void hand_over(Device& d)
{
    auto& r = d.renderer;
    while (d.stream && !d.waiting.empty()) {
        const Command& q = d.waiting.front();
        if (q.kind == Command::Kind::Tone) {
            if (r.tone_sounding() && !r.holding())
                break;
            r.queue_tone(q.frequency, frames_for(r.rate(), q.ms), q.ticket->id);
            d.tones.push_back({q.ticket, q.nominal_end});
        } else {
            r.start_alert(q.ticket->id);
            d.alert = AlertEntry{q.ticket, r.alert_start()};
        }
        d.waiting.pop_front();
    }
}

// A stream that has started but has neither been seen to play nor told of any latency has
// not shown how much it takes at once (a sound server's graph may take a whole quantum,
// more than a short tone, in its first cycle): its first tone, handed over whole, is
// answered at once, as on a device deeper than the tone, so that the next is queued
// beside it.
bool fresh_first_tone(const Device& d, const ToneEntry& e)
{
    const Progress& p = d.stream->progress();
    return p.written + d.renderer.fade_frames() >= e.end && e.start == d.opened_at && p.streaming &&
           p.played == 0 && d.stream->latency() == 0;
}

// A deep device (more beyond our buffer than a join's margin) may take sound much faster
// than it plays it while it fills its own buffers, and leave ours short of the next tone
// long before its account of what was heard says: there a tone handed over whole is
// answered at once, on its way as on a device deeper than the tone (its call still keeps
// to its lead by the clock). So is one whose rest in our buffer is down to a join's margin.
bool deep_or_low(const Device& d, const ToneEntry& e)
{
    const auto& st = *d.stream;
    const bool whole = st.progress().written + d.renderer.fade_frames() >= e.end;
    return whole && (st.latency() >= st.margin() || st.queued(d.renderer) <= st.margin());
}

// After a pass: what the device has played answers the tickets.
void publish(EngineState& s, Device& d, Clock::time_point now)
{
    auto& r = d.renderer;
    const Progress& p = d.stream->progress();
    // Progress is the device playing (what a gap or a drop wrote off does not count); a
    // device that had played all it held had nothing to make progress with: one idle
    // before its first sound (opened ahead of the tune, waiting for a slow alert) has not
    // stalled.
    if (p.played > d.seen.played || d.seen.heard >= d.seen.written)
        d.last_progress = now;
    d.seen = p;
    s.holds = time_of(p.written - p.heard, p.rate);
    // A device that makes no progress has had its grace: calls stop waiting for it, once
    // in the run, since progress stays old while it is stuck. A deep device's account may
    // stand still for as long as its latency while it fills.
    const bool stalled = now > d.last_progress + kStall + time_of(d.stream->latency(), p.rate);
    const std::uint64_t lead = d.stream->lead();
    std::vector<std::shared_ptr<Ticket>> given_up;
    for (auto e = d.tones.begin(); e != d.tones.end();) {
        if (r.tone_id() == e->ticket->id) {
            if (!e->begun) {
                e->begun = true;
                e->start = r.tone_start();
                e->silent = r.tone_silent();
                answer(s, e->ticket, State::Sounding);
            }
            e->end = r.tone_end();  // a cut moves it
        }
        if (!e->begun) {
            ++e;
            continue;
        }
        if (!e->silent && p.heard > e->start)
            e->ticket->played = true;
        const bool fresh = fresh_first_tone(d, *e);
        const bool early = fresh || deep_or_low(d, *e);
        if ((p.heard + lead >= e->end || early) && !stalled) {
            e->ticket->played = !e->silent;
            e->ticket->lead = time_of(fresh ? std::max(lead, e->end - std::min(e->end, p.heard)) : lead, p.rate);
            answer(s, e->ticket, State::Heard);
            if (r.tone_id() == e->ticket->id)
                d.holder_answered_at = now;
        } else {
            if (stalled && now >= e->nominal_end - time_of(lead, p.rate))
                given_up.push_back(e->ticket);
            ++e;
            continue;
        }
        e = d.tones.erase(e);
    }
    for (const auto& t : given_up)
        withdraw(s, d, t, true);
    if (d.alert && p.written > d.alert->start) {
        d.alert->ticket->played = true;
        answer(s, d.alert->ticket, State::Heard);
        d.alert.reset();
    }
}

// Whether a caller waits for sound the device holds.
bool waited_for(const Device& d)
{
    return std::any_of(d.tones.begin(), d.tones.end(), [&](const ToneEntry& e) { return e.begun && e.end > heard(d); });
}

void close_stream(EngineState& s, Device& d, Lock& lock)
{
    auto stream = std::move(d.stream);
    d.stream.reset();
    lock.unlock();
    stream.reset();  // may take a while on a server that went away
    lock.lock();
    d.renderer.after_gap();
    s.holds = {};
    d.idle_since = d.drained_by = {};
    d.drop_held = d.cut_held = false;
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
    const auto now = Clock::now();
    if (!opened) {
        d.last_open_error = error;
        if (d.refused_since == Clock::time_point{})
            d.refused_since = now;
        // A device that cannot be had, or has refused for longer than a crowd does, is an
        // answer for our own alert: no need to wait it out.
        if (!transient_open_error(error) || now - d.refused_since >= kRefusedAnswer) {
            for (auto q = d.waiting.begin(); q != d.waiting.end();) {
                if (q->kind != Command::Kind::Alert) {
                    ++q;
                    continue;
                }
                answer(s, q->ticket, State::Dropped);
                q = d.waiting.erase(q);
            }
        }
        return false;
    }
    d.refused_since = {};
    d.stream.emplace(std::move(opened), d.renderer, d.renderer.position());
    d.opened_at = d.renderer.position();
    d.seen = d.stream->progress();
    d.sounded = false;
    d.prepare = false;
    d.last_progress = now;
    for (const auto& t : d.open_tickets)
        answer(s, t, State::Heard);
    d.open_tickets.clear();
    return true;
}

std::chrono::microseconds retry_after(const Device& d)
{
    const bool refused_long = Clock::now() - d.refused_since >= kRefusedSlow;
    return transient_open_error(d.last_open_error) && !refused_long ? kBusyRetry : kMissingRetry;
}

// What is kept queued while no tone sounds, beyond the device's latency.
std::uint64_t idle_lead(const Device& d)
{
    return frames_in(d.renderer.alert_sounding() ? kAlertLead : kIdleLead, d.stream->rate());
}

// What the stream should hold ahead of what is heard, and until where silence goes on
// when nothing sounds.
std::uint64_t fill_target(const Device& d)
{
    return d.stream->latency() + (d.renderer.tone_sounding() ? d.stream->buffer() : idle_lead(d));
}

std::uint64_t silence_target(Device& d)
{
    const auto& r = d.renderer;
    const unsigned rate = d.stream->rate();
    if (d.finishing) {  // the stream is drained, and nothing follows the last sound
        if (!d.end_of_sound && !r.sounding())
            d.end_of_sound = r.position();
        return d.end_of_sound.value_or(0);
    }
    // Nothing to play: a little silence at a time keeps a running stream going without
    // delaying the next sound by much.
    if (d.stream->progress().written == 0 && r.position() == 0)
        return 0;
    return d.stream->progress().heard + d.stream->latency() + frames_in(kIdleLead, rate);
}

// The least our buffer may hold before a held end fades out.
std::uint64_t hold_floor(const Device& d, Clock::time_point now)
{
    const bool just_answered = now - d.holder_answered_at < kCallerGrace;
    return frames_in(just_answered ? kHoldLastFloor : kHoldFloor, d.stream->rate());
}

// At the end, the stream is told that it ends once our buffer holds no more than this:
// what the device may take at once (a join's margin, or its burst where that is larger).
std::uint64_t drain_below(const DeviceStream& st)
{
    return st.lead() - st.latency();
}

// How long to sleep until the next thing is due: a top-up, a held end to decide, a
// ticket to answer, the end drained. A command wakes the thread at once.
std::chrono::microseconds nap(const Device& d)
{
    const auto& r = d.renderer;
    const auto& st = *d.stream;
    const std::uint64_t heard = st.progress().heard;
    const std::uint64_t latency = st.latency();
    const std::uint64_t ahead = r.position() - heard;
    std::uint64_t due = frames_in(kLongestNap, st.rate());
    if (r.tone_sounding() && !r.holding()) {
        const std::uint64_t held = st.buffered();
        const std::uint64_t full = latency + st.buffer() - st.period();
        if (st.top_up_below() < st.buffer())  // a moment after it has made the room
            due = std::min(due, (held > st.top_up_below() ? held - st.top_up_below() : 0) + frames_in(kRoomLag, st.rate()));
        else
            due = std::min(due, ahead > full ? ahead - full : 0);
    }
    if (r.holding()) {
        const auto now = Clock::now();
        const std::uint64_t queued = st.queued(r);
        due = std::min(due, queued - std::min(queued, hold_floor(d, now)));
        // Below the floor in its caller's grace: look again once the grace has passed.
        const auto grace = std::chrono::duration_cast<std::chrono::microseconds>(d.holder_answered_at + kCallerGrace - now);
        if (queued < frames_in(kHoldFloor, st.rate()) && grace.count() > 0)
            due = std::min(due, frames_in(grace, st.rate()) + 1);
    }
    const std::uint64_t lead = st.lead();
    for (const auto& e : d.tones) {
        if (e.begun)
            due = std::min(due, e.end > heard + lead ? e.end - lead - heard : 1);
    }
    if (!r.tone_sounding() && st.progress().written > 0 && !d.end_of_sound) {
        const std::uint64_t half = latency + idle_lead(d) / 2;
        due = std::min(due, ahead > half ? ahead - half : 0);
    }
    if (d.end_of_sound) {  // the drain is due once our buffer is down to it
        const std::uint64_t held = st.buffered(), at = drain_below(st);
        due = std::min(due, held > at ? held - at : 0);
    }
    auto t = std::clamp<std::chrono::microseconds>(time_of(due, st.rate()), 1ms, kLongestNap);
    if (st.erring())
        t = std::max<std::chrono::microseconds>(t, 5ms);
    return t;
}

// Waits for a command, or until `nap` has passed when it is given.
void wait_for_commands(EngineState& s, Device& d, Lock& lock, std::optional<std::chrono::microseconds> nap)
{
    const auto have = [&] { return !s.commands.empty(); };
    if (!nap) {
        s.commanded.wait(lock, have);
        return;
    }
    const auto looks_by = Clock::now() + *nap;
    s.commanded.wait_until(lock, looks_by, have);
    // Kept from looking again in time (the process was stopped, or the machine starved
    // it): nobody watched the device meanwhile, so that time is not the device's stall.
    if (const auto late = Clock::now() - looks_by; late > Clock::duration::zero())
        d.last_progress += late;
}

// Whether the run's last sound has been handed over whole and the stream is to be told
// that it ends; if so, reckons when the last sound will have been heard. A deep device
// shows how much lies beyond our buffer only as our buffer empties into it, so the
// stream is told only once our buffer is down to what the device may take at once, and
// no later: a sound server holds back the last part of a cycle until the stream drains
// (pipewire-pulse keeps what does not fill its quantum, and plays it after a cycle of
// silence if told late).
bool time_to_drain(Device& d, Clock::time_point now)
{
    const auto& r = d.renderer;
    const auto& st = *d.stream;
    const auto& p = st.progress();
    if (!d.end_of_sound || r.position() < *d.end_of_sound || st.unheard(r) > p.written - p.heard)
        return false;  // still rendering, or not all handed over
    if (st.buffered() > drain_below(st))
        return false;
    // The last sound is heard once our buffer has played down to it and what lies beyond
    // the buffer has played out too: as much as the most the device has said it holds
    // there (a deep device's account may say less than it holds, and a sound server's
    // graph more while a quantum is under way).
    const std::uint64_t last = *d.end_of_sound + st.latency();
    const std::uint64_t left_of_buffer = p.written - st.buffered();
    d.drained_by = now + time_of(last > left_of_buffer ? last - left_of_buffer : 0, p.rate);
    return true;
}

// The end: what the device holds plays out before the stream goes, and the run goes once
// the last sound has been heard. One that has played nothing for longer than a playing
// device may (a frozen server) is neither told nor waited for: a drain would wait with
// it, and its sound would not be heard in time.
void play_out_and_close(EngineState& s, Device& d, Lock& lock, Clock::time_point now)
{
    if (now - d.last_progress <= d.stream->still_bound()) {
        lock.unlock();
        d.stream->drain();
        lock.lock();
        s.commanded.wait_until(lock, d.drained_by, [] { return false; });
    }
    close_stream(s, d, lock);
}

bool stalled_at_end(const Device& d, Clock::time_point now)
{
    return now > d.last_progress + kStall && (d.finishing || d.end_of_sound);
}

// The thread is done: no ticket is left waiting for it.
void end(EngineState& s, Device& d)
{
    for (const auto& q : d.waiting)
        answer(s, q.ticket, State::Dropped);
    for (const auto& e : d.tones)
        answer(s, e.ticket, State::Dropped);
    if (d.alert)
        answer(s, d.alert->ticket, State::Dropped);
    for (const auto& t : d.open_tickets)
        answer(s, t, State::Dropped);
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
        take_commands(s, d);

        if (!d.stream) {  // closed: open when there is something to play
            // At the end, a device that is not open is not opened again for what is left.
            if (d.finishing)
                break;
            const bool wanted = d.renderer.sounding() || !d.waiting.empty() || d.prepare;
            if (!wanted) {
                wait_for_commands(s, d, lock, std::nullopt);
                continue;
            }
            if (!open_stream(s, d, lock))
                wait_for_commands(s, d, lock, retry_after(d));
            continue;
        }
        hand_over(d);

        // At the end with nothing to play and nothing playing (an open that came late):
        // close at once.
        if (d.finishing && !d.renderer.sounding() && !d.stream->progress().streaming &&
            d.stream->unheard(d.renderer) == 0) {
            close_stream(s, d, lock);
            break;
        }
        // Playing: at the end, fade out what sounds.
        if (d.finishing && d.renderer.holding())
            d.renderer.end_hold();
        const std::uint64_t fill = fill_target(d);
        const std::uint64_t silence_until = silence_target(d);
        const bool drop_held = std::exchange(d.drop_held, false);
        const bool cut_held = std::exchange(d.cut_held, false);
        // Back after longer than the device had to play, from wherever the thread was
        // stopped: nobody watched the device meanwhile.
        if (d.stream->away(Clock::now()))
            d.last_progress = Clock::now();
        lock.unlock();
        if (drop_held)
            d.stream->discard(d.renderer);
        if (cut_held)
            d.stream->cut_short(d.renderer);
        const auto outcome = d.stream->pump(d.renderer, fill, silence_until);
        if (outcome == DeviceStream::Outcome::Gone)
            d.stream->lose(d.renderer);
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
        if (waited_for(d) && d.stream->standing_still(now)) {
            lock.unlock();
            d.stream->restart(d.renderer);
            lock.lock();
            publish(s, d, Clock::now());
            continue;
        }
        take_commands(s, d);
        hand_over(d);
        // At the end, the last sound has just been rendered: where it ends is marked at
        // once, before the device has played out what it holds.
        if (d.finishing && !d.end_of_sound && !d.renderer.sounding())
            continue;

        // Between two tones: fade the held end out when the next tone has not come in time.
        if (d.renderer.holding() && d.stream->queued(d.renderer) < hold_floor(d, Clock::now())) {
            d.renderer.end_hold();
            continue;
        }
        if (stalled_at_end(d, now)) {
            close_stream(s, d, lock);
            break;
        }
        if (time_to_drain(d, now)) {
            play_out_and_close(s, d, lock, now);
            break;
        }
        d.sounded = d.sounded || d.renderer.sounding();
        if (d.sounded && !d.renderer.sounding() && !d.finishing && d.waiting.empty()) {
            if (d.idle_since == Clock::time_point{})
                d.idle_since = now;
            if (now - d.idle_since > kIdleClose) {
                close_stream(s, d, lock);
                continue;
            }
        } else {
            d.idle_since = {};
        }
        wait_for_commands(s, d, lock, nap(d));
    }
    end(s, d);
}

}  // namespace soundcheck

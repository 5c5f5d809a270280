// The device thread of the tone engine: takes the callers' commands, and chooses what to do
// next: open the device when there is something to play (device_opening), a pass of
// playing (device_playing), the end of the run (device_ending). It owns the renderer and
// the stream; callers see only their tickets.
#include "engine/device_thread.h"

#include <algorithm>
#include <utility>

namespace soundcheck {

using State = Ticket::State;

void answer(EngineState& s, const std::shared_ptr<Ticket>& t, State state)
{
    t->state = state;
    s.changed.notify_all();
}

std::uint64_t heard(const Device& d)
{
    return d.stream ? d.stream->progress().heard : d.renderer.position();
}

void take_back(EngineState& s, Device& d, std::shared_ptr<Ticket> t, bool stalled)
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
            d.on_stream.drop_held = d.stream.has_value();  // the device is told unlocked: it may take its time
        }
        // Heard in part: it fades out from where the device stands, not after all that the
        // device holds of it (up to a buffer's worth, past the end of the process).
        if (sounding && heard_any && heard(d) < r.tone_end() && !stalled)
            d.on_stream.cut_held = d.stream.has_value();
        d.tones.erase(tone);
    }
    if (d.alert && d.alert->ticket == t) {
        r.cut_alert(t->id);
        d.alert.reset();
    }
    if (!t->answered())
        answer(s, t, State::Dropped);
}

namespace {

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
            take_back(s, d, c.ticket);
            break;
        case Command::Kind::Prepare:
            if (d.stream)
                answer(s, c.ticket, State::Heard);
            else
                d.opening.tickets.push_back(c.ticket), d.opening.ahead = true;
            break;
        case Command::Kind::Finish:
            d.ending.asked = true;
            break;
        }
    }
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
    if (const auto late = Clock::now() - looks_by; late > Clock::duration::zero())
        d.watchdog.unwatched(late);
}

enum class Next { Wait, LookAgain, Ended };

// Render and hand over what there is room for, read what was played and answer tickets; a
// stream that is gone is closed (and opened again for what is left), one that stands still
// holding what a caller waits for is started again.
Next pump_once(EngineState& s, Device& d, Lock& lock)
{
    const std::uint64_t fill = fill_target(d);
    const std::uint64_t silence_until = silence_target(d);
    const std::uint64_t trailing = silence_after_sound(d);
    const bool drop_held = std::exchange(d.on_stream.drop_held, false);
    const bool cut_held = std::exchange(d.on_stream.cut_held, false);
    // Back after longer than the device had to play, from wherever the thread was
    // stopped: nobody watched the device meanwhile.
    if (d.stream->away(Clock::now()))
        d.watchdog.progressed(Clock::now());
    lock.unlock();
    if (drop_held)
        d.stream->discard(d.renderer);
    if (cut_held)
        d.stream->cut_short(d.renderer);
    const auto outcome = d.stream->pump(d.renderer, fill, silence_until, trailing);
    if (outcome == DeviceStream::Outcome::Gone)
        d.stream->lose(d.renderer);
    lock.lock();
    const auto now = Clock::now();
    if (outcome == DeviceStream::Outcome::Gone) {
        close_stream(s, d, lock);
        return Next::LookAgain;
    }
    answer_from_progress(s, d, now);
    // A device that holds what a caller waits for and plays none of it ran dry without
    // saying so: ALSA's pulse plugin, told of an underrun only after more sound came,
    // leaves its server waiting for most of a buffer before it plays again, which the
    // end of a tone never gives it while its caller waits. Start it again.
    if (waited_for(d) && d.stream->standing_still(now)) {
        lock.unlock();
        d.stream->restart(d.renderer);
        lock.lock();
        answer_from_progress(s, d, Clock::now());
        return Next::LookAgain;
    }
    return Next::Wait;
}

// After a pass, with the callers' latest commands taken: a held end, the end of the run,
// a stream idle for long enough to close.
Next decide(EngineState& s, Device& d, Lock& lock, Clock::time_point now)
{
    // At the end, the last sound has just been rendered: where it ends is marked at once,
    // before the device has played out what it holds.
    if (d.ending.asked && !d.ending.sound_ends && !d.renderer.sounding())
        return Next::LookAgain;
    // Between two tones, and at the end: a held end fades out, by this pass's reading.
    if (held_end_due(d, Clock::now())) {
        end_hold(d);
        return Next::LookAgain;
    }
    if (stalled_at_end(d, now)) {
        close_stream(s, d, lock);
        return Next::Ended;
    }
    if (drain_due(d, now)) {
        play_out_and_close(s, d, lock, now);
        return Next::Ended;
    }
    auto& on = d.on_stream;
    on.sounded = on.sounded || d.renderer.sounding();
    if (!on.sounded || d.renderer.sounding() || d.ending.asked || !d.waiting.empty()) {
        on.idle_since = {};
        return Next::Wait;
    }
    if (on.idle_since == Clock::time_point{})
        on.idle_since = now;
    if (now - on.idle_since <= kIdleClose)
        return Next::Wait;
    close_stream(s, d, lock);
    return Next::LookAgain;
}

// One pass over an open stream.
Next play_a_pass(EngineState& s, Device& d, Lock& lock)
{
    hand_over(d);
    // At the end with nothing to play and nothing playing (an open that came late):
    // close at once.
    if (d.ending.asked && !d.renderer.sounding() && !d.stream->progress().streaming &&
        d.stream->unheard(d.renderer) == 0) {
        close_stream(s, d, lock);
        return Next::Ended;
    }
    if (const Next next = pump_once(s, d, lock); next != Next::Wait)
        return next;
    const auto now = Clock::now();
    take_commands(s, d);
    hand_over(d);
    return decide(s, d, lock, now);
}

}  // namespace

void run_device(EngineState& s)
{
    Device d;
    Lock lock(s.mutex);
    for (;;) {
        take_commands(s, d);
        if (!d.stream) {
            // At the end, a device that is not open is not opened again for what is left.
            if (d.ending.asked)
                break;
            const bool wanted = d.renderer.sounding() || !d.waiting.empty() || d.opening.ahead;
            if (!wanted)
                wait_for_commands(s, d, lock, std::nullopt);
            else if (!open_stream(s, d, lock))
                wait_for_commands(s, d, lock, retry_after(d));
            continue;
        }
        const Next next = play_a_pass(s, d, lock);
        if (next == Next::Ended)
            break;
        if (next == Next::Wait)
            wait_for_commands(s, d, lock, time_to_next_look(d));
    }
    answer_the_rest(s, d);
}

}  // namespace soundcheck

// Playing: the requests go to the renderer at the open stream's rate, the stream is kept as
// full as a tone needs, held tone ends wait for the next tone or fade, and what the device
// has played answers each tone's ticket a lead before its end.
#include "engine/device_thread.h"

#include <algorithm>

namespace soundcheck {

using State = Ticket::State;

namespace {

// Whether all of a tone but its held end has been handed to the device.
bool handed_over_whole(const Device& d, const ToneEntry& e)
{
    return d.stream->progress().written + d.renderer.fade_frames() >= e.end;
}

// A stream that has started but has not been seen to play has not shown how much it takes
// at once (a sound server's graph may take a whole quantum, more than a short tone, before
// it plays at all, whatever latency it tells): its first tone, handed over whole, is
// answered at once, as on a device deeper than the tone, so that the next is queued
// beside it.
bool first_tone_on_an_unmeasured_stream(const Device& d, const ToneEntry& e)
{
    const Progress& p = d.stream->progress();
    return handed_over_whole(d, e) && e.start == d.on_stream.began_at && p.streaming && p.played == 0;
}

// A deep device (more beyond our buffer than a join's margin) may take sound much faster
// than it plays it while it fills its own buffers, and leave ours short of the next tone
// long before its account of what was heard says: there a tone handed over whole is
// answered at once, on its way as on a device deeper than the tone (its call still keeps
// to its lead by the clock). So is one whose rest in our buffer is down to a join's margin.
bool handed_over_to_a_deep_or_low_device(const Device& d, const ToneEntry& e)
{
    const auto& st = *d.stream;
    return handed_over_whole(d, e) && (st.latency() >= st.margin() || st.queued(d.renderer) <= st.margin());
}

// What is kept queued while no tone sounds, beyond the device's latency.
std::uint64_t idle_lead(const Device& d)
{
    if (!d.renderer.alert_sounding())
        return frames_in(kIdleLead, d.stream->rate());
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(d.watchdog.latest_look());
    return frames_in(std::min<std::chrono::microseconds>(kIdleLead + late, kAlertLeadAtMost), d.stream->rate());
}

// The least our buffer may hold before a held end fades out.
std::uint64_t hold_floor(const Device& d, Clock::time_point now)
{
    const bool just_answered = now - d.on_stream.holder_answered_at < kCallerGrace;
    return frames_in(just_answered ? kHoldLastFloor : kHoldFloor, d.stream->rate());
}

}  // namespace

// One tone at a time, the next once this one holds its end.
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

std::uint64_t silence_after_sound(const Device& d)
{
    return d.ending.asked ? 0 : frames_in(kIdleLead, d.stream->rate());
}

std::uint64_t fill_target(const Device& d)
{
    return d.stream->latency() + (d.renderer.tone_sounding() ? d.stream->buffer() : idle_lead(d));
}

std::uint64_t silence_target(Device& d)
{
    const auto& r = d.renderer;
    const unsigned rate = d.stream->rate();
    if (d.ending.asked) {  // the stream is drained, and nothing follows the last sound
        mark_end_of_sound(d);
        return d.ending.sound_ends.value_or(0);
    }
    // Nothing to play: a little silence at a time keeps a running stream going without
    // delaying the next sound by much.
    if (d.stream->progress().written == 0 && r.position() == 0)
        return 0;
    return d.stream->progress().heard + d.stream->latency() + frames_in(kIdleLead, rate);
}

void answer_from_progress(EngineState& s, Device& d, Clock::time_point now)
{
    auto& r = d.renderer;
    const Progress& p = d.stream->progress();
    auto& seen = d.on_stream.seen;
    // Progress is the device playing (what a gap or a drop wrote off does not count); a
    // device that had played all it held had nothing to make progress with: one idle
    // before its first sound (opened ahead of the tune, waiting for a slow alert) has not
    // stalled.
    if (p.played > seen.played || seen.heard >= seen.written)
        d.watchdog.progressed(now);
    seen = p;
    s.holds = time_of(p.written - p.heard, p.rate);
    // A device that makes no progress has had its grace: calls stop waiting for it, once
    // in the run, since progress stays old while it is stuck. A deep device's account may
    // stand still for as long as its latency while it fills.
    const bool stalled = d.watchdog.stalled(now, time_of(d.stream->latency(), p.rate));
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
        const bool unmeasured = first_tone_on_an_unmeasured_stream(d, *e);
        const bool on_its_way = unmeasured || handed_over_to_a_deep_or_low_device(d, *e);
        // Heard by the lead, counted from where the device will play ours: on a deep output
        // that held sound of its own when we came, our first frame comes only after it.
        if ((p.heard + lead >= e->end + p.before_ours || on_its_way) && !stalled) {
            e->ticket->played = !e->silent;
            e->ticket->lead = time_of(unmeasured ? std::max(lead, e->end - std::min(e->end, p.heard)) : lead, p.rate);
            answer(s, e->ticket, State::Heard);
            if (r.tone_id() == e->ticket->id)
                d.on_stream.holder_answered_at = now;
        } else {
            if (stalled && now >= e->nominal_end - time_of(lead, p.rate))
                given_up.push_back(e->ticket);
            ++e;
            continue;
        }
        e = d.tones.erase(e);
    }
    for (const auto& t : given_up)
        take_back(s, d, t, true);
    if (d.alert && p.written > d.alert->start) {
        d.alert->ticket->played = true;
        answer(s, d.alert->ticket, State::Heard);
        d.alert.reset();
    }
}

bool waited_for(const Device& d)
{
    return std::any_of(d.tones.begin(), d.tones.end(), [&](const ToneEntry& e) { return e.begun && e.end > heard(d); });
}

bool held_end_due(const Device& d, Clock::time_point now)
{
    return d.renderer.holding() && (d.ending.asked || d.stream->queued(d.renderer) < hold_floor(d, now));
}

void end_hold(Device& d)
{
    if (d.stream->unheard(d.renderer) == 0)
        d.renderer.stop_tone();
    else
        d.renderer.end_hold();
}

// The next thing due: a top-up, a held end to decide, a ticket to answer, the drain. A
// command wakes the thread at once.
std::chrono::microseconds time_to_next_look(const Device& d)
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
        const std::uint64_t floor = frames_in(kHoldFloor, st.rate());
        // Above the floor, the caller's grace is over by the time it is reached.
        due = std::min(due, queued - std::min(queued, queued < floor ? hold_floor(d, now) : floor));
        // Below the floor in its caller's grace: look again once the grace has passed.
        const auto grace =
            std::chrono::duration_cast<std::chrono::microseconds>(d.on_stream.holder_answered_at + kCallerGrace - now);
        if (queued < floor && grace.count() > 0)
            due = std::min(due, frames_in(grace, st.rate()) + 1);
    }
    const std::uint64_t lead = st.lead();
    for (const auto& e : d.tones) {
        if (e.begun)
            due = std::min(due, e.end > heard + lead ? e.end - lead - heard : 1);
    }
    if (!r.tone_sounding() && st.progress().written > 0 && !d.ending.sound_ends) {
        const std::uint64_t half = latency + idle_lead(d) / 2;
        due = std::min(due, ahead > half ? ahead - half : 0);
    }
    if (d.ending.sound_ends) {  // the drain is due once our buffer is down to it
        const std::uint64_t held = st.buffered(), at = drain_below(st);
        due = std::min(due, held > at ? held - at : 0);
    }
    auto t = std::clamp<std::chrono::microseconds>(time_of(due, st.rate()), 1ms, kLongestNap);
    if (st.erring())
        t = std::max<std::chrono::microseconds>(t, kErringLook);
    return t;
}

}  // namespace soundcheck

// The end of the run: the last sound is rendered and handed over, the stream is told that
// it ends (a drain) once our buffer is down to what the device takes at once, and the
// stream closes once the last sound has been heard by the device's own account.
#include "engine/device_thread.h"

namespace soundcheck {

using State = Ticket::State;

// What the device may take at once: a join's margin, or its burst where that is larger.
std::uint64_t drain_below(const DeviceStream& st)
{
    return st.lead() - st.latency();
}

void mark_end_of_sound(Device& d)
{
    if (!d.ending.sound_ends && !d.renderer.sounding())
        d.ending.sound_ends = d.renderer.position();
}

// Whether the run's last sound has been handed over whole and the stream is to be told
// that it ends; if so, reckons when the last sound will have been heard. A deep device
// shows how much lies beyond our buffer only as our buffer empties into it, so the
// stream is told only once our buffer is down to what the device may take at once, and
// no later: a sound server holds back the last part of a cycle until the stream drains
// (pipewire-pulse keeps what does not fill its quantum, and plays it after a cycle of
// silence if told late).
bool drain_due(Device& d, Clock::time_point now)
{
    const auto& r = d.renderer;
    const auto& st = *d.stream;
    const auto& p = st.progress();
    const auto& ends = d.ending.sound_ends;
    if (!ends || r.position() < *ends || st.unheard(r) > p.written - p.heard)
        return false;  // still rendering, or not all handed over
    if (st.buffered() > drain_below(st))
        return false;
    // The last sound is heard once our buffer has played down to it and what lies beyond
    // the buffer has played out too: as much as the most the device has said it holds
    // there (a deep device's account may say less than it holds, and a sound server's
    // graph more while a quantum is under way).
    const std::uint64_t last = *ends + st.latency();
    const std::uint64_t left_of_buffer = p.written - st.buffered();
    d.ending.heard_by = now + time_of(last > left_of_buffer ? last - left_of_buffer : 0, p.rate);
    return true;
}

// What the device holds plays out before the stream goes, and the run goes once the last
// sound has been heard. One that has played nothing for longer than a playing device may
// (a frozen server) is neither told nor waited for: a drain would wait with it, and its
// sound would not be heard in time.
void play_out_and_close(EngineState& s, Device& d, Lock& lock, Clock::time_point now)
{
    if (d.watchdog.still_for(now) <= d.stream->still_bound()) {
        lock.unlock();
        d.stream->drain();
        lock.lock();
        s.commanded.wait_until(lock, d.ending.heard_by, [] { return false; });
    }
    close_stream(s, d, lock);
}

bool stalled_at_end(const Device& d, Clock::time_point now)
{
    return d.watchdog.stalled(now) && (d.ending.asked || d.ending.sound_ends);
}

void answer_the_rest(EngineState& s, Device& d)
{
    for (const auto& q : d.waiting)
        answer(s, q.ticket, State::Dropped);
    for (const auto& e : d.tones)
        answer(s, e.ticket, State::Dropped);
    if (d.alert)
        answer(s, d.alert->ticket, State::Dropped);
    for (const auto& t : d.opening.tickets)
        answer(s, t, State::Dropped);
}

}  // namespace soundcheck

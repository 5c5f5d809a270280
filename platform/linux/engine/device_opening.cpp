// Opening and closing the device stream: retried within each tone's own time, since a
// busy device or a crowded server lets go soon, and a missing one less often.
#include "engine/device_thread.h"

#include <cerrno>

namespace soundcheck {

using State = Ticket::State;

bool transient_open_error(int error)
{
    // Out of descriptors, too: the alert may be holding them until it lets go.
    return error == -EBUSY || error == -EAGAIN || error == -ECONNREFUSED || error == -EMFILE || error == -ENFILE;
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
    s.device_open = false;
    d.on_stream = {};
    d.ending.heard_by = {};
}

bool open_stream(EngineState& s, Device& d, Lock& lock)
{
    lock.unlock();
    int error = 0;
    auto opened = s.open(error);
    if (!opened && error == -EBUSY && s.device_busy)
        s.device_busy();
    lock.lock();
    const auto now = Clock::now();
    auto& o = d.opening;
    if (!opened) {
        o.last_error = error;
        if (o.refused_since == Clock::time_point{})
            o.refused_since = now;
        // A device that cannot be had, or has refused for longer than a crowd does, is an
        // answer for our own alert: no need to wait it out.
        if (!transient_open_error(error) || now - o.refused_since >= kRefusedAnswer) {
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
    o.refused_since = {};
    o.ahead = false;
    d.stream.emplace(std::move(opened), d.renderer, d.renderer.position());
    d.on_stream = {};
    d.on_stream.began_at = d.renderer.position();
    d.on_stream.seen = d.stream->progress();
    d.watchdog.progressed(now);
    s.device_open = true;
    for (const auto& t : o.tickets)
        answer(s, t, State::Heard);
    o.tickets.clear();
    return true;
}

std::chrono::microseconds retry_after(const Device& d)
{
    const bool refused_long = Clock::now() - d.opening.refused_since >= kRefusedSlow;
    return transient_open_error(d.opening.last_error) && !refused_long ? kBusyRetry : kMissingRetry;
}

}  // namespace soundcheck

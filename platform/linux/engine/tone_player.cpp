// The callers' side of the tone engine: requests, and the bounded waits for their tickets.
#include "engine/tone_player.h"

#include "engine/engine_timing.h"

#include <algorithm>
#include <thread>

namespace soundcheck {

TonePlayer::TonePlayer(OutputOpener open, std::function<void()> device_busy)
    : state_(std::make_shared<EngineState>(std::move(open), std::move(device_busy)))
{
}

TonePlayer::~TonePlayer()
{
    interrupt();
    finish();
}

std::shared_ptr<Ticket> TonePlayer::ask(Command command)
{
    if (closed() || !thread_.ensure(state_, &run_device))
        return nullptr;
    auto ticket = std::make_shared<Ticket>(++last_id_);
    command.ticket = ticket;
    state_->commands.push_back(std::move(command));
    state_->commanded.notify_one();
    return ticket;
}

void TonePlayer::give_up(std::shared_ptr<Ticket> ticket)
{
    outstanding_.erase(ticket);
    if (ticket->answered())
        return;
    state_->commands.push_back({Command::Kind::Withdraw, ticket});
    state_->commanded.notify_one();
}

void TonePlayer::prepare()
{
    std::lock_guard lock(state_->mutex);
    opened_ = ask({Command::Kind::Prepare, nullptr});
}

bool TonePlayer::wait_until_open(Clock::time_point deadline)
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    // Called once the alert plays, so the sound system works: a refusal now is most likely
    // the alert holding what the tones need (descriptors, the device), until it lets go.
    // A device that opened and was lost again while the alert took its time to start did
    // open: the first tone opens it again.
    const auto ticket = opened_;
    if (!ticket)
        return false;
    s.changed.wait_until(lock, deadline, [&] { return interrupted_ || ticket->answered(); });
    return !interrupted_ && ticket->state == Ticket::State::Heard;
}

TonePlayer::Clock::time_point TonePlayer::latest_return(Clock::time_point called_at, std::uint32_t duration_ms)
{
    return called_at + std::chrono::milliseconds(duration_ms) + kOverrun;
}

bool TonePlayer::play(std::uint32_t frequency, std::uint32_t duration_ms, Clock::time_point called_at)
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (closed())
        return false;
    if (duration_ms == 0)
        return s.device_open;
    // The tone keeps its length from its turn; the call keeps its bound from when it was
    // made, however long it waited for its turn.
    const auto nominal_end = Clock::now() + std::chrono::milliseconds(duration_ms);
    const auto latest = latest_return(called_at, duration_ms);
    const auto ticket = ask({Command::Kind::Tone, nullptr, frequency, duration_ms, nominal_end});
    if (!ticket) {
        lock.unlock();
        std::this_thread::sleep_until(std::min(nominal_end, latest));  // no thread: the tune keeps its timing in silence
        return false;
    }
    outstanding_.insert(ticket);
    // A tone that has not begun by its end is lost (the tune keeps its time in silence);
    // one that has may run late, up to the overrun bound, unless the device thread gives
    // up on a device that makes no progress first.
    for (;;) {
        const auto deadline =
            std::min(ticket->state == Ticket::State::Waiting ? nominal_end : nominal_end + kOverrun, latest);
        if (!outstanding_.count(ticket) || ticket->answered() || Clock::now() >= deadline)
            break;
        s.changed.wait_until(lock, deadline);
    }
    if (outstanding_.count(ticket) && !ticket->answered())
        give_up(ticket);
    outstanding_.erase(ticket);
    // Never much before its end by the clock, whatever the device said.
    const auto lead = ticket->state == Ticket::State::Heard ? ticket->lead : kJoinMargin;
    s.changed.wait_until(lock, std::min(nominal_end - lead, latest), [&] { return interrupted_; });
    return ticket->played;
}

bool TonePlayer::play_alert(Clock::time_point deadline)
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto ticket = ask({Command::Kind::Alert, nullptr});
    if (!ticket)
        return false;
    outstanding_.insert(ticket);
    s.changed.wait_until(lock, deadline, [&] { return !outstanding_.count(ticket) || ticket->answered(); });
    const bool started = ticket->state == Ticket::State::Heard;
    if (outstanding_.count(ticket) && !started)
        give_up(ticket);
    outstanding_.erase(ticket);
    return started;
}

void TonePlayer::interrupt()
{
    std::lock_guard lock(state_->mutex);
    interrupted_ = true;
    while (!outstanding_.empty())
        give_up(*outstanding_.begin());
    state_->changed.notify_all();
}

bool TonePlayer::finish()
{
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!finished_ && thread_.started()) {
        s.commands.push_back({Command::Kind::Finish, nullptr});
        s.commanded.notify_one();
    }
    finished_ = true;
    // The device thread ends once what it holds has been heard; if it cannot even do
    // that, it is stuck in the sound system and we leave it behind.
    const auto holds = std::min<std::chrono::microseconds>(s.holds, kDeepestEnd);
    return thread_.join_by(lock, s, Clock::now() + kFinishBound + holds);
}

}  // namespace soundcheck

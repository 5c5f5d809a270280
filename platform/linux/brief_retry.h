// A sound server that many clients reach at once turns some away for a moment (its listen
// queue is full), and a device can be busy: such answers are worth a few more tries.
#pragma once

#include <chrono>
#include <thread>

namespace soundcheck {

// Calls attempt() until busy(result) is false or 150 ms have passed; returns the last result.
template <typename Attempt, typename Busy>
auto retry_while_busy(Attempt attempt, Busy busy)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    for (;;) {
        const auto result = attempt();
        if (!busy(result) || std::chrono::steady_clock::now() >= give_up)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace soundcheck

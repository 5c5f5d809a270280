// What a device stream has played, as its device thread reckons it.
#pragma once

#include <cstdint>

namespace soundcheck {

struct Progress {
    unsigned rate = 0;             // frames per second; 0 while no device is open
    std::uint64_t written = 0;     // frames handed to the device, in the renderer's count
    std::uint64_t heard = 0;       // frames played by then
    std::uint64_t played = 0;      // frames the device was seen to play: unlike `heard`, not
                                   // moved on by what a gap or a drop wrote off
    std::uint64_t before_ours = 0; // frames the device plays before the first of ours still
                                   // unheard, by its last account: what an idle deep output
                                   // already held (its silence, others' sound) when we came
    bool streaming = false;        // the device plays, so what is heard moves on
};

}  // namespace soundcheck

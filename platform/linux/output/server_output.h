// Playback on a sound server in its own protocol (libpulse): PulseAudio, or PipeWire's
// pulse server. The server's own account says what it has played and holds, its underflow
// says when it ran dry, and a drain completes when it has played what it was given. All of
// it runs on the caller's thread (the device thread), without blocking but for the open and
// the drain, each bounded.
#pragma once

#include "output/audio_output.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace soundcheck {

class ServerOutput final : public AudioOutput {
public:
    // Where to play: a server and a sink, as ALSA's configuration names them; empty for
    // libpulse's own choice (the user's server, its default sink).
    struct Target {
        std::string server;
        std::string sink;
    };

    // Connects without starting a server (no autospawn) and opens a mono 16-bit stream at
    // 48 kHz, named for the program, with the role of a sound test. Null when it cannot:
    // -ECONNREFUSED or -ENOENT where no server answers, -ETIMEDOUT where one is there but
    // does not answer in time, -EBUSY where it turns the stream away for now.
    static std::unique_ptr<AudioOutput> open(const Target& target, int& error);
    ~ServerOutput() override;
    ServerOutput(const ServerOutput&) = delete;
    ServerOutput& operator=(const ServerOutput&) = delete;

    unsigned rate() const override { return rate_; }
    std::size_t period_frames() const override { return period_; }
    std::size_t buffer_frames() const override { return buffer_; }

    long write(const Sample* frames, std::size_t count) override;
    int start() override;
    long delay() override;
    long room() override;
    long beyond_buffer() override;
    int recover(int error) override;
    int drop() override;
    int drain() override;

private:
    using Clock = std::chrono::steady_clock;
    ServerOutput();
    int connect(const Target& target);
    // Takes what the server has sent, without waiting; false once the connection or the
    // stream has failed.
    bool dispatch();
    // Waits for `done` or a failure, at most until `deadline`.
    template <class Done>
    bool wait_for(Done done, Clock::time_point deadline);
    void ask_for_timing();
    // Whether the server's timing was heard of lately enough to read from.
    bool timing_fresh() const;
    // What the server takes from the buffer at once, from the steps its account of what it
    // has read moves in: PipeWire's pulse server takes a whole quantum of its graph at the
    // start of each cycle, and only once the buffer holds one (else it plays a quantum of
    // silence and keeps what it held), then plays it out over the cycle; its steps are
    // whole quanta, and their greatest common divisor is the quantum. PulseAudio's sinks
    // read as they go, in steps with no common size to speak of, and count what they have
    // read in the sink's latency.
    void note_take();

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    unsigned rate_ = 48000;
    std::size_t period_ = 0;
    std::size_t buffer_ = 0;
    bool failed_ = false;
    bool ran_dry_ = false;         // the server told of an underflow not yet recovered from
    bool ran_dry_unwatched_ = false;  // ... while the device thread was not looking
    bool unwatched_ = false;       // the device thread had not looked for a while
    Clock::time_point looked_at_ = Clock::now();
    bool timing_asked_ = false;    // an update of the server's timing is under way
    bool timing_known_ = false;
    Clock::time_point timing_at_{};  // when the server's timing was last heard of
    // The last steps of what the server has read, in frames, and what it takes at once by
    // them (0 until a few have been seen).
    std::array<std::uint64_t, 8> steps_{};
    std::size_t steps_seen_ = 0;
    std::int64_t last_read_ = 0;
    bool read_seen_ = false;
    std::uint64_t take_ = 0;
};

}  // namespace soundcheck

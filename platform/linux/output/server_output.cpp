#include "output/server_output.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace soundcheck {

namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
constexpr std::size_t kFrameBytes = sizeof(Sample);
// The stream's buffer in the server and how much it asks for at a time: deep enough that a
// busy or starved machine does not run it dry between two top-ups, in requests large
// enough that the device thread wakes only a few times a second.
constexpr auto kBufferTime = 500ms;
constexpr auto kRequestTime = 100ms;
// How long a server may take to accept us and our stream: one that is there but does not
// answer (frozen, or starved) is given up on, and the engine tries again.
constexpr auto kOpenBound = 1s;
// A server whose timing has not been heard of for this long does not answer: what it has
// played is not read meanwhile (so it does not seem to play on), until it answers again.
constexpr auto kTimingStale = 250ms;
// How long a look waits for the server's account: a round trip on this machine takes well
// under a millisecond.
constexpr auto kTimingReply = 10ms;
// How long a drain may wait beyond what the server says it still holds: a drain of a
// corked or suspended stream may never complete on some servers.
constexpr auto kDrainGrace = 500ms;
constexpr auto kLongestDrain = 3s;
// An underflow told after the device thread had not looked for this long came while the
// process was stopped or starved, not in the course of playing.
constexpr auto kUnwatched = 250ms;
// A mainloop that keeps finding work is not let to hold the device thread.
constexpr int kMostDispatches = 64;
// How many steps of what the server has read tell how much it takes at once.
constexpr std::size_t kStepsForTake = 3;

std::size_t bytes_of(std::chrono::microseconds t)
{
    return static_cast<std::size_t>(t.count()) * kRate / 1000000 * kFrameBytes;
}

// libpulse's errors as the errno values the engine reads.
int errno_of(int pa_error)
{
    switch (pa_error) {
    case PA_ERR_CONNECTIONREFUSED:
        return -ECONNREFUSED;
    case PA_ERR_NOENTITY:
    case PA_ERR_INVALIDSERVER:
        return -ENOENT;
    case PA_ERR_TIMEOUT:
        return -ETIMEDOUT;
    case PA_ERR_TOOLARGE:  // a sink with all the streams it takes
    case PA_ERR_BUSY:
        return -EBUSY;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
        return -EACCES;
    default:
        return -ENODEV;
    }
}


}  // namespace

ServerOutput::ServerOutput() = default;

std::unique_ptr<AudioOutput> ServerOutput::open(const Target& target, int& error)
{
    std::unique_ptr<ServerOutput> out(new ServerOutput);
    error = out->connect(target);
    if (error < 0)
        return nullptr;
    return out;
}

int ServerOutput::connect(const Target& target)
{
    loop_ = pa_mainloop_new();
    if (!loop_)
        return -ENOMEM;
    pa_proplist* app = pa_proplist_new();
    // Named as it was started (its file name), as ALSA's plugins name their clients: a
    // mixer shows "soundcheck".
    pa_proplist_sets(app, PA_PROP_APPLICATION_NAME, program_invocation_short_name);
    pa_proplist_sets(app, PA_PROP_APPLICATION_ID, "soundcheck");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), program_invocation_short_name, app);
    pa_proplist_free(app);
    if (!context_)
        return -ENOMEM;
    if (pa_context_connect(context_, target.server.empty() ? nullptr : target.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
        return errno_of(pa_context_errno(context_));
    // From here on the server's own answers are waited for.
    const auto deadline = Clock::now() + kOpenBound;
    const auto context_done = [&] {
        const auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!wait_for(context_done, deadline))
        return failed_ ? errno_of(pa_context_errno(context_)) : -ETIMEDOUT;
    if (pa_context_get_state(context_) != PA_CONTEXT_READY)
        return errno_of(pa_context_errno(context_));

    // Mono: the server sends it to every channel of the sink, as the other outputs do.
    const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Sound check");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "test");
    stream_ = pa_stream_new_with_proplist(context_, "Sound check", &format, nullptr, props);
    pa_proplist_free(props);
    if (!stream_)
        return errno_of(pa_context_errno(context_));
    pa_stream_set_underflow_callback(
        stream_,
        [](pa_stream*, void* userdata) {
            auto* self = static_cast<ServerOutput*>(userdata);
            self->ran_dry_ = true;
            self->ran_dry_unwatched_ = self->unwatched_;
        },
        this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(bytes_of(kBufferTime));
    // It plays as soon as it holds a frame, after an underflow too: a tone may be shorter
    // than any threshold.
    attr.prebuf = kFrameBytes;
    attr.minreq = static_cast<std::uint32_t>(bytes_of(kRequestTime));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_NOFLAGS);
    if (pa_stream_connect_playback(stream_, target.sink.empty() ? nullptr : target.sink.c_str(), &attr, flags,
                                   nullptr, nullptr) < 0)
        return errno_of(pa_context_errno(context_));
    const auto stream_done = [&] {
        const auto state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!wait_for(stream_done, deadline))
        return failed_ ? errno_of(pa_context_errno(context_)) : -ETIMEDOUT;
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return errno_of(pa_context_errno(context_));
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    buffer_ = (got ? got->tlength : attr.tlength) / kFrameBytes;
    period_ = (got ? got->minreq : attr.minreq) / kFrameBytes;
    ask_for_timing();
    return 0;
}

ServerOutput::~ServerOutput()
{
    if (stream_) {
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_)
        pa_mainloop_free(loop_);
}

bool ServerOutput::dispatch()
{
    if (failed_)
        return false;
    const auto now = Clock::now();
    unwatched_ = now - looked_at_ > kUnwatched;
    looked_at_ = now;
    for (int i = 0; i < kMostDispatches && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
    }
    const bool context_good = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    const bool stream_good = !stream_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    failed_ = !context_good || !stream_good;
    return !failed_;
}

template <class Done>
bool ServerOutput::wait_for(Done done, Clock::time_point deadline)
{
    while (dispatch() && !done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0)
            failed_ = true;
    }
    return !failed_ && done();
}

void ServerOutput::ask_for_timing()
{
    if (timing_asked_ || failed_)
        return;
    pa_operation* asked = pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int success, void* userdata) {
            auto* self = static_cast<ServerOutput*>(userdata);
            self->timing_asked_ = false;
            if (success) {
                self->timing_known_ = true;
                self->timing_at_ = Clock::now();
                self->note_take();
            }
        },
        this);
    if (asked) {
        timing_asked_ = true;
        pa_operation_unref(asked);
    }
}

void ServerOutput::note_take()
{
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (!timing || timing->read_index_corrupt)
        return;
    const std::int64_t read = timing->read_index / static_cast<std::int64_t>(kFrameBytes);
    if (read_seen_ && read > last_read_) {
        steps_[steps_seen_++ % steps_.size()] = static_cast<std::uint64_t>(read - last_read_);
        std::uint64_t take = 0;
        for (std::size_t i = 0; i < std::min(steps_seen_, steps_.size()); ++i)
            take = std::gcd(take, steps_[i]);
        // One no larger than a request of ours is within the margin the engine keeps at
        // a join anyway; counted, it upset how a held end meets the quantum at a pause (at
        // 1024 frames, a pause's faded end was played a quantum late, after silence).
        take_ = steps_seen_ >= kStepsForTake && take > period_ ? take : 0;
    }
    last_read_ = read;
    read_seen_ = true;
}

long ServerOutput::write(const Sample* frames, std::size_t count)
{
    if (!dispatch())
        return -ENODEV;
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1))
        return -ENODEV;
    const std::size_t n = std::min({count, writable / kFrameBytes, buffer_});
    if (n == 0)
        return 0;
    if (pa_stream_write(stream_, frames, n * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return -ENODEV;
    ask_for_timing();
    // libpulse sends it from its mainloop: sent now, not at the next look.
    dispatch();
    return static_cast<long>(n);
}

int ServerOutput::start()
{
    if (!dispatch())
        return -ENODEV;
    // Some servers wait for more than the stream's start threshold before they play (the
    // PipeWire's pulse server for a whole quantum of its graph): what it holds plays now,
    // however little, as a short tone must.
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing && timing->playing)
        return 0;
    if (pa_operation* triggered = pa_stream_trigger(stream_, nullptr, nullptr))
        pa_operation_unref(triggered);
    dispatch();
    return 0;
}

bool ServerOutput::timing_fresh() const
{
    return timing_known_ && Clock::now() - timing_at_ <= kTimingStale;
}

long ServerOutput::delay()
{
    if (!dispatch())
        return -ENODEV;
    if (ran_dry_)
        return -EPIPE;
    // The server's account as of now: a reply taken only at the next look would be a look
    // old, and so would anything reckoned from it.
    ask_for_timing();
    wait_for([&] { return !timing_asked_; }, Clock::now() + kTimingReply);
    // No timing yet, or none for too long (a server that stopped answering): no reading
    // this time, which is no error.
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (!timing || !timing_fresh())
        return -EAGAIN;
    // What it has yet to play of what it was given, by its last account: what its buffer
    // held then (our writes since are counted in), less what it has played since if it was
    // playing, and what lies beyond the buffer in the sink.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - timing_at_);
    const std::int64_t held = (timing->write_index - timing->read_index) / static_cast<std::int64_t>(kFrameBytes);
    const std::int64_t played = timing->playing ? since.count() * kRate / 1000000 : 0;
    return static_cast<long>(std::max<std::int64_t>(held - played, 0)) + beyond_buffer();
}

long ServerOutput::beyond_buffer()
{
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (failed_ || !timing || !timing_fresh())
        return -1;
    // What the sink and the way to it hold, and the take the server plays out after it
    // has left the buffer (see note_take): PipeWire's pulse server counts none of its
    // quantum in the sink's latency.
    return static_cast<long>((timing->sink_usec + timing->transport_usec) * kRate / 1000000 + take_);
}

long ServerOutput::room()
{
    if (!dispatch())
        return -ENODEV;
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1))
        return -ENODEV;
    return static_cast<long>(std::min(writable / kFrameBytes, buffer_));
}

int ServerOutput::recover(int error)
{
    if (error == -EPIPE && !failed_) {
        // Run dry while nobody looked (the process stopped or starved): what it held is
        // gone, as on a card. PipeWire's pulse server keeps back what did not fill its
        // quantum, and played that after the silence, before what came next faded in (a
        // stop in a held end gave 14 ms of the tone 256 ms late). An underflow in the
        // course of playing keeps it: it plays as soon as the next sound fills a quantum
        // (flushed, a pause's faded end was lost, with a step).
        if (ran_dry_unwatched_)
            if (pa_operation* flushed = pa_stream_flush(stream_, nullptr, nullptr))
                pa_operation_unref(flushed);
        ran_dry_ = ran_dry_unwatched_ = false;  // the stream plays on at its next frame
        return 0;
    }
    return failed_ ? -ENODEV : error;
}

int ServerOutput::drop()
{
    if (!dispatch())
        return -ENODEV;
    if (pa_operation* flushed = pa_stream_flush(stream_, nullptr, nullptr))
        pa_operation_unref(flushed);
    ran_dry_ = ran_dry_unwatched_ = false;
    return 0;
}

int ServerOutput::drain()
{
    // Bounded by what it says it still holds, and a grace; a server that does not answer
    // now is not waited for at all.
    const long holds = delay();
    if (holds < 0)
        return holds == -EAGAIN ? -ETIMEDOUT : static_cast<int>(holds);
    const auto bound = std::min<std::chrono::microseconds>(
        std::chrono::microseconds(static_cast<long long>(holds) * 1000000 / kRate) + kDrainGrace, kLongestDrain);
    bool drained = false;
    pa_operation* draining = pa_stream_drain(
        stream_, [](pa_stream*, int, void* done) { *static_cast<bool*>(done) = true; }, &drained);
    if (!draining)
        return -ENODEV;
    const bool done = wait_for([&] { return drained; }, Clock::now() + bound);
    if (!done)
        pa_operation_cancel(draining);
    pa_operation_unref(draining);
    return done ? 0 : (failed_ ? -ENODEV : -ETIMEDOUT);
}

}  // namespace soundcheck

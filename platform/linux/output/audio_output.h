// What the device thread needs of a sound device. ALSA is the real one; tests drive the
// player through a scripted one. Errors are negative errno values, as ALSA gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace soundcheck {

// What every output takes: 16-bit mono frames, each sent to every channel it has.
using Sample = std::int16_t;

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // What was negotiated at open: frames per second, and the device's period and
    // buffer in frames.
    virtual unsigned rate() const = 0;
    virtual std::size_t period_frames() const = 0;
    virtual std::size_t buffer_frames() const = 0;

    // Hands over up to `count` mono frames (each goes to every channel) without blocking:
    // the count taken, or an error.
    virtual long write(const Sample* frames, std::size_t count) = 0;
    // Starts playback of what it holds, however little: a tone can be shorter than the
    // start threshold. 0 or an error.
    virtual int start() = 0;
    // Frames handed over but not yet heard, or an error (-EPIPE: it ran dry).
    virtual long delay() = 0;
    // Room for frames now, or an error.
    virtual long room() = 0;
    // What it holds beyond its buffer, in frames, as it knows it (a sound server's sink and
    // the way to it); -1 when it cannot tell, and what it holds is reckoned from its delay
    // and its room.
    virtual long beyond_buffer() { return -1; }
    // After an error: 0 when the stream can go on (what it held is lost), or an error
    // when it cannot and must be opened anew.
    virtual int recover(int error) = 0;
    // Drops what it holds, unplayed, and stands ready for more: 0 or an error.
    virtual int drop() = 0;
    // Waits until what it holds has been played, as far as the device can tell, and
    // stops: 0 or an error. May block; the device thread's end has its own bound.
    virtual int drain() = 0;
};

// Opens the device; null when it cannot be opened now, with the reason in `error`.
using OutputOpener = std::function<std::unique_ptr<AudioOutput>(int& error)>;

}  // namespace soundcheck

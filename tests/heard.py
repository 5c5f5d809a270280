"""What a recording of a run holds: its alert (the test theme's 2 kHz chime or the
program's own alert at 1760 and 1320 Hz, all far above the tune's pitches), and whether
any of its tune sounded."""
import numpy as np
import soundfile as sf

# The quietest of these alerts holds 0.1 of full scale for 300 ms. A click (a tone cut
# off, or joined without a fade) spreads into the band too, up to about 0.02 for the
# largest step there can be, but only for a frame or two.
HEARD = 0.03
FRAME_S = 0.02
HELD_FRAMES = 3


def alert_band(x, rate, n, hop):
    """The level of the band from 1 to 3 kHz in frames of n samples, hop samples apart."""
    window = np.hanning(n)
    frames = np.lib.stride_tricks.sliding_window_view(x, n)[::hop] * window
    spectrum = np.abs(np.fft.rfft(frames, axis=1)) * 2 / window.sum()
    freqs = np.fft.rfftfreq(n, 1 / rate)
    return spectrum[:, (freqs > 1000) & (freqs < 3000)].max(axis=1)


def alert_level(path):
    """The level the band from 1 to 3 kHz holds for 60 ms on end at its loudest."""
    x, rate = sf.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    n = int(rate * FRAME_S)
    if len(x) < n * HELD_FRAMES:
        return 0.0
    band = alert_band(x, rate, n, n)
    held = np.lib.stride_tricks.sliding_window_view(band, HELD_FRAMES).min(axis=1)
    return float(held.max())


def alert_heard(level):
    return level > HEARD


# A tone at the program's level holds 0.35 (RMS) in the tones' band; a tone's worth of it
# sounds for 100 ms at the least, longer than any click.
TUNE_RMS = 0.05
TUNE_STEPS = 10


def tune_heard(path):
    """Whether any of the tune sounded: the band below 1 kHz holds sound for 100 ms."""
    x, rate = sf.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1 / rate) > 1000] = 0
    tones = np.fft.irfft(spectrum, len(x))
    step = rate // 100
    rms = np.sqrt((tones[:len(x) // step * step].reshape(-1, step) ** 2).mean(axis=1))
    return int((rms > TUNE_RMS).sum()) >= TUNE_STEPS

"""Measures what a recording of a soundcheck run holds: the tones of the tune (onset,
length, pitch), gaps between them, clicks, and the alert sound beside them."""
import numpy as np
import soundfile as sf

TUNE = [(294, 125), (440, 250), (524, 250), (660, 250), (415, 125), (440, 1000)]


def _lowpass(x, rate, cutoff):
    """Windowed-sinc FIR, zero phase; keeps the tones and drops the alert's chime."""
    n = int(rate / cutoff * 4) | 1
    t = np.arange(n) - n // 2
    h = np.sinc(2 * cutoff / rate * t) * np.hanning(n)
    return np.convolve(x, h / h.sum(), mode="same")


def _analytic(x):
    spectrum = np.fft.fft(x)
    gain = np.zeros(len(x))
    gain[0] = 1
    gain[1:(len(x) + 1) // 2] = 2
    if len(x) % 2 == 0:
        gain[len(x) // 2] = 1
    return np.fft.ifft(spectrum * gain)


def _runs(mask):
    """(start, end) index pairs of the True runs in mask."""
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    return list(zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)))


def analyse(path, tune=TUNE):
    x, rate = sf.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    result = {"rate": rate, "duration_s": len(x) / rate}

    # The alert: whatever sounds above the tones' band.
    high = x - _lowpass(x, rate, 1000)
    high_env = np.convolve(np.abs(high), np.ones(rate // 100) / (rate // 100), mode="same")
    alert_mask = high_env > 0.003
    result["alert_peak"] = float(np.max(np.abs(high))) if len(high) else 0.0
    if alert_mask.any():
        idx = np.flatnonzero(alert_mask)
        result["alert_window_s"] = (idx[0] / rate, idx[-1] / rate)
    else:
        result["alert_window_s"] = None

    tones = _lowpass(x, rate, 900)
    z = _analytic(tones)
    envelope = np.abs(z)
    level = np.percentile(envelope[envelope > 0.05], 50) if (envelope > 0.05).any() else 0.0
    result["level"] = float(level)
    sounding = np.flatnonzero(envelope > 0.1 * level) if level else np.array([], int)
    if level == 0 or not len(sounding):
        result["tones"] = []
        return result
    first, last = sounding[0], sounding[-1] + 1
    result["onset_s"] = first / rate
    result["end_s"] = last / rate

    # Gaps: anywhere between the first onset and the last end where the level sinks.
    low = envelope[first:last] < 0.5 * level
    result["largest_gap_ms"] = max((b - a for a, b in _runs(low)), default=0) * 1000 / rate

    # Pitch along the tune from the phase of the analytic signal, smoothed over 1 ms.
    phase = np.unwrap(np.angle(z))
    inst = np.diff(phase) * rate / (2 * np.pi)
    inst = np.convolve(inst, np.ones(rate // 1000) / (rate // 1000), mode="same")
    nominal = np.array(sorted({f for f, _ in tune}), dtype=float)
    nearest = np.abs(inst[first:last - 1, None] - nominal[None, :]).argmin(axis=1)
    labels = nominal[nearest]

    # Walk the tune in order: each tone runs until the label turns to the next one.
    found = []
    pos = 0
    n = len(labels)
    for i, (freq, ms) in enumerate(tune):
        stable = rate // 500  # the label must hold 2 ms to count as a change
        start = pos
        if i + 1 < len(tune):
            nxt = tune[i + 1][0]
            search = start + int(ms * rate / 1000 * 0.5)
            end = None
            while search < n - stable:
                if labels[search] == nxt and (labels[search:search + stable] == nxt).all():
                    end = search
                    break
                search += 1
            if end is None:
                break
        else:
            end = n + 1
        inner = slice(first + start + rate // 200, first + end - rate // 200)
        t = np.arange(inner.start, inner.stop) / rate
        slope = np.polyfit(t, phase[inner], 1)[0] if inner.stop - inner.start > rate // 100 else 0.0
        found.append({"nominal_hz": freq, "nominal_ms": ms, "onset_s": (first + start) / rate,
                      "length_ms": (end - start) * 1000 / rate, "hz": slope / (2 * np.pi)})
        pos = end
    result["tones"] = found

    # Clicks: a step shows as a second difference far beyond what a sine of this level has.
    second = np.abs(np.diff(x, 2))
    result["largest_click"] = float(second.max()) if len(second) else 0.0
    return result


def errors(result, tune=TUNE):
    """Worst length and pitch error over the tune's tones."""
    tones = result["tones"]
    return (max(abs(t["length_ms"] - t["nominal_ms"]) for t in tones),
            max(abs(t["hz"] - t["nominal_hz"]) for t in tones))


if __name__ == "__main__":
    import json
    import sys
    print(json.dumps(analyse(sys.argv[1]), indent=1, default=float))

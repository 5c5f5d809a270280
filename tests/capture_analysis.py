"""Measures what a recording of a soundcheck run holds: the tones of the tune (onset,
length, pitch), gaps between them, clicks, and the alert sound beside them."""
import dataclasses
import os
import shutil
import sys
import time
from dataclasses import dataclass

import numpy as np
import soundfile as sf

from heard import HEARD, alert_band

TUNE = [(294, 125), (440, 250), (524, 250), (660, 250), (415, 125), (440, 1000)]


@dataclass(frozen=True)
class Tolerances:
    """What a correct run meets in a recording of a sound stack. The defaults hold on a
    sound server's null sink at 48 kHz, recorded from its monitor; a stack that needs more
    says so, and why, where it makes its own."""
    pitch_hz: float = 0.5     # each tone's pitch, fitted over its inner part
    length_ms: float = 3.0    # each tone's length, join to join
    last_cut_ms: float = 0.0  # how much shorter the last tone may be: a stack that drops the
                              # end of a stream as it stops
    first_cut_ms: float = 0.0  # how much shorter the first tone may be: a stack that starts a
                               # new stream a little into it
    gap_ms: float = 2.0       # no drop of the level inside the tune longer than this
    click: float = 0.02       # third difference: a step of 1 % of full scale reaches it, while
                              # our own alert's pitch change peaks near 0.008
    alert_rms: float = 0.003  # what is left beside the tune when an alert sounded
    start_step_ms: float = 0.0  # a step this close to where the first sound, the tune or the
                                # alert begins is not counted as a click: a stack that starts
                                # a stream a little into its sound leaves one
    end_step_ms: float = 0.0    # nor one this close to where the tune ends: a stack that
                                # drops the end of a stream stops it with a step
    alert_end_ms: float = 0.0   # nor one this close to where the alert's sound ends: a stack
                                # that upsets the other streams as one ends
    alert_end_gap_ms: float = 0.0  # and there, a dropout up to this long is not a gap


# A sanitizer's build runs several times slower, a slow machine on which the device can
# run dry at a join: there the tune must still come out, in order and near its pitches, but
# its joins and lengths are the plain build's to meet. The sanitized suite says so.
SLOW_BUILD = os.environ.get("SOUNDCHECK_SANITIZED_SUITE") == "1"
SLOW = Tolerances(pitch_hz=10, length_ms=60, gap_ms=60, click=float("inf"))


def problems(result, tolerances=None, clicks=True, alert=True, tune=TUNE):
    """What a recording's analysis shows wrong with a run, as readable lines (none: right):
    the tune's tones in order, each at its pitch and length, no gap, no click (when clicks),
    the alert heard (when alert)."""
    tol = tolerances or Tolerances()
    if SLOW_BUILD:
        tol = dataclasses.replace(tol, pitch_hz=max(tol.pitch_hz, SLOW.pitch_hz),
                                  length_ms=max(tol.length_ms, SLOW.length_ms),
                                  gap_ms=max(tol.gap_ms, SLOW.gap_ms), click=SLOW.click)
    tones = result["tones"]
    found = [t["nominal_hz"] for t in tones]
    if found != [f for f, _ in tune]:
        return [f"tones heard {found}, not the tune {[f for f, _ in tune]}"]
    wrong = []
    for i, t in enumerate(tones):
        if abs(t["hz"] - t["nominal_hz"]) > tol.pitch_hz:
            wrong.append(f"tone {i + 1}: {t['hz']:.2f} Hz, not {t['nominal_hz']} Hz")
        short = (tol.first_cut_ms if i == 0 else 0.0) + (tol.last_cut_ms if i == len(tones) - 1 else 0.0)
        error = t["length_ms"] - t["nominal_ms"]
        if not -tol.length_ms - short <= error <= tol.length_ms:
            wrong.append(f"tone {i + 1}: {t['length_ms']:.1f} ms, not {t['nominal_ms']} ms")
    alert_end = result["alert_end_s"]

    def by_alert_end(t):
        return alert_end is not None and abs(t - alert_end) * 1000 <= tol.alert_end_ms

    gaps = [(t, ms) for t, ms in result["gaps"] if ms > (tol.alert_end_gap_ms if by_alert_end(t) else tol.gap_ms)]
    if gaps:
        t, ms = max(gaps, key=lambda g: g[1])
        wrong.append(f"a gap of {ms:.1f} ms, {t - result['onset_s']:.3f} s into the tune")
    starts = [s for s in (result["onset_s"], result["first_sound_s"], result["alert_start_s"]) if s is not None]
    steps = [(t, v) for t, v in result["steps"]
             if min(abs(t - s) for s in starts) * 1000 > tol.start_step_ms
             and abs(t - result["end_s"]) * 1000 > tol.end_step_ms and not by_alert_end(t)]
    if not (tol.start_step_ms or tol.end_step_ms or tol.alert_end_ms):
        steps.append((None, result["largest_click"]))
    at, click = max(steps, key=lambda s: s[1], default=(None, 0.0))
    if clicks and click >= tol.click:
        where = f", {at - result['onset_s']:.3f} s into the tune" if at is not None else ""
        wrong.append(f"a click ({click:.3f}{where})")
    if alert and result["alert_rms"] <= tol.alert_rms:
        wrong.append(f"alert not heard (rms {result['alert_rms']:.4f} beside the tune)")
    return wrong


def placed(result, tune=TUNE):
    """Where each stretch of sound in a recording sits in the tune: a list of (index of its
    tone in the tune, start s, end s, what it shows), one for each of result["stretches"].
    A stretch at the pitch of the one before it (a gap between them) is the same tone's; a
    pitch that is not the next tone's is an earlier tone's heard again (the nearest before
    it: the tune holds 440 Hz twice), else a later one's with the tones between missing."""
    found, at = [], -1
    for s in result.get("stretches", []):
        if found and s["hz"] == tune[at][0]:
            found.append((at, s["start_s"], s["end_s"], "same tone"))
            continue
        earlier = [i for i in range(at + 1) if tune[i][0] == s["hz"]]
        later = [i for i in range(at + 1, len(tune)) if tune[i][0] == s["hz"]]
        if later and later[0] == at + 1:
            shows = "next"
        elif earlier:
            shows = f"heard again after tone {at + 1}"
        else:
            shows = f"tones {at + 2} to {later[0]} missing before it" if later[0] > at + 2 \
                else f"tone {at + 2} missing before it"
        at = later[0] if shows == "next" or not earlier else earlier[-1]
        found.append((at, s["start_s"], s["end_s"], shows))
    return found


def _tone(i, tune):
    return f"tone {i + 1} ({tune[i][0]} Hz)"


def played_twice(result, tolerances=None, tune=TUNE):
    """What of the tune a recording shows played more than once, as readable lines (none:
    nothing): a tone heard again after a later one, and a tone that sounded for longer than
    it lasts (a stretch of it played twice, in place or after a gap)."""
    tol = tolerances or Tolerances()
    if not result["tones"]:
        return []
    onset, wrong, sounded = result["onset_s"], [], [0.0] * len(tune)
    for i, start, end, shows in placed(result, tune):
        sounded[i] += end - start
        if shows.startswith("heard again"):
            wrong.append(f"{_tone(i, tune)} {shows}, {start - onset:.3f} s into the tune")
    for i, s in enumerate(sounded):
        extra = s * 1000 - tune[i][1]
        if extra > tol.length_ms:
            wrong.append(f"{_tone(i, tune)} sounded for {s * 1000:.1f} ms, {extra:.1f} ms more "
                         "than it lasts: a stretch of it played twice")
    return wrong


def gaps_placed(result, tolerances=None, tune=TUNE):
    """Every gap in a recording's tune longer than the tolerances allow, placed in the tune,
    as readable lines: in a tone (with how much of it had sounded), or between two."""
    tol = tolerances or Tolerances()
    if not result["tones"]:
        return []
    stretches, lines = placed(result, tune), []
    for t, ms in result["gaps"]:
        if ms <= tol.gap_ms:
            continue
        before = [s for s in stretches if s[2] <= t + 0.002]
        after = [s for s in stretches if s[1] >= t + ms / 1000 - 0.002]
        where = f"{t - result['onset_s']:.3f} s into the tune"
        if before and after and before[-1][0] == after[0][0]:
            i = before[-1][0]
            heard = sum(s[2] - s[1] for s in before if s[0] == i) * 1000
            lines.append(f"a gap of {ms:.1f} ms in {_tone(i, tune)}, {heard:.0f} ms of it heard "
                         f"before ({where})")
        elif before and after:
            lines.append(f"a gap of {ms:.1f} ms between {_tone(before[-1][0], tune)} and "
                         f"{_tone(after[0][0], tune)} ({where})")
        else:
            lines.append(f"a gap of {ms:.1f} ms ({where})")
    return lines


def kept_if_wrong(capture, wrong, name):
    """WRONG, the problems found in CAPTURE. Where SOUNDCHECK_KEEP_RECORDINGS names a folder,
    a recording with problems is copied there under NAME, so that a rare fault can be
    listened to and measured after the run; by default nothing is kept."""
    folder = os.environ.get("SOUNDCHECK_KEEP_RECORDINGS")
    if wrong and folder:
        os.makedirs(folder, exist_ok=True)
        keep = "".join(c if c.isalnum() else "-" for c in name)
        shutil.copyfile(capture, os.path.join(folder, f"{keep}-{time.strftime('%H%M%S')}.wav"))
    return wrong


# A case whose recording PipeWire's graph spoiled (its log tells of a cycle lost for every
# stream of pipewire-pulse, the recorder's and the silence keeper's beside the program's)
# shows nothing of the program: it runs again, on a server of its own, this many times at
# the most. What the program says, and a run again's recording, must still be right.
RUNS_AGAIN_WHEN_SPOILED = 2


def spoiled(server, capture, wrong, attempt, name, since):
    """Whether the case NAME, whose recording CAPTURE or None (begun at SINCE, a time.monotonic())
    has the faults WRONG on its ATTEMPT-th run (from 0), is to run again because PipeWire's
    graph lost cycles meanwhile; says so, and keeps the recording where
    SOUNDCHECK_KEEP_RECORDINGS asks for it."""
    lost = server.lost_cycles_note(since)
    if not wrong or not lost or attempt >= RUNS_AGAIN_WHEN_SPOILED:
        return False
    print(f"{name}: {'; '.join(wrong)}; {lost}: run again", file=sys.stderr, flush=True)
    if capture:  # else its judge has kept it already
        kept_if_wrong(capture, wrong, f"{name} spoiled by the server")
    return True


def summary(result):
    """One line of figures for a test's log."""
    if not result["tones"]:
        return "no tune heard"
    worst_len, worst_hz = errors(result)
    return (f"{len(result['tones'])} tones, gap {result['largest_gap_ms']:.2f} ms, length error "
            f"{worst_len:.2f} ms, pitch error {worst_hz:.3f} Hz, click {result['largest_click']:.4f}, "
            f"alert rms {result['alert_rms']:.4f}, tune {result['onset_s']:.3f}-{result['end_s']:.3f} s")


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

    tones = _lowpass(x, rate, 900)
    z = _analytic(tones)
    envelope = np.abs(z)
    level = np.percentile(envelope[envelope > 0.05], 50) if (envelope > 0.05).any() else 0.0
    result["level"] = float(level)
    # Pitch along the capture from the phase of the analytic signal, smoothed over 1 ms.
    phase = np.unwrap(np.angle(z))
    inst = np.diff(phase) * rate / (2 * np.pi)
    inst = np.convolve(inst, np.ones(rate // 1000) / (rate // 1000), mode="same")
    nominal = np.array(sorted({f for f, _ in tune}), dtype=float)
    labels_all = nominal[np.abs(inst[:, None] - nominal[None, :]).argmin(axis=1)]

    # The tune starts where its first tone is heard for 2 ms on end (an alert that starts
    # earlier sounds at other pitches) and ends where the last sound fades out.
    stable = rate // 500
    heard = (envelope[:-1] > 0.1 * level) & (labels_all == tune[0][0])
    runs = [(a, b) for a, b in _runs(heard) if b - a >= stable]
    sounding = np.flatnonzero(envelope > 0.1 * level)
    if not runs:
        result["tones"] = []
        return result
    first, last = runs[0][0], sounding[-1] + 1
    result["onset_s"] = first / rate
    result["end_s"] = last / rate

    # Gaps: anywhere inside the tune where the level sinks (the fades at its ends aside).
    low = envelope[first:last] < 0.5 * level
    inside = [(a, b) for a, b in _runs(low) if a > 0 and b < last - first]
    result["largest_gap_ms"] = max((b - a for a, b in inside), default=0) * 1000 / rate
    result["largest_gap_s"] = (first + max(inside, key=lambda g: g[1] - g[0])[0]) / rate if inside else None
    result["gaps"] = [((first + a) / rate, (b - a) * 1000 / rate) for a, b in inside]
    # What sounded, in order: each stretch held at one of the tune's pitches for 2 ms or
    # more (shorter ones are the pitch passing others at a join), which a gap ends. Where a
    # stretch sits in the tune, and whether one was played twice, is for placed().
    pitch = np.where(envelope[first:last - 1] >= 0.5 * level, labels_all[first:last - 1], 0)
    edges = np.flatnonzero(np.diff(pitch)) + 1
    bounds = zip(np.concatenate(([0], edges)), np.concatenate((edges, [len(pitch)])))
    result["stretches"] = [{"hz": int(pitch[a]), "start_s": (first + a) / rate, "end_s": (first + b) / rate}
                           for a, b in bounds if pitch[a] and b - a >= stable]

    # Walk the tune in order: each tone runs until the label turns to the next one.
    found = []
    pos = 0
    n = last - 1 - first
    for i, (freq, ms) in enumerate(tune):
        start = pos
        if i + 1 < len(tune):
            # The join is where the pitch crosses halfway to the next tone and stays past it.
            nxt = tune[i + 1][0]
            past = (inst[first:last - 1] - (freq + nxt) / 2) * np.sign(nxt - freq) > 0
            search = start + int(ms * rate / 1000 * 0.5)
            if search + stable > len(past):
                break
            held = np.convolve(past[search:].astype(int), np.ones(stable, int), mode="valid")
            hits = np.flatnonzero(held == stable)
            if not len(hits):
                break
            end = search + hits[0]
        else:
            end = n + 1
        inner = slice(first + start + rate // 200, first + end - rate // 200)
        slope = _pitch_slope(phase, inner, [(first + a, first + b) for a, b in inside], rate)
        found.append({"nominal_hz": freq, "nominal_ms": ms, "onset_s": (first + start) / rate,
                      "length_ms": (end - start) * 1000 / rate, "hz": slope / (2 * np.pi)})
        pos = end
    result["tones"] = found

    # The alert: whatever the capture holds beside the tune. Fit each tone as a sine and
    # look at what is left, away from the joins and the fades where the fit is loose.
    residual = x.copy()
    residual[:first + rate // 200] = 0
    residual[max(first, last - rate // 200):] = 0
    for tone in found:
        a = int(round(tone["onset_s"] * rate))
        b = a + int(round(tone["length_ms"] * rate / 1000))
        t = np.arange(a, b) / rate
        basis = np.stack([np.sin(2 * np.pi * tone["hz"] * t), np.cos(2 * np.pi * tone["hz"] * t)], 1)
        coef, *_ = np.linalg.lstsq(basis, x[a:b], rcond=None)
        residual[a:b] -= basis @ coef
        residual[max(0, a - rate // 500):a + rate // 500] = 0
        residual[max(0, b - rate // 500):b + rate // 500] = 0
    window = rate // 50
    power = np.convolve(residual ** 2, np.ones(window) / window, mode="same")
    result["alert_rms"] = float(np.sqrt(power.max()))
    loud = np.flatnonzero(power > 0.003 ** 2)
    result["alert_window_s"] = (loud[0] / rate, loud[-1] / rate) if len(loud) else None

    # Clicks: a step shows in the third difference far beyond what a sine of this level
    # and pitch reaches (a step of s gives 2 s; the tune's tones stay under 0.001).
    third = np.abs(np.diff(x, 3))
    result["largest_click"] = float(third.max()) if len(third) else 0.0
    # Where the first stream begins (the alert's, or the tune's) and where the steps are: the
    # largest of each millisecond, wherever one could be a click.
    result["first_sound_s"] = float(np.flatnonzero(np.abs(x) > 0.001)[0] / rate)
    ms = rate // 1000
    peaks = third[:len(third) // ms * ms].reshape(-1, ms).max(axis=1)
    result["steps"] = [(i / 1000, float(v)) for i in np.flatnonzero(peaks >= 0.005) for v in [peaks[i]]]
    result["alert_start_s"], result["alert_end_s"] = _alert_span(x, rate)
    return result


def _pitch_slope(phase, inner, gaps, rate):
    """The phase's slope over INNER, in radians a second. A dropout shifts the phase of all
    that follows it, which a single straight line would read as a pitch error: each stretch
    between dropouts keeps its own phase, and the dropouts (judged as gaps) and a
    millisecond either side of them are left out."""
    if inner.stop - inner.start <= rate // 100:
        return 0.0
    margin = rate // 1000
    index = np.arange(inner.start, inner.stop)
    keep = np.ones(len(index), bool)
    stretch = np.zeros(len(index), int)
    for a, b in gaps:
        if b + margin <= inner.start or a - margin >= inner.stop:
            continue
        keep &= (index < a - margin) | (index >= b + margin)
        stretch += index >= b + margin
    t = index[keep] / rate
    stretches = np.unique(stretch[keep])
    basis = np.column_stack([t - t.mean()] + [stretch[keep] == k for k in stretches]).astype(float)
    return float(np.linalg.lstsq(basis, phase[index[keep]], rcond=None)[0][0])


def _alert_span(x, rate):
    """Where the alert's sound begins and ends, from 10 ms frames, in 2.5 ms steps, in which
    the alert's band (the tune's tones stay far below it) holds what counts as heard: the
    middle of the first such frame (its sound begins within 5 ms of it), and the end of the
    last. (None, None) when no alert sounds."""
    n, hop = rate // 100, rate // 400
    if len(x) < n:
        return None, None
    loud = np.flatnonzero(alert_band(x, rate, n, hop) > HEARD)
    if not len(loud):
        return None, None
    return (loud[0] * hop + n / 2) / rate, (loud[-1] * hop + n) / rate


def errors(result, tune=TUNE):
    """Worst length and pitch error over the tune's tones."""
    tones = result["tones"]
    return (max(abs(t["length_ms"] - t["nominal_ms"]) for t in tones),
            max(abs(t["hz"] - t["nominal_hz"]) for t in tones))


if __name__ == "__main__":
    import json
    import sys
    print(json.dumps(analyse(sys.argv[1]), indent=1, default=float))

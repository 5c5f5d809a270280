"""The recording analysis itself, on tunes made here: a dropout is judged as a gap, not read
as a pitch error too, and a tone at the wrong pitch is still found wrong; a stretch played
twice is found, and each gap is placed in the tune."""
import os
import tempfile
import unittest

import numpy as np
import soundfile as sf

import skip_main
from capture_analysis import TUNE, Tolerances, analyse, gaps_placed, played_twice, problems

RATE = 48000
# 100 ms into the second tone.
IN_TONE_2_S = 0.2 + 0.125 + 0.1


def tune(hz=None, skip_ms=0.0, silence_ms=0.0, replay_ms=0.0, at_s=IN_TONE_2_S):
    """The tune at half scale between 200 ms of silence, its tones joined in phase and its
    ends faded over 2 ms, as the program plays it. HZ replaces the second tone's pitch;
    SKIP_MS of it is left out, or SILENCE_MS of silence put in, 100 ms into that tone (as a
    stack that drops or stalls for a moment), or AT_S into the recording; after the silence,
    the REPLAY_MS before that moment is played again (as an engine that writes again what
    the device still held)."""
    parts, phase = [np.zeros(RATE // 5)], 0.0
    for i, (f, ms) in enumerate(TUNE):
        f = hz if i == 1 and hz else f
        n = int(ms * RATE / 1000)
        parts.append(0.5 * np.sin(phase + 2 * np.pi * f * np.arange(n) / RATE))
        phase += 2 * np.pi * f * n / RATE
    fade = 0.5 - 0.5 * np.cos(np.pi * np.arange(RATE // 500) / (RATE // 500))
    parts[1][:len(fade)] *= fade
    parts[-1][-len(fade):] *= fade[::-1]
    parts.append(np.zeros(RATE // 5))
    x = np.concatenate(parts)
    at = int(at_s * RATE)
    return np.concatenate([x[:at], np.zeros(int(silence_ms * RATE / 1000)),
                           x[at - int(replay_ms * RATE / 1000):at], x[at + int(skip_ms * RATE / 1000):]])


def with_alert(x, at_s, cut_ms):
    """X with the test theme's chime (2 kHz at 0.1, faded in and out over 10 ms) beginning
    AT_S into the recording, its first CUT_MS missing (as a stack that starts its stream a
    little in: a step)."""
    t = np.arange(int(0.3 * RATE)) / RATE
    chime = 0.1 * np.sin(2 * np.pi * 2000 * t) * np.minimum(1, np.minimum(t, t[::-1]) / 0.01)
    chime = chime[int(cut_ms * RATE / 1000):]
    y = x.copy()
    at = int(at_s * RATE)
    y[at:at + len(chime)] += chime
    return y


class Analysis(unittest.TestCase):
    def test_pitch_and_gaps(self):
        # name, the recording, the second tone's pitch as measured, what is found wrong
        # with the default tolerances (the steps a dropout leaves are the click check's)
        cases = [
            ("whole", tune(), 440, []),
            ("1 ms skipped", tune(skip_ms=1), 440, []),
            ("1 ms of silence", tune(silence_ms=1), 440, []),
            ("3 ms of silence", tune(silence_ms=3), 440, ["a gap of"]),
            ("second tone at 437 Hz", tune(hz=437), 437, ["tone 2: 437.00 Hz"]),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tune.wav")
            for name, x, hz, wrong in cases:
                with self.subTest(name):
                    sf.write(path, x, RATE)
                    result = analyse(path)
                    self.assertEqual([t["nominal_hz"] for t in result["tones"]], [f for f, _ in TUNE])
                    self.assertAlmostEqual(result["tones"][1]["hz"], hz, delta=0.05)
                    found = problems(result, Tolerances(), clicks=False, alert=False)
                    self.assertEqual(len(found), len(wrong), found)
                    for line, start in zip(found, wrong):
                        self.assertTrue(line.startswith(start), found)

    def test_what_played_twice_and_where_gaps_are(self):
        # name, the recording, a part of each line that played_twice finds, a part of each
        # line that gaps_placed finds (the lengths lose a millisecond or two at each edge)
        cases = [
            ("whole", tune(), [], []),
            ("tone 6 split by 100 ms", tune(silence_ms=100, at_s=0.2 + 1.0 + 0.4), [],
             ["100.0 ms in tone 6 (440 Hz), 39"]),
            ("50 ms of tone 2 again after a gap", tune(silence_ms=20, replay_ms=50),
             ["tone 2 (440 Hz) sounded for 29"], ["ms in tone 2 (440 Hz), 9"]),
            ("tone 2's first 100 ms and the end of tone 1 again, in place", tune(replay_ms=150),
             ["tone 1 (294 Hz) heard again after tone 2", "tone 1 (294 Hz) sounded for 17",
              "tone 2 (440 Hz) sounded for 34"], []),
            ("a gap before tone 3", tune(silence_ms=80, at_s=0.2 + 0.375), [],
             ["between tone 2 (440 Hz) and tone 3 (524 Hz)"]),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tune.wav")
            for name, x, twice, gaps in cases:
                with self.subTest(name):
                    sf.write(path, x, RATE)
                    result = analyse(path)
                    for found, wanted in ((played_twice(result), twice), (gaps_placed(result), gaps)):
                        self.assertEqual(len(found), len(wanted), found)
                        for line, part in zip(found, wanted):
                            self.assertIn(part, line)

    def test_steps_where_a_stream_begins(self):
        # name, the recording, whether a click is found where a step 15 ms either side of a
        # stream's start is the stack's
        tune_at = 0.2
        cases = [
            ("the alert's stream starts 20 ms into the tune, 7 ms in (a step of 0.07)", with_alert(tune(), tune_at + 0.02, 7.125), False),
            ("the same, and 1 ms skipped in tone 2", with_alert(tune(skip_ms=1), tune_at + 0.02, 7.125), True),
            ("1 ms skipped 40 ms after the alert's stream starts",
             with_alert(tune(skip_ms=1, at_s=tune_at + 0.06), tune_at + 0.02, 0), True),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tune.wav")
            for name, x, click in cases:
                with self.subTest(name):
                    sf.write(path, x, RATE, subtype="FLOAT")
                    found = problems(analyse(path), Tolerances(start_step_ms=15), alert=False)
                    self.assertEqual(any(line.startswith("a click") for line in found), click, found)


if __name__ == "__main__":
    skip_main.main()

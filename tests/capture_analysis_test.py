"""The recording analysis itself, on tunes made here: a dropout is judged as a gap, not read
as a pitch error too, and a tone at the wrong pitch is still found wrong."""
import os
import tempfile
import unittest

import numpy as np
import soundfile as sf

import skip_main
from capture_analysis import TUNE, Tolerances, analyse, problems

RATE = 48000
# 100 ms into the second tone.
IN_TONE_2_S = 0.2 + 0.125 + 0.1


def tune(hz=None, skip_ms=0.0, silence_ms=0.0):
    """The tune at half scale between 200 ms of silence, its tones joined in phase and its
    ends faded over 2 ms, as the program plays it. HZ replaces the second tone's pitch;
    SKIP_MS of it is left out, or SILENCE_MS of silence put in, 100 ms into that tone (as a
    stack that drops or stalls for a moment)."""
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
    at = int(IN_TONE_2_S * RATE)
    return np.concatenate([x[:at], np.zeros(int(silence_ms * RATE / 1000)), x[at + int(skip_ms * RATE / 1000):]])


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


if __name__ == "__main__":
    skip_main.main()

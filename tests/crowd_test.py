"""Many soundcheck runs at once on one real sound server (PulseAudio, or pipewire-pulse).
The server's own account (server_account) says which streams each run opened; a recording
of the sink says what the crowd sounded like. Whatever happens, every run exits 0 with
nothing on stderr."""
import collections
import os
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile as sf

import skip_main
from pulse_server import PulseServer, machine_server
from server_account import (NEEDS_SERVER, VERDICT_BOUND_S, alert_theme_env, first_lines,
                            log_at_info_level, run_name, streams, tone_streams, turned_away)

PROGRAM = sys.argv.pop(1)
KIND = machine_server()
TUNE = [(294, 125), (440, 250), (524, 250), (660, 250), (415, 125), (440, 1000)]
PASSED = b"test passed \n"
FAILED = b"test failed \n"

# PulseAudio takes at most 64 client connections, and so does pipewire-pulse on a socket
# (its max-clients); each logs the connections it refuses, which the test counts. Each run
# holds one for its alert and one for its tones (ALSA's configuration checks for the
# server before them, on a connection it closes at once); the test's recorder and the
# stream that keeps the sink awake hold two more. 24 runs stay within that room. 64
# cannot: with the stream that keeps the sink awake, at least one run finds no room for
# its tones while the others play theirs, and whichever runs never open their tone device
# must not say "test passed ".
WITHIN_ROOM = 24
FULL_HOUSE = 64
# Each run ends on its own bounds: the tune's 2 s, the bound on the alert's answer, and on
# a 2-core machine the start-up of 64 processes and a server mixing them. 15 s is far past
# all of these together and still says the crowd cannot hang a run.
WALL_S = 15
# A run on a busy machine may open its tone device late and lose the start of its tune
# (with 24 runs starting at once, their connections overflow the server's listen queue of
# 5 and are retried: each run's tones held a stream for at least 1.9 s on 2 quiet cores,
# 1.45 s on one, 1.04 s beside other heavy work). What it must not lose is the rest: its
# tones' stream lasts until the tune's end, 2 s after the run's first stream at the least.
TUNE_S = 2.0
SLACK_S = 0.05
# A server falls silent for a moment, all of its streams at once, while a crowd's streams
# are still being made. Measured on a private one with the reference, 24 runs of sox's
# chained player through ALSA's default device each beside an alert player: pipewire-pulse
# (aplay's alert) in 5 of 20 crowds, for 10 to 70 ms, 330 to 520 ms after the first sound
# (soundcheck: 3 of 20, 10 to 40 ms, 50 to 360 ms in); PulseAudio on two cores (sox's alert)
# in 1 of 20, for 10 ms, 90 ms in, and once 2.0 s in as the first runs ended (soundcheck:
# none in 40 there, once 10 ms in, in CI). So a silence of up to 100 ms in the crowd's
# first second is the server's; none later.
JOINING_STEPS = 100
JOINING_SILENCE_MS = 100


def run_crowd(count, capture=None):
    """Starts count runs at once; returns the server's account of each and what they said."""
    server = log_at_info_level(PulseServer(running=True))
    with tempfile.TemporaryDirectory() as d, server:
        env = dict(server.env(), **alert_theme_env(d))
        names = [run_name(d, PROGRAM, i) for i in range(count)]
        if capture:
            # 24 runs of the tune at full level would clip the mix: the sink plays it 30 dB down.
            if server.pactl("set-sink-volume", "check", "-30dB")[0]:
                raise RuntimeError("pactl set-sink-volume failed")
        recorder = server.record(capture) if capture else None
        started = time.monotonic()
        runs = [subprocess.Popen([name], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for name in names]
        lines = first_lines(runs, started)
        results = []
        for p, name in zip(runs, names):
            out, err = p.communicate(timeout=WALL_S * 4)
            line, line_at = lines[p.pid]
            results.append({"pid": p.pid, "name": os.path.basename(name), "status": p.returncode,
                            "out": line + out, "err": err, "line_at": line_at,
                            "wall": time.monotonic() - started})
        if recorder:
            server.stop_recording(recorder)
        else:
            time.sleep(0.3)  # the server's account of the last streams' end
        account = streams(server)
        for r in results:
            own = account.get(r["pid"] if server.kind == "pulseaudio" else r["name"], [])
            r["tones"] = tone_streams(own)
            r["first_stream"] = min((s.created for s in own), default=None)
        return results, turned_away(server)


def pitch_levels(path, hop_s=0.005, window_s=0.2):
    """Times and, per time, the level at each of the tune's pitches (rows: pitches), and the
    level of the tones' band in 10 ms steps."""
    x, rate = sf.read(path, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    pitches = sorted({f for f, _ in TUNE})
    n, hop = int(window_s * rate), int(hop_s * rate)
    t = np.arange(n) / rate
    w = np.hanning(n)
    basis = np.array([w * np.exp(-2j * np.pi * f * t) for f in pitches])
    starts = np.arange(0, len(x) - n, hop)
    levels = np.array([np.abs(basis @ x[s:s + n]) for s in starts]).T * 2 / w.sum()
    # The tones' band alone (the alert sounds at 2 kHz), in 10 ms steps.
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(len(x), 1 / rate) > 1000] = 0
    tones = np.fft.irfft(spectrum, len(x))
    frame = rate // 100
    rms = np.sqrt((tones[:len(x) // frame * frame].reshape(-1, frame) ** 2).mean(axis=1))
    return (starts + n / 2) / rate, pitches, levels, rms


def summary(results):
    said = collections.Counter((r["out"], bool(r["tones"])) for r in results)

    def restarted_mid_tune(tones):
        # ALSA's pulse plugin makes a new stream when it recovers from an underrun, and the
        # program opens a new one when its stream is gone; one made as the tune ends is not
        # heard.
        end = max((s.freed or 0) for s in tones) if tones else 0
        return any(s.created < end - 0.1 for s in tones[1:])
    restarted = sum(1 for r in results if restarted_mid_tune(r["tones"]))
    cut = sum(1 for r in results if r["tones"] and sum(s.seconds or 0 for s in r["tones"]) < 1.95)
    shortest = min((sum(s.seconds or 0 for s in r["tones"]) for r in results if r["tones"]), default=0)
    return ", ".join(f"{n} said {out!r} {'with' if tones else 'without'} a tone stream"
                     for (out, tones), n in sorted(said.items())) + \
        f"; {restarted} restarted their tones' stream mid-tune (an underrun or a lost stream), " \
        f"{cut} held it for less than the tune (the shortest {shortest:.3f} s)"


@unittest.skipUnless(*NEEDS_SERVER)
class Crowds(unittest.TestCase):
    def test_within_the_servers_room(self):
        with tempfile.TemporaryDirectory() as d:
            capture = os.path.join(d, "crowd.wav")
            results, refused = run_crowd(WITHIN_ROOM, capture)
            times, pitches, levels, rms = pitch_levels(capture)
        print(f"{WITHIN_ROOM} at once on {KIND}: {summary(results)}; slowest "
              f"{max(r['wall'] for r in results):.3f} s; {refused} connections refused",
              file=sys.stderr)
        self.assertEqual(refused, 0, "the server had room for all")
        for r in results:
            self.assertEqual((r["status"], r["err"]), (0, b""))
            # On a busy machine a run may wait past the line's bound for its turn at the
            # server (24 connections at once overflow its listen queue): what has not answered
            # by then counts as refused. Before that bound, every run must pass.
            late = r["out"] == FAILED and r["line_at"] >= VERDICT_BOUND_S
            self.assertEqual(r["out"], FAILED if late else PASSED, f"the line after {r['line_at']:.3f} s")
            self.assertLess(r["wall"], WALL_S)
            self.assertTrue(r["tones"], f"run {r['pid']} opened no tone stream")
            until = max(s.freed or 0 for s in r["tones"]) - r["first_stream"]
            self.assertGreaterEqual(until, TUNE_S - SLACK_S, f"run {r['pid']}'s tones stopped before the tune's end")

        # The mixture: runs start some way apart, so at most moments several tones sound
        # at once. The tune's pitches are first heard in its order (the earliest run's),
        # and sound never stops from the first tone on. 415 Hz is left out: the 440 Hz of
        # other runs beside it leaks into it as much as it sounds (the tests of one run
        # measure it).
        row = dict(zip(pitches, levels))
        floor = 0.02 * levels.max()
        first = {}
        for hz in (294, 440, 524, 660):
            above = np.flatnonzero(row[hz] > floor)
            self.assertTrue(len(above), f"{hz} Hz never heard")
            first[hz] = times[above[0]]
        self.assertEqual(sorted(first, key=first.get), [294, 440, 524, 660], first)
        # In 10 ms steps: sound throughout the first run's tune, but where the server itself
        # falls silent while the runs' streams are still joining. After it the mix may fall
        # silent between runs that started more than a tune apart on a busy machine.
        sounding = np.flatnonzero(rms > 0.02 * rms.max())
        first_tune = min(sounding[-1] + 1, sounding[0] + round((TUNE_S - SLACK_S) * 100))
        quiet = [step - sounding[0] for step in range(sounding[0], first_tune)
                 if rms[step] <= 0.02 * rms.max()]
        # For the log of a failure: the levels around the first silence, relative to the
        # loudest (a moment of the server's, or one run's sound cut off).
        at = sounding[0] + (quiet[0] if quiet else 0)
        detail = f"levels from {(at - 2 - sounding[0]) * 10} ms on: {list(np.round(rms[max(0, at - 2):at + 4] / rms.max(), 3))}"
        late = [step * 10 for step in quiet if step >= JOINING_STEPS]
        self.assertEqual(late, [], f"a silence inside the tune (ms after the first sound); {detail}")
        self.assertLessEqual(len(quiet) * 10, JOINING_SILENCE_MS, f"silent too long while the runs joined; {detail}")
        self.assertGreaterEqual((sounding[-1] + 1 - sounding[0]) / 100, 1.95,
                                "the crowd sounded for less than one tune")

    def test_more_runs_than_the_server_takes(self):
        results, refused = run_crowd(FULL_HOUSE)
        said = summary(results)
        print(f"{FULL_HOUSE} at once on {KIND}: {said}; slowest {max(r['wall'] for r in results):.3f} s; "
              f"{refused} connections refused", file=sys.stderr)
        for r in results:
            self.assertEqual((r["status"], r["err"]), (0, b""), r["pid"])
            self.assertIn(r["out"], (PASSED, FAILED))
            self.assertLess(r["wall"], WALL_S)
        silent_passes = [r["pid"] for r in results if r["out"] == PASSED and not r["tones"]]
        self.assertEqual(silent_passes, [], "said 'test passed ' but never opened the tone device")


if __name__ == "__main__":
    skip_main.main()

"""soundcheck under faults, on the same real PulseAudio server as the end-to-end test: a
server that freezes or dies mid-run, a process stopped, a bad stdout, closed descriptors,
pauses between calls, many runs at once.
Whatever happens, the run ends with exit status 0 and nothing on stderr."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import skip_main
from busy_cores import TimeWithheld
import numpy as np
import soundfile as sf

from capture_analysis import (RUNS_AGAIN_WHEN_SPOILED, SLOW, SLOW_BUILD, TUNE, Tolerances, analyse, problems, spoiled,
                              summary)
from heard import alert_heard, alert_level, tune_heard
from pulse_server import QUANTUM, RATE, PulseServer
from server_account import VERDICT_BOUND_S, first_lines
from sound_theme import theme_env

PROGRAM = sys.argv.pop(1)
THREADS_CALLER = sys.argv.pop(1)
CALLS_CALLER = sys.argv.pop(1)
SLOW_OPEN_SHIM = sys.argv.pop(1)
TUNE_HZ = [294, 440, 524, 660, 415, 440]
PASSED = b"test passed \n"
FAILED = b"test failed \n"
LENGTH_MS = (SLOW if SLOW_BUILD else Tolerances()).length_ms
# A sanitizer's build is a slow machine: there a run must end within the stated worst case
# of its waits (6.1 s), and a second for the sanitizer itself.
SLOW_BUILD_WALL_S = 7.1
# The same from the line on: the tune's 2 s, 0.8 s for the tone device's thread and 0.3 s
# for the alert's at the end, and the sanitizer's second.
SLOW_BUILD_AFTER_LINE_S = 4.1


def start(server, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec=None):
    return subprocess.Popen([PROGRAM], env=server.env(), stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=stderr, preexec_fn=preexec)


def finish(p, started, verdict=b""):
    out, err = p.communicate(timeout=30)
    return verdict + out, err, time.monotonic() - started


def into_the_tune(p, seconds):
    """Waits for the verdict line, then `seconds` more: a fault timed from the program's
    start would land before the verdict on a slow machine (a sanitizer's build, a busy
    one), not in the tune. Returns the line and when it came."""
    verdict = p.stdout.readline()
    came = time.monotonic()
    time.sleep(seconds)
    return verdict, came


class ServerFaults(unittest.TestCase):
    def test_server_freezes_half_a_second_in(self):
        with PulseServer(running=True) as server:
            p = start(server)
            verdict, started = into_the_tune(p, 0.5)
            server.server.send_signal(signal.SIGSTOP)
            wake = threading.Timer(10, server.server.send_signal, (signal.SIGCONT,))
            wake.start()
            try:
                out, err, wall = finish(p, started, verdict)
            finally:
                wake.cancel()
                server.server.send_signal(signal.SIGCONT)
        print(f"frozen server: {wall:.3f} s from the verdict", file=sys.stderr)
        self.assertEqual((p.returncode, out, err), (0, b"test passed \n", b""))
        self.assertLess(wall, 5)

    def test_server_killed_mid_run(self):
        with PulseServer(running=True) as server:
            p = start(server)
            verdict, started = into_the_tune(p, 0.7)
            server.server.kill()
            out, err, wall = finish(p, started, verdict)
        print(f"killed server: {wall:.3f} s from the verdict", file=sys.stderr)
        self.assertEqual((p.returncode, out, err), (0, b"test passed \n", b""))
        self.assertLess(wall, 4)
        self.assertGreaterEqual(wall, 1.95, "the remaining tones keep their time")

    def test_server_killed_in_the_last_tone_and_back(self):
        """A server killed 300 ms into the last tone and back 120 ms later: the new stream
        plays on from where the lost one went, never from before (nothing is heard twice).
        Up to a look of the device thread's, about a period (100 ms), may be lost instead."""
        with PulseServer(running=True) as lost, PulseServer(running=True) as back, \
                tempfile.TemporaryDirectory() as d:
            captures = [os.path.join(d, name) for name in ("lost.wav", "back.wav")]
            # The server that comes back runs from the start, recorded, on a socket of its
            # own, which is moved to where the program looks: back at once, with nothing of
            # its start missing from its recording.
            recorders = [lost.record(captures[0]), back.record(captures[1])]
            p = start(lost)
            verdict, started = into_the_tune(p, 1.3)
            lost.server.kill()
            lost.server.wait()
            time.sleep(0.12)
            os.replace(back.socket, lost.socket)
            out, err, wall = finish(p, started, verdict)
            for server, recorder in zip((lost, back), recorders):
                server.stop_recording(recorder)
            before = analyse(captures[0]).get("stretches", [])
            after = analyse(captures[1], tune=TUNE[5:]).get("stretches", [])
        from_last = max((i for i, s in enumerate(before) if s["hz"] == TUNE[4][0]), default=len(before))
        lost_ms = sum(s["end_s"] - s["start_s"] for s in before[from_last + 1:] if s["hz"] == TUNE[5][0]) * 1000
        back_ms = sum(s["end_s"] - s["start_s"] for s in after if s["hz"] == TUNE[5][0]) * 1000
        print(f"killed in the last tone and back: {lost_ms:.1f} ms of it before, {back_ms:.1f} ms after, "
              f"wall {wall:.3f} s from the verdict", file=sys.stderr)
        self.assertEqual((p.returncode, out, err), (0, b"test passed \n", b""))
        self.assertLessEqual(lost_ms + back_ms, TUNE[5][1] + LENGTH_MS, "a stretch of the last tone heard twice")
        # A sanitizer's build may come to its last tone late: nothing twice is what it must meet.
        if not SLOW_BUILD:
            self.assertGreater(lost_ms, 0, "killed before the last tone")
            self.assertGreaterEqual(lost_ms + back_ms, TUNE[5][1] - 100 - 50, "more than a look's time lost")


class SlowToOpen(unittest.TestCase):
    # delay of every snd_pcm_open, the theme's warning sound (None: the installed theme's,
    # True: the test's chime, False: none, so our own alert plays), verdict, whether the
    # tune plays (None: not judged), whether the alert is heard, the longest the run may take
    CASES = [
        # Longer than the verdict's 3 s: every tone's call gives up before the device is
        # there, and none of them may sound once it is.
        (5.15, None, b"test failed \n", False, False, 5.5),
        # The theme's sound comes after the verdict gave up on it, within the run: it must
        # not sound then. (The last tone's device is there in its time, and it may play.)
        (4.0, True, b"test failed \n", None, False, 5.5),
        # Late, but within the verdict's bound: our own alert sounds, the tune is whole.
        (0.7, False, b"test passed \n", True, True, 3.2),
    ]

    def test_device_slow_to_open(self):
        for case in self.CASES:
            with self.subTest(delay=case[0], theme=case[1]):
                for attempt in range(RUNS_AGAIN_WHEN_SPOILED + 1):
                    if not self.run_case(*case, attempt):
                        break

    def run_case(self, delay, theme, verdict, tune, alert, longest, attempt):
        """One run of a case; whether it is to run again (see capture_analysis.spoiled)."""
        with PulseServer(running=True) as server, tempfile.TemporaryDirectory() as d:
            env = dict(server.env(), LD_PRELOAD=SLOW_OPEN_SHIM,
                       SOUNDCHECK_TEST_OPEN_DELAY_MS=str(int(delay * 1000)))
            if "ASAN_OPTIONS" in env:
                # The shim is preloaded ahead of AddressSanitizer's runtime, which the
                # program links.
                env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
            if theme is not None:
                env.update(theme_env(d, theme))
            capture = os.path.join(d, "capture.wav")
            recorder = server.record(capture)
            recording = time.monotonic()  # the program plays into the recording from here
            started = time.monotonic()
            p = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            withheld = TimeWithheld(p.pid)
            line, line_at = into_the_tune(p, 0)
            at_line = withheld.so_far()
            out, err, wall = finish(p, started, line)
            after_line = wall - (line_at - started)
            # The bounds are on the program's own waits, not on the time a busy machine
            # kept it from running.
            waited_for_cpu = withheld.seconds(at_line if SLOW_BUILD else None)
            time.sleep(1.0)  # anything left behind would sound now
            server.stop_recording(recorder)
            print(f"open delayed {delay} s: wall {wall:.3f} s, {after_line:.3f} s of it after the line, "
                  f"its longest wait for a CPU {waited_for_cpu:.3f} s", file=sys.stderr)
            self.assertEqual((p.returncode, out, err), (0, verdict, b""))
            if SLOW_BUILD:
                # A sanitizer's build on a busy machine may be slow to come to its first
                # call: the waits from the line on are what must keep their bound.
                self.assertLess(after_line - waited_for_cpu, SLOW_BUILD_AFTER_LINE_S)
            else:
                self.assertLess(wall - waited_for_cpu, longest)
            # The theme's sound that starts after the verdict gave up is stopped as soon as
            # it has started; a sanitizer's build is slow enough to let some of it out
            # first (ThreadSanitizer's in CI), which the plain build is there to catch.
            if alert or not SLOW_BUILD:
                self.assertEqual(alert_heard(alert_level(capture)), alert,
                                 "the alert sounds" if alert else "an alert the verdict gave up on sounded later")
            if tune:
                result = analyse(capture)
                lost = server.lost_cycles_note(recording)
                print(f"  {summary(result)}" + (f"; {lost}" if lost else ""), file=sys.stderr)
                wrong = problems(result, SLOW if SLOW_BUILD else None)
                if spoiled(server, capture, wrong, attempt, f"open delayed {delay} s", recording):
                    return True
                self.assertEqual(wrong, [], lost)
            elif tune is False:
                self.assertFalse(tune_heard(capture), "a tone whose call gave up sounded later")
        return False


def run_stopped(server, capture, at_s, stopped_s):
    """A run recorded into capture, stopped at_s after its verdict for stopped_s: its
    result, output, stderr and wall time from the verdict. Timed from the verdict: timed
    from the start, a slow start would move the stop into the tones after it."""
    recorder = server.record(capture)
    p = start(server)
    verdict, started = into_the_tune(p, at_s)
    p.send_signal(signal.SIGSTOP)
    time.sleep(stopped_s)
    p.send_signal(signal.SIGCONT)
    out, err, wall = finish(p, started, verdict)
    server.stop_recording(recorder)
    return p, out, err, wall


class ProcessStopped(unittest.TestCase):
    def test_stopped_for_a_second_mid_tune(self):
        """The device runs dry while the process is stopped in the tune's second or third
        tone; the tones after the resume play whole."""
        with PulseServer(running=True) as server, tempfile.TemporaryDirectory() as d:
            capture = os.path.join(d, "capture.wav")
            p, out, err, wall = run_stopped(server, capture, 0.3, 1.0)
            tones = analyse(capture, tune=TUNE[3:])["tones"]
        print(f"stopped mid-tune: wall {wall:.3f} s from the verdict, after the resume {tones}", file=sys.stderr)
        self.assertEqual((p.returncode, out, err), (0, b"test passed \n", b""))
        self.assertEqual([t["nominal_hz"] for t in tones], TUNE_HZ[3:])
        for t in tones:
            error = t["length_ms"] - t["nominal_ms"]
            self.assertGreaterEqual(error, -LENGTH_MS, ("cut", t))
            # A late join lengthens the tone before it: in a sanitizer's build joins are
            # the plain build's to meet, and only a cut counts.
            if not SLOW_BUILD:
                self.assertLessEqual(error, LENGTH_MS, t)
        self.assertLess(wall, 5)

    def test_stopped_at_the_last_tones_held_end(self):
        """Stopped for half a second in the last tone's last 300 ms, while its end is held
        back for a next tone: the server plays what it was given and runs dry meanwhile.
        Nothing of the tune may sound after that silence, at the resume."""
        for _ in range(3):
            with PulseServer(running=True) as server, tempfile.TemporaryDirectory() as d:
                capture = os.path.join(d, "capture.wav")
                p, out, err, wall = run_stopped(server, capture, 1.75, 0.5)
                onset = analyse(capture)["onset_s"]
                x, rate = sf.read(capture, dtype="float64", always_2d=True)
            x = x.mean(axis=1)
            self.assertEqual((p.returncode, out, err), (0, b"test passed \n", b""))
            # Where the sound stops in the last tone for 50 ms or more: the server ran dry.
            from_last = int((onset + 1.0) * rate)
            quiet = np.abs(x[from_last:]) < 0.001
            held = np.convolve(quiet, np.ones(rate // 20), mode="valid") == rate // 20
            dry = from_last + int(np.flatnonzero(held)[0])
            heard_ms = (dry - onset * rate) * 1000 / rate
            later = np.flatnonzero(np.abs(x[dry:]) > 0.003)
            said = (f"stopped at the end: the tune heard for {heard_ms:.1f} ms, " +
                    (f"then {(later[-1] - later[0] + 1) * 1000 / rate:.1f} ms of sound at "
                     f"{np.abs(x[dry:]).max():.3f} {(later[0] * 1000) / rate:.0f} ms after it" if len(later)
                     else "nothing after it"))
            print(said, file=sys.stderr)
            # A stop before the last tone was handed over whole leaves the rest of it to play
            # on after the resume, rightly: that run does not show what this case is for. The
            # held end is the last 2 ms; PipeWire's pulse server keeps back, unplayed, what
            # does not fill its quantum when a stream runs dry (1983.8 ms heard, every time).
            kept_back = QUANTUM * 1000 / RATE if server.kind == "pipewire" else 0
            if heard_ms < sum(ms for _, ms in TUNE) - 5 - kept_back:
                continue
            self.assertEqual(len(later), 0, said)
            return
        self.fail("the stop never came while the last tone's end was held")


class Pauses(unittest.TestCase):
    """A caller that beeps with pauses (an alarm, a Morse sender, a script): each tone whole,
    faded out before the silence and in after it, on a running sink."""
    CASES = [
        # The next call comes as the first tone's held end is due to fade.
        ["440:250", "sleep:100", "660:250"],
        # The stream idles in between.
        ["440:250", "sleep:400", "660:250"],
    ]

    def test_pause_between_calls(self):
        tol = SLOW if SLOW_BUILD else Tolerances()
        for calls in self.CASES:
            tones = [tuple(int(v) for v in c.split(":")) for c in calls if not c.startswith("sleep:")]
            with self.subTest(" ".join(calls)):
                for _ in range(3):
                    with PulseServer(running=True) as server, tempfile.TemporaryDirectory() as d:
                        capture = os.path.join(d, "capture.wav")
                        recorder = server.record(capture)
                        p = subprocess.run([CALLS_CALLER] + calls, env=server.env(), stdin=subprocess.DEVNULL,
                                           capture_output=True, timeout=30)
                        server.stop_recording(recorder)
                        result = analyse(capture, tune=tones)
                    heard = [(s["hz"], (s["end_s"] - s["start_s"]) * 1000) for s in result.get("stretches", [])]
                    print(f"{' '.join(calls)}: {p.stdout!r}, heard {[f'{hz} Hz {ms:.1f} ms' for hz, ms in heard]}, "
                          f"click {result.get('largest_click', 0):.4f}", file=sys.stderr)
                    # The first call opens the device: a sanitizer's build beside other work
                    # may not have it open by the tone's end, and that tone is rightly lost
                    # (its call says so, and nothing of it sounds). Such a run shows nothing of
                    # the pause and runs again.
                    if not (SLOW_BUILD and p.stdout.startswith(b"0") and len(heard) < len(tones)):
                        break
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"1" * len(tones) + b"\n", b""))
                self.assertEqual([hz for hz, _ in heard], [hz for hz, _ in tones])
                self.assertLess(result["largest_click"], tol.click)
                for (hz, ms), (_, nominal) in zip(heard, tones):
                    # Heard from half way up its fade in to half way down its fade out.
                    self.assertLessEqual(abs(ms - nominal), tol.length_ms, f"{hz} Hz")


class Threads(unittest.TestCase):
    maxDiff = None  # a sanitizer's report on stderr is worth reading whole

    def test_calls_from_several_threads_and_after_the_end(self):
        with PulseServer(running=True) as server:
            p = subprocess.run([THREADS_CALLER], env=server.env(), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
        # Taken one at a time, every call played; calls at and after the end return zero.
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"first 1111 second 111\n", b""))

    def test_endless_tone_as_another_thread_ends_the_process(self):
        """A tone without end on one thread, exit() on another half a second in: the tone's
        call gives up, and its sound stops then (not after what the device held of it, half
        a second more). Where it stops is read from the recording's length as "exit" is
        said, which the recorder's own latency (20 ms) and a cycle of the server's blur."""
        with PulseServer(running=True) as server, tempfile.TemporaryDirectory() as d:
            capture = os.path.join(d, "capture.wav")
            recorder = server.record(capture)
            p = subprocess.Popen([THREADS_CALLER, "endless"], env=server.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            said = p.stdout.readline()
            exit_at = server.recorded_frames(capture) / RATE
            out, err = p.communicate(timeout=30)
            ended_at = server.recorded_frames(capture) / RATE
            time.sleep(0.5)  # anything left behind would sound now
            server.stop_recording(recorder)
            result = analyse(capture, tune=[(440, 500)])
        sound_end = result.get("end_s", 0.0)
        print(f"endless tone, exit: sound until {sound_end:.3f} s, exit said at {exit_at:.3f} s, process "
              f"ended at {ended_at:.3f} s (recording's time); largest click {result.get('largest_click', 0):.3f}",
              file=sys.stderr)
        self.assertEqual((p.returncode, said + out, err), (0, b"exit\n", b""))
        self.assertTrue(result["tones"], "the tone never sounded")
        # A sanitizer's build may act later, still well before what the device held (0.4 s)
        # has played.
        self.assertLess(sound_end - exit_at, 0.25 if SLOW_BUILD else 0.1, "the tone sounded on after its call gave up")


class Descriptors(unittest.TestCase):
    """The tune plays in full, whatever has become of the standard descriptors."""

    @classmethod
    def setUpClass(cls):
        cls.server = PulseServer(running=True).start()
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.dir.cleanup()

    def run_recorded(self, name, **kwargs):
        capture = os.path.join(self.dir.name, name + ".wav")
        recorder = self.server.record(capture)
        p = start(self.server, **kwargs)
        p.wait(timeout=30)
        self.server.stop_recording(recorder)
        tones = analyse(capture)["tones"]
        self.assertEqual([t["nominal_hz"] for t in tones], TUNE_HZ, name)
        for t in tones:
            self.assertLessEqual(abs(t["length_ms"] - t["nominal_ms"]), LENGTH_MS, (name, t))
        return p

    def test_bad_stdout(self):
        for name in ("closed", "reader gone", "/dev/full"):
            with self.subTest(name):
                with tempfile.TemporaryFile() as err:
                    if name == "closed":
                        p = self.run_recorded("closed", stdout=None, stderr=err,
                                              preexec=lambda: os.close(1))
                    elif name == "reader gone":
                        r, w = os.pipe()
                        os.close(r)
                        try:
                            p = self.run_recorded("pipe", stdout=w, stderr=err)
                        finally:
                            os.close(w)
                    else:
                        with open("/dev/full", "wb") as full:
                            p = self.run_recorded("full", stdout=full, stderr=err)
                    err.seek(0)
                    self.assertEqual((p.returncode, err.read()), (0, b""))

    def test_stdin_and_stderr_closed(self):
        def close_in_and_err():
            os.close(0)
            os.close(2)
        with tempfile.TemporaryFile() as out:
            p = self.run_recorded("closed-in-err", stdout=out, stderr=None, preexec=close_in_and_err)
            out.seek(0)
            self.assertEqual(out.read(), b"test passed \n")
        self.assertEqual(p.returncode, 0)


class ManyRuns(unittest.TestCase):
    def test_sixteen_runs_at_once(self):
        with PulseServer(running=True) as server:
            started = time.monotonic()
            runs = [start(server) for _ in range(16)]
            lines = first_lines(runs, started)
            results = [finish(p, started, lines[p.pid][0]) + (p.returncode, lines[p.pid][1]) for p in runs]
        walls = [wall for _, _, wall, _, _ in results]
        print(f"sixteen runs: slowest {max(walls):.3f} s, "
              f"the latest line after {max(at for *_, at in results):.3f} s", file=sys.stderr)
        for out, err, wall, status, line_at in results:
            # On a busy machine a run may wait past the line's bound for its turn: what has
            # not answered by then counts as refused, as the man page says.
            late = out.startswith(FAILED) and line_at >= VERDICT_BOUND_S
            self.assertEqual((status, out, err), (0, FAILED if late else PASSED, b""), f"the line after {line_at:.3f} s")
            # Sixteen runs of a sanitizer's build make a busy machine of a slow one.
            self.assertLess(wall, SLOW_BUILD_WALL_S if SLOW_BUILD else 5,
                            "bounded: the tune and at most its stall bounds")


if __name__ == "__main__":
    skip_main.main()

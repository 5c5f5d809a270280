"""soundcheck end to end on a real sound server started here (PulseAudio, or PipeWire where
it is installed): what comes out of the sink is recorded and measured, and the verdict is
read from stdout.

usage: e2e_test.py [--arch arm64] PROGRAM   (an arm64 PROGRAM runs in qemu's user-mode
emulator, on Debian's arm64 libraries unpacked into a cached root: see arm64_sysroot.py)"""
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

import arm64_sysroot
import priorities
from busy_cores import TimeWithheld
import skip_main
from capture_analysis import RUNS_AGAIN_WHEN_SPOILED, SLOW_BUILD, analyse, kept_if_wrong, problems, spoiled, summary
from pulse_server import ASOUNDRC, PulseServer, tones_through_server
from server_account import VERDICT_BOUND_S
from sound_theme import theme_env

ARCH = "native"
if sys.argv[1] == "--arch":
    ARCH = sys.argv.pop(2)
    sys.argv.pop(1)
PROGRAM = [sys.argv.pop(1)]


def setUpModule():
    if ARCH == "arm64":
        reason = arm64_sysroot.skip_reason(PROGRAM[-1])
        if reason:
            raise unittest.SkipTest(reason)
        PROGRAM[:0] = arm64_sysroot.emulator()


def run_program(env):
    """Runs the program: its result, its wall time, and when its line came."""
    start = time.monotonic()
    # In the emulator, the program stands in for one on an arm64 board, whose CPU is its
    # own: on a busy machine, emulated behind other work, it would hear what no board does.
    p = subprocess.Popen(PROGRAM, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE,
                         preexec_fn=priorities.ahead_of_other_work if ARCH == "arm64" else None)
    try:
        # A program that hangs before its line is killed like one that hangs after it.
        if not select.select([p.stdout], [], [], 30)[0]:
            raise subprocess.TimeoutExpired(PROGRAM, 30)
        line = p.stdout.readline()
        line_at = time.monotonic() - start
        out, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise
    return subprocess.CompletedProcess(PROGRAM, p.returncode, line + out, err), time.monotonic() - start, line_at


class EndToEnd(unittest.TestCase):
    maxDiff = None  # a sanitizer's report on stderr is read whole
    # name, what the sound theme holds, whether the alert itself is free of clicks
    CASES = [
        ("installed theme", None, False),
        ("theme with a warning sound", True, True),
        ("theme without a warning sound", False, True),
        # Where libcanberra's backend for the server is installed, the theme's sound can
        # still go through ALSA's plugin, as on a machine without it.
        ("theme's sound through ALSA", "alsa", True),
    ]

    def test_tune_and_alert_on_a_running_sink(self):
        for name, theme, clean_alert in self.CASES:
            with self.subTest(name):
                for attempt in range(RUNS_AGAIN_WHEN_SPOILED + 1):
                    if not self.run_case(name, theme, clean_alert, attempt):
                        break

    def run_case(self, name, theme, clean_alert, attempt):
        """One run of a case; whether it is to run again (see capture_analysis.spoiled)."""
        with PulseServer(running=True) as server, tempfile.TemporaryDirectory() as d:
            env = server.env()
            if theme == "alsa":
                env.update(theme_env(d, True), CANBERRA_DRIVER="alsa")
            elif theme is not None:
                env.update(theme_env(d, theme))
            capture = os.path.join(d, "capture.wav")
            recorder = server.record(capture)
            recording = time.monotonic()  # the program plays into the recording from here
            watch = server.watch_streams()
            p, wall, line_at = run_program(env)
            streams = watch.stop()
            server.stop_recording(recorder)
            result = analyse(capture)
            lost = server.lost_cycles_note(recording)
            print(f"{name}: wall {wall:.3f} s, the line after {line_at:.3f} s, {summary(result)}"
                  + (f"; {lost}" if lost else ""), file=sys.stderr)

            if SLOW_BUILD and line_at >= VERDICT_BOUND_S and p.stdout == b"test failed \n":
                # A sanitizer's build beside other work may not get its alert started
                # within the verdict's bound (ThreadSanitizer's, the installed theme's
                # sound, beside two busy loops per core: 3.24 s). It then gives up, as it
                # must; the plain build's run is there to hear the alert in time.
                print(f"{name}: the alert not started within the verdict's bound", file=sys.stderr)
            else:
                self.assertEqual(p.stdout, b"test passed \n")
            self.assertEqual((p.returncode, p.stderr), (0, b""))
            # ALSA's default is the server's plugin here: the tones go to the server in its
            # own protocol instead.
            self.assertTrue(tones_through_server(streams), streams)
            # The installed theme's own sound is not ours to keep free of clicks.
            wrong = problems(result, clicks=clean_alert)
            if spoiled(server, capture, wrong, attempt, name, recording):
                return True
            self.assertEqual(kept_if_wrong(capture, wrong, name), [], lost)
        return False


def line_time(env):
    """Runs the program; its result, its wall time, when its line came, and how long a busy
    machine kept it waiting for a CPU until the line and in all (its longest thread's)."""
    start = time.monotonic()
    p = subprocess.Popen(PROGRAM, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE,
                         preexec_fn=priorities.ahead_of_other_work if ARCH == "arm64" else None)
    withheld = TimeWithheld(p.pid)
    line = p.stdout.readline()
    line_at = time.monotonic() - start
    at_line = withheld.so_far()
    out, err = p.communicate(timeout=30)
    wall = time.monotonic() - start
    waited = (max(at_line.values(), default=0) / 1e9, withheld.seconds())
    return subprocess.CompletedProcess(p.args, p.returncode, line + out, err), wall, line_at, waited


class NoServer(unittest.TestCase):
    maxDiff = None  # a sanitizer's report on stderr is read whole
    # name, ALSA's default device, the verdict, the latest the line may come (s)
    CASES = [
        ("no server and no card", "type hw card 31", b"test failed \n", 1.0),
        # Sent to a sound server that is not running (as over ssh): it refuses as a crowded
        # one does, but for good, and the answer comes well before the line's 3 s bound.
        ("a sound server that is not running", "type pulse", b"test failed \n", 1.0),
        # Takes data at once and says it was heard: the tune still takes its time.
        ("a device that takes data instantly", "type null", b"test passed \n", 1.0),
    ]

    def test_without_a_server(self):
        for name, device, verdict, latest_line in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                with open(os.path.join(home, ".asoundrc"), "w") as f:
                    f.write(f"pcm.!default {{ {device} }}\nctl.!default {{ type hw card 31 }}\n")
                runtime = os.path.join(home, "runtime")
                os.mkdir(runtime, 0o700)
                env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                           PULSE_SERVER="unix:" + os.path.join(runtime, "none"))
                p, wall, line_at, (waited_for_cpu, waited_in_all) = line_time(env)
                print(f"{name}: wall {wall:.3f} s, the line after {line_at:.3f} s, "
                      f"its longest wait for a CPU until then {waited_for_cpu:.3f} s, "
                      f"in all {waited_in_all:.3f} s", file=sys.stderr)
                self.assertEqual(p.stdout, verdict)
                # The bound is on the program's own waits, not on the time a busy machine kept
                # it from running. (In the emulator, loading the sound libraries alone takes a
                # good part of a second.)
                self.assertLess(line_at - waited_for_cpu, latest_line + (1.0 if ARCH == "arm64" else 0.0))
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertGreaterEqual(wall, 1.95, "the tune keeps its time")
                self.assertLess(wall - waited_in_all, 3)


class WhatARunLeaves(unittest.TestCase):
    """A run as a new user (a HOME that holds only the .asoundrc that points ALSA's default
    device at the server, as the machine's configuration does where a server runs) leaves
    nothing there, in its runtime folder or in the folder for temporary files: libcanberra's
    lookup cache, libpulse's cookie, its runtime folder (/tmp/pulse-* and its link in HOME
    where no runtime folder is set), and no sound server is started where the client
    settings would let a client start one."""
    # name, whether the session's runtime folder is set, whether PULSE_SERVER names the
    # server, whether the client settings let clients start a server, the verdict
    CASES = [
        ("the session's runtime folder", True, False, False, b"test passed \n"),
        ("no runtime folder, the server named", False, True, False, b"test passed \n"),
        ("no runtime folder, no server named", False, False, False, None),
        # (libpulse starts none for root: this case tells only for a plain user.)
        ("a runtime folder without a server, clients may start one", "empty", False, True, None),
    ]

    def test_leaves_nothing(self):
        with PulseServer(running=True) as server:
            for name, runtime, named, autospawn, verdict in self.CASES:
                with self.subTest(name), tempfile.TemporaryDirectory() as d:
                    home, tmp, empty = (os.path.join(d, f) for f in ("home", "tmp", "runtime"))
                    for folder in (home, tmp, empty):
                        os.mkdir(folder, 0o700)
                    with open(os.path.join(home, ".asoundrc"), "w") as f:
                        f.write(ASOUNDRC["pulse"])
                    os.chmod(d, 0o755)
                    env = {k: v for k, v in server.env().items()
                           if k not in ("XDG_RUNTIME_DIR", "PULSE_SERVER", "DISPLAY", "XDG_CACHE_HOME",
                                        "XDG_CONFIG_HOME", "PULSE_COOKIE", "PULSE_CLIENTCONFIG")}
                    env.update(HOME=home, TMPDIR=tmp)
                    if runtime:
                        env["XDG_RUNTIME_DIR"] = server.runtime if runtime is True else empty
                    if named:
                        env["PULSE_SERVER"] = "unix:" + server.socket
                    if autospawn:
                        conf = os.path.join(d, "client.conf")
                        with open(conf, "w") as f:
                            f.write("autospawn = yes\n")
                        env["PULSE_CLIENTCONFIG"] = conf
                    before = sorted(os.listdir(server.runtime))
                    p, _, _ = run_program(env)
                    left = {f: sorted(os.path.relpath(os.path.join(r, n), f)
                                      for r, ds, fs in os.walk(f) for n in ds + fs)
                            for f in (home, tmp, empty)}
                    self.assertEqual(left, {home: [".asoundrc"], tmp: [], empty: []})
                    self.assertEqual(sorted(os.listdir(server.runtime)), before)
                    if verdict:
                        self.assertEqual(p.stdout, verdict)
                    self.assertEqual((p.returncode, p.stderr), (0, b""))


if __name__ == "__main__":
    skip_main.main()

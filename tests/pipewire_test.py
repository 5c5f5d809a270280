"""soundcheck on PipeWire (with WirePlumber and pipewire-pulse: 0.3.65 and 0.4 on Debian 12,
1.4 and 0.5 on Debian 13), in a Debian root of its own of the machine's release, since
Debian will not install PipeWire's PulseAudio and ALSA replacements beside PulseAudio. A
plain user there runs a session bus, PipeWire, WirePlumber and pipewire-pulse with a null
sink; the program built here runs in the root under each ALSA set-up a user may have, and
the sink's monitor is recorded and measured. ForcedQuanta, a test of its own, forces the
graph's quantum up to 171 ms, plays a right run's recording with paplay beside the program,
and judges also when the run ends against when its last sound was heard (deep_output.py).

usage: pipewire_test.py PROGRAM [PipeWire | ForcedQuanta]"""
import os
import subprocess
import sys
import time
import unittest

import debian_root
import skip_main
from capture_analysis import RUNS_AGAIN_WHEN_SPOILED, Tolerances, analyse, kept_if_wrong, problems, spoiled, summary
from deep_output import Monitor, judge, reference_tune, report, run, sink_latency
from pulse_server import PulseServer, tones_through_server
from sound_theme import theme_env

PROGRAM = os.path.abspath(sys.argv.pop(1))
PACKAGES = ["pipewire", "wireplumber", "pipewire-pulse", "pipewire-alsa", "libasound2-plugins",
            "libcanberra0", "sound-theme-freedesktop", "pulseaudio-utils", "dbus"]
# PipeWire's graph mixes in quanta of 1024 frames and its null sink runs at 48 kHz like
# PulseAudio's: the tune must come out as it does there.
TOLERANCES = Tolerances()


class InRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = debian_root.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        started = time.monotonic()
        print("PipeWire root: built when missing (a minute or two), else taken from the cache",
              file=sys.stderr, flush=True)
        cls.root = debian_root.ensure_root("pipewire", PACKAGES)
        print(f"PipeWire root ready in {time.monotonic() - started:.1f} s", file=sys.stderr)


class PipeWire(InRoot):
    # name, ALSA's default device (a key of pulse_server.ASOUNDRC), whether the sound theme
    # has a warning sound (without one the program plays its own alert in its tone stream,
    # whose end pipewire-pulse holds back until the stream drains). In every one the tones
    # go to pipewire-pulse in its own protocol, not through ALSA's plugin: ALSA's default is
    # PipeWire's or the pulse plugin, and the pulse server runs.
    CASES = [
        ("no .asoundrc: pipewire-alsa's default", None, True),
        ("pcm.!default { type pipewire }", "pipewire", True),
        ("pcm.!default { type pulse } through pipewire-pulse", "pulse", True),
        ("pcm.!default { type pulse } through pipewire-pulse, our own alert", "pulse", False),
    ]

    def test_tune_and_alert_under_each_alsa_setup(self):
        binds = [(os.path.dirname(PROGRAM), "/mnt/soundcheck", True)]
        with debian_root.Chroot(self.root, binds=binds) as root:
            for name, alsa, with_warning in self.CASES:
                with self.subTest(name):
                    for attempt in range(RUNS_AGAIN_WHEN_SPOILED + 1):
                        if not self.run_case(root, name, alsa, with_warning, attempt):
                            break

    def run_case(self, root, name, alsa, with_warning, attempt):
        """One run of a case; whether it is to run again (see capture_analysis.spoiled)."""
        program = "/mnt/soundcheck/" + os.path.basename(PROGRAM)
        with PulseServer(kind="pipewire", running=True, alsa=alsa, chroot=root, user=debian_root.USER) as server:
            theme = os.path.join(server.dir, "theme")
            env = server.env()
            env.update({k: server.inside(v) for k, v in theme_env(theme, with_warning).items()})
            server.own(theme)
            capture = os.path.join(server.dir, "capture.wav")
            recorder = server.record(capture)
            recording = started = time.monotonic()  # the program plays into the recording from here
            watch = server.watch_streams()
            p = root.run([program], user=debian_root.USER, env=env, capture_output=True, timeout=30)
            wall = time.monotonic() - started
            streams = watch.stop()
            server.stop_recording(recorder)
            result = analyse(capture)
            lost = server.lost_cycles_note(recording)
            print(f"{name}: wall {wall:.3f} s, {summary(result)}" + (f"; {lost}" if lost else ""),
                  file=sys.stderr)

            self.assertEqual(p.stdout, b"test passed \n")
            self.assertEqual((p.returncode, p.stderr), (0, b""))
            self.assertTrue(tones_through_server(streams), streams)
            wrong = problems(result, TOLERANCES)
            if spoiled(server, capture, wrong, attempt, name, recording):
                return True
            self.assertEqual(kept_if_wrong(capture, wrong, name), [], lost)
        return False


class ForcedQuanta(InRoot):
    """A deep output: the graph's quantum forced (clock.force-quantum in the settings
    metadata, which the graph takes at once whatever its clients ask), as on a desktop whose
    graph runs at a large one for a Bluetooth headset or to save power. The program plays
    through pipewire-alsa's default."""
    # 21, 43 and 171 ms a cycle
    QUANTA = [1024, 2048, 8192]

    def test_tune_and_its_end_at_forced_quanta(self):
        binds = [(os.path.dirname(PROGRAM), "/mnt/soundcheck", True)]
        with debian_root.Chroot(self.root, binds=binds) as root:
            for quantum in self.QUANTA:
                with self.subTest(f"quantum {quantum}"):
                    for attempt in range(RUNS_AGAIN_WHEN_SPOILED + 1):
                        if not self.run_case(root, quantum, attempt):
                            break

    def run_case(self, root, quantum, attempt):
        """One run at a quantum; whether it is to run again (see capture_analysis.spoiled)."""
        program = "/mnt/soundcheck/" + os.path.basename(PROGRAM)
        name = f"quantum {quantum}"
        with PulseServer(kind="pipewire", running=True, alsa=None, chroot=root, user=debian_root.USER) as server:
            forced = server.popen(["pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                                   str(quantum)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.assertEqual(forced.wait(timeout=10), 0, forced.stderr.read())
            monitor = Monitor(server)
            theme = os.path.join(server.dir, "theme")
            env = server.env()
            program_env = dict(env, **{k: server.inside(v) for k, v in theme_env(theme).items()})
            server.own(theme)
            # paplay plays a right run's recording through pipewire-pulse. Its end is
            # only shown (here it ends 25-30 ms after its last sound is heard).
            # PipeWire 0.3.65's pw-play is no reference: it drops up to a quantum of
            # its end, with a click.
            reference = os.path.join(server.dir, "reference.wav")
            reference_tune(reference, os.path.join(theme, "sounds", "freedesktop", "stereo",
                                                   "dialog-warning.wav"))
            server.own(reference)
            listening = time.monotonic()  # the reference, then the program, play from here
            heard, (ended, status, _, err) = monitor.listen(
                lambda: run(server, ["paplay", server.inside(reference)], env))
            self.assertEqual(status, 0, err.decode(errors="replace"))
            ref_wrong, figures, ref_gaps = judge(heard, ended, server.dir, f"reference {name}",
                                                 TOLERANCES)
            print(f"{name}: the graph ran {monitor.quantum:.0f} frames a cycle; pactl says "
                  f"{sink_latency(server)}", file=sys.stderr, flush=True)
            report(f"{name}: reference (paplay)", figures, ref_wrong + ref_gaps)
            self.assertAlmostEqual(monitor.quantum, quantum, delta=quantum * 0.05,
                                   msg="the graph did not take the forced quantum")

            started = time.monotonic()
            heard, (ended, status, out, err) = monitor.listen(
                lambda: run(server, [program], program_env))
            wrong, figures, gaps = judge(heard, ended, server.dir, f"pipewire {name}", TOLERANCES)
            report(f"{name}: soundcheck", f"wall {ended - started - 0.3:.3f} s, {figures}", wrong + gaps)
            lost = server.lost_cycles_note(listening)
            if lost:
                print(f"{name}: {lost}", file=sys.stderr, flush=True)

            self.assertEqual(out, b"test passed \n")
            self.assertEqual((status, err), (0, b""))
            if spoiled(server, None, ref_wrong + wrong, attempt, name, listening):
                return True
            self.assertEqual(ref_wrong, [], "paplay's tune does not come out whole at "
                             "this quantum: its tolerances here are the stack's to find")
            self.assertEqual(wrong, [], "; ".join(gaps))
        return False


if __name__ == "__main__":
    skip_main.main()

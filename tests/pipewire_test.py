"""soundcheck on PipeWire (with WirePlumber and pipewire-pulse: 0.3.65 and 0.4 on Debian 12,
1.4 and 0.5 on Debian 13), in a Debian root of its own of the machine's release, since
Debian will not install PipeWire's PulseAudio and ALSA replacements beside PulseAudio. A
plain user there runs a session bus, PipeWire, WirePlumber and pipewire-pulse with a null
sink; the program built here runs in the root under each ALSA set-up a user may have, and
the sink's monitor is recorded and measured."""
import os
import sys
import time
import unittest

import debian_root
import skip_main
from capture_analysis import Tolerances, analyse, kept_if_wrong, problems, summary
from pulse_server import PulseServer
from sound_theme import theme_env

PROGRAM = os.path.abspath(sys.argv.pop(1))
PACKAGES = ["pipewire", "wireplumber", "pipewire-pulse", "pipewire-alsa", "libasound2-plugins",
            "libcanberra0", "sound-theme-freedesktop", "pulseaudio-utils", "dbus"]
# PipeWire's graph mixes in quanta of 1024 frames and its null sink runs at 48 kHz like
# PulseAudio's: the tune must come out as it does there.
TOLERANCES = Tolerances()


class PipeWire(unittest.TestCase):
    # name, ALSA's default device (a key of pulse_server.ASOUNDRC)
    CASES = [
        ("no .asoundrc: pipewire-alsa's default", None),
        ("pcm.!default { type pipewire }", "pipewire"),
        ("pcm.!default { type pulse } through pipewire-pulse", "pulse"),
    ]

    @classmethod
    def setUpClass(cls):
        reason = debian_root.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        started = time.monotonic()
        cls.root = debian_root.ensure_root("pipewire", PACKAGES)
        print(f"PipeWire root ready in {time.monotonic() - started:.1f} s", file=sys.stderr)

    def test_tune_and_alert_under_each_alsa_setup(self):
        binds = [(os.path.dirname(PROGRAM), "/mnt/soundcheck", True)]
        program = "/mnt/soundcheck/" + os.path.basename(PROGRAM)
        with debian_root.Chroot(self.root, binds=binds) as root:
            for name, alsa in self.CASES:
                with self.subTest(name), PulseServer(kind="pipewire", running=True, alsa=alsa,
                                                     chroot=root, user=debian_root.USER) as server:
                    theme = os.path.join(server.dir, "theme")
                    env = server.env()
                    env.update({k: server.inside(v) for k, v in theme_env(theme).items()})
                    server.own(theme)
                    capture = os.path.join(server.dir, "capture.wav")
                    recorder = server.record(capture)
                    started = time.monotonic()
                    p = root.run([program], user=debian_root.USER, env=env, capture_output=True,
                                 timeout=30)
                    wall = time.monotonic() - started
                    server.stop_recording(recorder)
                    result = analyse(capture)
                    print(f"{name}: wall {wall:.3f} s, {summary(result)}", file=sys.stderr)

                    self.assertEqual(p.stdout, b"test passed \n")
                    self.assertEqual((p.returncode, p.stderr), (0, b""))
                    self.assertEqual(kept_if_wrong(capture, problems(result, TOLERANCES), name), [])


if __name__ == "__main__":
    skip_main.main()

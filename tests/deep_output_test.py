"""soundcheck on deep outputs: PulseAudio's pipe sink writing into a FIFO that the test
reads at 48 kHz by the clock, as a sound card with a buffer of the FIFO's capacity, from
85 ms to 1.4 s deep (a Bluetooth headset, an HDMI receiver or a network sink holds as much
between a program's write and the ear), idle when the run begins (nothing playing on it, as
an output is before the first sound) and already playing. At each a reference player (sox through
ALSA's default device, playing a recording of a right run) shows that the output itself is
sound, and the program must play its tune as end_to_end measures it and nothing twice;
when its run ends against when its last sound is heard is printed.

usage: deep_output_test.py PROGRAM"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import skip_main
from deep_output import (FifoCard, PIPE_MAX_SIZE, judge, report, pipe_max_size, reference_tune, run,
                         set_pipe_max_size, sink_latency)
from pulse_server import PIPE_FRAME_BYTES, RATE, PulseServer, machine_server
from sound_theme import theme_env

PROGRAM = os.path.abspath(sys.argv.pop(1))
# The FIFO's capacity in KiB, powers of two pages: 85, 171, 341, 683 and 1365 ms of the
# sink's two channels of 16 bits at 48 kHz.
DEPTHS_KIB = [16, 32, 64, 128, 256]


def setUpModule():
    if machine_server() == "pipewire":
        raise unittest.SkipTest("the deep output is PulseAudio's pipe sink, and this machine's "
                                "sound server is PipeWire (the pipewire test forces its quanta)")
    for tool in ("pulseaudio", "pactl", "pacat", "sox"):
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} missing (scripts/setup --test installs it)")
    drivers = subprocess.run(["sox", "--help"], capture_output=True, text=True).stdout
    if "alsa" not in drivers.partition("AUDIO DEVICE DRIVERS:")[2].split("\n")[0].split():
        raise unittest.SkipTest("sox cannot play through ALSA (libsox-fmt-alsa)")


class DeepOutput(unittest.TestCase):
    def setUp(self):
        # Past pipe-max-size only root may set a FIFO's capacity: raised for the test, then
        # put back.
        deepest, limit = max(DEPTHS_KIB) * 1024, pipe_max_size()
        if limit < deepest:
            try:
                set_pipe_max_size(deepest)
            except OSError as e:
                self.skipTest(f"{PIPE_MAX_SIZE} is {limit}, below the deepest card's {deepest} "
                              f"bytes, and cannot be raised here: {e.strerror}")
            self.addCleanup(set_pipe_max_size, limit)

    def test_tune_whole_once_and_the_run_ends_as_it_is_heard(self):
        for kib in DEPTHS_KIB:
            for playing in (False, True):
                capacity = kib * 1024
                name = (f"{kib} KiB, {capacity / PIPE_FRAME_BYTES / RATE * 1000:.0f} ms, "
                        + ("already playing" if playing else "idle"))
                with self.subTest(name):
                    self.run_case(name, capacity, playing)

    def run_case(self, name, capacity, playing):
        with tempfile.TemporaryDirectory() as d, FifoCard(os.path.join(d, "card"), capacity) as card, \
                PulseServer(running=playing, pipe=card.path) as server:
            if card.capacity != capacity:
                self.skipTest(f"the FIFO's capacity is {card.capacity} bytes, not {capacity}")
            # The card full of the sink's silence, with a silent stream on the sink or
            # none: what pactl says then is what a player is told.
            card.play()
            time.sleep(0.3)
            latency = sink_latency(server)
            card.heard()
            # The live latency is what the FIFO and the sink hold; the configured one is
            # the sink's write size, one page whatever the FIFO's capacity.
            print(f"{name}: pactl says {latency}; the FIFO holds {card.capacity} bytes",
                  file=sys.stderr, flush=True)

            env = server.env()
            program_env = dict(env, **theme_env(d))
            reference = os.path.join(d, "reference.wav")
            reference_tune(reference, os.path.join(d, "sounds", "freedesktop", "stereo",
                                                   "dialog-warning.wav"))
            heard, (ended, status, _, err) = card.listen(
                lambda: run(server, ["sox", "-q", reference, "-t", "alsa", "default"], env))
            self.assertEqual(status, 0, err.decode(errors="replace"))
            # sox ends once PulseAudio has taken its sound, which is no player's fault.
            ref_wrong, figures, ref_gaps = judge(heard, ended, d, f"reference {name}")
            report(f"{name}: reference (sox)", figures, ref_wrong + ref_gaps)

            started = time.monotonic()
            heard, (ended, status, out, err) = card.listen(lambda: run(server, [PROGRAM], program_env))
            wrong, figures, gaps = judge(heard, ended, d, name)
            report(f"{name}: soundcheck", f"wall {ended - started - 0.3:.3f} s, {figures}", wrong + gaps)

            self.assertEqual(ref_wrong, [], "the output itself does not play the tune whole "
                             "at this depth: its tolerances here are the stack's to find")
            self.assertEqual(out, b"test passed \n")
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(wrong, [], "; ".join(gaps))


if __name__ == "__main__":
    skip_main.main()

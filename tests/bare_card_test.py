"""soundcheck on a bare ALSA card with no sound server: a small Debian machine in qemu with an
emulated Intel HDA card, whose output qemu writes to a WAV file. One boot runs every case in
turn (the program as root, the way small boards run it), each recording set apart by a
short marker tone played before it, and first a reference: the tune rendered here, played
by aplay, which shows what the guest's stack itself carries."""
import base64
import dataclasses
import os
import shutil
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile as sf

import guest_vm
import skip_main
from capture_analysis import TUNE, Tolerances, analyse, kept_if_wrong, problems, summary
from sound_theme import theme_env

# usage: bare_card_test.py [--arch arm64] PROGRAM   (the guest's architecture: amd64 unless
# given; PROGRAM is built for it)
ARCH = "amd64"
if sys.argv[1] == "--arch":
    ARCH = sys.argv.pop(2)
    sys.argv.pop(1)
PROGRAM = os.path.abspath(sys.argv.pop(1))
MARKER_HZ = 3000   # far from the tune and from the test theme's 2 kHz chime
PARTS = ["reference", "dmix default", "card busy", "plain hw:0"]   # in the recording's order

# Through dmix, with a silent stream kept playing beside the program, qemu records the
# whole tune at the card's 48 kHz: the tune must come out as on a sound server. But dmix on
# a running card may start a new stream a few milliseconds into it (aplay's own stream lost
# 0.8 ms and 4.9 ms so in two of nine boots): the first sound may be that much shorter, and
# the step where it begins is the stack's.
# The step is placed by the analysis, whose onset comes from a low-passed signal that rises
# up to 2.2 ms (half its filter) before the step itself. On the slower arm64 guest the
# theme's alert and the tune start two streams within the tune's first milliseconds, each
# of which dmix may start a little in: a step of 0.021 lay 12 ms in, beside the 0.37 of the
# start itself. 15 ms covers those; later steps count. On a busy host the alert's stream
# may begin well after the tune's (20 and 27 ms into it, dmix starting the chime 7 ms into
# its 10 ms fade-in: a step of 0.138), so the 15 ms count from where each stream begins.
# aplay's chime started 10 ms after aplay's tune, three such guests at once, began with a
# step (0.025 to 0.098, up to 8.5 ms from where the analysis places its start) in 12 of 24.
# There, too, dmix upsets the tune as the alert's stream ends, 0.33 to 0.35 s into the
# tune, 16 to 70 ms after the theme's chime has ended: a step (up to 0.73), at times with a
# dropout (up to 1.12 ms). aplay playing the tune beside aplay playing the chime shows it in
# 5 of 25 runs on the arm64 guest; the program in 7 of 25 there (the same when it lets go of
# the alert's device a second later) and in 1 of 8 on the amd64 guest. 80 ms either side of
# the alert's end, and a dropout there up to 2 ms, are the stack's.
DMIX = Tolerances(first_cut_ms=6, start_step_ms=15, alert_end_ms=80, alert_end_gap_ms=2)
# On the plain hw: device nothing else can play while the program's stream is open, so the
# device stops with the tune's last tone, and qemu drops up to 50 ms of what it was given
# (sox's chained player loses as much there), stopping the sound with a step. qemu may also
# start the stream with a step, as it starts aplay's reference stream in the same boots.
PLAIN_HW = Tolerances(last_cut_ms=50, start_step_ms=5, end_step_ms=5)
# aplay through dmix, the guest's own carrying of the tune. qemu may still drop the end of
# aplay's stream as it stops (43 ms once, with the step that leaves): that is the stack's.
REFERENCE = dataclasses.replace(DMIX, last_cut_ms=PLAIN_HW.last_cut_ms + 20, gap_ms=1)
# At most, while aplay's reference does not come out whole or qemu lost its codec's buffer:
# on a busy machine (two busy loops on every core) the arm64 guest failed aplay's tune in
# two boots in a row, then lost the codec's buffer in the third.
BOOTS = 5
# The guest's emulated CPU is a slow machine: the joins must hold there all the same, since
# the device already holds enough at a join to cover a late wake-up. Only a dropout under
# 1 ms is the stack's.
SLOW_GUEST = {"gap_ms": 1}

# qemu's HDA codec holds 8 KiB of the card's output, 42.7 ms at 48 kHz in 16-bit stereo.
# When the emulator is late to take it on a busy host, that much is lost at once, without a
# gap: a tone comes out that much short, with a step where it went (on two cores, once in
# six boots: tone 6 957.1 ms, a step of 0.92 in it; aplay's stream lost as much as it
# stopped). Such a boot says nothing of the program either: boot again. Late twice in one
# tone, it loses twice as much (beside 30 busy loops on 15 cores: tone 6 914.4 ms).
CODEC_BUFFER_MS = 8192 / 4 / guest_vm.RATE * 1000


# Late by other amounts, the emulator loses less or more than that, still without a gap:
# the tune comes out shorter than its time, by what its tones lack (beside 30 busy loops
# on 15 cores, the arm64 guest: tones 4, 5 and 6 short by 18, 25 and 55 ms, the tune 99 ms
# short, with a step; aplay's stream in the boot before it lost 11.6 ms of its first tone).
# The program cannot do that: a tone it cuts or plays late leaves the next one its time,
# so what it loses shows as a gap. More than this lost so is the emulator's.
TIME_LOST_MS = 5


def emulator_lost_sound(result, case):
    """Whether qemu dropped sound in this case: its codec's buffer, or other time without
    a gap. On plain hw:0 the last tone may be cut as much as its stream stops."""
    tones = result["tones"][:-1] if case == "plain hw:0" else result["tones"]
    return any(abs(t["nominal_ms"] - t["length_ms"] - n * CODEC_BUFFER_MS) <= 1.5
               for t in tones for n in (1, 2, 3)) or time_lost_ms(tones, result) > TIME_LOST_MS


def start_cut_ms(result):
    """How much shorter than its time the first tone came out."""
    tones = result.get("tones") or []
    return tones[0]["nominal_ms"] - tones[0]["length_ms"] if tones else 0.0


def start_cut_by_emulator(reference, result):
    """Whether the program's first tone came out shorter than dmix's start explains in a boot
    whose emulator also cut the start of aplay's tune: on a busy host, while others build,
    the arm64 guest starts a stream late by more (aplay's tune 5.1 ms short, the program's
    first tone 10.1 ms in the same boot). Such a boot says nothing of the program's start."""
    return start_cut_ms(reference) > 1.5 and start_cut_ms(result) > DMIX.first_cut_ms


def time_lost_ms(tones, result):
    """How much shorter TONES came out, from the second one's start to the end, than their
    time, when no gap in the recording accounts for it: time the emulator dropped, not the
    program. (The stack may start the first tone a little in.)"""
    tones = tones[1:]
    if not tones or any(ms > SLOW_GUEST["gap_ms"] for _, ms in result["gaps"]):
        return 0.0
    span = (tones[-1]["onset_s"] - tones[0]["onset_s"]) * 1000 + tones[-1]["length_ms"]
    return sum(t["nominal_ms"] for t in tones) - span


HW_ASOUNDRC = "pcm.!default { type hw card 0 }\nctl.!default { type hw card 0 }\n"
SILENCE = "aplay -q -t raw -f S16_LE -r 48000 -c 2 /dev/zero"
RUN = guest_vm.RUN_CASE + f"""
theme="XDG_DATA_DIRS=/payload/theme XDG_DATA_HOME=/payload/theme/none XDG_CACHE_HOME=/tmp/cache"
program=/payload/soundcheck
marker() {{ aplay -q -D hw:0,0 /payload/marker.wav; }}

run_case "no card" /tmp/nocard
modprobe snd-hda-intel
n=0; while [ ! -e /dev/snd/pcmC0D0p ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
alsactl init 0 >/dev/null 2>&1

marker
{SILENCE} -D default 2>/dev/null & keep=$!
sleep 1; aplay -q -D default /payload/tune.wav; sleep 1
kill $keep; wait $keep

marker
{SILENCE} -D default 2>/dev/null & keep=$!
sleep 1; run_case "dmix default" /tmp/dmix; sleep 1
kill $keep; wait $keep

marker
{SILENCE} -D hw:0,0 2>/dev/null & busy=$!
sleep 1; run_case "card busy" /tmp/busy; sleep 0.5
kill $busy; wait $busy

marker
run_case "plain hw:0" /tmp/hw /payload/hw.asoundrc
"""


def markers(x, rate):
    """(start, end) sample spans of the marker tones: 5 ms frames whose energy is nearly all
    at MARKER_HZ."""
    frame = rate // 200
    n = len(x) // frame
    frames = x[:n * frame].reshape(n, frame)
    t = np.arange(frame) / rate
    at = np.abs(frames @ np.exp(-2j * np.pi * MARKER_HZ * t)) ** 2 * 2 / frame
    total = (frames ** 2).sum(axis=1)
    hit = (total > frame * 1e-4) & (at > 0.8 * total)
    spans, start = [], None
    for i, h in enumerate(np.append(hit, False)):
        if h and start is None:
            start = i
        elif not h and start is not None:
            spans.append((start * frame, i * frame))
            start = None
    return spans


def split(wav, folder):
    """The recording between markers, as WAV files in FOLDER, in order."""
    x, rate = sf.read(wav, dtype="float64", always_2d=True)
    x = x.mean(axis=1)
    spans = markers(x, rate)
    # A marker fades in and out over a few frames beyond what counts as marker.
    edges = [(a - rate // 50, b + rate // 50) for a, b in spans]
    pieces = []
    for i, (_, b) in enumerate(edges):
        end = edges[i + 1][0] if i + 1 < len(edges) else len(x)
        path = os.path.join(folder, f"part{i}.wav")
        sf.write(path, x[b:end], rate, subtype="FLOAT")
        pieces.append(path)
    return pieces


def tune(rate):
    """The tune as a player that does it right plays it: whole sines, no gaps, no steps."""
    parts, phase = [], 0.0
    for hz, ms in TUNE:
        n = rate * ms // 1000
        parts.append(0.5 * np.sin(phase + 2 * np.pi * hz * np.arange(n) / rate))
        phase = (phase + 2 * np.pi * hz * n / rate) % (2 * np.pi)
    whole = np.concatenate(parts)
    fade = np.minimum(1, np.minimum(np.arange(len(whole)), np.arange(len(whole))[::-1]) / (rate / 500))
    return whole * fade   # 2 ms in and out: the last tone ends between zero crossings


class BareCard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = guest_vm.skip_reason(ARCH)
        if reason:
            raise unittest.SkipTest(reason)
        if not os.path.exists(PROGRAM):
            raise unittest.SkipTest(f"no {ARCH} build of the program ({PROGRAM})")
        started = time.monotonic()
        image = guest_vm.guest_image(ARCH)
        print(f"guest image ready in {time.monotonic() - started:.1f} s", file=sys.stderr)
        cls.tmp = tempfile.mkdtemp(prefix="soundcheck-bare-card-")
        payload = os.path.join(cls.tmp, "payload")
        os.makedirs(payload)
        shutil.copy(PROGRAM, os.path.join(payload, "soundcheck"))
        theme_env(os.path.join(payload, "theme"))
        t = np.arange(int(0.1 * guest_vm.RATE)) / guest_vm.RATE
        tone = 0.3 * np.sin(2 * np.pi * MARKER_HZ * t) * np.minimum(1, np.minimum(t, t[::-1]) / 0.005)
        # Silence after it, for qemu to drop as the marker's stream stops.
        tone = np.concatenate([tone, np.zeros(len(t))])
        sf.write(os.path.join(payload, "marker.wav"), np.stack([tone, tone], 1), guest_vm.RATE,
                 subtype="PCM_16")
        sf.write(os.path.join(payload, "tune.wav"), np.repeat(tune(guest_vm.RATE)[:, None], 2, 1),
                 guest_vm.RATE, subtype="PCM_16")
        with open(os.path.join(payload, "hw.asoundrc"), "w") as f:
            f.write(HW_ASOUNDRC)
        with open(os.path.join(payload, "run"), "w") as f:
            f.write(RUN)
        for boot in range(BOOTS):
            cls.boot = guest_vm.Boot(image, payload, arch=ARCH).run(timeout=600)
            print(f"guest boot, cases and power-off: {cls.boot.seconds:.1f} s", file=sys.stderr)
            cls.cases = {c["name"]: c for c in guest_vm.result_lines(cls.boot.results)}
            cls.parts = split(cls.boot.wav, cls.tmp) if os.path.exists(cls.boot.wav) else []
            # A boot whose emulated CPU could not carry even aplay's stream whole (the arm64
            # guest drops out for a millisecond now and then) says nothing of the program:
            # boot again.
            results = [analyse(p) for p in cls.parts]
            wrong = results and problems(results[0], REFERENCE, clicks=False, alert=False)
            lost = [PARTS[i] for i, r in enumerate(results[:len(PARTS)])
                    if i and (emulator_lost_sound(r, PARTS[i])
                              or PARTS[i] == "dmix default" and start_cut_by_emulator(results[0], r))]
            if boot == BOOTS - 1 or not (wrong or lost):
                break
            why = f"did not carry aplay's tune ({'; '.join(wrong)})" if wrong else \
                f"lost its codec's buffer, time without a gap, or a stream's start, in {', '.join(lost)}"
            print(f"the guest {why}: booting again", file=sys.stderr)
            cls.boot.close()

    @classmethod
    def tearDownClass(cls):
        cls.boot.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_of(self, name):
        self.assertIn(name, self.cases, self.boot.results)
        c = self.cases[name]
        out, err = base64.b64decode(c["stdout"]), base64.b64decode(c["stderr"])
        print(f"{name}: exit {c['rc']}, wall {c['ms'] / 1000:.3f} s (guest clock), stdout {out!r}",
              file=sys.stderr)
        self.assertEqual(err, b"")
        self.assertEqual(c["rc"], 0)
        return out, c["ms"] / 1000

    def recording(self, name):
        self.assertEqual(len(self.parts), len(PARTS), "a marker before each case in the recording")
        result = analyse(self.parts[PARTS.index(name)])
        print(f"{name}: {summary(result)}", file=sys.stderr)
        return result

    def wrong_in(self, name, tolerances):
        """What the case's recording shows wrong; a recording with something wrong is kept
        where SOUNDCHECK_KEEP_RECORDINGS asks."""
        wrong = problems(self.recording(name), tolerances)
        return kept_if_wrong(self.parts[PARTS.index(name)], wrong, f"{ARCH} guest {name}")

    def test_reference_player_on_dmix(self):
        """The stack itself: aplay playing the tune rendered here comes out whole. When it
        does not, the guest cannot carry a tune, whatever the program does."""
        self.assertEqual(problems(self.recording("reference"), REFERENCE, clicks=False, alert=False), [])

    def test_no_card(self):
        out, wall = self.run_of("no card")
        self.assertEqual(out, b"test failed \n")
        self.assertGreaterEqual(wall, 1.95, "the tune's timing is kept without sound")

    def test_dmix_default(self):
        out, _ = self.run_of("dmix default")
        self.assertEqual(out, b"test passed \n")
        self.assertEqual(self.wrong_in("dmix default", dataclasses.replace(DMIX, **SLOW_GUEST)), [])

    def test_card_busy_with_another_program(self):
        out, _ = self.run_of("card busy")
        self.assertEqual(out, b"test failed \n")
        self.assertEqual(len(self.parts), len(PARTS), "a marker before each case in the recording")
        x, _ = sf.read(self.parts[PARTS.index("card busy")])
        print(f"card busy: peak {np.abs(x).max():.5f} in the recording", file=sys.stderr)
        self.assertLess(np.abs(x).max(), 1e-4, "nothing but the other program's silence")

    def test_plain_hw_device(self):
        out, _ = self.run_of("plain hw:0")
        self.assertEqual(out, b"test passed \n")
        self.assertEqual(self.wrong_in("plain hw:0", dataclasses.replace(PLAIN_HW, **SLOW_GUEST)), [])


if __name__ == "__main__":
    skip_main.main()

"""A deep sound output for tests, and the judgement of a run on one. Bluetooth headsets,
large PipeWire quanta, HDMI receivers and network sinks hold 150 ms to 2 s between a
program's write and the ear: a program must still play its tune whole and once; when it
ends against when its last sound is heard is shown beside it.

FifoCard is such an output for PulseAudio's pipe sink (PulseServer(pipe=...)): a FIFO of a
set capacity, read at RATE by the clock as a sound card plays its buffer, each frame heard
as it is read out. Monitor listens to a sink without a card (PipeWire's null sink, whose
graph runs at a forced quantum) through its monitor. Heard is what an output played, with
the time each frame was heard; judge() measures it as end_to_end measures a recording, and
the run's end against it."""
import array
import fcntl
import os
import subprocess
import sys
import termios
import threading
import time

import numpy as np
import soundfile as sf

import priorities
from capture_analysis import (Tolerances, analyse, gaps_placed, kept_if_wrong, played_twice,
                              problems, summary)
from capture_analysis_test import tune
from pulse_server import PIPE_FRAME_BYTES, RATE

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)
PIPE_MAX_SIZE = "/proc/sys/fs/pipe-max-size"


class Heard:
    """What an output played: FRAMES (n x channels, 16-bit), heard in chunks, each chunk's
    first frame at the monotonic time beside it; ABSENT frames were due but the server had
    not written them (played as silence); FILLS, what the output held (bytes) as each
    chunk was read, where it can tell."""

    def __init__(self, frames, chunks, absent=0, fills=None, clock=None):
        self.frames, self.absent, self.fills, self.clock = frames, absent, fills, clock
        self.starts = np.array([c[0] for c in chunks], dtype=np.int64)
        self.times = np.array([c[1] for c in chunks])

    def time_of(self, frame):
        """When FRAME was heard: CLOCK(frame) where one was given, else when the chunk that
        held it was read out."""
        if self.clock:
            return self.clock(frame)
        return float(self.times[max(0, np.searchsorted(self.starts, frame, side="right") - 1)])

    def held_between(self, first, last):
        """The least and most the output held (bytes) while frames FIRST to LAST played."""
        if self.fills is None:
            return None
        held = [f for start, f in zip(self.starts, self.fills) if first <= start <= last]
        return (min(held), max(held)) if held else None


class FifoCard:
    """A FIFO at PATH held open for reading with CAPACITY bytes (a power of two pages), as a
    sound card whose buffer is that deep. play() starts reading it as the card plays: each
    2 ms, what the clock says is due at RATE; frames due but not there are played as
    silence, so that a server or program that falls behind leaves a gap, as on a card.
    heard() stops and returns what played."""
    PERIOD_S = 0.002

    def __init__(self, path, capacity):
        self.path = path
        os.mkfifo(path, 0o600)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(self.fd, F_SETPIPE_SZ, capacity)
        except OSError:
            pass
        self.capacity = fcntl.fcntl(self.fd, F_GETPIPE_SZ)
        self.thread = None

    def close(self):
        if self.thread:
            self.heard()
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def held(self):
        n = array.array("i", [0])
        fcntl.ioctl(self.fd, termios.FIONREAD, n)
        return n[0]

    def play(self):
        self.stop, self.data, self.chunks, self.fills, self.absent = threading.Event(), [], [], [], 0
        self.thread = threading.Thread(target=self._play, daemon=True)
        self.thread.start()
        return self

    def _play(self):
        # A card's clock is its own: ahead of other work where the machine lets it, as the
        # sound server's threads are.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(priorities.SERVER_RTPRIO))
        except OSError:
            pass
        start, frames, pending = time.monotonic(), 0, b""
        while not self.stop.is_set():
            due = int((time.monotonic() - start) * RATE) - frames
            if due > 0:
                self.fills.append(self.held())
                try:
                    data = pending + os.read(self.fd, due * PIPE_FRAME_BYTES - len(pending))
                except BlockingIOError:
                    data = pending
                self.chunks.append((frames, time.monotonic()))
                # A frame the server wrote only in part is finished by the next read.
                whole = len(data) // PIPE_FRAME_BYTES
                pending = data[whole * PIPE_FRAME_BYTES:]
                self.data.append(data[:whole * PIPE_FRAME_BYTES] + bytes((due - whole) * PIPE_FRAME_BYTES))
                self.absent += due - whole
                frames += due
            self.stop.wait(self.PERIOD_S)

    def heard(self):
        self.stop.set()
        self.thread.join()
        self.thread = None
        frames = np.frombuffer(b"".join(self.data), dtype="<i2").reshape(-1, 2)
        return Heard(frames, self.chunks, self.absent, self.fills)

    def listen(self, run, lead_s=0.3):
        """Plays while RUN() runs a player and returns when it ended (monotonic), for
        LEAD_S before and until all the card held then has been heard; returns (Heard,
        what RUN returned)."""
        self.play()
        try:
            time.sleep(lead_s)
            ended = run()
            time.sleep(self.capacity / PIPE_FRAME_BYTES / RATE + 0.4)
        finally:
            heard = self.heard()
        return heard, ended


class Monitor:
    """A sink without a card, listened to through its monitor (parec, as it comes): for
    PipeWire's null sink, whose graph mixes a quantum each cycle. A frame counts as heard
    when the cycle that mixed it began, plus its place in the quantum: the earliest a card
    could play it. The cycles keep RATE by the clock, so that moment is T0 + frame / RATE,
    with T0 taken from the cycle whose sound came soonest after it began. quantum: the
    frames a cycle, measured from when each cycle's sound came."""

    def __init__(self, server):
        self.server = server
        self.quantum = None

    def _read(self, fd, reads):
        while True:
            data = os.read(fd, 1 << 20)
            if not data:
                return
            reads.append((time.monotonic(), data))

    def listen(self, run, lead_s=0.3, tail_s=0.5):
        """Listens while RUN() runs a player and returns when it ended (monotonic), for
        LEAD_S before and TAIL_S after; returns (Heard, what RUN returned)."""
        # The smallest fragments pipewire-pulse sends (256 frames), so that a cycle's sound
        # comes as the cycle ends its work, not held back to fill a fragment.
        p = self.server.popen(["parec", "--device=check.monitor", "--raw", "--format=s16le",
                               "--channels=2", f"--rate={RATE}", "--latency-msec=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        reads = []
        reader = threading.Thread(target=self._read, args=(p.stdout.fileno(), reads), daemon=True)
        reader.start()
        try:
            deadline = time.monotonic() + 15
            while not reads:
                if p.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("parec delivered nothing from the monitor")
                time.sleep(0.01)
            time.sleep(lead_s)
            ended = run()
            time.sleep(tail_s)
        finally:
            p.kill()
            p.wait()
            reader.join(timeout=5)
            p.stdout.close()
        # A cycle's sound comes in one burst: a read more than 3 ms after the one before
        # begins the next cycle's.
        data = b"".join(d for _, d in reads)
        usable = len(data) // PIPE_FRAME_BYTES * PIPE_FRAME_BYTES
        frames = np.frombuffer(data[:usable], dtype="<i2").reshape(-1, 2)
        chunks, at, bursts = [], 0, []
        for i, (t, d) in enumerate(reads):
            if i == 0 or t - reads[i - 1][0] > 0.003:
                bursts.append((at, t))
            chunks.append((at, t))
            at += len(d) // PIPE_FRAME_BYTES
        cycles = bursts[1:]  # the first is what the monitor held when it began
        t0 = min(t - start / RATE for start, t in cycles)
        self.quantum = float(np.median(np.diff([t for _, t in cycles]))) * RATE
        return Heard(frames, chunks, clock=lambda f: t0 + f / RATE), ended


def run(server, argv, env):
    """Runs a player of SERVER's to its end: (the monotonic time it ended, exit status,
    stdout, stderr)."""
    p = server.popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return time.monotonic(), p.returncode, out, err


def sink_latency(server):
    """What the server says of the sink's latency: its "Latency:" line in pactl's list."""
    for line in server.pactl("list", "sinks")[1].splitlines():
        if "Latency:" in line:
            return line.strip()
    return "no latency reported"


def pipe_max_size():
    with open(PIPE_MAX_SIZE) as f:
        return int(f.read())


def set_pipe_max_size(size):
    with open(PIPE_MAX_SIZE, "w") as f:
        f.write(str(size))


def reference_tune(path, chime):
    """A WAV at PATH of what a right run sounds like: the tune as the program plays it (see
    capture_analysis_test.tune), with the sound theme's CHIME (a WAV) over its start. It
    ends with the tune, so that a player's end can be set beside the tune's."""
    x = tune()[:-RATE // 5]
    alert, rate = sf.read(chime, dtype="float64")
    assert rate == RATE
    at = RATE // 5  # the tune's start
    x[at:at + len(alert)] += alert
    sf.write(path, x, RATE, subtype="PCM_16")


def report(prefix, figures, lines):
    """Prints a judged run's figures, then each thing it found wrong or placed, under PREFIX."""
    print(f"{prefix}: {figures}", file=sys.stderr, flush=True)
    for line in lines:
        print(f"{prefix}: {line}", file=sys.stderr, flush=True)


def judge(heard, ended, folder, name, tolerances=None, clicks=True, alert=True):
    """What a run's recording HEARD shows wrong, as readable lines (none: right), and its
    figures and gaps (placed in the tune) for the log. The tune must be whole (problems(), as
    end_to_end judges it) and nothing played twice. When the run ended (ENDED, monotonic)
    against when its last sound was heard is a figure, not a judgement: how soon a run ends
    is the benchmark's to measure, and a close that cut the sound shows in the tune."""
    tol = tolerances or Tolerances()
    path = os.path.join(folder, "".join(c if c.isalnum() else "-" for c in name) + ".wav")
    sf.write(path, heard.frames, RATE, subtype="PCM_16")
    result = analyse(path)
    wrong = problems(result, tol, clicks=clicks, alert=alert) + played_twice(result, tol)
    figures = [summary(result)]
    if heard.absent:
        figures.append(f"{heard.absent} frames due at the card were not there")
    if result["tones"]:
        onset, end = (int(round(result[k] * RATE)) for k in ("onset_s", "end_s"))
        held = heard.held_between(onset, end)
        if held:
            figures.append(f"the card held {held[0]}-{held[1]} bytes "
                           f"({held[0] / PIPE_FRAME_BYTES / RATE * 1000:.0f}-"
                           f"{held[1] / PIPE_FRAME_BYTES / RATE * 1000:.0f} ms) as the tune played")
        after = ended - heard.time_of(end - 1)
        figures.append(f"the run ended {after * 1000:+.1f} ms after its last sound was heard")
    return kept_if_wrong(path, wrong, name), "; ".join(figures), gaps_placed(result, tol)

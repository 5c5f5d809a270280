"""What a private sound server can tell about its clients, for tests that run many
programs at once or under limits: each stream it created, for which process, in which
sample rate and for how long, and how many connections it turned away. Read from the
server's own log, so the program under test needs no instrumentation: PulseAudio's at the
info level, which names each stream's process id; pipewire-pulse's at the info level,
which names each stream's client by the program's file name (runs told apart by that are
started from links of their own, see run_name).
"""
import os
import re
import shutil
import threading
import time

import numpy as np
import soundfile as sf

from pulse_server import machine_server
from sound_theme import theme_env

# The alert of alert_theme_env() reaches the server at this rate; the program's own sound
# at the device rate it asks for, 48 kHz.
ALERT_RATE = 44100

_TIME = r"\(\s*([\d.]+)\|\s*[\d.]+\)"
_CREATED = re.compile(_TIME + r" I: .*Created input (\d+) .* with sample spec (\S+) (\d+)ch (\d+)Hz")
_PROPERTY = re.compile(r"sink-input\.c:\s+application\.process\.id = \"(\d+)\"")
_FREED = re.compile(_TIME + r" I: .*Freeing input (\d+) ")
_TURNED_AWAY = "Too many connections"

# pipewire-pulse at the info level: each stream's node, named after its client and
# channel, is logged as it takes its rate and as it is destroyed.
_PW_TIME = r"^\[[A-Z]\]\[\s*([\d.]+)\]"
_PW_MADE = re.compile(_PW_TIME + r" pw\.node .*\] \((.*)\) rate:0/0 -> 1/(\d+)$")
_PW_FREED = re.compile(_PW_TIME + r" pw\.node .*\] \((.*)\) destroy$")
# (ALSA's plugin names its client "ALSA plug-in [program]", the program's own stream its
# file name.)
_PW_CLIENT = re.compile(r"^(?:ALSA plug-in \[(.*)\]|(.*))-\d+$")
# The info level only: at the debug level the protocol logs every packet, and writing that
# log slowed the server enough to drop whole quanta of 24 runs' mix.
PW_DEBUG = "3"

# The program's bound on the alert's and the tone device's answers: what has not answered
# by then counts as refused, and the line says "test failed ".
VERDICT_BOUND_S = 3


def first_lines(processes, started):
    """Each process's first line of output and when it came, in seconds from `started`,
    by process id: read side by side, so that one run's late line does not delay another's."""
    lines = {}

    def read(p):
        lines[p.pid] = (p.stdout.readline(), time.monotonic() - started)
    readers = [threading.Thread(target=read, args=(p,)) for p in processes]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    return lines

# A test that reads this account, or the server's limits, needs one of the two servers.
NEEDS_SERVER = (machine_server() in ("pulseaudio", "pipewire"),
                "needs PulseAudio or pipewire-pulse (scripts/setup --test installs one)")


def log_at_info_level(server):
    """Before server.start(): makes the server log each stream it creates and frees, with
    the time since its start."""
    if server.kind == "pipewire":
        server.pulse_debug = PW_DEBUG
        return server
    folder = os.path.join(server.home, ".config", "pulse")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "daemon.conf"), "w") as f:
        f.write("log-level = info\nlog-time = yes\nlog-meta = no\n")
    return server


def run_name(folder, program, number):
    """A file name of the run's own for the program (a hard link, else a copy), by which
    pipewire-pulse's log tells the run's streams from the others'."""
    path = os.path.join(folder, f"soundcheck-run-{number:02d}")
    try:
        os.link(program, path)
    except OSError:
        shutil.copy(program, path)
    return path


class Stream:
    def __init__(self, index, created, rate, channels):
        self.index, self.created, self.rate, self.channels = index, created, rate, channels
        self.pid = None
        self.freed = None

    @property
    def seconds(self):
        return None if self.freed is None else self.freed - self.created


def streams(server):
    """Every stream the server created so far: by process id on PulseAudio, by the
    program's file name on pipewire-pulse."""
    if server.kind == "pipewire":
        return _pipewire_streams(server)
    by_index = {}
    last = None
    for line in server.log().splitlines():
        m = _CREATED.search(line)
        if m:
            last = by_index[m[2]] = Stream(int(m[2]), float(m[1]), int(m[5]), int(m[4]))
            continue
        m = _PROPERTY.search(line)
        if m and last is not None and last.pid is None:
            last.pid = int(m[1])
            continue
        m = _FREED.search(line)
        if m and m[2] in by_index:
            by_index[m[2]].freed = float(m[1])
    by_pid = {}
    for s in by_index.values():
        by_pid.setdefault(s.pid, []).append(s)
    return by_pid


def _pipewire_streams(server):
    """The alert's and the tones' connections of one run share the run's name, and each
    has its stream on channel 0: a node destroyed under a name that two live nodes carry is
    taken to be the alert's (alert_theme_env's rate), which ends long before the tune."""
    live, made = {}, []
    for line in server.log().splitlines():
        m = _PW_MADE.search(line)
        if m:
            s = Stream(len(made), float(m[1]), int(m[3]), None)
            name = _PW_CLIENT.match(m[2])
            s.pid = (name[1] or name[2]) if name else m[2]
            live.setdefault(m[2], []).append(s)
            made.append(s)
            continue
        m = _PW_FREED.search(line)
        if m and live.get(m[2]):
            candidates = live[m[2]]
            alerts = [i for i, c in enumerate(candidates) if c.rate == ALERT_RATE]
            candidates.pop(alerts[0] if alerts and len(candidates) > 1 else 0).freed = float(m[1])
    by_name = {}
    for s in made:
        by_name.setdefault(s.pid, []).append(s)
    return by_name


def tone_streams(own):
    """Of one process's streams, those that carried its tones: all but the theme's alert
    (the program's own alert, when the theme has none, plays in the tones' stream)."""
    return [s for s in own if s.rate != ALERT_RATE]


def turned_away(server):
    """How many connections the server refused for want of room. PulseAudio logs each as
    such; pipewire-pulse (room for max-clients, 64 on a socket by default) logs an error for
    each client it could not take, naming the reason in later releases."""
    if server.kind == "pipewire":
        return sum(1 for line in server.log().splitlines() if "mod.protocol-pulse" in line and
                   ("failed to create client" in line or "too many client" in line))
    return server.log().count(_TURNED_AWAY)


def alert_theme_env(folder):
    """The 2 kHz chime theme of sound_theme, its sound stored at 44.1 kHz in stereo, so that
    the alert's stream can be told from the tones' in the server's account."""
    env = theme_env(folder, True)
    path = os.path.join(folder, "sounds", "freedesktop", "stereo", "dialog-warning.wav")
    x, rate = sf.read(path)
    t = np.arange(int(len(x) * ALERT_RATE / rate)) / ALERT_RATE
    chime = np.interp(t, np.arange(len(x)) / rate, x)
    sf.write(path, np.stack([chime, chime], 1), ALERT_RATE, subtype="PCM_16")
    return env


def open_to_everyone(server):
    """After server.start(): lets any local user reach the server's socket (the server
    takes anonymous clients), as a system-wide server is reached by service accounts."""
    for folder in (server.dir, server.runtime, os.path.dirname(server.socket)):
        os.chmod(folder, 0o711)
    os.chmod(server.socket, 0o777)
    # PipeWire's own socket too: ALSA's default device there is pipewire-alsa's, which
    # reaches PipeWire directly.
    native = os.path.join(server.runtime, "pipewire-0")
    if server.kind == "pipewire" and os.path.exists(native):
        os.chmod(native, 0o777)

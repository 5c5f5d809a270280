"""What a private PulseAudio server can tell about its clients, for tests that run many
programs at once or under limits: each stream it created, for which process, in which
sample format and for how long, and how many connections it turned away. Read from the
server's own log at the info level, so the program under test needs no instrumentation.
"""
import os
import re
import shutil

import numpy as np
import soundfile as sf

from sound_theme import theme_env

# The alert of alert_theme_env() reaches the server at this rate; the program's own sound
# at the device rate it asks for, 48 kHz.
ALERT_RATE = 44100

_TIME = r"\(\s*([\d.]+)\|\s*[\d.]+\)"
_CREATED = re.compile(_TIME + r" I: .*Created input (\d+) .* with sample spec (\S+) (\d+)ch (\d+)Hz")
_PROPERTY = re.compile(r"sink-input\.c:\s+application\.process\.id = \"(\d+)\"")
_FREED = re.compile(_TIME + r" I: .*Freeing input (\d+) ")
_TURNED_AWAY = "Too many connections"

# What a test that reads this account, or PulseAudio's own limits, says when it is missing.
NEEDS_PULSEAUDIO = (shutil.which("pulseaudio") is not None,
                    "needs PulseAudio (scripts/setup --test installs it)")


def log_at_info_level(server):
    """Before server.start(): makes the server log each stream it creates and frees, with
    the time since its start."""
    folder = os.path.join(server.home, ".config", "pulse")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "daemon.conf"), "w") as f:
        f.write("log-level = info\nlog-time = yes\nlog-meta = no\n")
    return server


class Stream:
    def __init__(self, index, created, rate, channels):
        self.index, self.created, self.rate, self.channels = index, created, rate, channels
        self.pid = None
        self.freed = None

    @property
    def seconds(self):
        return None if self.freed is None else self.freed - self.created


def streams(server):
    """Every stream the server created so far, by process id."""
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


def tone_streams(own):
    """Of one process's streams, those that carried its tones: all but the theme's alert
    (the program's own alert, when the theme has none, plays in the tones' stream)."""
    return [s for s in own if s.rate != ALERT_RATE]


def turned_away(server):
    """How many connections the server refused for want of room."""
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

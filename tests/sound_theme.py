"""A sound theme of our own, for runs whose alert must not disturb the measurement of the
tune: its "dialog-warning" is a click-free 2 kHz chime, far above the tune's pitches."""
import os

import numpy as np
import soundfile as sf

from pulse_server import RATE


def make_theme(folder, with_warning):
    """A sound theme of our own: a click-free 2 kHz chime as "dialog-warning", or none."""
    theme = os.path.join(folder, "sounds", "freedesktop")
    os.makedirs(os.path.join(theme, "stereo"))
    with open(os.path.join(theme, "index.theme"), "w") as f:
        f.write("[Sound Theme]\nName=Test\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n")
    if with_warning:
        t = np.arange(int(0.3 * RATE)) / RATE
        chime = 0.1 * np.sin(2 * np.pi * 2000 * t) * np.minimum(1, np.minimum(t, t[::-1]) / 0.01)
        sf.write(os.path.join(theme, "stereo", "dialog-warning.wav"), chime, RATE, subtype="PCM_16")


def theme_env(folder, with_warning=True):
    """Environment entries that make libcanberra look only at a theme made in folder. Its
    cache of where it found each sound goes there too: kept in HOME, it would hand later
    runs with another theme the file found before."""
    make_theme(folder, with_warning)
    return {"XDG_DATA_DIRS": folder, "XDG_DATA_HOME": os.path.join(folder, "none"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache")}

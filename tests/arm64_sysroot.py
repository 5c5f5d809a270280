"""The arm64 program on this machine: qemu's user-mode emulator, called by its name (no
binfmt handler is registered for it), with -L pointing at Debian's arm64 libraries, unpacked
into a cached root (debian_root). qemu looks up an absolute path there first and on the
machine second, so ALSA's configuration and plugins and the sound theme come from the root,
while HOME, its .asoundrc and the sound server's socket are the machine's."""
import os
import shutil

import debian_root

# What the program loads, through the loader and dlopen: ALSA and its PulseAudio plugin,
# libcanberra and its backends, the theme.
PACKAGES = ["libasound2", "libasound2-plugins", "libcanberra0", "libpulse0", "libstdc++6",
            "sound-theme-freedesktop"]
EMULATOR = "qemu-aarch64"


def skip_reason(program):
    if not os.path.exists(program):
        return f"no arm64 build of the program ({program})"
    if not shutil.which(EMULATOR, path=debian_root.PATH):
        return f"{EMULATOR} missing (qemu-user; scripts/setup --test installs it)"
    return debian_root.skip_reason()


def emulator():
    """The command that runs an arm64 program here, in front of its own argv."""
    root = debian_root.ensure_root("sysroot-arm64", PACKAGES, arch="arm64")
    return [shutil.which(EMULATOR, path=debian_root.PATH), "-L", root]

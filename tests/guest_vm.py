"""A small Debian machine (of the machine's own release) in qemu with a bare sound card and no sound server: an
emulated Intel HDA card whose output qemu writes to a WAV file.

    image = guest_image()                       # built once per machine, cached
    boot = Boot(image, payload_dir, card=True)  # payload_dir holds "run", a shell script
    boot.run(timeout=300)                       # boot.results, boot.wav, boot.console

The guest has no network device. Its root is a cached ext4 image of a debian_root root
(linux-image-amd64, alsa-utils and the program's runtime libraries), used read-only (qemu
keeps the writes of each boot aside). A second disk holds the payload, mounted at /payload;
the guest runs `sh /payload/run` as root with its output on the second serial port, which
becomes boot.results, and powers off. The kernel log goes to boot.console.

Facts about this machine: KVM does not boot a stock kernel here (it hangs in the
decompressor), so qemu emulates the CPU (tcg), which is slow: a boot that runs a few cases takes
10-40 s, more on a loaded host, and the program meets a slow machine. snd-hda-intel is left for the payload to load (the card
appears about 1 s later, so a payload can first run with no card at all); the card's mixer
comes up muted until `alsactl init`. qemu drops the last 10-30 ms of a stream as it stops.
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time

import debian_root

PACKAGES = ["linux-image-amd64", "alsa-utils", "kmod", "libasound2", "libcanberra0",
            "sound-theme-freedesktop"]
RATE = 48000   # what qemu writes: the card's own rate, so that qemu does not resample
INIT = """#!/bin/sh
# The guest's whole life: mounts, the payload's script, power off.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp
mkdir -p /payload
mount /dev/vdb /payload
cd /payload
sh /payload/run > /dev/ttyS1 2>&1
echo "guest: run ended with $?" > /dev/ttyS1
cd /
umount /payload
sync
echo o > /proc/sysrq-trigger
sleep 10
"""
IMAGE_RECIPE = "1"   # raise when _build_image changes
# A small initramfs: just what mounts the root disk (Debian's own holds most modules and
# takes seconds longer to unpack on an emulated CPU).
INITRAMFS_MODULES = "virtio_pci\nvirtio_blk\next4\n"


def skip_reason():
    reason = debian_root.skip_reason()
    if reason:
        return reason
    for tool in ("qemu-system-x86_64", "mkfs.ext4", "debugfs"):
        if not shutil.which(tool, path=debian_root.PATH):
            return f"{tool} missing (scripts/setup --test installs it)"
    return None


def guest_image():
    """Folder with root.img, vmlinuz and initrd.img; built when missing or stale."""
    # Debian's own initramfs (most modules, some 35 MB) would be made and never used.
    root = debian_root.ensure_root("guest", PACKAGES, env={"INITRD": "No"})
    with open(os.path.join(root, debian_root.STAMP)) as f:
        key = hashlib.sha256((f.read() + INIT + INITRAMFS_MODULES + IMAGE_RECIPE).encode()).hexdigest()
    path = os.path.join(debian_root.CACHE, "guest-image")
    with debian_root._Lock(path + ".lock"):
        try:
            with open(os.path.join(path, "stamp")) as f:
                if f.read() == key:
                    return path
        except OSError:
            pass
        started = time.monotonic()
        build = tempfile.mkdtemp(prefix=".guest-image.build-", dir=debian_root.CACHE)
        try:
            _build_image(root, build)
            with open(os.path.join(build, "stamp"), "w") as f:
                f.write(key)
            if os.path.exists(path):
                shutil.rmtree(path)
            os.rename(build, path)
        finally:
            shutil.rmtree(build, ignore_errors=True)
        print(f"guest image built in {time.monotonic() - started:.0f} s")
        return path


def _build_image(root, out):
    version = sorted(os.listdir(os.path.join(root, "lib/modules")))[-1]
    shutil.copy(os.path.join(root, "boot", f"vmlinuz-{version}"), os.path.join(out, "vmlinuz"))
    conf = os.path.join(out, "initramfs")
    shutil.copytree(os.path.join(root, "etc/initramfs-tools"), conf)
    with open(os.path.join(conf, "initramfs.conf"), "a") as f:
        f.write("MODULES=list\nCOMPRESS=gzip\n")
    with open(os.path.join(conf, "modules"), "w") as f:
        f.write(INITRAMFS_MODULES)
    with debian_root.Chroot(root, binds=[(out, "/mnt/out")]) as c:
        c.run(["mkinitramfs", "-d", "/mnt/out/initramfs", "-o", "/mnt/out/initrd.img", version],
              check=True, capture_output=True, timeout=600)
    shutil.rmtree(conf)
    init = os.path.join(out, "soundcheck-init")
    with open(init, "w") as f:
        f.write(INIT)
    used = int(subprocess.run(["du", "-sm", "--one-file-system", root], capture_output=True,
                              text=True, check=True).stdout.split()[0])
    image = os.path.join(out, "root.img")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "guest", "-d", root, image,
                    f"{used + used // 4 + 128}M"], check=True, capture_output=True)
    subprocess.run(["debugfs", "-w", "-R", f"write {init} usr/sbin/soundcheck-init", image],
                   check=True, capture_output=True)
    subprocess.run(["debugfs", "-w", "-R", "sif usr/sbin/soundcheck-init mode 0100755", image],
                   check=True, capture_output=True)
    os.remove(init)


class Boot:
    """One boot of the guest with PAYLOAD (a folder with a "run" script) on its second disk.
    card=False boots it with no sound card at all."""

    def __init__(self, image, payload, card=True):
        self.image, self.payload, self.card = image, payload, card
        self.dir = tempfile.mkdtemp(prefix="soundcheck-guest-")
        self.wav = os.path.join(self.dir, "card.wav")
        self.results = self.console = ""
        self.seconds = None

    def command(self):
        disk = os.path.join(self.dir, "payload.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-d", self.payload, disk, "64M"], check=True,
                       capture_output=True)
        argv = ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1",
                "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
                "-kernel", os.path.join(self.image, "vmlinuz"),
                "-initrd", os.path.join(self.image, "initrd.img"),
                "-append", "root=/dev/vda rw console=ttyS0 init=/sbin/soundcheck-init panic=1 "
                           "quiet loglevel=3",
                "-drive", f"file={os.path.join(self.image, 'root.img')},format=raw,if=virtio,snapshot=on",
                "-drive", f"file={disk},format=raw,if=virtio",
                "-serial", f"file:{os.path.join(self.dir, 'console.log')}",
                "-serial", f"file:{os.path.join(self.dir, 'results.log')}"]
        if self.card:
            argv += ["-audiodev", f"wav,id=snd0,path={self.wav},out.frequency={RATE},out.channels=2",
                     "-device", "intel-hda", "-device", "hda-output,audiodev=snd0"]
        return argv

    def run(self, timeout=300):
        started = time.monotonic()
        p = subprocess.run(self.command(), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        self.seconds = time.monotonic() - started
        for name in ("results", "console"):
            with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
                setattr(self, name, f.read())
        if p.returncode != 0:
            raise RuntimeError(f"qemu failed ({p.returncode}): {p.stderr.decode()}\n{self.console}")
        return self

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def result_lines(text, tag="case"):
    """The payload's JSON lines that start with TAG, as dicts (see bare_card_test.py)."""
    return [json.loads(line[len(tag) + 1:]) for line in text.splitlines()
            if line.startswith(tag + " ")]

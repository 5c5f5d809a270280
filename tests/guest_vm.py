"""A small Debian machine of the machine's own release in qemu with a bare sound card and no
sound server: an emulated Intel HDA card whose output qemu writes to a WAV file. An amd64
PC, or an arm64 board (qemu's "virt" machine, the card on its PCI bus).

    image = guest_image(arch="amd64")           # built once per machine, cached
    boot = Boot(image, payload_dir, card=True)  # payload_dir holds "run", a shell script
    boot.run(timeout=300)                       # boot.results, boot.wav, boot.console

The guest has no network device. Its root is a cached ext4 image of a debian_root root
(linux-image-amd64 with only the modules a guest loads, alsa-utils and the program's
runtime libraries; the root itself is not kept), made by root or, for anyone else, as
root of a user namespace (userns.py), and booted as whoever runs the test; used read-only (qemu
keeps the writes of each boot aside). A second disk holds the payload, mounted at /payload;
the guest runs `sh /payload/run` as root with its output on the second serial port, which
becomes boot.results, and powers off. The kernel log goes to boot.console.

Facts about this machine: KVM does not boot a stock kernel here (it hangs in the
decompressor), so qemu emulates the CPU (tcg), which is slow: a boot that runs a few cases takes
10-40 s, more on a loaded host, and the program meets a slow machine. snd-hda-intel is left for the payload to load (the card
appears about 1 s later, so a payload can first run with no card at all); the card's mixer
comes up muted until `alsactl init`. qemu drops the last 10-30 ms of a stream as it stops.

The arm64 root cannot be configured here (nothing of it runs on this machine without an
emulator), so it is Debian's packages unpacked (debian_root's ARCH), booted as it is: what
the payload runs needs only their files. Its initramfs is our own, busybox loading the
modules that reach the root disk; the payload's output goes to a virtio console, since
the virt machine has one serial port.
"""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time

import debian_root
import priorities
import userns

PACKAGES = ["linux-image-amd64", "alsa-utils", "kmod", "libasound2", "libpulse0", "libcanberra0",
            "sound-theme-freedesktop"]
# What the arm64 guest holds: the same with its own kernel, and busybox for its initramfs;
# its packages are only unpacked, so the essential set (the shell, coreutils) is
# asked for too, with what debootstrap's minbase adds to it (mount, among them).
ARM64_PACKAGES = ["?essential", "?priority(required)", "linux-image-arm64", "busybox-static"] + PACKAGES[1:]
# Per guest: qemu, the kernel's console, the device that carries the payload's output.
MACHINES = {"amd64": ("qemu-system-x86_64", "ttyS0", "/dev/ttyS1"),
            "arm64": ("qemu-system-aarch64", "ttyAMA0", "/dev/hvc0")}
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
sh /payload/run > @RESULTS@ 2>&1
echo "guest: run ended with $?" > @RESULTS@
cd /
umount /payload
sync
echo o > /proc/sysrq-trigger
sleep 10
"""
IMAGE_RECIPE = "2"   # raise when _build_image changes
# Modules a guest loads beyond the sound drivers and its boot's: the card's PCI bus on the
# arm64 board needs nothing more; kept by file name.
KEPT_MODULES = ("virtio_pci", "virtio_blk", "virtio_mmio", "virtio_console", "ext4", "crc32c_generic")
# For payloads: `run_case NAME HOME [ASOUNDRC]` runs $program (a path, or a name on PATH) as
# root in a clean environment (and $theme) with that HOME and .asoundrc, and prints one
# "case" line of JSON (see result_lines): exit status, wall time, stdout, stderr.
RUN_CASE = """
run_case() {
  mkdir -p "$2"
  [ -n "${3:-}" ] && cp "$3" "$2/.asoundrc"
  start=$(date +%s%N)
  env -i PATH="$PATH" HOME="$2" $theme timeout 60 "$program" </dev/null >/tmp/out 2>/tmp/err
  rc=$?
  end=$(date +%s%N)
  echo "case {\\"name\\": \\"$1\\", \\"rc\\": $rc, \\"ms\\": $(( (end - start) / 1000000 )),"\\
       "\\"stdout\\": \\"$(base64 -w0 /tmp/out)\\", \\"stderr\\": \\"$(base64 -w0 /tmp/err)\\"}"
}
"""
# A small initramfs: just what mounts the root disk (Debian's own holds most modules and
# takes seconds longer to unpack on an emulated CPU).
INITRAMFS_MODULES = "virtio_pci\nvirtio_blk\next4\n"
# The arm64 initramfs's modules: PCI and MMIO virtio, the disk, its file system (whose
# checksums need crc32c), the console.
ARM64_MODULES = "virtio_pci virtio_mmio virtio_blk crc32c_generic ext4 virtio_console"
# The arm64 initramfs, run by busybox: the modules (with what they need, in order), the
# root disk, then the same init as the amd64 guest's. virtio_console carries the results.
ARM64_INITRAMFS_INIT = """#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
for m in $(/bin/busybox cat /modules); do /bin/busybox insmod "/$m"; done
n=0; while [ ! -b /dev/vda ] && [ $n -lt 100 ]; do /bin/busybox sleep 0.1; n=$((n + 1)); done
/bin/busybox mount -t ext4 /dev/vda /root
/bin/busybox umount /dev
exec /bin/busybox switch_root /root /usr/sbin/soundcheck-init
"""


def skip_reason(arch="amd64"):
    reason = debian_root.skip_reason()
    if reason:
        return reason
    own_boot = ["depmod", "cpio"] if arch == "arm64" else []   # see _own_initramfs
    for tool in [MACHINES[arch][0], "mkfs.ext4", "debugfs"] + own_boot:
        if not shutil.which(tool, path=debian_root.PATH):
            return f"{tool} missing (scripts/setup --test installs it)"
    return None


def guest_image(arch="amd64"):
    """Folder with root.img, vmlinuz and initrd.img for ARCH; built when missing or stale.
    The root it is made of is removed once the image holds it: the image is the guest."""
    suffix = "" if arch == "amd64" else "-" + arch
    if arch == "amd64":
        # Debian's own initramfs (most modules, some 35 MB) would be made and never used.
        made_of = ("guest", PACKAGES, {"env": {"INITRD": "No"}})
    else:
        made_of = ("guest" + suffix, ARM64_PACKAGES, {"arch": arch})
    boot = INITRAMFS_MODULES if arch == "amd64" else ARM64_INITRAMFS_INIT + ARM64_MODULES
    stamp = json.dumps(debian_root.want(made_of[1], **made_of[2]), sort_keys=True)
    key = hashlib.sha256((stamp + _init(arch) + boot + " ".join(KEPT_MODULES) + IMAGE_RECIPE).encode()).hexdigest()
    path = os.path.join(debian_root.CACHE, "guest-image" + suffix)
    with debian_root._Lock(path + ".lock"):
        try:
            with open(os.path.join(path, "stamp")) as f:
                if f.read() == key:
                    return path
        except OSError:
            pass
        root = debian_root.ensure_root(made_of[0], made_of[1], **made_of[2])
        started = time.monotonic()
        build = tempfile.mkdtemp(prefix=".guest-image.build-", dir=debian_root.CACHE)
        try:
            _build_image(root, build, arch)
            with open(os.path.join(build, "stamp"), "w") as f:
                f.write(key)
            debian_root.remove(path)
            os.rename(build, path)
        finally:
            debian_root.remove(build)
        debian_root.forget(made_of[0])
        print(f"guest image built in {time.monotonic() - started:.0f} s")
        return path


def _init(arch):
    return INIT.replace("@RESULTS@", MACHINES[arch][2])


def _as_root(argv, **kw):
    return debian_root.run_as_root(argv, check=True, capture_output=True, **kw)


def _build_image(root, out, arch):
    version = sorted(os.listdir(os.path.join(root, "lib/modules")))[-1]
    _keep_modules(root, version, (INITRAMFS_MODULES if arch == "amd64" else ARM64_MODULES).split())
    _as_root(["cp", os.path.join(root, "boot", f"vmlinuz-{version}"), os.path.join(out, "vmlinuz")])
    if arch == "amd64":
        _debian_initramfs(root, out, version)
    else:
        _own_initramfs(root, out, version)
    init = os.path.join(out, "soundcheck-init")
    with open(init, "w") as f:
        f.write(_init(arch))
    used = int(_as_root(["du", "-sm", "--one-file-system", root], text=True).stdout.split()[0])
    image = os.path.join(out, "root.img")
    _as_root(["mkfs.ext4", "-q", "-F", "-L", "guest", "-d", root, image, f"{used + used // 4 + 128}M"])
    _as_root(["debugfs", "-w", "-R", f"write {init} usr/sbin/soundcheck-init", image])
    _as_root(["debugfs", "-w", "-R", "sif usr/sbin/soundcheck-init mode 0100755", image])
    os.remove(init)
    # Whoever boots it reads it (the kernel is root's alone in the root).
    if os.geteuid() != 0:
        _as_root(["chown", "-R", f"{userns.USER_ID}:{userns.USER_ID}", out])


def _module_needs(modules):
    with open(os.path.join(modules, "modules.dep")) as f:
        needs = {k: v.split() for k, v in (line.split(":", 1) for line in f)}
    return needs, {os.path.basename(k).split(".")[0].replace("-", "_"): k for k in needs}


def _keep_modules(root, version, boot_modules):
    """Only the kernel's modules that a guest loads stay in its root: the sound drivers
    (a codec's loads by its alias as the card is probed), what reaches the disks and the
    console, and what these need; the rest (some 300 MB) goes, and depmod lists what is
    left (the guest's modprobe reads it too)."""
    modules = os.path.join(root, "lib/modules", version)
    # An unpacked root has no modules.dep yet.
    _as_root(["depmod", "-b", root, version])
    needs, names = _module_needs(modules)
    kept = set()

    def keep(module):
        if module not in kept:
            kept.add(module)
            for dep in needs[module]:
                keep(dep)
    for module in needs:
        if module.startswith("kernel/sound/") or os.path.basename(module).split(".")[0] in KEPT_MODULES:
            keep(module)
    for name in boot_modules:
        if name in names:
            keep(names[name])
    gone = sorted(set(needs) - kept)
    listing = os.path.join(os.path.dirname(root), f".{os.path.basename(root)}.gone")
    with open(listing, "w") as f:
        f.write("".join(os.path.join(modules, m) + "\0" for m in gone))
    try:
        _as_root(["sh", "-c", 'xargs -0 rm -f < "$1"', "sh", listing])
    finally:
        os.remove(listing)
    _as_root(["depmod", "-b", root, version])


def _debian_initramfs(root, out, version):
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


def _plain_module(modules, module, tree):
    """Copies MODULE (a path in the folder MODULES) into TREE, unpacked when it is
    compressed; its path there."""
    unpack = {".xz": ["xz", "-dc"], ".zst": ["zstd", "-dcq"], ".gz": ["gzip", "-dc"]}
    base, ext = os.path.splitext(module)
    plain = base if ext in unpack else module
    os.makedirs(os.path.dirname(os.path.join(tree, plain)), exist_ok=True)
    if ext in unpack:
        with open(os.path.join(tree, plain), "wb") as f:
            subprocess.run(unpack[ext] + [os.path.join(modules, module)], stdout=f, check=True)
    else:
        shutil.copy(os.path.join(modules, module), os.path.join(tree, plain))
    return plain


def _own_initramfs(root, out, version):
    """busybox and the modules to mount the root (modules.dep: see _keep_modules) go in a
    cpio."""
    modules = os.path.join(root, "lib/modules", version)
    needs, names = _module_needs(modules)
    # A newer kernel builds some of them in.
    builtin = os.path.join(modules, "modules.builtin")
    with open(builtin) if os.path.exists(builtin) else open(os.devnull) as f:
        built_in = {os.path.basename(line.strip()).split(".")[0].replace("-", "_") for line in f}
    order = []

    def load(module):
        for dep in reversed(needs[module]):
            load(dep)
        if module not in order:
            order.append(module)
    for name in ARM64_MODULES.split():
        if name not in built_in:
            load(names[name])
    tree = os.path.join(out, "initramfs")
    # busybox's insmod takes plain modules: a newer kernel's compressed ones are unpacked.
    order = [_plain_module(modules, m, tree) for m in order]
    os.makedirs(os.path.join(tree, "bin"))
    for d in ("dev", "root"):
        os.makedirs(os.path.join(tree, d))
    shutil.copy(os.path.join(root, "bin/busybox"), os.path.join(tree, "bin/busybox"))
    with open(os.path.join(tree, "modules"), "w") as f:
        f.write("\n".join(order) + "\n")
    with open(os.path.join(tree, "init"), "w") as f:
        f.write(ARM64_INITRAMFS_INIT)
    os.chmod(os.path.join(tree, "init"), 0o755)
    subprocess.run("find . | cpio -o -H newc --quiet -R 0:0 | gzip -9n > ../initrd.img", shell=True,
                   cwd=tree, check=True)
    shutil.rmtree(tree)


class Boot:
    """One boot of the guest with PAYLOAD (a folder with a "run" script) on its second disk.
    card=False boots it with no sound card at all."""

    def __init__(self, image, payload, card=True, arch="amd64"):
        self.image, self.payload, self.card, self.arch = image, payload, card, arch
        self.dir = tempfile.mkdtemp(prefix="soundcheck-guest-")
        self.wav = os.path.join(self.dir, "card.wav")
        self.results = self.console = ""
        self.seconds = None

    def command(self):
        disk = os.path.join(self.dir, "payload.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-d", self.payload, disk, "64M"], check=True,
                       capture_output=True)
        qemu, console, _ = MACHINES[self.arch]
        results = os.path.join(self.dir, "results.log")
        # An arm64 board: the virt machine with a Cortex-A57 (the emulated CPU that costs
        # least), its one serial port for the kernel, a virtio console for the results.
        machine = {"amd64": ["-serial", f"file:{results}"],
                   "arm64": ["-M", "virt", "-cpu", "cortex-a57", "-device", "virtio-serial-pci",
                             "-chardev", f"file,id=results,path={results}",
                             "-device", "virtconsole,chardev=results"]}[self.arch]
        argv = [qemu, "-accel", "tcg", "-m", "512", "-smp", "1",
                "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
                "-kernel", os.path.join(self.image, "vmlinuz"),
                "-initrd", os.path.join(self.image, "initrd.img"),
                "-append", f"root=/dev/vda rw console={console} init=/sbin/soundcheck-init panic=1 "
                           "quiet loglevel=3",
                "-drive", f"file={os.path.join(self.image, 'root.img')},format=raw,if=virtio,snapshot=on",
                "-drive", f"file={disk},format=raw,if=virtio",
                "-serial", f"file:{os.path.join(self.dir, 'console.log')}"] + machine
        if self.card:
            argv += ["-audiodev", f"wav,id=snd0,path={self.wav},out.frequency={RATE},out.channels=2",
                     "-device", "intel-hda", "-device", "hda-output,audiodev=snd0"]
        return argv

    def run(self, timeout=300):
        started = time.monotonic()
        # The emulator stands in for a board whose card keeps its own time: on a busy
        # machine, left behind other work, the card's output is lost whole buffers at a time
        # and says nothing of the program.
        p = subprocess.run(self.command(), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout, preexec_fn=priorities.ahead_of_other_work)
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

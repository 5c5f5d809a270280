"""The Debian package: built by CPack with Debian's build flags (scripts/package), read back
with dpkg-deb, checked by lintian, and installed with apt into a fresh Debian root of the
machine's release, where soundcheck runs from PATH and man finds its page.

The arm64 package (--arch arm64, cross-built) is checked the same way, and installed by dpkg
into the emulated arm64 machine of the bare-card test, where soundcheck runs from PATH.

usage: package_test.py [--arch arm64] SOURCE_DIR BUILD_DIR (exits 77 when a tool it needs is
missing)"""
import base64
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian_root  # noqa: E402
import guest_vm  # noqa: E402
import skip_main  # noqa: E402

NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                        text=True).stdout.strip()
ARCH = NATIVE
if sys.argv[1] == "--arch":
    ARCH = sys.argv.pop(2)
    sys.argv.pop(1)
SOURCE, BUILD = sys.argv.pop(1), sys.argv.pop(1)
MACHINE = {"amd64": "x86-64", "arm64": "ARM aarch64"}[ARCH]   # as file(1) names it
with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(soundcheck VERSION (\S+)", f.read()).group(1)
TOOLS = {"cmake": "cmake", "cpack": "cmake", "dpkg-deb": "dpkg", "dpkg-shlibdeps": "dpkg-dev",
         "dpkg-buildflags": "dpkg-dev", "lintian": "lintian", "file": "file"}
if ARCH == "arm64":
    TOOLS["aarch64-linux-gnu-g++"] = "crossbuild-essential-arm64"
DEB = None
TIMES = {}


def skip_reason():
    for tool, package in TOOLS.items():
        if not shutil.which(tool):
            return f"{tool} not found ({package}; scripts/setup --test installs it)"
    return None


def timed(name, argv, **kw):
    started = time.monotonic()
    p = subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, **kw)
    TIMES[name] = TIMES.get(name, 0) + time.monotonic() - started
    return p


def output(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


def setUpModule():
    """Builds the package the way Debian builds its own (scripts/package), behind the sound
    tests that CTest runs beside it (nice 10)."""
    global DEB
    DEB = timed("package", ["nice", "-n", "10", os.path.join(SOURCE, "scripts/package"), "--arch", ARCH,
                            BUILD], stdout=subprocess.PIPE, text=True).stdout.strip()
    assert os.path.basename(DEB) == f"soundcheck_{VERSION}_{ARCH}.deb", DEB


def tearDownModule():
    print("times: " + ", ".join(f"{k} {v:.1f} s" for k, v in TIMES.items()), file=sys.stderr)


def fields():
    text = output(["dpkg-deb", "-f", DEB])
    found = {}
    for line in filter(str.strip, text.splitlines()):
        if line[:1].isspace():
            found[key] += "\n" + line
        else:
            key, value = line.split(":", 1)
            found[key] = value.strip()
    return found


def package_names(relation):
    """Package names of a Depends-style field, alternatives included."""
    return [alt.split("(")[0].strip() for part in relation.split(",") for alt in part.split("|")]


class Contents(unittest.TestCase):
    def test_control_fields(self):
        f = fields()
        print("\n".join(f"{k}: {v}" for k, v in f.items()), file=sys.stderr)
        self.assertEqual((f["Package"], f["Version"], f["Architecture"]),
                         ("soundcheck", VERSION, ARCH))
        # From the binary's libraries, and the theme that holds the alert sound. ALSA's
        # library is libasound2t64 from Debian 13 on (its 64-bit time_t transition).
        depends = package_names(f["Depends"])
        for name in ("libcanberra0", "libpulse0", "libc6", "libstdc++6", "sound-theme-freedesktop"):
            self.assertIn(name, depends)
        self.assertTrue({"libasound2", "libasound2t64"} & set(depends), depends)
        self.assertEqual(f["Recommends"], "libasound2-plugins | pipewire-alsa")
        self.assertEqual(f["Suggests"], "libcanberra-pulse")
        self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")

    def test_files(self):
        listing = output(["dpkg-deb", "-c", DEB]).splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, {
            "./usr/bin/soundcheck": "-rwxr-xr-x",
            "./usr/share/man/man1/soundcheck.1.gz": "-rw-r--r--",
            "./usr/share/doc/soundcheck/changelog.gz": "-rw-r--r--",
            "./usr/share/doc/soundcheck/copyright": "-rw-r--r--",
        })
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["dpkg-deb", "-x", DEB, d], check=True)
            self.assertRegex(output(["file", "-b", f"{d}/usr/bin/soundcheck"]),
                             rf"ELF 64-bit .*, {MACHINE}, .*, stripped")
            for page in ("usr/share/man/man1/soundcheck.1.gz",
                         "usr/share/doc/soundcheck/changelog.gz"):
                with open(f"{d}/{page}", "rb") as g:
                    header = g.read(10)
                # gzip -9n: no file name, no time stamp, best compression.
                self.assertEqual((header[3] & 0x08, header[4:8], header[8]), (0, b"\0\0\0\0", 2),
                                 page)
            with gzip.open(f"{d}/usr/share/doc/soundcheck/changelog.gz", "rt") as g:
                self.assertTrue(g.readline().startswith(f"soundcheck ({VERSION}) "))
            with open(f"{d}/usr/share/doc/soundcheck/copyright") as g:
                copyright_file = g.read()
            with open(os.path.join(SOURCE, "LICENSE")) as g:
                licence = g.read()
            self.assertIn("\nLicense: Expat\n", copyright_file)
            self.assertIn("MIT", copyright_file)
            # Every line of the licence's text is there, as the format indents it.
            for line in licence.split("Copyright (c) ", 1)[1].splitlines()[1:]:
                self.assertIn(f"\n {line}\n" if line else "\n .\n", copyright_file)

    def test_lintian_finds_no_error(self):
        started = time.monotonic()
        # Nor a warning: the package is small enough to have none. lintian leaves its
        # mldbm-elf-* files behind in the temporary folder: a private one.
        with tempfile.TemporaryDirectory(prefix="soundcheck-lintian-") as tmp:
            p = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", "--pedantic",
                                "--tag-display-limit", "0", DEB], env=dict(os.environ, TMPDIR=tmp),
                               capture_output=True, text=True, timeout=600)
        TIMES["lintian"] = time.monotonic() - started
        print(f"lintian (exit {p.returncode}):\n{p.stdout}{p.stderr}", file=sys.stderr)
        self.assertEqual(p.returncode, 0)
        self.assertNotRegex(p.stdout, r"(?m)^[EW]: ")


@unittest.skipIf(debian_root.skip_reason(), debian_root.skip_reason())
class Installed(unittest.TestCase):
    """apt installs the package into a copy of a cached root of the machine's release that
    holds man-db and what the package depends on, so that the install itself needs no
    download."""

    @classmethod
    def setUpClass(cls):
        depends = package_names(fields()["Depends"])
        started = time.monotonic()
        # Its manual pages, for man, and apt's lists, for what the Recommends would add.
        cached = debian_root.ensure_root("package", ["man-db"] + depends, keep=("man", "lists"))
        TIMES["cached root"] = time.monotonic() - started
        work = tempfile.mkdtemp(prefix=".package-test-", dir=debian_root.CACHE)
        cls.addClassCleanup(debian_root.remove, work)
        root = os.path.join(work, "root")
        timed("root copy", debian_root.as_root(["cp", "-a", "--reflink=auto", cached, root]))
        shutil.copy(DEB, os.path.join(root, "tmp"))
        # The machine's sound cards stay out of the root, behind an empty folder.
        os.mkdir(os.path.join(work, "no-cards"))
        binds = [(os.path.join(work, "no-cards"), "/dev/snd", True)] if os.path.isdir("/dev/snd") else []
        cls.chroot = debian_root.Chroot(root, binds=binds).__enter__()
        cls.addClassCleanup(cls.chroot.__exit__, None, None, None)
        # What apt would add with the Recommends, before the install without them.
        cls.simulated = cls.chroot.run(["sh", "-c", "cd /tmp && apt-get install -s ./soundcheck_*.deb"],
                                       capture_output=True, text=True)
        install = cls.chroot.run(["sh", "-c", "cd /tmp && apt-get install -y --no-install-recommends"
                                  " ./soundcheck_*.deb"], env={"DEBIAN_FRONTEND": "noninteractive"},
                                 capture_output=True, text=True, timeout=600)
        print("".join(line + "\n" for line in install.stdout.splitlines()
                      if not line.startswith("(Reading database")), install.stderr, file=sys.stderr)
        if install.returncode:
            raise AssertionError(f"apt-get install failed ({install.returncode})")

    def test_runs_from_path(self):
        # A plain user in a root with no sound server and no sound card: nothing can play.
        started = time.monotonic()
        p = self.chroot.run(["soundcheck"], user=debian_root.USER, capture_output=True, timeout=60)
        wall = time.monotonic() - started
        print(f"soundcheck in the root: wall {wall:.2f} s", file=sys.stderr)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"test failed \n", b""))
        self.assertGreaterEqual(wall, 1.95, "the tune's two seconds are kept in silence")
        where = self.chroot.run(["sh", "-c", "command -v soundcheck"], capture_output=True, text=True)
        self.assertEqual(where.stdout, "/usr/bin/soundcheck\n")

    def test_man_finds_the_page(self):
        p = self.chroot.run(["man", "-w", "soundcheck"], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout), (0, "/usr/share/man/man1/soundcheck.1.gz\n"))
        p = self.chroot.run(["whatis", "soundcheck"], capture_output=True, text=True)
        self.assertRegex(p.stdout, r"^soundcheck \(1\) +- \S")

    def test_recommends_are_in_the_archive(self):
        # apt takes the first alternative, PulseAudio's plugin.
        p = self.simulated
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"(?m)^Inst libasound2-plugins ")


# The arm64 guest's root is unpacked, not configured: dpkg's database there knows none of its
# packages, so dpkg is told that the dependencies are there, which the root's files are.
GUEST_RUN = guest_vm.RUN_CASE + """
dpkg --force-depends -i /payload/soundcheck.deb > /tmp/dpkg 2>&1
echo "install {\\"rc\\": $?, \\"log\\": \\"$(base64 -w0 /tmp/dpkg)\\"}"
echo "path $(command -v soundcheck)"
program=soundcheck
run_case "from PATH" /root
"""


@unittest.skipIf(guest_vm.skip_reason(ARCH), guest_vm.skip_reason(ARCH))
class InstalledInGuest(unittest.TestCase):
    """dpkg installs the package in the emulated machine of its architecture (the bare-card
    test's, booted with no sound card), where soundcheck runs from PATH."""

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        image = guest_vm.guest_image(ARCH)
        TIMES["guest image"] = time.monotonic() - started
        payload = tempfile.mkdtemp(prefix="soundcheck-package-guest-")
        cls.addClassCleanup(shutil.rmtree, payload, ignore_errors=True)
        shutil.copy(DEB, os.path.join(payload, "soundcheck.deb"))
        with open(os.path.join(payload, "run"), "w") as f:
            f.write(GUEST_RUN)
        boot = guest_vm.Boot(image, payload, card=False, arch=ARCH)
        cls.addClassCleanup(boot.close)
        boot.run(timeout=600)
        TIMES["guest boot"] = boot.seconds
        cls.results = boot.results
        found = {tag: guest_vm.result_lines(boot.results, tag) for tag in ("install", "case")}
        if not all(found.values()):
            raise AssertionError(f"the guest did not report:\n{boot.results}\n{boot.console}")
        cls.install, cls.ran = found["install"][0], found["case"][0]
        print("dpkg in the guest:\n" + base64.b64decode(cls.install["log"]).decode(), file=sys.stderr)

    def test_dpkg_installs_it(self):
        self.assertEqual(self.install["rc"], 0)

    def test_runs_from_path(self):
        # No sound card in this boot: nothing can play.
        r = self.ran
        out, err = base64.b64decode(r["stdout"]), base64.b64decode(r["stderr"])
        print(f"soundcheck in the guest: wall {r['ms'] / 1000:.2f} s (guest clock)", file=sys.stderr)
        self.assertEqual((r["rc"], out, err), (0, b"test failed \n", b""))
        self.assertGreaterEqual(r["ms"], 1950, "the tune's two seconds are kept in silence")
        self.assertIn("path /usr/bin/soundcheck\n", self.results)


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(77)
    # The machine's own package is installed into a root, another architecture's into its
    # guest: the other class is not this run's to skip.
    del globals()["InstalledInGuest" if ARCH == NATIVE else "Installed"]
    # Without a Debian root, the package is built and checked and only its install is
    # left out: a partial skip.
    skip_main.main()

"""Debian roots for tests, of the machine's own release (Debian 12 bookworm, 13 trixie):
built with debootstrap, cached once per machine, entered with chroot.

    reason = skip_reason()                      # None when roots can be made here
    root = ensure_root("pipewire", ["pipewire", "dbus"])
    with Chroot(root, binds=[(build_dir, "/mnt/build", True)]) as c:
        c.run(["/mnt/build/soundcheck"], user="soundcheck", timeout=30)

Roots live in /var/cache/soundcheck-tests (or $SOUNDCHECK_ROOT_CACHE), one folder per name,
with a stamp that records what the root holds: a root whose stamp does not match the
packages asked for is built again. A build happens in a folder of its own and is renamed into
place only once complete, so an interrupted build is never used. All roots start from one
cached minbase root ("base"). Every root has a plain user "soundcheck". Packages come from
the mirror the machine's own apt sources name, read at run time. A root of another release
(ensure_root(..., suite="bookworm")) comes from the same archive and is cached as NAME-SUITE.
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import time

USER = "soundcheck"
RECIPE = 1   # raise when the way roots are made changes: every cached root is rebuilt
CACHE = os.environ.get("SOUNDCHECK_ROOT_CACHE", "/var/cache/soundcheck-tests")
STAMP = ".soundcheck-root"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def _sources():
    """(uri, suite) pairs of the machine's Debian sources, deb822 and one-line style."""
    found = []
    d = "/etc/apt/sources.list.d"
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if name.endswith(".sources"):
            with open(os.path.join(d, name)) as f:
                for stanza in re.split(r"\n\s*\n", f.read()):
                    fields = {}
                    for line in stanza.splitlines():
                        if line.startswith("#") or ":" not in line or line[0].isspace():
                            continue
                        key, value = line.split(":", 1)
                        fields[key.strip().lower()] = value.split()
                    if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                        found += [(u, s) for u in fields.get("uris", []) for s in fields.get("suites", [])]
    lists = ["/etc/apt/sources.list"]
    if os.path.isdir(d):
        lists += [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.endswith(".list")]
    for path in lists:
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    words = re.sub(r"\[[^]]*\]", " ", line.split("#")[0]).split()
                    if len(words) >= 3 and words[0] == "deb":
                        found.append((words[1], words[2]))
    return found


def _release():
    """The machine's Debian release by its code name (os-release, else the apt sources)."""
    try:
        with open("/etc/os-release") as f:
            m = re.search(r"(?m)^VERSION_CODENAME=\"?(\w+)", f.read())
            if m:
                return m.group(1)
    except OSError:
        pass
    for _uri, suite in _sources():
        if "-" not in suite:
            return suite
    return "bookworm"


SUITE = _release()


def archive():
    """The machine's Debian archive: the source of its own release, or None."""
    for uri, suite in _sources():
        if suite == SUITE:
            return uri.rstrip("/")
    return None


def mirror(suite=None):
    """The archive for SUITE (default: the machine's): the one that the sources name for
    it, else the machine's own archive, which carries Debian's other releases too."""
    for uri, named in _sources():
        if named == (suite or SUITE):
            return uri.rstrip("/")
    return archive()


def _security(suite):
    for uri, named in _sources():
        if named in (suite + "-security", SUITE + "-security"):
            return uri.rstrip("/")
    return None


def skip_reason():
    """Why Debian roots cannot be made on this machine, or None."""
    if os.geteuid() != 0:
        return "not root: building and entering a Debian root needs root"
    for tool in ("debootstrap", "chroot", "mount", "umount"):
        if not shutil.which(tool, path=PATH):
            return f"{tool} missing (scripts/setup --test installs it)"
    if archive() is None:
        return f"no Debian {SUITE} mirror in the machine's apt sources"
    return None


class _Lock:
    def __init__(self, path):
        self.path = path

    def __enter__(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def _mounts_under(path):
    path = os.path.realpath(path)
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == path or point.startswith(path + "/"):
                points.append(point)
    return points


def _unmount_all(path):
    for point in sorted(_mounts_under(path), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True)


def _remove(path):
    """Removes a root folder without ever following a mount out of it."""
    if os.path.lexists(path):
        _unmount_all(path)
        subprocess.run(["rm", "-rf", "--one-file-system", path], check=True)


def _stamp(path):
    try:
        with open(os.path.join(path, STAMP)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _want(packages, env, suite, arch=None):
    want = {"suite": suite, "recipe": RECIPE, "packages": sorted(set(packages))}
    if env:
        want["env"] = env
    if arch:
        want["arch"] = arch
    return want


def _debootstrap(target, log, suite):
    subprocess.run(["debootstrap", "--variant=minbase", suite, target, mirror(suite)],
                   stdout=log, stderr=subprocess.STDOUT, check=True, env={"PATH": PATH})
    lines = [f"deb {mirror(suite)} {suite} main", f"deb {mirror(suite)} {suite}-updates main"]
    if _security(suite):
        lines.append(f"deb {_security(suite)} {suite}-security main")
    with open(os.path.join(target, "etc/apt/sources.list"), "w") as f:
        f.write("\n".join(lines) + "\n")
    # Packages installed into the root must not start services.
    with open(os.path.join(target, "usr/sbin/policy-rc.d"), "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(os.path.join(target, "usr/sbin/policy-rc.d"), 0o755)
    for argv in (["useradd", "--create-home", "--shell", "/bin/sh", USER], ["apt-get", "clean"]):
        subprocess.run(["chroot", target] + argv, stdout=log, stderr=subprocess.STDOUT, check=True,
                       env={"PATH": PATH})


# Libraries renamed by Debian 13's 64-bit time_t transition. apt takes the old names for
# the new packages, which provide them; debootstrap does not.
_T64 = {"libasound2": "libasound2t64"}


def _names_of_release(packages, suite):
    if suite in ("bullseye", "bookworm"):
        return packages
    return [_T64.get(p, p) for p in packages]


def _unpack_foreign(target, arch, packages, log, suite):
    """debootstrap's first stage for ARCH, then every package it fetched unpacked as well:
    the files of a root whose programs run only in an emulator or an emulated machine, so
    that no package's scripts can run while it is made."""
    packages = _names_of_release(packages, suite)
    subprocess.run(["debootstrap", "--foreign", f"--arch={arch}", "--variant=minbase",
                    "--include=" + ",".join(sorted(set(packages))), suite, target, mirror(suite)],
                   stdout=log, stderr=subprocess.STDOUT, check=True, env={"PATH": PATH})
    archives = os.path.join(target, "var/cache/apt/archives")
    for deb in sorted(n for n in os.listdir(archives) if n.endswith(".deb")):
        # The root's /lib and /bin are links into /usr, to be kept as links.
        subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -x --keep-directory-symlink -C '{target}'",
                       shell=True, cwd=archives, stdout=log, stderr=subprocess.STDOUT, check=True)
        os.remove(os.path.join(archives, deb))
    # The accounts and groups base-passwd's script would make (ALSA's dmix wants "audio").
    for name in ("passwd", "group"):
        shutil.copy(os.path.join(target, f"usr/share/base-passwd/{name}.master"),
                    os.path.join(target, "etc", name))
    # The first stage points /proc at the machine's own, for a chroot; a booted root mounts its own.
    proc = os.path.join(target, "proc")
    if os.path.islink(proc):
        os.remove(proc)
        os.mkdir(proc, 0o555)


def _install(target, packages, log, extra_env):
    shutil.copy("/etc/resolv.conf", os.path.join(target, "etc/resolv.conf"))
    env = {"DEBIAN_FRONTEND": "noninteractive", **(extra_env or {})}
    with Chroot(target, lock=False) as c:
        for argv in (["apt-get", "update"],
                     ["apt-get", "install", "-y", "--no-install-recommends"] + sorted(set(packages)),
                     ["apt-get", "clean"]):
            c.run(argv, env=env, stdout=log, stderr=subprocess.STDOUT, check=True, timeout=1800)


def ensure_root(name, packages, env=None, suite=None, arch=None):
    """Path of the cached root NAME holding PACKAGES (and minbase); built when missing or
    when it holds another list. ENV: variables for the installation (say INITRD=No, for
    a kernel that needs no initramfs of Debian's). SUITE: a Debian release other than the
    machine's. ARCH: another architecture than the machine's (say "arm64"), whose packages
    are only unpacked, not configured (no user either; see _unpack_foreign). Building takes
    a minute or two; the log is NAME.log beside it."""
    reason = skip_reason()
    if reason:
        raise RuntimeError(reason)
    suite = suite or SUITE
    if suite != SUITE:
        name += "-" + suite
    path = os.path.join(CACHE, name)
    base_name = "base" if suite == SUITE else "base-" + suite
    want = _want(packages if name != base_name else [], env, suite, arch)
    with _Lock(path + ".lock"):
        if _stamp(path) == want:
            return path
        for stale in os.listdir(CACHE):
            if stale.startswith(f".{name}.build-") or stale.startswith(f".{name}.old-"):
                _remove(os.path.join(CACHE, stale))
        base = None if name == base_name or arch else ensure_root("base", [], suite=suite)
        build = os.path.join(CACHE, f".{name}.build-{os.getpid()}")
        started = time.monotonic()
        with open(path + ".log", "w") as log:
            try:
                if arch:
                    _unpack_foreign(build, arch, packages, log, suite)
                elif base is None:
                    _debootstrap(build, log, suite)
                else:
                    subprocess.run(["cp", "-a", "--reflink=auto", base, build], check=True)
                    os.remove(os.path.join(build, STAMP))
                    _install(build, packages, log, env)
                with open(os.path.join(build, STAMP), "w") as f:
                    json.dump(want, f)
            except BaseException:
                _remove(build)
                raise
            print(f"root {name} built in {time.monotonic() - started:.0f} s", file=log)
        if os.path.lexists(path):
            old = os.path.join(CACHE, f".{name}.old-{os.getpid()}")
            os.rename(path, old)
            os.rename(build, path)
            _remove(old)
        else:
            os.rename(build, path)
        return path


def _ids(root, user):
    with open(os.path.join(root, "etc/passwd")) as f:
        for line in f:
            fields = line.split(":")
            if fields[0] == user:
                return int(fields[2]), int(fields[3]), fields[5]
    raise KeyError(f"no user {user} in {root}")


class Chroot:
    """Enters ROOT: mounts /proc, /sys and /dev in it, and BINDS, a list of
    (host path, path inside, read_only) or (host path, path inside); undoes all of it on
    exit, after ending whatever still runs inside. One user of a root at a time."""

    def __init__(self, root, binds=(), lock=True):
        self.root = os.path.realpath(root)
        self.binds = [tuple(b) + (False,) * (3 - len(b)) for b in binds]
        self.lock = _Lock(self.root + ".lock") if lock else None
        self.mounted = []

    def _inside(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _mount(self, argv, point, read_only=False):
        os.makedirs(point, exist_ok=True)
        subprocess.run(["mount"] + argv + [point], check=True)
        self.mounted.append(point)
        # Unmounting a submount must not reach the machine's own /dev.
        subprocess.run(["mount", "--make-rslave", point], check=True)
        if read_only:
            subprocess.run(["mount", "-o", "remount,bind,ro", point], check=True)

    def __enter__(self):
        if self.lock:
            self.lock.__enter__()
        try:
            self._mount(["-t", "proc", "proc"], self._inside("/proc"))
            self._mount(["-t", "sysfs", "sysfs"], self._inside("/sys"))
            self._mount(["--rbind", "/dev"], self._inside("/dev"))
            for host, inside, read_only in self.binds:
                point = self._inside(inside)
                if os.path.isdir(host):
                    os.makedirs(point, exist_ok=True)
                elif not os.path.exists(point):
                    os.makedirs(os.path.dirname(point), exist_ok=True)
                    open(point, "w").close()
                self._mount(["--rbind", host], point, read_only)
        except BaseException:
            self.__exit__()
            raise
        return self

    def _processes_inside(self):
        """The processes whose root is this one, known by the directory itself: by its path
        a suite run in a chroot would also take the same root of a suite run outside it
        (outside its own root, /proc gives a process's root by the machine's path)."""
        try:
            me = os.stat(self.root)
        except OSError:
            return []
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                theirs = os.stat(f"/proc/{pid}/root")
            except OSError:
                continue
            if (theirs.st_dev, theirs.st_ino) == (me.st_dev, me.st_ino):
                found.append(int(pid))
        return found

    def __exit__(self, *exc):
        try:
            for pid in self._processes_inside():
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
            while self._processes_inside() and time.monotonic() < deadline:
                time.sleep(0.05)
            for point in reversed(self.mounted):
                if subprocess.run(["umount", "-R", point], capture_output=True).returncode:
                    subprocess.run(["umount", "-R", "-l", point], capture_output=True)
            self.mounted = []
        finally:
            if self.lock:
                self.lock.__exit__()

    def command(self, argv, user=None, env=None):
        """(argv, environment) that run ARGV inside as USER (None: root). The environment
        is a clean one (PATH, HOME, USER, LANG) plus ENV."""
        if user is None:
            identity, home, name = [], "/root", "root"
        else:
            uid, gid, home = _ids(self.root, user)
            identity, name = [f"--userspec={uid}:{gid}", f"--groups={gid}"], user
        full = {"PATH": PATH, "HOME": home, "USER": name, "LOGNAME": name, "LANG": "C.UTF-8"}
        full.update(env or {})
        return ["chroot"] + identity + [self.root] + list(argv), full

    def popen(self, argv, user=None, env=None, **kw):
        argv, full = self.command(argv, user, env)
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(argv, env=full, **kw)

    def run(self, argv, user=None, env=None, timeout=60, **kw):
        argv, full = self.command(argv, user, env)
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(argv, env=full, timeout=timeout, **kw)

    def path(self, inside):
        """The host's path of a file inside the root."""
        return self._inside(inside)


if __name__ == "__main__":
    # python3 tests/debian_root.py NAME PACKAGE...: builds (or finds) a root, prints its path.
    import sys
    print(skip_reason() or ensure_root(sys.argv[1], sys.argv[2:]))

"""Debian roots for tests, of the machine's own release (Debian 12 bookworm, 13 trixie):
built with mmdebstrap, cached once per user, entered with chroot. Root builds and enters them
as it is; an ordinary user does the same as root of a user namespace of their own
(userns.py), where the root's files belong to their subordinate ids and its plain user is
they themself.

    reason = skip_reason()                      # None when roots can be made here
    root = ensure_root("pipewire", ["pipewire", "dbus"])
    with Chroot(root, binds=[(build_dir, "/mnt/build", True)]) as c:
        c.run(["/mnt/build/soundcheck"], user="soundcheck", timeout=30)

Roots live in the cache (CACHE: /var/cache/soundcheck-tests for root, the XDG cache folder's
soundcheck-tests for anyone else, or $SOUNDCHECK_ROOT_CACHE), one folder per name, with a
stamp beside it (NAME.stamp) that records what the root holds: a root whose stamp does not
match the packages asked for is built again. A build happens in a folder of its own and is
renamed into place only once complete, so an interrupted build is never used. Every root
has a plain user "soundcheck" (uid 1000). Packages come from the mirror the machine's own
apt sources name, read at run time. A root of another release (ensure_root(...,
suite="bookworm")) comes from the same archive and is cached as NAME-SUITE.
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import time

import userns

USER = "soundcheck"
RECIPE = 3   # raise when the way roots are made changes: every cached root is rebuilt
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def default_cache():
    """Where the roots and guests are kept: root's where root keeps caches, anyone else's
    in their XDG cache folder."""
    if os.geteuid() == 0:
        return "/var/cache/soundcheck-tests"
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(home, "soundcheck-tests")


CACHE = os.environ.get("SOUNDCHECK_ROOT_CACHE") or default_cache()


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
    """Why Debian roots cannot be made on this machine, or None. Root makes them as they
    are; anyone else in a user namespace of their own (userns.py)."""
    tools = ["mmdebstrap", "chroot", "mount"] + ([] if os.geteuid() == 0 else ["nsenter"])
    for tool in tools:
        if not shutil.which(tool, path=PATH):
            return f"{tool} missing (scripts/setup --test installs it)"
    why = userns.reason()
    if why:
        return why
    if archive() is None:
        return f"no Debian {SUITE} mirror in the machine's apt sources"
    return None


def as_root(argv):
    """ARGV as root over the cached roots: itself for root, in a namespace for anyone else."""
    return list(argv) if os.geteuid() == 0 else userns.command(argv)


def run_as_root(argv, **kw):
    return subprocess.run(as_root(argv), **kw)


class _Lock:
    """An exclusive lock on PATH; with wait=False, taken only if it is free now (`held`
    says whether it was)."""

    def __init__(self, path, wait=True):
        self.path = path
        self.wait = wait
        self.held = False

    def __enter__(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | (0 if self.wait else fcntl.LOCK_NB))
            self.held = True
        except BlockingIOError:
            pass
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


def remove(path):
    """Removes a root folder without ever following a mount out of it (a namespace's
    mounts end with it)."""
    if os.path.lexists(path):
        if os.geteuid() == 0:
            _unmount_all(path)
        run_as_root(["rm", "-rf", "--one-file-system", path], check=True)


def _stamp(path):
    try:
        with open(path + ".stamp") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def want(packages, env=None, suite=None, arch=None, keep=()):
    """What a root made of these holds: its stamp (see ensure_root)."""
    want = {"suite": suite or SUITE, "recipe": RECIPE, "packages": sorted(set(packages))}
    if env:
        want["env"] = env
    if arch:
        want["arch"] = arch
    if keep:
        want["keep"] = sorted(keep)
    return want


# Libraries renamed by Debian 13's 64-bit time_t transition, for roots whose packages are
# only unpacked (no apt to take the old name for the new package that provides it).
_T64 = {"libasound2": "libasound2t64"}


def _names_of_release(packages, suite):
    if suite in ("bullseye", "bookworm"):
        return packages
    return [_T64.get(p, p) for p in packages]


# What no test reads, left out of every root: the packages' documentation and
# translations, and (unless KEEP says "man") their manual pages; apt's package lists
# (unless KEEP says "lists").
_LEFT_OUT = {"doc": "/usr/share/doc/*", "locale": "/usr/share/locale/*", "info": "/usr/share/info/*",
             "man": "/usr/share/man/*"}
# A root of another architecture is only unpacked: its accounts are base-passwd's (ALSA's
# dmix wants "audio"), and what no test reads goes. (mmdebstrap has the machine's /proc
# mounted in it meanwhile: the hook keeps to one file system.)
_FOREIGN_HOOK = ('for f in passwd group; do cp "$1/usr/share/base-passwd/$f.master" "$1/etc/$f"; done; '
                 'mkdir -p -m 555 "$1/proc"; rm -rf --one-file-system "$1"/usr/share/doc "$1"/usr/share/locale '
                 '"$1"/usr/share/info "$1"/usr/share/man "$1"/var/cache/apt/archives/*.deb')
# Packages installed into a root must not start services; every root has its plain user.
_NATIVE_HOOK = ('printf "#!/bin/sh\\nexit 101\\n" > "$1/usr/sbin/policy-rc.d" && chmod 755 "$1/usr/sbin/policy-rc.d" '
                f'&& chroot "$1" useradd --create-home --uid {userns.USER_ID} --shell /bin/sh {USER}')


def _mmdebstrap(target, log, packages, env, suite, arch, keep):
    """The root in one go: minbase and PACKAGES, installed by apt (as root, or as root of a
    namespace of our own, where mmdebstrap's root mode works as it does for root); another
    architecture's packages only unpacked, so that none of their scripts has to run."""
    mirrors = [f"deb {mirror(suite)} {suite} main", f"deb {mirror(suite)} {suite}-updates main"]
    if _security(suite):
        mirrors.append(f"deb {_security(suite)} {suite}-security main")
    argv = ["mmdebstrap", "--mode=root", "--verbose", "--aptopt=Acquire::Retries=3"]
    if arch:
        packages = _names_of_release(packages, suite)
        argv += [f"--arch={arch}", "--variant=extract", "--extract-hook=" + _FOREIGN_HOOK]
    else:
        argv += ["--variant=minbase", "--customize-hook=" + _NATIVE_HOOK]
        argv += [f"--dpkgopt=path-exclude={p}" for k, p in _LEFT_OUT.items() if k not in keep]
    if "lists" in keep:
        argv += ["--skip=cleanup/apt/lists"]
    # An apt pattern ("?essential") goes alone: mmdebstrap takes a list with one for a pattern.
    names = sorted(p for p in set(packages) if not p.startswith("?"))
    argv += [f"--include={p}" for p in sorted(set(packages) - set(names))]
    argv += ["--include=" + ",".join(names), suite, target] + mirrors
    # /proc for the root's own mount: a namespace's needs a pid namespace of its own.
    argv = as_root(argv if os.geteuid() == 0 else
                   ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"] + argv)
    subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, check=True, timeout=1800,
                   env={"PATH": PATH, **(env or {})})


def ensure_root(name, packages, env=None, suite=None, arch=None, keep=()):
    """Path of the cached root NAME holding PACKAGES (and minbase); built when missing or
    when it holds another list. ENV: variables for the installation (say INITRD=No, for
    a kernel that needs no initramfs of Debian's). SUITE: a Debian release other than the
    machine's. ARCH: another architecture than the machine's (say "arm64"), whose packages
    are only unpacked, not configured (no user either). KEEP: "man" and "lists", kept where
    a test reads them (see _LEFT_OUT). Building takes a minute or less; the log is NAME.log
    beside it."""
    reason = skip_reason()
    if reason:
        raise RuntimeError(reason)
    suite = suite or SUITE
    if suite != SUITE:
        name += "-" + suite
    path = os.path.join(CACHE, name)
    wanted = want(packages, env, suite, arch, keep)
    with _Lock(path + ".lock"):
        if _stamp(path) == wanted and os.path.isdir(path):
            return path
        for stale in os.listdir(CACHE):
            if stale.startswith(f".{name}.build-") or stale.startswith(f".{name}.old-"):
                remove(os.path.join(CACHE, stale))
            # The roots of the first recipe held their stamp inside; their minbase root
            # ("base"), which the others were copied from, is no longer asked for by name.
            # Ours is under the lock we hold; another's is removed only if nobody holds its
            # lock now (whoever holds it may be waiting for ours: waiting for theirs would
            # never end), and otherwise by whoever rebuilds it.
            elif os.path.exists(os.path.join(CACHE, stale, ".soundcheck-root")):
                if stale == name:
                    remove(path)
                    continue
                with _Lock(os.path.join(CACHE, stale) + ".lock", wait=False) as theirs:
                    if theirs.held:
                        remove(os.path.join(CACHE, stale))
        build = os.path.join(CACHE, f".{name}.build-{os.getpid()}")
        started = time.monotonic()
        with open(path + ".log", "w") as log:
            try:
                _mmdebstrap(build, log, packages, env, suite, arch, keep)
            except BaseException:
                remove(build)
                raise
            print(f"root {name} built in {time.monotonic() - started:.0f} s", file=log)
        if os.path.lexists(path):
            old = os.path.join(CACHE, f".{name}.old-{os.getpid()}")
            os.rename(path, old)
            os.rename(build, path)
            remove(old)
        else:
            os.rename(build, path)
        with open(path + ".stamp", "w") as f:
            json.dump(wanted, f)
        return path


def forget(name):
    """Removes the cached root NAME (what was made of it is kept: a guest's image; and its
    build log)."""
    path = os.path.join(CACHE, name)
    with _Lock(path + ".lock"):
        remove(path)
        if os.path.exists(path + ".stamp"):
            os.remove(path + ".stamp")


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
    exit, after ending whatever still runs inside. One user of a root at a time. For anyone
    but root the mounts are made in a namespace of its own, held by a process that sleeps
    there, and every command enters it (nsenter) before its chroot: the namespace's mounts
    end with it."""

    def __init__(self, root, binds=(), lock=True):
        self.root = os.path.realpath(root)
        self.binds = [tuple(b) + (False,) * (3 - len(b)) for b in binds]
        self.lock = _Lock(self.root + ".lock") if lock else None
        self.mounted = []
        self.holder = None
        self.ns = []   # what enters the namespace, in front of a command

    def _inside(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def host_run(self, argv, **kw):
        """ARGV run as root on the machine's side of the root (where its mounts are)."""
        return subprocess.run(self.ns + list(argv), **kw)

    def _mount(self, argv, point, read_only=False):
        self.host_run(["mkdir", "-p", point], check=True)
        self.host_run(["mount"] + argv + [point], check=True)
        self.mounted.append(point)
        # Unmounting a submount must not reach the machine's own /dev.
        self.host_run(["mount", "--make-rslave", point], check=True)
        if read_only:
            self.host_run(["mount", "-o", "remount,bind,ro", point], check=True)

    def __enter__(self):
        if self.lock:
            self.lock.__enter__()
        try:
            if os.geteuid() == 0:
                self._mount(["-t", "proc", "proc"], self._inside("/proc"))
                self._mount(["-t", "sysfs", "sysfs"], self._inside("/sys"))
            else:
                self.holder = subprocess.Popen(userns.command(["sh", "-c", "echo ready; exec sleep infinity"]),
                                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                if self.holder.stdout.readline() != b"ready\n":
                    raise RuntimeError("no user namespace for the root: " + (userns.reason() or "?"))
                self.ns = ["nsenter", "-t", str(self.holder.pid), "-U", "-m", "--"]
                # A namespace of a user sees the machine's processes and devices through
                # the machine's own /proc and /sys.
                self._mount(["--rbind", "/proc"], self._inside("/proc"))
                self._mount(["--rbind", "/sys"], self._inside("/sys"))
            self._mount(["--rbind", "/dev"], self._inside("/dev"))
            for host, inside, read_only in self.binds:
                point = self._inside(inside)
                if os.path.isdir(host):
                    self.host_run(["mkdir", "-p", point], check=True)
                elif not os.path.exists(point):
                    self.host_run(["sh", "-c", 'mkdir -p "${1%/*}" && : > "$1"', "sh", point], check=True)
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
            if self.holder:
                self.holder.kill()
                self.holder.wait()
                self.holder, self.ns = None, []
            for point in reversed(self.mounted if os.geteuid() == 0 else []):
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
        return self.ns + ["chroot"] + identity + [self.root] + list(argv), full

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
    # python3 tests/debian_root.py NAME PACKAGE...: builds (or finds) a root, prints its path;
    # --cache: prints where the roots are kept.
    import sys
    if sys.argv[1:] == ["--cache"]:
        print(CACHE)
    else:
        print(skip_reason() or ensure_root(sys.argv[1], sys.argv[2:]))

"""What root does for the tests (Debian roots, guests' images, another account), done by an
ordinary user in a user namespace of their own, where they are root over their own files
and over the subordinate ids /etc/subuid and /etc/subgid give them; nothing on the machine
changes. The mapping is the same in every namespace, so that a root made in one is whole
in the next:

    inside 0-999      -> the user's subordinate ids 0-999      (a root's system accounts)
    inside 1000       -> the user themself                     (a root's plain user, USER_ID)
    inside 1001-65535 -> the user's subordinate ids 1001-65535 (nobody is 65534)

    python3 userns.py [--uid N --gid N] [--rlimit NAME=N]... -- ARGV...
        runs ARGV in a new user and mount namespace as root (or as N, switched to inside,
        with the limits set after the switch)
    reason()            why this user cannot (None: can), for a skip
    command(argv)       that, for subprocess
"""
import ctypes
import os
import pwd
import resource
import shutil
import subprocess
import sys

USER_ID = 1000     # the plain user of every Debian root (debian_root.USER)
SPAN = 65536       # inner ids mapped: what a root's accounts and nobody need
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
HERE = os.path.abspath(__file__)


def _subordinate(path, uid):
    """The first range of at least SPAN ids that PATH gives the user (by name or number)."""
    names = {str(uid)}
    try:
        names.add(pwd.getpwuid(uid).pw_name)
    except KeyError:
        pass
    try:
        with open(path) as f:
            for line in f:
                fields = line.strip().split(":")
                if len(fields) == 3 and fields[0] in names and int(fields[2]) >= SPAN:
                    return int(fields[1])
    except (OSError, ValueError):
        pass
    return None


def _map(start, own):
    return ["0", str(start), str(USER_ID), str(USER_ID), str(own), "1",
            str(USER_ID + 1), str(start + USER_ID + 1), str(SPAN - USER_ID - 1)]


def host_id(inner, kind="u"):
    """The machine's id for an id inside (for what the machine's /proc shows)."""
    own = os.getuid() if kind == "u" else os.getgid()
    if os.geteuid() == 0:
        return inner
    start = _subordinate("/etc/subuid" if kind == "u" else "/etc/subgid", os.getuid())
    return own if inner == USER_ID else start + inner


def forbidden():
    """Why the kernel will not let this user make a user namespace, or None."""
    p = subprocess.run(["unshare", "--user", "true"], capture_output=True, text=True,
                       env={"PATH": PATH})
    if p.returncode == 0:
        return None
    why = p.stderr.strip().split(": ")[-1] or f"exit {p.returncode}"
    try:
        chrooted = os.stat("/") != os.stat("/proc/1/root")
    except OSError:
        chrooted = False   # only root can tell
    if chrooted:
        return (f"this process runs in a chroot, where no user namespace can be made (unshare "
                f"--user: {why}): a root entered by pivot_root in a mount namespace of its own can")
    limits = []
    for name in ("user/max_user_namespaces", "kernel/unprivileged_userns_clone",
                 "kernel/apparmor_restrict_unprivileged_userns"):
        try:
            with open(f"/proc/sys/{name}") as f:
                limits.append(f"{name.replace('/', '.')} is {f.read().strip()}")
        except OSError:
            pass
    return (f"this machine forbids unprivileged user namespaces (unshare --user: {why}; "
            f"{', '.join(limits)}); an administrator allows them with "
            "`sysctl -w user.max_user_namespaces=10000` (and, where the kernel has them, "
            "kernel.unprivileged_userns_clone=1, kernel.apparmor_restrict_unprivileged_userns=0)")


def reason():
    """Why this user cannot do root's part in a namespace, or None (root needs none)."""
    if os.geteuid() == 0:
        return None
    why = forbidden()
    if why:
        return why
    for tool in ("newuidmap", "newgidmap"):
        if not shutil.which(tool, path=PATH):
            return f"{tool} missing (uidmap; scripts/setup --test installs it)"
    for path in ("/etc/subuid", "/etc/subgid"):
        if _subordinate(path, os.getuid()) is None:
            return (f"no range of {SPAN} subordinate ids for this user in {path} "
                    "(scripts/setup --test adds one)")
    return None


def command(argv, uid=None, gid=None, rlimits=None):
    """ARGV run as root of a new namespace (or as UID:GID inside it, with RLIMITS, a dict
    of resource.RLIMIT_* to a value, set after the switch), for subprocess."""
    head = [sys.executable, HERE]
    if uid is not None:
        head += ["--uid", str(uid), "--gid", str(gid if gid is not None else uid)]
    for kind, value in (rlimits or {}).items():
        head += ["--rlimit", f"{kind}={value}"]
    return head + ["--"] + list(argv)


def _enter(uid, gid, rlimits, argv):
    libc = ctypes.CDLL(None, use_errno=True)
    own_uid, own_gid = os.getuid(), os.getgid()
    sub_uid = _subordinate("/etc/subuid", own_uid)
    sub_gid = _subordinate("/etc/subgid", own_uid)
    if sub_uid is None or sub_gid is None:
        sys.exit(f"userns.py: {reason()}")
    ready, go = os.pipe()
    child = os.fork()
    if child == 0:
        # The map of a namespace is written from outside it, by newuidmap (setuid root),
        # once the parent has made it.
        os.close(go)
        os.read(ready, 1)
        parent = str(os.getppid())
        ok = subprocess.run(["newuidmap", parent] + _map(sub_uid, own_uid)).returncode == 0 and \
            subprocess.run(["newgidmap", parent] + _map(sub_gid, own_gid)).returncode == 0
        os._exit(0 if ok else 1)
    os.close(ready)
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        os.write(go, b"x")
        sys.exit(f"userns.py: unshare: {os.strerror(ctypes.get_errno())}")
    os.write(go, b"x")
    os.close(go)
    _, status = os.waitpid(child, 0)
    if status != 0:
        sys.exit("userns.py: newuidmap or newgidmap refused the mapping")
    os.setgroups([])
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    # What is mounted here stays here.
    subprocess.run(["mount", "--make-rslave", "/"], check=True)
    if uid is not None:
        os.setgroups([])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
    for kind, value in rlimits.items():
        resource.setrlimit(kind, (value, value))
    os.execvpe(argv[0], argv, os.environ)


if __name__ == "__main__":
    args, uid, gid, rlimits = sys.argv[1:], None, None, {}
    while args and args[0] != "--":
        flag, value = args[0], args[1]
        if flag == "--uid":
            uid = int(value)
        elif flag == "--gid":
            gid = int(value)
        elif flag == "--rlimit":
            name, n = value.split("=")
            rlimits[getattr(resource, "RLIMIT_" + name) if not name.isdigit() else int(name)] = int(n)
        args = args[2:]
    _enter(uid, gid, rlimits, args[1:])

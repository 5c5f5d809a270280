"""Runs a command for scripts/test and passes on what it prints, so that the run is never
silent for long: whenever nothing has been said for a while (20 s unless told; held-back
or shortened output does not count), a line says what is still going on.

usage: progress.py [--every SECONDS] [--what TEXT] [--hold | --build | --ctest] -- COMMAND...
  (plain)  the command's output as it comes; in a quiet stretch, "TEXT: still running, 1m20s"
  --hold   the same, but the command's output (and standard error) is held back, and
           shown only if it fails
  --build  a build's output, its "[ 45%] ..." lines at most one in 5 s; in a quiet
           stretch, how far the build has come
  --ctest  CTest's lines as they come (each test as it starts and ends); in a quiet
           stretch, the tests still running, each with how long it has run, how long it
           took last time (CTest's record of earlier runs), and what it runs now (the
           names of the processes it started, scripts by their own names)
The command's standard error is left alone but with --hold; the exit status is the
command's own."""
import json
import os
import re
import selectors
import subprocess
import sys
import time

# Programs that run a script: a process of theirs is named for its script.
INTERPRETERS = {"python3", "python", "sh", "bash", "dash", "perl"}
# Processes that only wait for others, or are too many and too short to be worth a word.
UNSAID = {"sleep", "timeout", "env", "setpriv", "nice", "cat", "tee", "sed", "grep", "awk"}


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 60}m{seconds % 60:02d}s" if seconds >= 60 else f"{seconds}s"


LAST_SAID = [time.monotonic()]


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
    LAST_SAID[0] = time.monotonic()


def processes():
    """pid -> (parent pid, argv) of every process that can be read."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            if not argv:   # a kernel thread, or a process that is ending
                with open(f"/proc/{pid}/comm") as f:
                    argv = [f.read().strip()]
        except (OSError, IndexError, ValueError):
            continue
        found[int(pid)] = (parent, argv)
    return found


def name_of(argv):
    """What a process is called here: a script's name for an interpreter running one from a
    file (or for cmake -P), else the program's (code given inline, as debootstrap's perl -e
    gives it, is no name)."""
    program = os.path.basename(argv[0])
    if re.sub(r"[\d.]+$", "", program) in INTERPRETERS:
        scripts = [a for a in argv[1:] if not a.startswith("-")]
        if scripts and not {"-c", "-e", "-E"} & set(argv[1:argv.index(scripts[0])]):
            return os.path.basename(scripts[0])
    if program in ("cmake", "ctest") and "-P" in argv[:-1]:
        return os.path.basename(argv[argv.index("-P") + 1])
    return program


def doing(pid, table, limit=6):
    """The names of PID's processes below it, breadth first, each once (with a count when
    there are several), at most LIMIT of them."""
    children = {}
    for p, (parent, _) in table.items():
        children.setdefault(parent, []).append(p)
    names, queue = {}, list(children.get(pid, []))
    while queue:
        p = queue.pop(0)
        name = name_of(table[p][1])
        if name not in UNSAID:
            names[name] = names.get(name, 0) + 1
        queue += sorted(children.get(p, []))
    shown = [n if k == 1 else f"{n} x{k}" for n, k in names.items()]
    return ", ".join(shown[:limit] + (["..."] if len(shown) > limit else []))


class Quiet:
    """What to say in a quiet stretch of a plain command."""

    def __init__(self, what, child):
        self.what, self.child, self.started = what, child, time.monotonic()

    def line(self, text):
        say(text)

    def heartbeat(self):
        table = processes()
        now = doing(self.child.pid, table)
        say(f"{self.what}: still running, {clock(time.monotonic() - self.started)}"
            + (f" ({now})" if now else ""))


class Hold(Quiet):
    """A plain command whose output is shown only if it fails."""

    def __init__(self, what, child):
        super().__init__(what, child)
        self.held = []

    def line(self, text):
        self.held.append(text)

    def failed(self):
        for text in self.held:
            say(text)


class Build(Quiet):
    PROGRESS = re.compile(r"^\[\s*(\d+)%\]\s*(.*)")

    def __init__(self, what, child):
        super().__init__(what, child)
        self.percent, self.shown = None, 0.0

    def line(self, text):
        m = self.PROGRESS.match(text)
        if not m:
            if not re.match(r"^(Consolidate compiler generated dependencies|Scanning dependencies)", text):
                say(text)
            return
        self.percent = int(m.group(1))
        if time.monotonic() - self.shown >= 5 or self.percent == 100:
            say(f"{self.what}: {self.percent}%, {clock(time.monotonic() - self.started)}: {m.group(2)}")
            self.shown = time.monotonic()

    def heartbeat(self):
        table = processes()
        far = f"{self.percent}%" if self.percent is not None else "starting"
        now = doing(self.child.pid, table)
        say(f"{self.what}: {far}, {clock(time.monotonic() - self.started)}" + (f" ({now})" if now else ""))


class CTest(Quiet):
    START = re.compile(r"^\s*Start\s+\d+: (\S+)\s*$")
    END = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (\S+) ")

    def __init__(self, what, argv):
        """Lists the tests before CTEST_ARGV runs: CTest's listing rewrites its log, and
        beside a run it would cut what the run has written there so far."""
        self.running, self.done, self.total = {}, 0, None
        test_dir = argv[argv.index("--test-dir") + 1] if "--test-dir" in argv[:-1] else "."
        self.commands = self._commands(argv[0], test_dir)
        self.last_time = self._costs(test_dir)
        self.what = what

    def watch(self, child):
        super().__init__(self.what, child)
        return self

    @staticmethod
    def _commands(ctest, test_dir):
        """A test's command (as CTest starts it) -> the test's name."""
        try:
            listing = subprocess.run([ctest, "--test-dir", test_dir, "--show-only=json-v1"],
                                     capture_output=True, text=True, timeout=60).stdout
            return {tuple(t["command"][1:]) + (os.path.basename(t["command"][0]),): t["name"]
                    for t in json.loads(listing)["tests"] if t.get("command")}
        except (OSError, ValueError, KeyError, subprocess.SubprocessError):
            return {}

    @staticmethod
    def _costs(test_dir):
        """Test name -> its mean time in earlier runs, from CTest's cost data."""
        found = {}
        try:
            with open(os.path.join(test_dir, "Testing/Temporary/CTestCostData.txt")) as f:
                for row in f:
                    if row.startswith("---"):
                        break
                    fields = row.split()
                    if len(fields) == 3:
                        found[fields[0]] = float(fields[2])
        except (OSError, ValueError):
            pass
        return found

    def line(self, text):
        say(text)
        m = self.START.match(text)
        if m:
            self.running[m.group(1)] = time.monotonic()
            return
        m = self.END.match(text)
        if m:
            self.done, self.total = int(m.group(1)), int(m.group(2))
            self.running.pop(m.group(3), None)

    def heartbeat(self):
        table = processes()
        tests = {}   # test name -> its process
        for pid, (parent, argv) in table.items():
            if parent == self.child.pid:
                name = self.commands.get(tuple(argv[1:]) + (os.path.basename(argv[0]),))
                if name:
                    tests[name] = pid
        of = f" of {self.total}" if self.total else ""
        say(f"{self.what}: {time.strftime('%H:%M:%S')}, {self.done}{of} done, "
            f"{len(self.running)} running:")
        for name, since in sorted(self.running.items(), key=lambda item: item[1]):
            last = self.last_time.get(name)
            took = f" (last time {clock(last)})" if last and last >= 1 else ""
            now = doing(tests[name], table) if name in tests else ""
            say(f"  {name} {clock(time.monotonic() - since)}{took}" + (f": {now}" if now else ""))


def main(args):
    every, what, kind = 20.0, None, Quiet
    while args and args[0] != "--":
        option = args.pop(0)
        if option == "--every":
            every = float(args.pop(0))
        elif option == "--what":
            what = args.pop(0)
        elif option in ("--hold", "--build", "--ctest"):
            kind = {"--hold": Hold, "--build": Build, "--ctest": CTest}[option]
        else:
            sys.exit(f"progress.py: unknown option {option}")
    argv = args[1:]
    if not argv:
        sys.exit(__doc__)
    what = what or {Build: "building", CTest: "ctest"}.get(kind, os.path.basename(argv[0]))
    # Held output is all of it, standard error too.
    listed = CTest(what, argv) if kind is CTest else None
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT if kind is Hold else None)
    talk = listed.watch(child) if listed else kind(what, child)
    selector = selectors.DefaultSelector()
    selector.register(child.stdout, selectors.EVENT_READ)
    pending = b""
    try:
        while True:
            # Quiet is what this says, not what the command prints: some of that is held back.
            if time.monotonic() - LAST_SAID[0] >= every:
                talk.heartbeat()
            if not selector.select(timeout=max(0.1, LAST_SAID[0] + every - time.monotonic())):
                continue
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                talk.line(line.decode(errors="replace"))
        if pending:
            talk.line(pending.decode(errors="replace"))
        status = child.wait()
        if status and isinstance(talk, Hold):
            talk.failed()
        return status
    except KeyboardInterrupt:
        child.wait()
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""soundcheck under resource limits and as a service account, on a real sound server
(PulseAudio, or pipewire-pulse)
whose sink is recorded. Every run exits 0, prints nothing on stderr, ends in bounded time,
and its verdict matches the recording: "test passed " exactly when the alert is heard and
the tune has a device to sound on (some of it is heard)."""
import grp
import os
import pwd
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile as sf

import skip_main
import userns
from busy_cores import BusyCores, TimeWithheld
from capture_analysis import TUNE, analyse, kept_if_wrong, summary
from heard import alert_heard, alert_level, tune_heard
from pulse_server import PulseServer
from server_account import NEEDS_SERVER, VERDICT_BOUND_S, open_to_everyone
from sound_theme import theme_env

PROGRAM = sys.argv.pop(1)
# An unprivileged identity every Debian machine has; its home is /nonexistent, so the runs
# get a private one.
USER, GROUP = "nobody", "nogroup"
TUNE_HZ = [hz for hz, _ in TUNE]
# The tune's 2 s and the program's own bounds on a sound system that does not answer (the
# alert's answer may take 3 s), with room for a slow machine: a run past this is hanging.
WALL_S = 10

# What can still play under each limit, found by playing the tune with paplay and with
# sox's play through ALSA's default device (the program's own path) under the same limit:
#   "all": nothing stands in the way, the whole tune is heard; "last": one stream fits,
#   so the tune can start once the alert's stream is closed, and at least its last tone
#   (1 s) is heard whole; None: no player can play, nothing is required of the tune.
# Each stream through ALSA's pulse plugin takes 7-8 descriptors, and each connection of
# libpulse maps a 64 MiB memory pool: paplay needs 10 descriptors and 300 MB of address
# space, sox through ALSA 12 and 400 MB; neither plays at 200 MB. ALSA's pulse plugin and
# libcanberra play from a thread of their own: with no thread to be had nothing plays.
MiB = 1 << 20
CASES = [  # name, limits, as the plain user, environment changes, what can play
    ("ulimit -n 8", {resource.RLIMIT_NOFILE: 8}, False, {}, None),
    ("ulimit -n 12", {resource.RLIMIT_NOFILE: 12}, False, {}, "last"),
    ("ulimit -n 16", {resource.RLIMIT_NOFILE: 16}, False, {}, "last"),
    ("ulimit -n 20", {resource.RLIMIT_NOFILE: 20}, False, {}, "last"),
    ("address space 50 MB", {resource.RLIMIT_AS: 50 * MiB}, False, {}, None),
    ("address space 70 MB", {resource.RLIMIT_AS: 70 * MiB}, False, {}, None),
    ("address space 90 MB", {resource.RLIMIT_AS: 90 * MiB}, False, {}, None),
    # The number of the user's tasks allowed beyond those it already runs: 0 lets no
    # thread start, 2 lets two start and no more.
    ("no thread can start", {resource.RLIMIT_NPROC: 0}, True, {}, None),
    ("two threads at most", {resource.RLIMIT_NPROC: 2}, True, {}, None),
    # Like nobody: a home that does not exist, no runtime directory, a system-wide server.
    ("service account", {}, True, {"HOME": "/nonexistent", "XDG_RUNTIME_DIR": None}, "all"),
]


def user_tasks(uid):
    """How many tasks (threads included) the user runs: what RLIMIT_NPROC counts."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                if os.stat(f"/proc/{pid}/task/{task}").st_uid == uid:
                    count += 1
        except OSError:
            pass
    return count


def limits_for(limits, user):
    """LIMITS as they are set for USER: the tasks it may start beyond those its uid (the
    machine's, for one mapped in a namespace) already runs, and the run itself."""
    tasks = user_tasks(userns.host_id(user.pw_uid)) + 1 if user else 0
    return {kind: value + tasks if kind == resource.RLIMIT_NPROC else value
            for kind, value in limits.items()}


def as_root(argv):
    """ARGV with the power to hand files to the user: root's own, or a namespace's."""
    return argv if os.geteuid() == 0 else userns.command(argv)


def preexec(limits, user):
    def apply():
        for kind, value in limits_for(limits, user).items():
            resource.setrlimit(kind, (value, value))
        if user:
            os.setgroups([])
            os.setgid(grp.getgrnam(GROUP).gr_gid)
            os.setuid(user.pw_uid)
    return apply


def honest_verdict(path):
    """The line the recording calls for, and why."""
    alert, tune = alert_heard(alert_level(path)), tune_heard(path)
    why = f"the alert was {'' if alert else 'not '}heard, the tune {'' if tune else 'not '}heard"
    return (b"test passed \n" if alert and tune else b"test failed \n"), why


def heard_tones(path):
    """The tones heard, measured: the whole tune, or the longest end of it that was heard
    (a run that could open its device only late joins the tune where it then is)."""
    for first in range(len(TUNE)):
        tones = analyse(path, TUNE[first:])["tones"]
        if len(tones) == len(TUNE) - first and all(abs(t["hz"] - t["nominal_hz"]) < 2 for t in tones):
            return tones
    return []


def where_sound_is(path):
    """The recording's length and the stretches of it that hold sound, in seconds."""
    x, rate = sf.read(path, dtype="float64", always_2d=True)
    step = rate // 100
    x = x.mean(axis=1)[:len(x) // step * step].reshape(-1, step)
    loud = np.sqrt((x ** 2).mean(axis=1)) > 0.01
    edges = np.flatnonzero(np.diff(np.concatenate(([0], loud.astype(int), [0]))))
    spans = [f"{a / 100:.2f}-{b / 100:.2f}" for a, b in zip(edges[::2], edges[1::2])]
    return f"{len(x) / 100:.2f} s long, sound at {', '.join(spans[:8]) or 'none'}"


@unittest.skipUnless(*NEEDS_SERVER)
class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="soundcheck-limits-")
        os.chmod(cls.work, 0o755)
        # Where a plain user can run it and read the theme.
        cls.program = shutil.copy(PROGRAM, cls.work)
        cls.theme = theme_env(os.path.join(cls.work, "theme"))
        subprocess.run(["chmod", "-R", "a+rX", cls.work], check=True)
        cls.server = PulseServer(running=True).start()
        print(f"on {cls.server.kind}", file=sys.stderr)
        open_to_everyone(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        # The user's home is theirs: in a namespace, only its root can remove it.
        subprocess.run(as_root(["rm", "-rf", cls.work]), check=True)

    def run_case(self, limits, as_user, changes):
        user = None
        if as_user:
            # Root switches to the user; anyone else runs the program as the user mapped
            # in a user namespace of their own, where the user's uid is one of theirs.
            reason = userns.reason()
            if reason:
                self.skipTest(f"the unprivileged user '{USER}' needs root or a user namespace: {reason}")
            user = pwd.getpwnam(USER)
        env = dict(self.server.env(), **self.theme)
        if user:
            # A home of the user's own, with the server's ALSA settings.
            home = os.path.join(self.work, "home")
            if not os.path.isdir(home):
                os.makedirs(home)
                shutil.copy(os.path.join(self.server.home, ".asoundrc"), home)
                subprocess.run(as_root(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", home]), check=True)
            env["HOME"] = home
        # A service account has no cache of its own either.
        for key, value in dict(changes, **({"XDG_CACHE_HOME": None} if "HOME" in changes else {})).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        capture = os.path.join(self.work, "capture.wav")
        recorder = self.server.record(capture)
        started = time.monotonic()
        argv, apply = [self.program], preexec(limits, user)
        if user and os.geteuid() != 0:
            argv, apply = userns.command(argv, user.pw_uid, user.pw_gid, limits_for(limits, user)), None
        p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           preexec_fn=apply, timeout=WALL_S * 3)
        wall = time.monotonic() - started
        self.server.stop_recording(recorder)
        return p, wall, capture

    def test_limits(self):
        for name, limits, as_user, changes, can_play in CASES:
            with self.subTest(name):
                p, wall, capture = self.run_case(limits, as_user, changes)
                tones, alert, (verdict, why) = heard_tones(capture), alert_level(capture), honest_verdict(capture)
                heard = [(t["nominal_hz"], round(t["length_ms"])) for t in tones]
                print(f"{name}: {p.stdout!r}, exit {p.returncode}, wall {wall:.3f} s, "
                      f"alert level {alert:.3f}, tones heard {heard}, stderr {p.stderr[:160]!r}",
                      file=sys.stderr)
                whole = [t["nominal_hz"] for t in tones] == TUNE_HZ
                if p.stdout != verdict or (can_play == "all" and not whole):
                    # A rare mismatch, or a tune not heard whole where it must be: what the
                    # recording holds, to tell the program's fault from the recording's.
                    print(f"  the recording: {summary(analyse(capture))}; {where_sound_is(capture)}",
                          file=sys.stderr)
                    kept_if_wrong(capture, [why], f"limits {name}")
                self.assertEqual(p.returncode, 0)
                self.assertLess(wall, WALL_S)
                self.assertEqual(p.stdout, verdict, why)
                if can_play == "all":
                    self.assertEqual([t["nominal_hz"] for t in tones], TUNE_HZ)
                    for t in tones:
                        self.assertLessEqual(abs(t["length_ms"] - t["nominal_ms"]), 3, t)
                elif can_play == "last":
                    self.assertTrue(tones and abs(tones[-1]["length_ms"] - 1000) <= 3,
                                    f"the last tone was not heard whole: {tones}")
                self.assertEqual(p.stderr, b"")


class StarvedMachine(unittest.TestCase):
    """Every core busy and the program at nice 19: a slow machine, not a broken one. How
    its gaps and timing fare is measured by bench/run; here, what must hold anyway."""

    def test_verdict_matches_what_is_heard(self):
        with tempfile.TemporaryDirectory() as d, PulseServer(running=True) as server:
            env = dict(server.env(), **theme_env(d))
            for run in range(2):
                capture = os.path.join(d, f"starved-{run}.wav")
                recorder = server.record(capture)
                with BusyCores():
                    started = time.monotonic()
                    p = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         preexec_fn=lambda: os.nice(19))
                    withheld = TimeWithheld(p.pid)
                    line = p.stdout.readline()
                    line_at = time.monotonic() - started
                    out, err = p.communicate(timeout=WALL_S * 3)
                    wall = time.monotonic() - started
                    waited_for_cpu = withheld.seconds()
                server.stop_recording(recorder)
                verdict, why = honest_verdict(capture)
                print(f"starved run {run + 1}: {line!r} after {line_at:.3f} s, wall {wall:.3f} s, "
                      f"its longest wait for a CPU {waited_for_cpu:.3f} s, {why}, "
                      f"whole tones at the end {len(heard_tones(capture))}", file=sys.stderr)
                self.assertEqual((p.returncode, out, err), (0, b"", b""))
                # The bound is on the program's own waits. Time the machine kept it from
                # running (more of it on a machine that was busy before this test made it
                # busier) is not the program's; a wait that hangs is counted whole. Starved
                # beside two busy loops per core and this test's own, it ended at 10.4 s,
                # 4.4 s of it one thread's wait for a CPU.
                self.assertLess(wall - waited_for_cpu, WALL_S)
                if line == b"test failed \n" and line_at >= VERDICT_BOUND_S:
                    # Starved past the line's bound (a machine already busy before this test
                    # made it busier): what had not answered by then counts as refused, as
                    # the man page says, even if it sounds later. Never the other way round.
                    continue
                self.assertEqual(line, verdict, f"{why}, the line after {line_at:.3f} s")


if __name__ == "__main__":
    skip_main.main()

"""A private sound server with a null sink, for tests and the benchmark: PulseAudio, or
PipeWire with WirePlumber and pipewire-pulse, both reached through the PulseAudio protocol.

Everything lives in a fresh folder: the server's runtime directory, HOME (with an
.asoundrc that points ALSA's default device at the server) and the recordings. Which server
runs is the machine's: PulseAudio where it is installed, else PipeWire (a machine with
PipeWire's PulseAudio or ALSA replacements cannot have PulseAudio);
SOUNDCHECK_SOUND_SERVER=pulseaudio|pipewire chooses. Given a debian_root.Chroot, the server
runs inside that root as a plain user.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import priorities

RATE = 48000
RECORD_FRAME_BYTES = 2 * 4  # record(): two channels of 32-bit float
PIPE_FRAME_BYTES = 2 * 2    # a pipe sink's FIFO: two channels of 16-bit samples (s16le)

# ALSA's default device in the private HOME: through the PulseAudio protocol, straight to
# PipeWire, or None for no .asoundrc (the machine's own ALSA configuration decides).
ASOUNDRC = {
    "pulse": "pcm.!default { type pulse }\nctl.!default { type pulse }\n",
    "pipewire": "pcm.!default { type pipewire }\nctl.!default { type pipewire }\n",
    None: None,
}

# WirePlumber of a private PipeWire must leave the machine's real devices alone. 0.4
# (Debian 12) reads Lua, after the packaged 50-*-config.lua that enable them, before
# 90-enable-all.lua acts; 0.5 (Debian 13) reads only SPA-JSON fragments, where its monitors
# are features of the "main" profile. Each version ignores the other's files (0.5 warns).
WIREPLUMBER = {
    "main.lua.d/60-private.lua": "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                                 "libcamera_monitor.enabled = false\n",
    "bluetooth.lua.d/60-private.lua": "bluez_monitor.enabled = false\n",
    "wireplumber.conf.d/60-private.conf":
        "wireplumber.profiles = {\n  main = {\n" + "".join(
            f"    monitor.{m} = disabled\n"
            for m in ("alsa", "alsa-midi", "bluez", "bluez-midi", "v4l2", "libcamera")) + "  }\n}\n",
}
# A private PipeWire takes a desktop's priorities where the machine lets it (as root, see
# start()); a plain user runs it at normal priority. Asked for low latencies by the
# recorder and the silent stream, its graph then ran at 256 frames and lost whole quanta on
# a busy machine. It keeps its default quantum of 1024 frames (21 ms) here, whoever asks for
# less.
QUANTUM = 1024
PIPEWIRE = "context.properties = {\n  default.clock.min-quantum = %d\n}\n" % QUANTUM
# PipeWire's own warnings, and pw.node's info lines, which tell of the cycles its graph lost.
PIPEWIRE_LOG = "2,pw.node:3"
_PW_LOG_TIME = re.compile(r"^\[[A-Z]\]\[\s*([\d.]+)\]")


def machine_server():
    """The sound server the tests use on this machine: "pulseaudio", "pipewire" or None."""
    chosen = os.environ.get("SOUNDCHECK_SOUND_SERVER")
    if chosen:
        return chosen
    if shutil.which("pulseaudio"):
        return "pulseaudio"
    if all(shutil.which(t) for t in ("pipewire", "wireplumber", "pipewire-pulse")):
        return "pipewire"
    return None


class PulseServer:
    def __init__(self, running=False, rewinds=False, kind=None, alsa="pulse", chroot=None,
                 user=None, pipe=None):
        """running=True keeps the sink awake at a low latency with a silent stream.
        rewinds=False keeps PulseAudio's null sink from rewinding: a rewind makes the
        monitor lose the first milliseconds of a new stream. With rewinds, the sink runs at
        its default latencies, two seconds when idle. kind: "pulseaudio" or "pipewire"
        (default: machine_server()). alsa: a key of ASOUNDRC. pipe: the path of a FIFO that
        the sink writes into instead (PulseAudio's module-pipe-sink, PIPE_FRAME_BYTES a
        frame at RATE): whoever reads it is the sound card, its capacity the card's buffer,
        and the sink, which cannot rewind what it wrote, keeps it as full as it can
        while it runs."""
        self.running = running
        self.kind = kind or machine_server()
        if self.kind not in ("pulseaudio", "pipewire"):
            raise RuntimeError("no sound server: install pulseaudio or pipewire-pulse "
                               "(scripts/setup --test)")
        if pipe and self.kind != "pulseaudio":
            raise RuntimeError("a pipe sink is PulseAudio's here")
        self.chroot, self.user = chroot, user
        self.dir = tempfile.mkdtemp(prefix="soundcheck-pulse-",
                                    dir=chroot.path("/tmp") if chroot else None)
        self.runtime = self.inside(os.path.join(self.dir, "runtime"))
        self.home = self.inside(os.path.join(self.dir, "home"))
        os.makedirs(self.host(self.runtime), mode=0o700)
        os.makedirs(self.host(self.home))
        self.socket = os.path.join(self.runtime, "pulse", "native")
        if ASOUNDRC[alsa]:
            with open(self.host(os.path.join(self.home, ".asoundrc")), "w") as f:
                f.write(ASOUNDRC[alsa])
        self.config = self.inside(os.path.join(self.dir, "server.pa"))
        sink = (f"module-pipe-sink sink_name=check file={pipe} format=s16le rate={RATE} channels=2"
                if pipe else f"module-null-sink sink_name=check rate={RATE} channels=2"
                             f"{'' if rewinds else ' norewinds=1'}")
        with open(self.host(self.config), "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1\n"
                    f"load-module {sink}\n"
                    "set-default-sink check\n")
        configs = [("wireplumber/" + os.path.dirname(k), os.path.basename(k), v)
                   for k, v in WIREPLUMBER.items()] + \
            [("pipewire/pipewire.conf.d", "60-private.conf", PIPEWIRE)]
        for folder, name, text in configs if self.kind == "pipewire" else []:
            path = os.path.join(self.dir, "config", folder)
            os.makedirs(path)
            with open(os.path.join(path, name), "w") as f:
                f.write(text)
        if chroot:
            owner = os.stat(chroot.path(os.path.join("/home", user)))
            subprocess.run(["chown", "-R", f"{owner.st_uid}:{owner.st_gid}", self.dir], check=True)
        self.server = None      # the process that serves the PulseAudio protocol
        self.pulse_debug = None  # PIPEWIRE_DEBUG for pipewire-pulse: what its log tells
        self.daemons = []
        self.helpers = []

    def inside(self, path):
        """A host path as the server's side sees it."""
        if self.chroot:
            return "/" + os.path.relpath(path, self.chroot.root)
        return path

    def own(self, path):
        """Hands a file made here over to the server's user (inside a chroot)."""
        if self.chroot:
            owner = os.stat(self.dir)
            subprocess.run(["chown", "-R", f"{owner.st_uid}:{owner.st_gid}", path], check=True)

    def host(self, path):
        return self.chroot.path(path) if self.chroot else path

    def env(self, base=None):
        """Environment for a client of this server (ALSA, libcanberra, pacat). Its base is
        the caller's environment, or the root's clean one inside a chroot."""
        env = dict((os.environ if not self.chroot else {}) if base is None else base)
        bus = os.path.join(self.runtime, "bus")
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, PIPEWIRE_RUNTIME_DIR=self.runtime,
                   PULSE_SERVER="unix:" + self.socket,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        for name in ("ALSA_CONFIG_PATH", "PIPEWIRE_REMOTE", "PULSE_RUNTIME_PATH"):
            env.pop(name, None)
        return env

    def popen(self, argv, env=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        env = self.env() if env is None else env
        if self.chroot:
            return self.chroot.popen(argv, user=self.user, env=env, **kw)
        return subprocess.Popen(argv, env=env, **kw)

    def pactl(self, *args):
        p = self.popen(["pactl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
        out, err = p.communicate(timeout=10)
        return p.returncode, out

    def watch_streams(self):
        """Starts watching the server's playback streams; the returned StreamWatch's
        stop() gives each stream that came meanwhile as a dict of its properties
        (application.name, media.name, media.role, ...)."""
        return StreamWatch(self)

    def _daemon(self, argv, env=None, log_name="server.log"):
        log = open(os.path.join(self.dir, log_name), "a")
        with log:
            p = self.popen(argv, env=env, stdout=log, stderr=log)
        self.daemons.append(p)
        return p

    def _wait(self, what, ready, timeout=10):
        deadline = time.monotonic() + timeout
        while not ready():
            if any(p.poll() is not None for p in self.daemons) or time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not start: " + self.log() + self.pipewire_log())
            time.sleep(0.05)

    def start(self):
        if self.kind == "pulseaudio":
            # At the priorities a desktop's PulseAudio takes (real-time for its sinks'
            # threads, nice -11), where this machine grants them (to root; a plain user
            # without rtkit runs it at normal priority). Left at normal priority beside busy
            # work, it fell behind, and every stream of a crowd ran dry at once for up to half
            # a second, which no desktop's server does.
            self.server = self._daemon(
                ["pulseaudio", "--daemonize=no", "-n", "--file=" + self.config,
                 "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=yes",
                 "--high-priority=yes", "--log-target=stderr"])
        else:
            self._start_pipewire()
        self._wait(self.kind, lambda: self.pactl("info")[0] == 0)
        if self.kind == "pipewire":
            if self.pactl("load-module", "module-null-sink", "sink_name=check", f"rate={RATE}",
                          "channels=2")[0]:
                raise RuntimeError("pactl load-module failed: " + self.log())
            # The sink appears once WirePlumber has seen it.
            self._wait("the null sink", lambda: self.pactl("set-default-sink", "check")[0] == 0)
            # A desktop's PipeWire and pipewire-pulse run at the priorities rtkit grants
            # them; left at normal priority beside busy work, the graph lost quanta and the
            # recordings had gaps that no desktop hears.
            for p in self.daemons:
                if p.args[-1] in ("pipewire", "pipewire-pulse"):
                    priorities.as_rtkit_would(p.pid)
        if self.running:
            self.keep_running()
            self.wait_for_low_latency()
        return self

    def _start_pipewire(self):
        """A session bus of its own, then PipeWire, WirePlumber and pipewire-pulse."""
        env = self.env()
        env["XDG_CONFIG_HOME"] = self.inside(os.path.join(self.dir, "config"))
        bus = os.path.join(self.runtime, "bus")
        if self.chroot or shutil.which("dbus-daemon"):
            self._daemon(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--address=unix:path=" + bus], env)
            self._wait("dbus-daemon", lambda: os.path.exists(self.host(bus)))
        # Its log tells of the cycles its graph lost ("client too slow"), at pw.node's info
        # level, in a file of its own: pipewire-pulse's log names its streams' nodes at that
        # level too, and the daemon's would name them again.
        self._daemon(["pipewire"], dict(env, PIPEWIRE_DEBUG=PIPEWIRE_LOG), "pipewire.log")
        self._wait("pipewire", lambda: os.path.exists(self.host(os.path.join(self.runtime, "pipewire-0"))))
        self._daemon(["wireplumber"], env)
        self.server = self._daemon(["pipewire-pulse"], dict(env, PIPEWIRE_DEBUG=self.pulse_debug)
                                   if self.pulse_debug else env)

    def log(self):
        with open(os.path.join(self.dir, "server.log")) as f:
            return f.read()

    def pipewire_log(self):
        """The PipeWire daemon's own log, or nothing."""
        path = os.path.join(self.dir, "pipewire.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def lost_cycles(self, since=None):
        """What PipeWire's log tells of cycles its graph lost (since SINCE, a time.monotonic(),
        the clock of its log): a client's node (all of pipewire-pulse's streams are in one)
        that did not answer in time, whoever played through it. It tells of one such cycle
        in a second at most. None for PulseAudio."""
        if self.kind != "pipewire":
            return []
        lost = []
        for line in self.pipewire_log().splitlines():
            m = _PW_LOG_TIME.match(line)
            if "client too slow" in line and (since is None or (m and float(m[1]) >= since)):
                lost.append(line.strip())
        return lost

    def lost_cycles_note(self, since=None):
        """For a case's line and a failure's message: what PipeWire's graph lost, if anything."""
        lost = self.lost_cycles(since)
        return f"PipeWire's log tells of {len(lost)} cycles lost: " + "; ".join(lost) if lost else None

    def keep_running(self, latency_ms=20):
        """Plays silence into the sink so that it stays awake at a low latency."""
        p = self.popen(["pacat", "--playback", "--raw", "--format=s16le", "--channels=2",
                        f"--rate={RATE}", f"--latency-msec={latency_ms}", "/dev/zero"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(p)
        return p

    def wait_for_low_latency(self, limit_ms=50, timeout=10):
        """Waits until the sink has left the long latency of an idle null sink (PulseAudio's;
        PipeWire's graph runs at one quantum whatever plays)."""
        if self.kind == "pipewire":
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.pactl("list", "sinks")[1].splitlines():
                if "Latency:" in line and "configured" in line:
                    configured = int(line.split("configured")[1].split()[0])
                    if configured <= limit_ms * 1000:
                        return
            time.sleep(0.05)
        raise RuntimeError("the sink stayed at a long latency")

    def record(self, path):
        """Records the sink's monitor into PATH (on the host; inside the root with a chroot)
        as a faithful copy: the sink's two channels as float samples, which cannot clip and
        are not remixed (PipeWire's mono capture of a stereo sink comes out 3 dB louder, and
        a loud mix then passes full scale in 16 bits where the sink's own sound does not).
        The analyses take the mean of the channels. Returns once data flows."""
        p = self.popen(["parecord", "--device=check.monitor", "--file-format=wav",
                        "--format=float32le", "--channels=2", f"--rate={RATE}",
                        "--latency-msec=20", self.inside(path)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(p)
        deadline = time.monotonic() + 15
        # A fresh server's monitor delivers only after a while: wait for the file to grow.
        while not os.path.exists(path) or os.path.getsize(path) < 8192:
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("parecord delivered nothing")
            time.sleep(0.02)
        return p

    @staticmethod
    def recorded_frames(path):
        """How many frames a recording being written holds so far (for a clock that
        watches it grow): the bytes past its header over the bytes of a frame."""
        with open(path, "rb") as f:
            head = f.read(256)
        data = head.find(b"data")
        return max(0, os.path.getsize(path) - (data + 8 if data >= 0 else len(head))) // RECORD_FRAME_BYTES

    def stop_recording(self, p, settle=0.3):
        time.sleep(settle)
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def close(self):
        for p in self.helpers + self.daemons[::-1]:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class StreamWatch:
    """The playback streams that come to a server while it is watched: each new one is read
    from pactl at its arrival (a tune's stream lives two seconds, pactl answers in a few
    milliseconds)."""

    def __init__(self, server):
        self.server = server
        self.seen = {}
        self.live = threading.Event()
        self.events = server.popen(["pactl", "subscribe"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()
        # Watching once it has heard of an event of its own making (pactl may take a while
        # to connect on a busy machine, and a stream made before would go unseen).
        deadline = time.monotonic() + 10
        while not self.live.wait(0.1) and time.monotonic() < deadline:
            server.pactl("set-sink-mute", "check", "0")
        if not self.live.is_set():
            raise RuntimeError("pactl subscribe heard nothing")

    def _follow(self):
        for line in self.events.stdout:
            self.live.set()
            if "'new' on sink-input" in line:
                self.seen.update(self._streams())

    def _streams(self):
        streams, current = {}, None
        for line in self.server.pactl("list", "sink-inputs")[1].splitlines():
            line = line.strip()
            if line.startswith("Sink Input #"):
                current = streams.setdefault(line.split("#")[1], {})
            elif current is not None and " = " in line:
                key, _, value = line.partition(" = ")
                current[key] = value.strip('"')
        return streams

    def stop(self):
        time.sleep(0.05)  # the last event's query
        self.events.terminate()
        self.events.wait()
        self.thread.join(timeout=5)
        return list(self.seen.values())


def tones_through_server(streams):
    """Whether a run's tones came to the server in its own protocol, from the streams it
    saw: the program's own stream is named for it and has the role of a sound test; through
    an ALSA plugin it would be the plugin's "ALSA Playback"."""
    return any(s.get("media.role") == "test" and s.get("application.name") == "soundcheck" and
               s.get("media.name") == "Sound check" for s in streams)

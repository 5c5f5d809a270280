"""A private PulseAudio server with a null sink, for tests and the benchmark.

Everything lives in a fresh folder: the server's runtime directory, HOME (with an
.asoundrc that points ALSA's default device at the server) and the recordings.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

RATE = 48000


class PulseServer:
    def __init__(self, running=False, rewinds=False):
        """running=True keeps the sink awake at a low latency with a silent stream.
        rewinds=False keeps the null sink from rewinding: a rewind makes the monitor lose
        the first milliseconds of a new stream. With rewinds, the sink runs at its default
        latencies, two seconds when idle."""
        self.running = running
        self.dir = tempfile.mkdtemp(prefix="soundcheck-pulse-")
        self.runtime = os.path.join(self.dir, "runtime")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(self.home)
        self.socket = os.path.join(self.runtime, "pulse", "native")
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        self.config = os.path.join(self.dir, "server.pa")
        with open(self.config, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1\n"
                    f"load-module module-null-sink sink_name=check rate={RATE} channels=2"
                    f"{'' if rewinds else ' norewinds=1'}\n"
                    "set-default-sink check\n")
        self.server = None
        self.helpers = []

    def env(self, base=None):
        """Environment for a client of this server (ALSA, libcanberra, pacat)."""
        env = dict(os.environ if base is None else base)
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                   PULSE_SERVER="unix:" + self.socket)
        env.pop("ALSA_CONFIG_PATH", None)
        return env

    def start(self):
        with open(os.path.join(self.dir, "server.log"), "w") as log:
            self.server = subprocess.Popen(
                ["pulseaudio", "--daemonize=no", "-n", "--file=" + self.config,
                 "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                 "--high-priority=no", "--log-target=stderr"],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while subprocess.run(["pactl", "info"], env=self.env(), capture_output=True).returncode != 0:
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not start: " + self.log())
            time.sleep(0.05)
        if self.running:
            self.keep_running()
            self.wait_for_low_latency()
        return self

    def log(self):
        with open(os.path.join(self.dir, "server.log")) as f:
            return f.read()

    def keep_running(self, latency_ms=20):
        """Plays silence into the sink so that it stays awake at a low latency."""
        p = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--channels=2",
                              f"--rate={RATE}", f"--latency-msec={latency_ms}", "/dev/zero"],
                             env=self.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(p)
        return p

    def wait_for_low_latency(self, limit_ms=50, timeout=10):
        """Waits until the sink has left the long latency of an idle null sink."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = subprocess.run(["pactl", "list", "sinks"], env=self.env(),
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                if "Latency:" in line and "configured" in line:
                    configured = int(line.split("configured")[1].split()[0])
                    if configured <= limit_ms * 1000:
                        return
            time.sleep(0.05)
        raise RuntimeError("the sink stayed at a long latency")

    def record(self, path):
        """Records the sink's monitor as mono 16-bit WAV; returns once data flows."""
        p = subprocess.Popen(["parecord", "--device=check.monitor", "--file-format=wav",
                              "--format=s16le", "--channels=1", f"--rate={RATE}",
                              "--latency-msec=20", path],
                             env=self.env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.helpers.append(p)
        deadline = time.monotonic() + 15
        # A fresh server's monitor delivers only after a while: wait for the file to grow.
        while not os.path.exists(path) or os.path.getsize(path) < 4096:
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("parecord delivered nothing")
            time.sleep(0.02)
        return p

    def stop_recording(self, p, settle=0.3):
        time.sleep(settle)
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def close(self):
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
            p.wait()
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGCONT)
            self.server.kill()
        if self.server:
            self.server.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

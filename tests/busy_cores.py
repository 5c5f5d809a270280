"""A starved machine: every core this process may use runs a plain busy loop."""
import os
import subprocess
import sys
import threading
import time


class BusyCores:
    """Keeps every core busy while it is open; the loops end when it closes."""

    def __enter__(self):
        self.loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in os.sched_getaffinity(0)]
        time.sleep(0.2)  # let the scheduler spread them
        return self

    def __exit__(self, *exc):
        for p in self.loops:
            p.kill()
        for p in self.loops:
            p.wait()


class TimeWithheld:
    """How long a process's threads waited, ready to run, for a CPU: the kernel's run delay
    (/proc/PID/task/TID/schedstat), read every 20 ms while the process lives, since a
    thread's figures go with it when it ends. A starved run is late by this; a run that
    hangs is late while it waits on something else, which this does not count."""

    def __init__(self, pid):
        self.pid = pid
        self.delays = {}  # thread id: its run delay, ns, as last read
        self.done = threading.Event()
        self.reader = threading.Thread(target=self._read_until_gone, daemon=True)
        self.reader.start()

    def _read_until_gone(self):
        tasks = f"/proc/{self.pid}/task"
        while not self.done.is_set():
            try:
                tids = os.listdir(tasks)
            except OSError:
                return
            for tid in tids:
                try:
                    with open(f"{tasks}/{tid}/schedstat") as f:
                        self.delays[tid] = int(f.read().split()[1])
                except (OSError, IndexError, ValueError):
                    pass
            self.done.wait(0.02)

    def so_far(self):
        """The run delays read until now, to count from (see seconds)."""
        return dict(self.delays)

    def seconds(self, since=None):
        """Stops reading; the longest run delay of any one thread since SINCE (so_far's),
        or since it started, in seconds. Threads wait side by side, so their sum would
        count the same late moment more than once; the run was late by at least this."""
        self.done.set()
        self.reader.join()
        since = since or {}
        return max((v - since.get(tid, 0) for tid, v in self.delays.items()), default=0) / 1e9

"""A starved machine: every core this process may use runs a plain busy loop."""
import os
import subprocess
import sys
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

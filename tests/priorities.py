"""The priorities the tests' stand-ins for a real machine's parts take on a busy machine:
a desktop's sound server runs at real-time priority, and a board's CPU is its own, so
neither may be starved by other work on the test machine. Each does what the machine
grants (as root, all of it) and nothing otherwise."""
import os

# What a desktop's rtkit grants its sound server: nice -11 for every thread, real-time
# priority 88 for the threads that move sound (PipeWire's module-rt asks for these).
SERVER_NICE = -11
SERVER_RTPRIO = 88


def ahead_of_other_work():
    """For a preexec_fn: an emulator stands in for a board whose CPU is its own, so it runs
    ahead of other work, at nice -10."""
    try:
        os.nice(-10)
    except OSError:
        pass


def as_rtkit_would(pid):
    """Gives a running server's threads a desktop's priorities from outside, as rtkit does
    for a server that asks it: nice -11 for all, real-time for all but the main thread
    (which handles clients; the others run the graph). The tests' PipeWire runs as a plain
    user with no rtkit to ask, and its own module-rt can do nothing."""
    try:
        threads = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return
    for tid in threads:
        try:
            os.setpriority(os.PRIO_PROCESS, tid, SERVER_NICE)
            if tid != pid:
                os.sched_setscheduler(tid, os.SCHED_RR | getattr(os, "SCHED_RESET_ON_FORK", 0),
                                      os.sched_param(SERVER_RTPRIO))
        except OSError:
            pass

"""scripts/test's voice while it waits (progress.py), on a real CTest run of stand-in tests:
CTest's own lines come through as they are printed, a quiet stretch brings a line that
names the tests still running and what they run, CTest's log keeps every test, a build's progress lines come through
shortened, held output only when the command fails, and the exit status is the command's
own."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import progress
import skip_main

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRESS = [sys.executable, os.path.join(HERE, "progress.py")]
# A quiet test whose script waits in a program of its own, a quick one, a failing one.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(stand_ins NONE)
enable_testing()
add_test(NAME quiet COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/waits.sh)
add_test(NAME quick COMMAND sh -c "echo fine")
add_test(NAME fails COMMAND sh -c "exit 1")
"""
WAITS = "tail -f /dev/null & sleep 2; kill $!\n"


def lines_with_times(argv, **kw):
    """(seconds since the start, line) for each line ARGV prints, and its exit status."""
    started = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, **kw)
    lines = [(time.monotonic() - started, line.rstrip("\n")) for line in p.stdout]
    return lines, p.wait()


class CTestRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="soundcheck-progress-")
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", cls.dir])
        with open(os.path.join(cls.dir, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        with open(os.path.join(cls.dir, "waits.sh"), "w") as f:
            f.write(WAITS)
        build = os.path.join(cls.dir, "build")
        subprocess.run(["cmake", "-S", cls.dir, "-B", build], check=True, capture_output=True)
        cls.timed, cls.status = lines_with_times(
            PROGRESS + ["--every", "0.5", "--ctest", "--what", "suite", "--", "ctest",
                        "--test-dir", build, "-j", "3"], stderr=subprocess.DEVNULL)
        cls.lines = [line for _, line in cls.timed]
        print("\n".join(f"{t:5.1f} {line}" for t, line in cls.timed), file=sys.stderr)

    def test_ctest_lines_come_through(self):
        for name in ("quiet", "quick", "fails"):
            self.assertTrue(any(line.strip().startswith("Start") and line.endswith(": " + name)
                                for line in self.lines), name)
            self.assertTrue(any(f": {name} ..." in line for line in self.lines), name)

    def test_quiet_stretch_names_what_still_runs(self):
        beats = [i for i, line in enumerate(self.lines) if line.startswith("suite: ")]
        self.assertGreaterEqual(len(beats), 2, "a line every half second while the quiet test runs")
        first = beats[0]
        self.assertRegex(self.lines[first], r"^suite: \d\d:\d\d:\d\d, 2 of 3 done, 1 running:$")
        # The test, how long it has run, and what it runs.
        self.assertRegex(self.lines[first + 1], r"^  quiet \d+s: tail$")

    def test_never_quiet_longer_than_asked(self):
        times = [t for t, _ in self.timed]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), 1.5, "a line at least every half second, give or take")

    def test_exit_status_is_ctests(self):
        self.assertEqual(self.status, 8)

    def test_ctests_log_keeps_every_test(self):
        # What scripts/test's closing lines are read from: the run's listing of its tests
        # must not truncate it under CTest's feet.
        with open(os.path.join(self.dir, "build/Testing/Temporary/LastTest.log")) as f:
            log = f.read()
        self.assertNotIn("\0", log)
        for name in ("quiet", "quick", "fails"):
            self.assertIn(f"Test: {name}\n", log)
        self.assertIn("\nfine\n", log)


class Names(unittest.TestCase):
    def test_a_process_is_named_by_its_script_or_program(self):
        cases = [
            (["/usr/bin/python3", "-u", "tests/e2e_test.py", "prog"], "e2e_test.py"),
            (["python3", "-c", "while True: pass"], "python3"),
            (["perl", "-e", "while (<>) { print }", "x"], "perl"),
            (["/usr/bin/perl", "-w", "/usr/sbin/tool.pl"], "tool.pl"),
            (["cmake", "-P", "/x/man_page_check.cmake"], "man_page_check.cmake"),
            (["/usr/bin/c++", "-c", "main.cpp"], "c++"),
        ]
        for argv, name in cases:
            with self.subTest(argv=argv):
                self.assertEqual(progress.name_of(argv), name)


class Build(unittest.TestCase):
    def test_progress_lines_shortened_others_kept(self):
        script = ("echo '[ 10%] Building CXX object a.o'; echo '[ 20%] Building CXX object b.o'; "
                  "echo 'Scanning dependencies of target c'; echo 'a warning'; sleep 1.2; "
                  "echo '[100%] Built target c'; exit 3")
        timed, status = lines_with_times(PROGRESS + ["--every", "1", "--build", "--what", "building",
                                                     "--", "sh", "-c", script])
        lines = [line for _, line in timed]
        self.assertEqual(status, 3)
        self.assertRegex(lines[0], r"^building: 10%, \ds: Building CXX object a\.o$")
        self.assertEqual(lines[1], "a warning")
        self.assertRegex(lines[2], r"^building: 20%, \ds$")   # as far as it has come
        self.assertRegex(lines[-1], r"^building: 100%, \ds: Built target c$")
        self.assertFalse(any("b.o" in line or "Scanning" in line for line in lines), lines)


class Plain(unittest.TestCase):
    def test_quiet_command_and_its_status(self):
        timed, status = lines_with_times(PROGRESS + ["--every", "0.5", "--what", "waiting", "--",
                                                     "sh", "-c", "sleep 1.2; echo done; exit 4"])
        lines = [line for _, line in timed]
        self.assertEqual(status, 4)
        # At least one word in the quiet stretch: how many come in 1.2 s is the machine's
        # to say (a sanitizer's build beside two busy loops per core gave one).
        self.assertGreaterEqual(len(lines), 2, lines)
        for line in lines[:-1]:
            self.assertRegex(line, r"^waiting: still running, \ds$")
        self.assertEqual(lines[-1], "done")

    def test_held_output_shown_only_on_failure(self):
        for status in (0, 5):
            timed, got = lines_with_times(PROGRESS + ["--every", "0.5", "--hold", "--what", "held", "--",
                                                      "sh", "-c", f"echo out; sleep 0.8; exit {status}"])
            lines = [line for _, line in timed]
            self.assertEqual(got, status)
            beats = lines[:-1] if status else lines
            self.assertGreaterEqual(len(beats), 1, lines)
            for line in beats:
                self.assertRegex(line, r"^held: still running, \ds$")
            if status:
                self.assertEqual(lines[-1], "out")


if __name__ == "__main__":
    skip_main.main()

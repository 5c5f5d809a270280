"""The program's own behaviour, run against the recording stand-in for the sound layer:
the verdict, the six calls in order, and exit status 0 whatever stdout is."""
import os
import subprocess
import sys
import tempfile
import unittest

import skip_main

PROGRAM = sys.argv.pop(1)

TUNE = [(294, 125), (440, 250), (524, 250), (660, 250), (415, 125), (440, 1000)]


def run(args=(), env=None, stdout=None, preexec=None):
    """Runs the program; returns (exit status, stderr, recorded calls)."""
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "calls")
        full_env = dict(os.environ, SOUNDCHECK_RECORD=log, **(env or {}))
        p = subprocess.run([PROGRAM, *args], env=full_env, stdin=subprocess.DEVNULL,
                           stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec, timeout=30)
        with open(log) as f:
            calls = f.read().splitlines()
    return p.returncode, p.stderr, calls


def beeps(calls, failing=None):
    return [f"Beep {f} {ms} -> {0 if i + 1 == failing else 1}" for i, (f, ms) in enumerate(TUNE)]


class Verdict(unittest.TestCase):
    CASES = [
        # name, args, env, expected stdout, alert result, failing tone
        ("accepted", [], {}, b"test passed \n", 1, None),
        ("refused", [], {"SOUNDCHECK_ALERT": "refuse"}, b"test failed \n", 0, None),
        ("arguments ignored", ["--help", "-x", "extra"], {}, b"test passed \n", 1, None),
        ("failing tone", [], {"SOUNDCHECK_FAIL_TONE": "3"}, b"test passed \n", 1, 3),
        ("refused, failing tone", [], {"SOUNDCHECK_ALERT": "refuse", "SOUNDCHECK_FAIL_TONE": "1"},
         b"test failed \n", 0, 1),
    ]

    def test_cases(self):
        for name, args, env, expected, alert, failing in self.CASES:
            with self.subTest(name), tempfile.TemporaryFile() as out:
                status, err, calls = run(args, env, stdout=out)
                out.seek(0)
                self.assertEqual(out.read(), expected)
                self.assertEqual(status, 0)
                self.assertEqual(err, b"")
                line = expected.decode().replace("\n", "\\n")
                self.assertEqual(calls, [f"MessageBeep 48 -> {alert}",
                                         f"stdout before first Beep [{line}]",
                                         *beeps(calls, failing)])

    def test_verdict_in_pipe_before_first_tone(self):
        r, w = os.pipe()
        try:
            status, err, calls = run(stdout=w)
            os.close(w)
            w = None
            self.assertEqual(os.read(r, 100), b"test passed \n")
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        self.assertEqual(calls[1], "stdout before first Beep (pipe holds 13 bytes)")
        self.assertEqual((status, err), (0, b""))


class BadStdout(unittest.TestCase):
    def check(self, **kwargs):
        status, err, calls = run(**kwargs)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(calls[0], "MessageBeep 48 -> 1")
        self.assertEqual(calls[2:], beeps(calls))

    def test_closed(self):
        self.check(preexec=lambda: os.close(1))

    def test_broken_pipe(self):
        r, w = os.pipe()
        os.close(r)
        try:
            self.check(stdout=w)
        finally:
            os.close(w)

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            self.check(stdout=full)

    def test_stdin_and_stderr_closed(self):
        with tempfile.TemporaryFile() as out:
            def close_in_and_err():
                os.close(0)
                os.close(2)
            status, _, calls = run(stdout=out, preexec=close_in_and_err)
            out.seek(0)
            self.assertEqual(out.read(), b"test passed \n")
        self.assertEqual(status, 0)
        self.assertEqual(calls[2:], beeps(calls))


if __name__ == "__main__":
    skip_main.main()

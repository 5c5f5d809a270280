"""scripts/test's closing lines, read from a real CTest run of stand-in tests: one that
passes, one that skips (exit 77), one that skipped some cases (with a long output, which
CTest's JUnit report cuts short), one that fails, and one that says "skipped: " on
stderr while its cases ran, and one that skips without saying why."""
import os
import subprocess
import tempfile
import unittest

import ctest_summary
import skip_main

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(stand_ins NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME skips COMMAND sh -c "echo 'skipped: no card'; echo 'skipped: no card' >&2; exit 77")
add_test(NAME partly COMMAND sh -c "seq 1 3000; echo 'partly skipped: A.b, A.c: no user'")
add_test(NAME fails COMMAND sh -c "echo 'partly skipped: B.d: not root'; exit 1")
add_test(NAME ran COMMAND sh -c "echo 'skipped: no user' >&2; echo 'partly skipped: C.e: no user'")
add_test(NAME mute COMMAND sh -c "echo 'OK (skipped=1)'; echo; exit 77")
set_tests_properties(passes skips partly fails ran mute PROPERTIES SKIP_RETURN_CODE 77)
"""


class Summary(unittest.TestCase):
    def test_lines_and_count(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "CMakeLists.txt"), "w") as f:
                f.write(PROJECT)
            build = os.path.join(d, "build")
            subprocess.run(["cmake", "-S", d, "-B", build], check=True, capture_output=True)
            junit = os.path.join(build, "results.xml")
            subprocess.run(["ctest", "--test-dir", build, "--output-junit", junit],
                           capture_output=True)
            with open(os.path.join(build, "Testing/Temporary/LastTest.log")) as f:
                lines = ctest_summary.summary(f.read(), junit)
        self.assertEqual(lines, [
            "skips: skipped: no card",
            "partly: partly skipped: A.b, A.c: no user",
            "fails: partly skipped: B.d: not root",
            "ran: partly skipped: C.e: no user",
            "mute: skipped: (it gave no reason; its last line: OK (skipped=1))",
            "1 passed, 1 failed, 2 skipped, 2 partly skipped",
        ])


if __name__ == "__main__":
    skip_main.main()

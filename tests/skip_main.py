"""unittest's main for tests that need what a machine may lack. When every test skipped,
it prints the reason as its last line and exits with 77, which CTest counts as a skip
(SKIP_RETURN_CODE); scripts/test shows that line beside the skipped test's name."""
import sys
import unittest


def main():
    result = unittest.main(module="__main__", exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun <= len(result.skipped):
        print("skipped: " + "; ".join(sorted({reason for _, reason in result.skipped})))
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)

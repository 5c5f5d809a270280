"""unittest's main for tests that need what a machine may lack. When every test skipped,
it prints the reason as its last line and exits with 77, which CTest counts as a skip
(SKIP_RETURN_CODE). When only some skipped, it prints one line per reason,
`partly skipped: CASES: REASON`, and exits as the cases that ran decide. scripts/test shows
these lines beside the test's name.

Output is for reading a failure: no progress dots (a test's own lines stay whole), and a
comparison of program output shows text, not Python's b'...' spelling of bytes."""
import sys
import unittest

__unittest = True  # tracebacks leave out this file's frames, as unittest's own


def _text(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode(errors="backslashreplace")
    if isinstance(value, (tuple, list)):
        return type(value)(_text(v) for v in value)
    return value


def _holds_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return True
    return isinstance(value, (tuple, list)) and any(_holds_bytes(v) for v in value)


_assert_equal = unittest.TestCase.assertEqual


def _assert_equal_as_text(self, first, second, msg=None):
    if first != second and (_holds_bytes(first) or _holds_bytes(second)):
        # Reports the difference as text; bytes equal to a str only as text still fail below.
        _assert_equal(self, _text(first), _text(second), msg)
    _assert_equal(self, first, second, msg)


def _case(test):
    """A skipped case's name: Class.test_name (with a subtest's parameters), or Class when
    its setUpClass skipped."""
    if isinstance(test, unittest.TestCase):
        return test.id().removeprefix("__main__.")
    described = str(test)  # "setUpClass (__main__.Class)"
    return described.partition("(")[2].rstrip(")").removeprefix("__main__.") or described


class _Result(unittest.TextTestResult):
    """Counts what ran: a test, or a subtest, that passed (a test with a skipped subtest
    is reported by its subtests alone)."""
    ran = 0

    def addSuccess(self, test):
        self.ran += 1
        super().addSuccess(test)

    def addSubTest(self, test, subtest, err):
        self.ran += err is None
        super().addSubTest(test, subtest, err)


def main():
    unittest.TestCase.assertEqual = _assert_equal_as_text
    runner = unittest.TextTestRunner(verbosity=0, resultclass=_Result)
    result = unittest.main(module="__main__", exit=False, testRunner=runner).result
    sys.stderr.flush()
    cases = {}
    for test, reason in result.skipped:
        cases.setdefault(reason, []).append(_case(test))
    if result.skipped and result.wasSuccessful() and result.ran == 0:
        print("skipped: " + "; ".join(sorted(cases)), flush=True)
        sys.exit(77)
    for reason in sorted(cases):
        print(f"partly skipped: {', '.join(dict.fromkeys(cases[reason]))}: {reason}", flush=True)
    sys.exit(0 if result.wasSuccessful() else 1)

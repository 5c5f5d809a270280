"""unittest's main for tests that need what a machine may lack. When every test skipped,
it prints the reason as its last line and exits with 77, which CTest counts as a skip
(SKIP_RETURN_CODE); when only some cases skipped, it prints one line per reason naming
them ("partly skipped: CASES: REASON") and exits as the cases that ran decide. scripts/test
shows these lines beside the test's name."""
import sys
import unittest


def _case(test):
    """A skipped case's name: its subTest's, or its method's."""
    message = getattr(test, "_message", None)
    if isinstance(message, str):
        return message
    return getattr(test, "_testMethodName", None) or str(test)


def main():
    result = unittest.main(module="__main__", exit=False).result
    reasons = {}
    for test, reason in result.skipped:
        reasons.setdefault(reason, []).append(_case(test))
    # A skipped subTest leaves the rest of its test running: only whole tests count here.
    whole = [t for t, _ in result.skipped if not hasattr(t, "test_case")]
    if result.skipped and result.wasSuccessful() and result.testsRun <= len(whole):
        print("skipped: " + "; ".join(sorted(reasons)))
        sys.exit(77)
    for reason, cases in sorted(reasons.items()):
        print(f"partly skipped: {', '.join(cases)}: {reason}")
    sys.exit(0 if result.wasSuccessful() else 1)

"""What a CTest run ran, for scripts/test's closing lines: one line per test that skipped
whole or in part, with its reasons, and a count of its own, since CTest's "N% tests passed"
counts a skipped test as passed.

usage: ctest_summary.py LastTest.log junit.xml
The JUnit report says which tests CTest counted as skipped or failed; the log holds each
test's whole output (the report cuts a long one short), where a test says why it skipped:
`skipped: REASON` (all of it, exit 77) or `partly skipped: CASES: REASON` (some cases)."""
import re
import sys
import xml.etree.ElementTree as ElementTree


def outputs(log):
    """Test name -> its output lines, from CTest's LastTest.log."""
    found, name, lines = {}, None, None
    rows = iter(log.splitlines())
    for line in rows:
        if lines is not None:
            if line == "<end of output>":
                found[name], lines = lines, None
            else:
                lines.append(line)
            continue
        m = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if m:
            name = m.group(1)
        elif line == "Output:" and name:
            next(rows, None)    # CTest's line of dashes
            lines = []
    return found


def statuses(junit):
    """Test name -> "passed", "failed" or "skipped"."""
    found = {}
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        status = case.get("status")
        found[case.get("name")] = {"run": "passed", "fail": "failed"}.get(status, "skipped")
    return found


def unexplained(said):
    """The line for a test that skipped without saying why: what it said last, if anything."""
    if said is None:
        return "skipped: (it gave no reason; CTest's log holds no output of it)"
    last = next((line for line in reversed(said) if line.strip()), None)
    return f"skipped: (it gave no reason; its last line: {last})" if last else \
        "skipped: (it gave no reason; it printed nothing)"


def summary(log, junit):
    lines = outputs(log)
    counts = dict.fromkeys(("passed", "failed", "skipped", "partly skipped"), 0)
    report = []
    for name, status in statuses(junit).items():
        said = list(dict.fromkeys(lines.get(name, [])))   # each line once
        partly = [line for line in said if line.startswith("partly skipped: ")]
        if status == "skipped":
            reasons = [line for line in said if line.startswith("skipped: ")]
            report += [f"{name}: {line}" for line in reasons or [unexplained(lines.get(name))]]
        report += [f"{name}: {line}" for line in partly]
        if status == "passed" and partly:
            status = "partly skipped"
        counts[status] += 1
    return report + [", ".join(f"{n} {what}" for what, n in counts.items())]


if __name__ == "__main__":
    with open(sys.argv[1], errors="replace") as f:
        print("\n".join(summary(f.read(), sys.argv[2])))

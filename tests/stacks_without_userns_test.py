"""The stack tests on a machine that forbids unprivileged user namespaces (some hardened
ones do): each skips, saying so and how to allow them, and fails nothing. The machine here is
one made for them: a user namespace of the test's own whose user.max_user_namespaces is 0,
so that no namespace can be made inside it, entered as an ordinary user (as root, root is
mapped to nobody there). The machine's own limit stays as it is.

usage: stacks_without_userns_test.py PROGRAM ARM64_PROGRAM"""
import os
import subprocess
import sys
import unittest

import skip_main
import userns

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM, ARM64_PROGRAM = sys.argv.pop(1), sys.argv.pop(1)
LIMIT = "/proc/sys/user/max_user_namespaces"
# The test scripts whose cases need a Debian root or a guest, with their arguments.
CASES = [
    ("pipewire", ["pipewire_test.py", PROGRAM, "PipeWire"]),
    ("pipewire_quanta", ["pipewire_test.py", PROGRAM, "ForcedQuanta"]),
    ("bare_card", ["bare_card_test.py", PROGRAM]),
    ("bare_card_arm64", ["bare_card_test.py", "--arch", "arm64", ARM64_PROGRAM]),
]
# Inside: the limit set to 0 while the namespace's root may still set it (the capabilities
# unshare keeps), then every capability dropped, as an ordinary user has none.
FORBID = (f'echo 0 > {LIMIT} && exec setpriv --inh-caps=-all --ambient-caps=-all '
          '--bounding-set=-all -- "$@"')


def forbidding(argv):
    inner = os.getuid() if os.getuid() else 65534
    return ["unshare", "--user", f"--map-user={inner}", f"--map-group={inner}", "--keep-caps",
            "--", "sh", "-c", FORBID, "sh"] + argv


class WithoutUserNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = userns.forbidden()
        if why:
            raise unittest.SkipTest(f"no user namespace to forbid them in: {why}")

    def test_stack_tests_skip_and_say_why(self):
        with open(LIMIT) as f:
            machine = f.read()
        for name, argv in CASES:
            with self.subTest(name):
                p = subprocess.run(forbidding([sys.executable, os.path.join(HERE, argv[0])] + argv[1:]),
                                   capture_output=True, text=True, timeout=120, cwd=HERE)
                last = (p.stdout.strip().splitlines() or [""])[-1]
                print(f"{name}: exit {p.returncode}, {last}", file=sys.stderr)
                self.assertEqual(p.returncode, 77, p.stdout + p.stderr)
                self.assertRegex(last, r"^skipped: this machine forbids unprivileged user namespaces "
                                       r"\(unshare --user: .*user\.max_user_namespaces is 0")
                self.assertIn("sysctl -w user.max_user_namespaces=", last)
        with open(LIMIT) as f:
            self.assertEqual(f.read(), machine, "the machine's own limit changed")


if __name__ == "__main__":
    skip_main.main()

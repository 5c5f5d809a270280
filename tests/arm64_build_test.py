"""The arm64 build: the linux-arm64 preset (Debian's cross toolchain, the arm64 -dev
packages through multiarch) in BUILD_DIR, which must give an aarch64 program. The arm64 tests
run what it builds.

usage: arm64_build_test.py SOURCE_DIR BUILD_DIR"""
import os
import shutil
import subprocess
import sys
import unittest

import skip_main

SOURCE, BUILD = sys.argv.pop(1), sys.argv.pop(1)


class Arm64Build(unittest.TestCase):
    def test_preset_builds_an_aarch64_program(self):
        if not shutil.which("aarch64-linux-gnu-g++"):
            self.skipTest("aarch64-linux-gnu-g++ missing (crossbuild-essential-arm64; "
                          "scripts/setup --test installs it)")
        # Behind the sound tests that CTest runs beside it (nice 10).
        for step in (["cmake", "--preset", "linux-arm64", "-B", BUILD], ["cmake", "--build", BUILD]):
            subprocess.run(["nice", "-n", "10"] + step, cwd=SOURCE, check=True,
                           stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        program = os.path.join(BUILD, "soundcheck")
        kind = subprocess.run(["file", "-b", program], check=True, capture_output=True,
                              text=True).stdout
        print(kind, file=sys.stderr)
        self.assertRegex(kind, r"^ELF 64-bit LSB .*ARM aarch64.*dynamically linked, "
                               r"interpreter /lib/ld-linux-aarch64\.so\.1")


if __name__ == "__main__":
    skip_main.main()

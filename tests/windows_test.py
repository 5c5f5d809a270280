"""The Windows build: cross-compiled with the windows-x86 preset, checked as a file, and
run under Wine, whose call trace shows what the program asks of USER32 and KERNEL32. Wine
runs in a home of its own (its prefix, and the menus and .desktop files it writes into a
home's .config and .local), removed afterwards: nothing is left in the user's."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import skip_main

SOURCE = sys.argv.pop(1)
BUILD = os.path.join(SOURCE, "build-windows-x86")
EXE = os.path.join(BUILD, "soundcheck.exe")
TUNE = [(294, 125), (440, 250), (524, 250), (660, 250), (415, 125), (440, 1000)]
HOME = PREFIX = None


def setUpModule():
    global HOME, PREFIX
    # The build runs behind the sound tests that CTest runs beside it (nice 10).
    for step in (["cmake", "--preset", "windows-x86"], ["cmake", "--build", BUILD]):
        subprocess.run(["nice", "-n", "10"] + step, cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
    # A new Wine prefix takes seconds to make: one for the whole file.
    HOME = tempfile.mkdtemp(prefix="soundcheck-wine-")
    PREFIX = os.path.join(HOME, ".wine")
    os.mkdir(PREFIX, 0o700)
    unittest.addModuleCleanup(remove_wine)
    subprocess.run(["wineboot", "-i"], env=wine_env(), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=300)


def remove_wine():
    """Ends this prefix's wineserver (others may run Wine too) and removes Wine's home, with
    the prefix in it, and the server's socket folder, which Wine keeps in the temporary
    folder under the prefix's device and inode: /tmp/.wine-UID/server-DEV-INO (Wine 8), or
    /tmp/wine-XXXXXX/server-DEV-INO with a folder of its own per server (Wine 10, which
    crashes with TMPDIR set at all, so it cannot be pointed elsewhere)."""
    info = os.stat(PREFIX)
    subprocess.run(["wineserver", "-k"], env=wine_env(), timeout=60, capture_output=True)
    server = f"server-{info.st_dev:x}-{info.st_ino:x}"
    tmp = tempfile.gettempdir()
    for folder in [f"{tmp}/.wine-{os.getuid()}"] + glob.glob(f"{tmp}/wine-*"):
        if os.path.isdir(os.path.join(folder, server)):
            shutil.rmtree(os.path.join(folder, server), ignore_errors=True)
            try:
                os.rmdir(folder)
            except OSError:
                pass    # another server's folder too
    shutil.rmtree(HOME, ignore_errors=True)


def wine_env(debug="-all"):
    # No Mono or Gecko install prompts; nothing of Wine's own on stderr unless asked. Its
    # home, and the XDG folders a user may have pointed elsewhere, are Wine's own.
    home = HOME or ""
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local/share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"), WINEPREFIX=PREFIX or "",
                WINEDEBUG=debug, WINEDLLOVERRIDES="mscoree,mshtml=")


def wine(args=(), debug="-all", stdout=subprocess.PIPE):
    return subprocess.run(["wine", EXE, *args], env=wine_env(debug), stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=subprocess.PIPE, timeout=120)


def import_table(headers):
    """DLL name -> imported names, from `objdump -p`. Each import is a line under the
    table's "vma:" header, its name last: binutils 2.40 (Debian 12) prints "vma Hint Name",
    later ones (Debian 13) "vma Ordinal Hint Name"."""
    imports = {}
    for block in re.split(r"\n\s*DLL Name: ", headers)[1:]:
        name, _, rest = block.partition("\n")
        rows = rest.split("\n\n")[0].splitlines()
        imports[name.strip().upper()] = [row.split()[-1] for row in rows
                                         if re.match(r"\s*[0-9a-f]+(\s+\S+){1,2}\s+\w+\s*$", row)]
    return imports


class Executable(unittest.TestCase):
    def test_pe32_console_program_for_i386(self):
        headers = subprocess.run(["i686-w64-mingw32-objdump", "-f", "-p", EXE], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn("file format pei-i386", headers)
        self.assertRegex(headers, r"architecture: i386\b")
        self.assertRegex(headers, r"Magic\s+010b\s+\(PE32\)")
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_imports_only_windows_own_libraries(self):
        headers = subprocess.run(["i686-w64-mingw32-objdump", "-p", EXE], check=True,
                                 capture_output=True, text=True).stdout
        imports = import_table(headers)
        self.assertLessEqual(set(imports), {"KERNEL32.DLL", "USER32.DLL", "MSVCRT.DLL"}, imports.keys())
        self.assertIn("MessageBeep", imports["USER32.DLL"])
        self.assertIn("Beep", imports["KERNEL32.DLL"])


class Zip(unittest.TestCase):
    def test_cpack_zip_holds_the_program_and_how_to_run_it(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(["cpack", "-G", "ZIP", "-B", out], cwd=BUILD, check=True,
                           stdout=subprocess.DEVNULL)
            (name,) = [f for f in os.listdir(out) if f.endswith(".zip")]
            self.assertRegex(name, r"^soundcheck-\d+\.\d+\.\d+-win32\.zip$")
            with zipfile.ZipFile(os.path.join(out, name)) as z:
                top = name[:-len(".zip")]
                self.assertEqual(sorted(z.namelist()),
                                 [f"{top}/{f}" for f in ("LICENSE.txt", "README.txt", "soundcheck.exe")])
                with open(EXE, "rb") as f:
                    self.assertEqual(z.read(f"{top}/soundcheck.exe"), f.read())
                readme = z.read(f"{top}/README.txt").decode("ascii")
        self.assertNotRegex(readme, r"[^\r]\n", "Windows line ends")
        self.assertIn("test passed", readme)
        self.assertRegex(readme, r"(?m)^ +soundcheck\r$")


class UnderWine(unittest.TestCase):
    def test_verdict_line_in_text_mode(self):
        for args in ([], ["--help", "extra words"]):
            with self.subTest(args=args):
                p = wine(args)
                self.assertEqual(p.stdout, b"test passed \r\n")
                self.assertEqual(p.returncode, 0)

    def test_stdout_to_a_file_holds_that_line_alone(self):
        with tempfile.TemporaryFile() as out:
            p = wine(stdout=out)
            out.seek(0)
            self.assertEqual(out.read(), b"test passed \r\n")
        self.assertEqual(p.returncode, 0)

    def test_call_trace(self):
        p = wine(debug="+relay")
        self.assertEqual(p.returncode, 0)
        calls = re.findall(r"Call (\w+)\.(MessageBeep|Beep)\(([0-9a-f,]*)\)",
                           p.stderr.decode(errors="replace"), re.I)
        expected = [("user32", "MessageBeep", "00000030")] + [
            ("KERNEL32", "Beep", f"{f:08x},{ms:08x}") for f, ms in TUNE]
        self.assertEqual(calls, expected)


if __name__ == "__main__":
    skip_main.main()

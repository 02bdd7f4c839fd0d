"""The deb-src entries install-deps writes are copied from the machine's own
apt sources: every form apt reads, the security suite and other archives
left out, and nothing invented when there is nothing to copy."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "apt-source-entries")


def entries_for(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        out = subprocess.run([sys.executable, SCRIPT], env=dict(os.environ, QN_APT_ROOT=root),
                             capture_output=True, text=True, timeout=30, check=True)
        return out.stdout


class AptSourceEntries(unittest.TestCase):
    def test_cases(self):
        deb822 = ("Types: deb\nURIs: http://mirror.test/debian\nSuites: bookworm bookworm-updates\n"
                  "Components: main\nSigned-By: /usr/share/keyrings/k.gpg\n\n"
                  "Types: deb\nURIs: http://mirror.test/debian-security\nSuites: bookworm-security\n"
                  "Components: main\n")
        cases = [
            ("deb822 with security", {"sources.list.d/debian.sources": deb822},
             "Types: deb-src\nURIs: http://mirror.test/debian\nSuites: bookworm bookworm-updates\n"
             "Components: main\nSigned-By: /usr/share/keyrings/k.gpg\n\n"),
            ("one-line form with options",
             {"sources.list": "# a comment\ndeb [arch=amd64 signed-by=/k.gpg] http://m.test/d bookworm main contrib\n"
                              "deb http://m.test/d bookworm-updates main\n"
                              "deb http://m.test/s bookworm-security main\n"},
             "Types: deb-src\nURIs: http://m.test/d\nSuites: bookworm bookworm-updates\n"
             "Components: main\nSigned-By: /k.gpg\n\n"),
            ("another archive without main, and a disabled entry",
             {"sources.list.d/other.sources": "Types: deb\nURIs: http://o.test/x\nSuites: nodistro\nComponents: extra\n",
              "sources.list.d/off.sources": "Enabled: no\nTypes: deb\nURIs: http://o.test/y\nSuites: bookworm\nComponents: main\n"},
             ""),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(entries_for(files), expected)


if __name__ == "__main__":
    unittest.main()

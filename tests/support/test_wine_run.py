"""wine_run.py (for the test programs) and the Windows client of the
end-to-end tests start a program again only when wine never started it: a
loader that stands in for wine plays, start after start, the ways a start
can go."""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

os.environ["QN_WINE_START_BOUND"] = "1"
from qntest import wine  # noqa: E402  (reads the bound above)

WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_run.py")

# What the stand-in loader does on its nth start.
PLAYS = {
    "silent-fail": "exit 1",
    "silent-hang": "exec sleep 30",
    "silent-ok": "exit 0",
    "ran-and-failed": "echo '[==========] Running 1 test'; exit 3",
    "ran-and-passed": "echo '[==========] Running 1 test'; echo 'test output' >&2; exit 0",
    "loader-failed": "echo 'wine: could not load kernel32.dll, status c0000135' >&2; exit 1",
    "refused-option": "echo 'unknown option --bogus' >&2; exit 2",
    "client-runs": "echo 'banner'; exec cat",
}


def stand_in_loader(work, starts):
    """A loader in `work` that plays `starts` in turn; returns its path and
    the file that counts its starts."""
    count = os.path.join(work, "count")
    cases = "\n".join(f"  {n}) {PLAYS[play]} ;;" for n, play in enumerate(starts, 1))
    loader = os.path.join(work, "loader")
    with open(loader, "w") as f:
        f.write(textwrap.dedent("""\
            #!/bin/sh
            n=$(( $(cat "{count}" 2>/dev/null || echo 0) + 1 ))
            echo $n > "{count}"
            case $n in
            {cases}
            esac
            exit 99
            """).format(count=count, cases=cases))
    os.chmod(loader, 0o755)
    return loader, count


def starts_made(count):
    with open(count) as f:
        return int(f.read())


def run_with(starts, start_bound=1):
    """Runs wine_run.py over a stand-in loader that plays `starts` in turn;
    returns (status, standard output, standard error, starts made)."""
    with tempfile.TemporaryDirectory() as work:
        loader, count = stand_in_loader(work, starts)
        env = dict(os.environ, QN_WINE=loader, WINEPREFIX=work,
                   QN_WINE_START_BOUND=str(start_bound))
        done = subprocess.run([sys.executable, WINE_RUN, "test.exe", "--gtest_filter=*"],
                              capture_output=True, env=env, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode(), starts_made(count)


class WineRun(unittest.TestCase):
    def test_only_a_start_that_never_ran_is_made_again(self):
        cases = [
            # (starts played, status, starts made, notes of a start made again)
            (["ran-and-passed"], 0, 1, 0),
            (["ran-and-failed", "ran-and-passed"], 3, 1, 0),
            (["silent-ok", "ran-and-passed"], 0, 1, 0),
            (["silent-fail", "ran-and-passed"], 0, 2, 1),
            (["silent-fail", "silent-hang", "ran-and-failed"], 3, 3, 2),
            (["silent-fail", "silent-fail", "silent-fail", "ran-and-passed"], 1, 3, 2),
        ]
        for starts, status, made, notes in cases:
            with self.subTest(starts=starts):
                got_status, out, err, got_made = run_with(starts)
                self.assertEqual((got_status, got_made), (status, made), err)
                self.assertEqual(err.count("starting it again"), notes, err)
                if made == 3 and status == 1:
                    self.assertIn("wine did not start test.exe in 3 attempts", err)
                if "ran" in starts[made - 1]:
                    # What the program wrote is passed on, once.
                    self.assertEqual(out, "[==========] Running 1 test\n")

    def test_a_silent_hang_is_ended_within_the_bound(self):
        status, _, err, made = run_with(["silent-hang", "silent-hang", "silent-hang"])
        self.assertEqual((status, made), (1, 3))
        self.assertIn("wrote nothing in 1s", err)


class WindowsClientStart(unittest.TestCase):
    """The end-to-end tests' Windows client, over the same stand-in."""

    def start(self, starts, args=()):
        work = tempfile.mkdtemp(prefix="qn-wine-stand-in-")
        os.makedirs(os.path.join(work, "drive_c", "users", "someone", "AppData", "Local"))
        loader, count = stand_in_loader(work, starts)
        os.environ.update(QN_WINE=loader, WINEPREFIX=work, QN_WINDOWS_CLI_BIN="client.exe")
        client = wine.WindowsClient(relay_host="127.0.0.1:9", args=args)

        def clean_up():
            os.environ["WINEPREFIX"] = work  # the client's own prefix
            client.close()
            shutil.rmtree(work, True)

        self.addCleanup(clean_up)
        with contextlib.redirect_stderr(io.StringIO()) as notes:
            client.start()
        return client, count, notes.getvalue()

    def test_started_again_only_when_the_loader_failed(self):
        client, count, notes = self.start(["loader-failed", "silent-hang", "client-runs"])
        client.expect("banner\n")
        self.assertEqual(starts_made(count), 3)
        self.assertEqual(notes.count("starting it again"), 2, notes)
        self.assertIn("could not load kernel32.dll", notes)

    def test_a_program_that_ran_keeps_its_end(self):
        for play in ("refused-option", "silent-fail", "ran-and-failed"):
            with self.subTest(play):
                client, count, notes = self.start([play, "client-runs"], args=["--bogus"])
                self.assertEqual(starts_made(count), 1)
                self.assertEqual(notes, "")
                self.assertNotEqual(client.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

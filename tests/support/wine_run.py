#!/usr/bin/env python3
"""The Windows build's programs under wine, for CTest and scripts/build-windows.

    wine_run.py PROGRAM [ARGUMENTS...]   runs a test program (CTest's emulator)
    wine_run.py --warm-up                starts wine's services in the prefix

The environment names the wine loader (QN_WINE) and the tests' prefix
(WINEPREFIX).

Wine's first start in a prefix starts its own services (the server, the
service manager, the device drivers), which on a busy machine took minutes;
--warm-up does that once, bounded, before the build and the tests, and keeps
them running while the tests start program after program.

Now and then wine does not start a program at all. A test program that never
started wrote nothing on standard output: every one here is a GoogleTest
program, which prints and flushes its first line before it runs a test. So a
run that ended with a failure status before writing a byte, or that wrote
nothing for START_BOUND seconds, tested nothing; it is ended and started again
(twice at most), with a note on standard error. A program that wrote anything
has run, and its status stands, whatever it is."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qntest.waits import wait_until  # noqa: E402  (the package beside this file)

ATTEMPTS = 3
START_BOUND = float(os.environ.get("QN_WINE_START_BOUND", "60"))
# How long wine's server, and so its services, stay up once no program runs:
# longer than the build's pauses between two programs under wine.
SERVER_LINGER = 900
WARM_UP_BOUND = 300
PREFIX_BOUND = 600


def say(text):
    print(f"wine_run: {text}", file=sys.stderr, flush=True)


def loader():
    wine = os.environ.get("QN_WINE")
    if not wine:
        sys.exit("wine_run: QN_WINE (the wine loader) is not set")
    if "WINEPREFIX" not in os.environ:
        sys.exit("wine_run: WINEPREFIX is not set")
    return wine


class Attempt:
    """One start of the program: its output passed on as it comes, and
    whether a byte of standard output has come."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = threading.Event()
        self.pumps = [threading.Thread(target=self._pump, args=(pipe, sink, mark), daemon=True)
                      for pipe, sink, mark in ((self.proc.stdout, sys.stdout.buffer, True),
                                               (self.proc.stderr, sys.stderr.buffer, False))]
        for t in self.pumps:
            t.start()

    def _pump(self, pipe, sink, mark):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                return
            if mark:
                self.started.set()
            sink.write(chunk)
            sink.flush()

    def drain(self):
        # Wine's own helpers may hold the pipes open after the program ended:
        # what the program wrote is read by then, so the wait is short.
        for t in self.pumps:
            t.join(timeout=5)


def run(program_and_args):
    command = [loader(), *program_and_args]
    name = os.path.basename(program_and_args[0])
    for attempt in range(1, ATTEMPTS + 1):
        a = Attempt(command)
        wait_until(lambda: a.started.is_set() or a.proc.poll() is not None, START_BOUND,
                   interval=0.1, fail=False)
        if a.started.is_set():
            status = a.proc.wait()  # CTest's timeout bounds the test itself
            a.drain()
            return status
        if a.proc.poll() is None:
            a.proc.kill()
            a.proc.wait()
            why = f"wrote nothing in {START_BOUND:g}s"
        else:
            a.drain()
            if a.started.is_set() or a.proc.returncode == 0:
                return a.proc.returncode
            why = f"ended with status {a.proc.returncode} before writing anything"
        if attempt < ATTEMPTS:
            say(f"wine did not start {name} (it {why}); starting it again")
        else:
            say(f"wine did not start {name} in {ATTEMPTS} attempts (the last {why})")
    return 1


def bounded(command, bound, what):
    """Runs a wine command; False when it failed or outlived `bound` seconds
    (its output is shown then). The output goes to a file, not a pipe: the
    services a first start leaves running keep what they inherited open."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        try:
            status = proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = None
        if status == 0:
            return True
        out.seek(0)
        told = out.read().decode(errors="replace")
    say(f"{what} " + (f"took more than {bound}s" if status is None else f"failed ({status})")
        + (":\n" + told if told else ""))
    return False


def warm_up():
    """Starts a wine server that lingers, makes the prefix if it has not
    been made, and starts a trivial program until one has run (the first
    start also starts wine's services). Fails, saying so, when none runs
    within the bounds."""
    wine = loader()
    prefix = os.environ["WINEPREFIX"]
    # The server comes first, so that it is the one every later program
    # meets; starting one fails harmlessly when one runs for the prefix.
    os.makedirs(prefix, exist_ok=True)
    server = (shutil.which("wineserver", path=os.path.dirname(os.path.realpath(wine)))
              or shutil.which("wineserver"))
    if server:
        subprocess.run([server, f"-p{SERVER_LINGER}"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        # Made by one process before anything else uses it, so two never
        # race to make it.
        if not bounded([wine, "wineboot", "--init"], PREFIX_BOUND, "making the wine prefix"):
            return 1
    for attempt in range(1, ATTEMPTS + 1):
        if bounded([wine, "cmd", "/c", "exit", "0"], WARM_UP_BOUND,
                   f"starting wine's services (attempt {attempt})"):
            return 0
    say("wine's services did not start")
    return 1


def main(argv):
    if argv == ["--warm-up"]:
        return warm_up()
    if not argv or argv[0].startswith("--"):
        print(__doc__, file=sys.stderr)
        return 2
    return run(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

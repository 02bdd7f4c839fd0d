"""The line editor when standard input is a pipe: the prompt is written and
flushed before each read, background prints reach standard output while a
read waits, a last line without a line feed still counts, and end of input
saves the history."""
import os
import select
import subprocess
import sys
import tempfile
import unittest

from qntest.waits import wait_until

DEMO = os.environ.get("QN_EDITOR_DEMO", "build/bin/editor_demo")


class PipeSession:
    def __init__(self, workdir):
        self.history = os.path.join(workdir, "history.txt")
        fifo = os.path.join(workdir, "trigger")
        os.mkfifo(fifo)
        self.proc = subprocess.Popen([DEMO, self.history, fifo],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.trigger = open(fifo, "w")  # waits until the demo has opened it
        self.out = b""

    def wait_for(self, text, timeout=20.0):
        want = text.encode()

        def read(seconds):
            ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError(f"output ended before {text!r}; got {self.out!r}")
                self.out += chunk

        wait_until(lambda: want in self.out, timeout, lambda: f"{text!r}; got {self.out!r}",
                   interval=timeout, pause=read)

    def type(self, data):
        self.proc.stdin.write(data.encode())
        self.proc.stdin.flush()

    def background(self, text):
        self.trigger.write(text + "\n")
        self.trigger.flush()

    def close(self):
        self.trigger.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class PipeModeTest(unittest.TestCase):
    def test_script_session(self):
        with tempfile.TemporaryDirectory() as work:
            s = PipeSession(work)
            try:
                # Nothing typed yet: the prompt is already there.
                s.wait_for("no history\ndemo> ")
                s.background("📩 bob: Привет")
                s.wait_for("[bg] 📩 bob: Привет\n")
                s.type("  spaced line  \n\n")
                s.wait_for("LINE [] sigint=restored\ndemo> ")
                s.type("last without line feed")
                s.proc.stdin.close()
                self.assertEqual(s.proc.wait(timeout=20), 0)
                s.wait_for("history saved\n")
                self.assertEqual(
                    s.out.decode(),
                    "no history\ndemo> [bg] 📩 bob: Привет\n"
                    "LINE [  spaced line  ] sigint=restored\ndemo> "
                    "LINE [] sigint=restored\ndemo> "
                    "LINE [last without line feed] sigint=restored\ndemo> "
                    "END OF INPUT\nhistory saved\n")
                with open(s.history, encoding="utf-8") as f:
                    # The empty line was not added (the demo skips it).
                    self.assertEqual(f.read(), "#V2\n  spaced line  \nlast without line feed\n")
            finally:
                s.close()


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)

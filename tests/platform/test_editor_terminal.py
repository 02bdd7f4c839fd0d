"""The line editor on a terminal (a pseudo-terminal): a background line appears
above the prompt while a line is half typed, and the prompt and the typed text
are drawn again below it; arrow-up reaches lines from the history file;
Ctrl-C abandons the line; Ctrl-D on an empty line ends input and saves the
history."""
import os
import signal
import sys
import tempfile
import termios
import unittest

import pexpect

from qntest.screen import ScreenSession

DEMO = os.environ.get("QN_EDITOR_DEMO", "build/bin/editor_demo")
ROWS, COLS = 24, 80
UP = "\x1b[A"


class Session(ScreenSession):
    def __init__(self, workdir, history_text=None):
        self.history = os.path.join(workdir, "history.txt")
        if history_text is not None:
            with open(self.history, "w", encoding="utf-8") as f:
                f.write(history_text)
        fifo = os.path.join(workdir, "trigger")
        os.mkfifo(fifo)
        env = dict(os.environ, TERM="xterm", INPUTRC="/dev/null")
        # The editor must manage UTF-8 input even when the environment names
        # no UTF-8 locale.
        for var in ("LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"):
            env.pop(var, None)
        self.child = pexpect.spawn(DEMO, [self.history, fifo], env=env, dimensions=(ROWS, COLS),
                                   encoding="utf-8", codec_errors="replace")
        self.trigger = open(fifo, "w")
        ScreenSession.__init__(self, self.child, ROWS, COLS, 20.0)
        self.pos = 0  # wait_text looks for text after this point

    def wait_text(self, text):
        self.wait(repr(text), lambda: text in self.raw[self.pos:])
        self.pos = self.raw.index(text, self.pos) + len(text)

    def background(self, text):
        self.trigger.write(text + "\n")
        self.trigger.flush()

    def close(self):
        self.trigger.close()
        self.child.close(force=True)


class TerminalEditorTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.s = Session(self.work.name, history_text="first old\nsecond old\n")
        self.s.wait_cursor_line("demo>")

    def tearDown(self):
        self.s.close()
        self.work.cleanup()

    def test_background_line_above_a_half_typed_line(self):
        s = self.s
        s.send("Привет 📩 hel")
        s.wait_cursor_line("demo> Привет 📩 hel")
        prompt_row = s.screen.r

        s.background("📩 bob: ╔═ news ═╗")
        s.wait_cursor_line("demo> Привет 📩 hel")
        s.wait("redraw below the background line", lambda: s.screen.r == prompt_row + 1)
        # The background line took the prompt's place; the prompt with the
        # typed text sits right below it and nothing is left over above.
        self.assertEqual(s.screen.line(prompt_row), "[bg] 📩 bob: ╔═ news ═╗")
        self.assertEqual(s.screen.line(prompt_row - 1), "history loaded")

        # Two more while the user keeps typing.
        s.send("lo")
        s.background("second")
        s.background("third")
        s.wait("two more lines", lambda: s.screen.r == prompt_row + 3)
        s.wait_cursor_line("demo> Привет 📩 hello")
        self.assertEqual([s.screen.line(prompt_row + k) for k in (1, 2)],
                         ["[bg] second", "[bg] third"])

        s.send("\r")
        s.wait_text("LINE [Привет 📩 hello] sigint=restored")

    def test_history_interrupt_and_end_of_input(self):
        s = self.s
        # Arrow-up walks back through what the history file held.
        s.send(UP)
        s.wait_cursor_line("demo> second old")
        s.send(UP)
        s.wait_cursor_line("demo> first old")
        s.send("!\r")
        s.wait_text("LINE [first old!] sigint=restored")
        s.wait_cursor_line("demo>")
        s.send(UP)
        s.wait_cursor_line("demo> first old!")

        # Ctrl-C drops the typed text, hands it back for the history, reports
        # the interrupt and gives SIGINT back to its previous (default) action.
        s.send("\x15abc")  # Ctrl-U clears the recalled line first
        s.wait_cursor_line("demo> abc")
        s.child.sendintr()
        s.wait_text("INTERRUPTED [abc] sigint=restored")
        s.wait_cursor_line("demo>")
        s.send(UP)
        s.wait_cursor_line("demo> abc")
        s.send("\x15")
        s.wait_cursor_line("demo>")

        # Ctrl-D only ends input on an empty line.
        s.send("y\x04\r")
        s.wait_text("LINE [y] sigint=restored")
        s.wait_cursor_line("demo>")
        s.child.sendeof()
        s.wait_text("history saved")
        s.child.expect(pexpect.EOF, timeout=20)
        s.child.close()
        self.assertEqual(s.child.exitstatus, 0)
        with open(s.history, encoding="utf-8") as f:
            self.assertEqual(f.read(), "#V2\nfirst old\nsecond old\nfirst old!\nabc\ny\n")

    def test_termination_while_reading_restores_the_terminal(self):
        s = self.s
        s.send("abc")
        s.wait_cursor_line("demo> abc")
        # While a line is read the terminal has echo and line mode off.
        lflag = termios.tcgetattr(s.child.child_fd)[3]
        self.assertEqual(lflag & (termios.ECHO | termios.ICANON), 0)
        s.child.kill(signal.SIGTERM)
        s.child.expect(pexpect.EOF, timeout=20)
        lflag = termios.tcgetattr(s.child.child_fd)[3]
        self.assertEqual(lflag & (termios.ECHO | termios.ICANON), termios.ECHO | termios.ICANON)
        s.child.close()
        self.assertEqual(s.child.signalstatus, signal.SIGTERM)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)

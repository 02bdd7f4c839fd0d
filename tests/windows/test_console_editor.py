"""The console line editor under wine in a pseudo-terminal: wine's console
turns the terminal's keys into console key events and draws the console on the
terminal, so the editor is driven the way a user at a console would drive it.
A background line appears above a half-typed line, which is drawn again below
it and then sent; arrow keys edit and recall history from the file; Ctrl
with the arrows moves by words, Ctrl-W and Ctrl-K cut; Ctrl-C abandons the
line; Ctrl-D on an empty line ends input and saves the history."""
import os
import sys
import tempfile
import unittest

import pexpect

from qntest.screen import ScreenSession
from qntest.wine import setting

ROWS, COLS = 24, 80
UP, LEFT = "\x1b[A", "\x1b[D"
CTRL_LEFT, CTRL_RIGHT = "\x1b[1;5D", "\x1b[1;5C"


def windows_path(path):
    """The path as the Windows program sees it: wine maps the Unix root to Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Session(ScreenSession):
    def __init__(self, workdir, history_text):
        self.workdir = workdir
        self.history = os.path.join(workdir, "history.txt")
        with open(self.history, "w", encoding="utf-8") as f:
            f.write(history_text)
        env = dict(os.environ, TERM="xterm")
        self.child = pexpect.spawn(
            setting("QN_WINE"),
            [setting("QN_CONSOLE_EDITOR_DEMO"), windows_path(self.history), windows_path(workdir)],
            env=env, dimensions=(ROWS, COLS), encoding="utf-8", codec_errors="replace")
        # Generous waits: a first start of wine sets up its prefix.
        ScreenSession.__init__(self, self.child, ROWS, COLS, 60.0)

    def wait_line(self, text):
        """Waits for a whole screen line: wine's console redraws what the
        program wrote, moving the cursor over blanks rather than writing
        them, so the raw output is no place to look for text."""
        self.wait(f"line {text!r}",
                  lambda: any(self.screen.line(r) == text for r in range(ROWS)))

    def background(self, *lines):
        # Renamed into place so the program never reads half a file.
        tmp = os.path.join(self.workdir, "bg.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
        os.rename(tmp, os.path.join(self.workdir, "bg"))

    def close(self):
        self.child.close(force=True)


class ConsoleEditorTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.s = Session(self.work.name, "#V2\nfirst old\nsecond old\n")
        self.s.wait_line("history loaded")
        self.s.wait_cursor_line("demo>")

    def tearDown(self):
        self.s.close()
        self.work.cleanup()

    def test_background_line_above_a_half_typed_line(self):
        s = self.s
        s.send("Привет hel")
        s.wait_cursor_line("demo> Привет hel")
        prompt_row = s.screen.r

        s.background("bob: ╔═ news ═╗")
        s.wait("redraw below the background line", lambda: s.screen.r == prompt_row + 1)
        s.wait_cursor_line("demo> Привет hel")
        # The background line took the prompt's place and nothing of the
        # half-typed line is left above it.
        self.assertEqual(s.screen.line(prompt_row), "[bg] bob: ╔═ news ═╗")
        self.assertEqual(s.screen.line(prompt_row - 1), "history loaded")

        # The user keeps typing, with the cursor moved back one character.
        s.send("lo" + LEFT + "!")
        s.wait_cursor_line("demo> Привет hell!o")
        s.send("\r")
        s.wait_line("LINE [Привет hell!o]")

    def test_a_line_wider_than_the_console_scrolls_within_its_row(self):
        s = self.s
        text = "x" * 60 + "Привет" + "y" * 40
        # The row is taken once the editor has drawn typed text: wine may
        # still be settling the screen right after the first prompt.
        s.send(text[:10])
        s.wait_cursor_line("demo> " + text[:10])
        row = s.screen.r
        s.send(text[10:])
        # 80 columns, the last kept empty, 6 for the prompt: 73 for the text,
        # and the window has moved on by half of that, 36 characters.
        s.wait_cursor_line("demo> " + text[36:])
        self.assertEqual(s.screen.r, row)
        s.send("\x01")  # Ctrl-A: to the start of the line
        s.wait_cursor_line("demo> " + text[:73])
        # The console draws the text before it moves the cursor back.
        s.wait("the cursor after the prompt", lambda: s.screen.c == len("demo> "))
        self.assertEqual(s.screen.r, row)
        # Sent, the whole line stays on the screen, wrapped by the console.
        s.send("\r")
        report = "LINE [" + text + "]"
        s.wait("the whole line reported",
               lambda: s.screen.line(row + 2) + s.screen.line(row + 3) == report)
        self.assertEqual(s.screen.line(row) + s.screen.line(row + 1), "demo> " + text)

    def test_word_keys(self):
        s = self.s
        s.send("say hello there now")
        s.wait_cursor_line("demo> say hello there now")
        s.send(CTRL_LEFT + CTRL_LEFT)
        s.wait("the cursor at the third word", lambda: s.screen.c == len("demo> say hello "))
        s.send("\x17")  # Ctrl-W: the word before the cursor goes
        s.wait_cursor_line("demo> say there now")
        s.wait("the cursor where the word was", lambda: s.screen.c == len("demo> say "))
        s.send(CTRL_RIGHT + "\x0b")  # past "there", then Ctrl-K: the rest goes
        s.wait_cursor_line("demo> say there")
        s.send("!\r")
        s.wait_line("LINE [say there!]")

    def test_history_interrupt_and_end_of_input(self):
        s = self.s
        s.send(UP)
        s.wait_cursor_line("demo> second old")
        s.send(UP)
        s.wait_cursor_line("demo> first old")
        s.send("!\r")
        s.wait_line("LINE [first old!]")
        s.wait_cursor_line("demo>")

        # Ctrl-C drops the typed text and hands it back for the history; the
        # program goes on.
        s.send("abc")
        s.wait_cursor_line("demo> abc")
        s.send("\x03")
        s.wait_line("INTERRUPTED [abc]")
        s.wait_cursor_line("demo>")
        s.send(UP)
        s.wait_cursor_line("demo> abc")
        s.send("\x15")  # Ctrl-U
        s.wait_cursor_line("demo>")

        # Ctrl-D only ends input on an empty line.
        s.send("y\x04\r")
        s.wait_line("LINE [y]")
        s.wait_cursor_line("demo>")
        s.send("\x04")
        s.wait_line("history saved")
        s.child.expect(pexpect.EOF, timeout=60)
        s.child.close()
        self.assertEqual(s.child.exitstatus, 0)
        with open(s.history, encoding="utf-8") as f:
            self.assertEqual(f.read(), "#V2\nfirst old\nsecond old\nfirst old!\nabc\ny\n")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)

"""Ctrl-C at the prompt of the real client on a terminal abandons the typed
line and keeps the program; the abandoned line is one Up away. Tab completes
a command word."""
import os
import re
import shutil
import sys
import tempfile
import unittest

import pexpect

from qntest.cases import RelayTest
from qntest.programs import CLI_BIN
from qntest.screen import ScreenSession

ROWS, COLS = 24, 100
UP = "\x1b[A"


class Drafts(RelayTest):
    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="qn-cli-")
        self.addCleanup(shutil.rmtree, self.home, True)
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"), RELAY_TLS="0",
                   RELAY_HOST=self.relay.host, TERM="xterm", INPUTRC="/dev/null")
        self.child = pexpect.spawn(CLI_BIN, [], cwd=self.home, env=env, dimensions=(ROWS, COLS),
                                   encoding="utf-8", codec_errors="replace")
        self.addCleanup(self.child.close, True)
        self.s = ScreenSession(self.child, ROWS, COLS, 30.0)

    def test_ctrl_c_abandons_the_line_not_the_program(self):
        s = self.s
        s.wait("the first prompt", lambda: re.fullmatch(r"[0-9a-f]{16}>", s.screen.cursor_line()))
        prompt = s.screen.cursor_line()
        s.send("a half-typed draft")
        s.wait_cursor_line(prompt + " a half-typed draft")
        self.child.sendintr()
        s.wait_cursor_line(prompt)
        self.assertNotIn("Goodbye", s.raw)
        self.assertTrue(self.child.isalive())

        # The draft comes back with Up and can still be sent or edited.
        s.send(UP)
        s.wait_cursor_line(prompt + " a half-typed draft")
        # Tab completes a command word.
        s.send("\x15/hi")
        s.wait_cursor_line(prompt + " /hi")
        s.send("\t")
        s.wait_cursor_line(prompt + " /history")
        s.send("\x15/quit\r")  # Ctrl-U clears it first
        self.child.expect(pexpect.EOF, timeout=30)
        self.child.close()
        self.assertEqual(self.child.exitstatus, 0)
        self.assertIn("Goodbye!", s.raw + (self.child.before or ""))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)

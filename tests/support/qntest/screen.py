"""Just enough of a terminal to check what a program drew on it, for the
line editor tests on Linux and under wine."""
import re
import unicodedata

from .waits import wait_until


class Screen:
    """Just enough of a terminal to see where text ends up: printable text
    (wide characters take two cells), CR, LF, BS, and the CSI sequences for
    cursor movement, erasing, and inserting or deleting characters."""

    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.cells = [[" "] * cols for _ in range(rows)]
        self.r = self.c = 0
        self.pending = ""

    def _newline(self):
        self.r += 1
        if self.r == self.rows:
            self.cells.pop(0)
            self.cells.append([" "] * self.cols)
            self.r = self.rows - 1

    def _put(self, ch):
        width = 2 if unicodedata.east_asian_width(ch) in "WF" else 1
        if self.c + width > self.cols:
            self.c = 0
            self._newline()
        self.cells[self.r][self.c] = ch
        if width == 2:
            self.cells[self.r][self.c + 1] = ""
        self.c += width

    def feed(self, text):
        text = self.pending + text
        self.pending = ""
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                m = re.compile(r"\x1b\[([?0-9;]*)([@-~])").match(text, i)
                if not m:
                    if len(text) - i < 16 and re.fullmatch(r"\x1b(\[[?0-9;]*)?", text[i:]):
                        self.pending = text[i:]  # sequence split across reads
                        return
                    i += 2
                    continue
                self._csi(m.group(1), m.group(2))
                i = m.end()
                continue
            if ch == "\r":
                self.c = 0
            elif ch == "\n":
                self._newline()
            elif ch == "\b":
                self.c = max(0, self.c - 1)
            elif ch >= " " and ch != "\x7f":
                self._put(ch)
            i += 1

    def _csi(self, params, final):
        private = params.startswith("?")
        nums = [int(p) for p in params.lstrip("?").split(";") if p] if params.lstrip("?") else []
        n = nums[0] if nums else 1
        row = self.cells[self.r]
        if private or final in "hlm":
            return
        if final == "A":
            self.r = max(0, self.r - n)
        elif final == "B":
            self.r = min(self.rows - 1, self.r + n)
        elif final == "C":
            self.c = min(self.cols - 1, self.c + n)
        elif final == "D":
            self.c = max(0, self.c - n)
        elif final == "G":
            self.c = min(self.cols - 1, n - 1)
        elif final == "H":
            self.r = min(self.rows - 1, (nums[0] if nums else 1) - 1)
            self.c = min(self.cols - 1, (nums[1] if len(nums) > 1 else 1) - 1)
        elif final == "K":
            mode = nums[0] if nums else 0
            lo, hi = {0: (self.c, self.cols), 1: (0, self.c + 1), 2: (0, self.cols)}[mode]
            for k in range(lo, hi):
                row[k] = " "
        elif final == "J":
            for k in range(self.c, self.cols):
                row[k] = " "
            for rr in range(self.r + 1, self.rows):
                self.cells[rr] = [" "] * self.cols
        elif final == "P":
            del row[self.c:self.c + n]
            row.extend([" "] * (self.cols - len(row)))
        elif final == "@":
            row[self.c:self.c] = [" "] * n
            del row[self.cols:]

    def line(self, r):
        return "".join(self.cells[r]).rstrip()

    def cursor_line(self):
        return self.line(self.r)


class ScreenSession:
    """A program in a pseudo-terminal (a pexpect child) with the screen its
    output draws: what the editor tests type into and look at."""

    def __init__(self, child, rows, cols, timeout):
        self.child = child
        self.screen = Screen(rows, cols)
        self.rows = rows
        self.raw = ""
        self.timeout = timeout

    def pump(self, timeout):
        import pexpect  # only the terminal tests need it
        try:
            data = self.child.read_nonblocking(4096, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            return
        self.raw += data
        self.screen.feed(data)

    def wait(self, what, cond, timeout=None):
        def screen():
            rows = "\n".join(f"{r:2}|{self.screen.line(r)}" for r in range(self.rows))
            return f"{what}\nscreen:\n{rows}\nraw: {self.raw[-600:]!r}"

        wait_until(cond, timeout or self.timeout, screen, interval=0.1, pause=self.pump)

    def wait_cursor_line(self, text):
        self.wait(f"cursor line {text!r}", lambda: self.screen.cursor_line() == text)

    def send(self, keys):
        self.child.send(keys)

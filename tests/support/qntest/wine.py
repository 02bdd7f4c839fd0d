"""The Windows client under wine, driven like a Linux one.

The build gives the program (QN_WINDOWS_CLI_BIN), the wine loader (QN_WINE)
and the tests' own wine prefix (WINEPREFIX). Each client picks a profile of
its own through profile.txt in its working folder, so its data folder under
the prefix's local application-data folder is fresh and removed again at the
end, and clients of parallel tests never meet."""
import glob
import os
import secrets
import re
import shutil
import subprocess
import sys
import tempfile

from .programs import Client
from .waits import wait_until

START_ATTEMPTS = 3
START_BOUND = float(os.environ.get("QN_WINE_START_BOUND", "60"))
# What wine's loader (not the program) writes when it could not start one.
_LOADER_FAILED = re.compile(r"(?m)^(?:wine: |wine client error|wineserver: )")


def setting(name):
    """A setting CTest gives the Windows tests (the wine loader, the programs)."""
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the tests through ctest")
    return value


def local_app_data():
    """The prefix's local application-data folder: found rather than built,
    since the prefix names its user folder after the account that made it."""
    pattern = os.path.join(setting("WINEPREFIX"), "drive_c", "users", "*", "AppData", "Local")
    found = glob.glob(pattern)
    if len(found) != 1:
        raise AssertionError(f"expected one folder matching {pattern}, found {found}")
    return found[0]


def windows_path(path):
    """`path` as a program under wine names it: C: is the prefix's drive_c."""
    drive = os.path.join(setting("WINEPREFIX"), "drive_c")
    rel = os.path.relpath(path, drive)
    if rel.startswith(".."):
        raise AssertionError(f"{path} lies outside the prefix's drive C:")
    return "C:\\" + rel.replace("/", "\\")


def unix_path(path):
    """A Windows program's absolute path `path` as a Linux one, through the
    prefix's drive links."""
    if len(path) < 3 or path[1:3] != ":\\" or not path[0].isalpha():
        raise AssertionError(f"{path!r} is no absolute path on a drive")
    drive = os.path.join(setting("WINEPREFIX"), "dosdevices", path[0].lower() + ":")
    return os.path.realpath(os.path.join(drive, *path[3:].split("\\")))


def user_temp_folder():
    """The per-user temporary folder of the prefix, as a Linux path: where the
    Windows client keeps its update files. Asked of wine, since its versions
    place it differently."""
    done = subprocess.run([setting("QN_WINE"), "cmd", "/c", "echo", "%TEMP%"],
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                          env={**os.environ, "WINEDEBUG": "-all"})
    told = done.stdout.decode("utf-8", errors="replace").strip()
    if done.returncode != 0 or "\n" in told:
        raise AssertionError(f"wine named no temporary folder ({done.returncode}): {told!r} "
                             f"{done.stderr.decode(errors='replace')}")
    folder = unix_path(told)
    if not os.path.isdir(folder):
        raise AssertionError(f"the temporary folder {told} ({folder}) does not exist")
    return folder


class WindowsClient(Client):
    # wine takes one to five seconds (more on a busy machine) to end a process
    # after the program printed its last line and called for its end; ending
    # it with TerminateProcess instead was measured no faster.
    TEARDOWN = 10.0

    def __init__(self, relay=None, exe=None, **kwargs):
        """`exe` runs another copy of the Windows program than the build's."""
        super().__init__(relay, binary=setting("QN_WINE"), **kwargs)
        self.exe = exe or setting("QN_WINDOWS_CLI_BIN")
        # A client started again on the same home keeps its profile.
        self.profile = self.chosen_profile() or "wine-" + secrets.token_hex(6)
        with open(os.path.join(self.home, "profile.txt"), "w", encoding="utf-8") as f:
            f.write(self.profile + "\n")
        self.args = [self.exe, *self.args]
        self.wine_home = None

    def profile_dir(self, profile):
        return os.path.join(local_app_data(), "quillnest-cli-" + profile)

    @property
    def data_dir(self):
        return self.profile_dir(self.profile)

    def start(self):
        # wine keeps files of its own under HOME and the XDG folders: they go
        # to a folder of their own, so the client's working folder holds only
        # what the program made.
        if self.wine_home is None:
            self.wine_home = tempfile.mkdtemp(prefix="qn-wine-home-")
            self.extra_env = {"HOME": self.wine_home, "XDG_DATA_HOME": self.wine_home + "/data",
                              "XDG_CONFIG_HOME": self.wine_home + "/config", **self.extra_env}
        # Now and then wine does not start a program at all: then, and only
        # then, the client is started again (nothing has reached it yet).
        for attempt in range(1, START_ATTEMPTS + 1):
            super().start()
            why = self._never_started()
            if why is None:
                break
            again = "starting it again" if attempt < START_ATTEMPTS else "giving up"
            print(f"wine did not start the client ({why}); {again}", file=sys.stderr, flush=True)
        return self

    def _never_started(self):
        """Why wine never started the program just started, or None when it
        runs: it wrote on standard output (the client's banner comes first),
        or it ended without wine's loader saying it failed. Waits for the
        first output START_BOUND seconds at most."""
        wait_until(lambda: self.out.raw or self.proc.poll() is not None, START_BOUND,
                   interval=0.05, fail=False)
        if self.out.raw:
            return None
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            return f"it wrote nothing in {START_BOUND:g}s"
        for t in self._pumps:
            t.join(timeout=5)
        if not self.out.raw and self.proc.returncode != 0 and _LOADER_FAILED.search(self.err.text):
            return f"status {self.proc.returncode}: {self.err.text.strip()[:500]}"
        return None

    def chosen_profile(self):
        """The profile profile.txt in the home names now (a test may name
        another than the client's own), None without one."""
        try:
            with open(os.path.join(self.home, "profile.txt"), encoding="utf-8") as f:
                return f.read().strip() or None
        except FileNotFoundError:
            return None

    def created(self):
        made = [e for e in super().created() if e != "profile.txt"]
        return made + [d for d in (self.data_dir,) if os.path.exists(d)]

    def shown(self, path):
        return windows_path(path)

    def close(self):
        # The data folders of the home's profiles lie in the prefix shared by
        # all tests: the owner of the home removes them.
        folders = {self.data_dir}
        if self.chosen_profile():
            folders.add(self.profile_dir(self.chosen_profile()))
        super().close()
        if self.wine_home:
            shutil.rmtree(self.wine_home, ignore_errors=True)
        if self._own_home:
            for folder in folders:
                shutil.rmtree(folder, ignore_errors=True)

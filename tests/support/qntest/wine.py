"""The Windows client under wine, driven like a Linux one.

The build gives the program (QN_WINDOWS_CLI_BIN), the wine loader (QN_WINE)
and the tests' own wine prefix (WINEPREFIX). Each client picks a profile of
its own through profile.txt in its working folder, so its data folder under
the prefix's local application-data folder is fresh and removed again at the
end, and clients of parallel tests never meet."""
import glob
import os
import secrets
import shutil

from .programs import Client


def setting(name):
    """A setting CTest gives the Windows tests (the wine loader, the programs)."""
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the tests through ctest")
    return value


class WindowsClient(Client):
    def __init__(self, relay=None, **kwargs):
        super().__init__(relay, binary=setting("QN_WINE"), **kwargs)
        self.exe = setting("QN_WINDOWS_CLI_BIN")
        self.prefix = setting("WINEPREFIX")
        self.profile = "wine-" + secrets.token_hex(6)
        with open(os.path.join(self.home, "profile.txt"), "w", encoding="utf-8") as f:
            f.write(self.profile + "\n")
        self.args = [self.exe, *self.args]

    @property
    def data_dir(self):
        """Found rather than built: the prefix names its user folder after the
        account that made it."""
        pattern = os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Local",
                               "quillnest-cli-" + self.profile)
        found = glob.glob(pattern)
        if len(found) != 1:
            raise AssertionError(f"expected one data folder matching {pattern}, found {found}")
        return found[0]

    def close(self):
        folders = glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData",
                                         "Local", "quillnest-cli-" + self.profile))
        super().close()
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)

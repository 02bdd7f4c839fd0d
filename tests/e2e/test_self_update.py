"""Self-update end to end: a release published with quillnest-release, served
by a real relay, installed by a copy of the client that trusts the release key
made for this test, which then restarts as the new executable.

The new "executable" is a small stand-in that tells the path it was started
as, its arguments and one variable of its environment: enough to prove the
swap and the restart without building a second client.

The scenario is written once for both clients; where they differ is said by
OnLinux and OnWindows. The Linux client swaps its file itself and replaces
its own process with the new program. The Windows client (quillnest-cli.exe
under wine, QN_CLIENT_UNDER_TEST=windows) writes a batch script into the
per-user temporary folder and ends; the command interpreter then swaps the
files and starts the new program in a console of its own."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from qntest.build import PLATFORM, VERSION
from qntest.cases import RelayTest
from qntest.console import answer, run, wait_connected, wait_ready
from qntest.programs import client_under_test, make_client, make_relay
from qntest.waits import wait_until
from qntest.wine import WindowsClient, user_temp_folder, windows_path

UPDATE_CLI_BIN = os.environ["QN_UPDATE_CLI_BIN"]
RELEASE_BIN = os.environ["QN_RELEASE_BIN"]
RELEASE_KEY = os.environ["QN_RELEASE_KEY"]

# What the restarted program tells, the stand-ins of both platforms alike.
MARKER = "UPDATED-MARKER path={path} args=[] relay={relay}\n"


def newer_version(current):
    """The client's own version with its build number one higher."""
    channel, numbers, build = current.split("_")
    return f"{channel}_{numbers}_{int(build) + 1}"


class OnLinux:
    """The update folder and its log lie in the client's cache folder; the
    restarted program is the same process, with the same output."""
    exe_name = "quillnest-cli"
    NEW_PROGRAM = '#!/bin/sh\necho "UPDATED-MARKER path=$0 args=[$*] relay=$RELAY_HOST"\n'

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="qn-update-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.cache = os.path.join(self.root, "cache")
        self.work = os.path.join(self.cache, "quillnest-cli")

    def new_program(self):
        program = os.path.join(self.root, "new-program")
        with open(program, "w") as f:
            f.write(self.NEW_PROGRAM)
        return program

    def client(self, relay, exe):
        return make_client(relay, binary=exe, env={"XDG_CACHE_HOME": self.cache})

    def shown(self, path):
        return path

    def restarted(self, test, client):
        """The restarted program's line, once it has ended."""
        line = client.expect_re(r"UPDATED-MARKER [^\n]*\n", timeout=30).group(0)
        test.assertEqual(client.wait_exit(timeout=30), 0)
        return line

    def log(self):
        """The update log's lines without their time stamps."""
        with open(os.path.join(self.work, "quillnest_cli_update.log"), encoding="utf-8") as f:
            return [line.split("] ", 1)[1] for line in f.read().splitlines()]

    def check_work_folder(self, test):
        test.assertEqual(os.stat(self.work).st_mode & 0o777, 0o700)


class OnWindows:
    """The update folder, the script and the log lie in the prefix's per-user
    temporary folder, shared by every test of the prefix: this one removes
    what the update leaves there, before and after. The restarted program
    runs in a console of its own, so launch_mark writes its line to the file
    LAUNCH_MARK names. wine takes seconds to end a process, and the script
    logs its last line after starting the new program: both are waited for."""
    exe_name = "quillnest-cli.exe"
    UPDATE_FILES = ("quillnest_cli_update", "quillnest_cli_update.bat",
                    "quillnest_cli_update.log")

    def __init__(self, test):
        self.work = user_temp_folder()
        self.remove_update_files()
        test.addCleanup(self.remove_update_files)
        self.root = tempfile.mkdtemp(prefix="qn-update-", dir=self.work)
        test.addCleanup(shutil.rmtree, self.root, True)
        self.mark = os.path.join(self.root, "launched.txt")

    def remove_update_files(self):
        for name in self.UPDATE_FILES:
            path = os.path.join(self.work, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)

    def new_program(self):
        return os.environ["QN_UPDATE_STAND_IN"]

    def client(self, relay, exe):
        return WindowsClient(relay, exe=exe, env={"LAUNCH_MARK": windows_path(self.mark)})

    def shown(self, path):
        return windows_path(path)

    def restarted(self, test, client):
        test.assertEqual(client.wait_exit(timeout=30), 0)
        told = {}

        def written():
            with open(self.mark, encoding="utf-8") as f:
                told["line"] = f.read()
            return told["line"].endswith("\n")
        try:
            wait_until(written, 60, "the restarted program's mark",
                       not_yet=(FileNotFoundError,), interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; the update log:\n{self.log_text()}") from None
        return told["line"]

    def log_text(self):
        try:
            with open(os.path.join(self.work, "quillnest_cli_update.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return "(none)"

    def log(self):
        """The update log's own lines without their time stamps; the
        commands' output between them is left out."""
        def lines():
            return [line.split("] ", 1)[1].rstrip() for line in self.log_text().splitlines()
                    if line.startswith("[") and "] " in line]
        wait_until(lambda: "Done" in lines(), 30, "the update log's last line", interval=0.2)
        return lines()

    def check_work_folder(self, test):
        pass  # the per-user temporary folder is the system's, already the user's own


class SelfUpdate(RelayTest):
    relay_per_test = True

    def make_test_relay(self):
        return make_relay(extra_args=["--release-dir", self.releases])

    def setUp(self):
        self.on = OnWindows(self) if client_under_test() == "windows" else OnLinux(self)
        self.app_dir = os.path.join(self.on.root, "app")
        self.releases = os.path.join(self.on.root, "releases")
        os.makedirs(self.app_dir)
        os.makedirs(self.releases)
        # The client under test runs from a copy of itself, which it replaces.
        self.exe = os.path.join(self.app_dir, self.on.exe_name)
        shutil.copy2(UPDATE_CLI_BIN, self.exe)
        with open(self.exe, "rb") as f:
            self.exe_bytes = f.read()

        super().setUp()  # the relay, which serves the release folder
        self.version = newer_version(VERSION)
        self.new_program = self.on.new_program()

    def publish(self, changelog):
        changelog_file = os.path.join(self.on.root, "changelog.txt")
        with open(changelog_file, "w", encoding="utf-8") as f:
            f.write(changelog)
        done = subprocess.run(
            [RELEASE_BIN, "publish", "--exe", self.new_program, "--version", self.version,
             "--changelog", changelog_file, "--platform", PLATFORM,
             "--base-url", self.relay.base + "/releases", "--key", RELEASE_KEY,
             "--out", self.releases],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.releases, PLATFORM + ".json"), encoding="utf-8") as f:
            manifest = json.load(f)
        archive = os.path.join(self.releases, os.path.basename(manifest["download_url"]))
        self.assertTrue(os.path.isfile(archive), manifest)
        return manifest, archive

    def client(self):
        client = self.on.client(self.relay, self.exe).start()
        self.addCleanup(client.close)
        wait_ready(client)
        return client

    def assert_old_program_in_place(self):
        self.assertEqual(sorted(os.listdir(self.app_dir)), [self.on.exe_name])
        with open(self.exe, "rb") as f:
            self.assertTrue(f.read() == self.exe_bytes, "the running executable was changed")

    def test_publish_refuse_a_tampered_archive_then_install_and_restart(self):
        # No release yet: the relay says so and the client says nothing.
        c = self.client()
        wait_connected(c)
        c.close_stdin()
        self.assertEqual(c.wait_exit(timeout=30), 0)
        self.assertNotIn("[update]", c.err.text)
        self.assertNotIn("🆕", c.out.text)

        # A release whose archive lost one byte's worth of truth on the way.
        manifest, archive = self.publish("Faster start.\nFixes.\n")
        with open(archive, "r+b") as f:
            f.seek(20)
            byte = f.read(1)
            f.seek(20)
            f.write(bytes([byte[0] ^ 0x01]))
        with open(archive, "rb") as f:
            tampered_digest = hashlib.sha256(f.read()).hexdigest()

        c = self.client()
        self.assertIn(f"\n🆕 Доступно обновление: {VERSION} → {self.version}\n"
                      "   Наберите /update, чтобы установить.\n\n", c.out.text)
        wait_connected(c)
        # Announced at start: installed without asking again.
        out = run(c, "/update", timeout=60)
        self.assertEqual(out, f"Installing {self.version} ...\nUpdate failed: SHA-256 mismatch: "
                              f"expected {manifest['sha256']}, got {tampered_digest}\n")
        self.assert_old_program_in_place()
        self.assertIsNone(c.proc.poll())

        # The real release, found by /update itself: changelog, size, question.
        manifest, _ = self.publish("Faster start.\nFixes.\n")
        shown = answer(c, "/update", question="Type 'yes' to install: ")
        self.assertEqual(shown, "Checking for updates...\n"
                                f"\nUpdate available: {VERSION} → {self.version}\n"
                                "\nFaster start.\nFixes.\n\n\n"
                                f"Size: {manifest['file_size']} bytes\n")
        c.send("yes")
        c.expect("Update ready. Restarting...\n", timeout=60)
        self.assertEqual(self.on.restarted(self, c),
                         MARKER.format(path=self.on.shown(self.exe), relay=self.relay.host))

        # The new program stands in place of the old, which is gone, and so
        # is the update folder; the log tells the story.
        self.assertEqual(sorted(os.listdir(self.app_dir)), [self.on.exe_name])
        with open(self.exe, "rb") as f, open(self.new_program, "rb") as new:
            self.assertTrue(f.read() == new.read(), "the executable is not the new program")
        self.assertEqual(self.on.log(), ["Update started", "Launching updated CLI...", "Done"])
        self.assertFalse(os.path.exists(os.path.join(self.on.work, "quillnest_cli_update")))
        self.on.check_work_folder(self)


if __name__ == "__main__":
    unittest.main()

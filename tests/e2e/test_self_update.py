"""Self-update end to end: a release published with quillnest-release, served
by a real relay, installed by a copy of the client that trusts the release key
made for this test, which then restarts as the new executable.

The new "executable" is a small script that prints a marker, the path it was
started as, its arguments and one variable of its environment: enough to
prove the swap and the restart without building a second client."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from qntest.build import VERSION
from qntest.console import answer, run, wait_connected, wait_ready
from qntest.programs import Client, Relay

UPDATE_CLI_BIN = os.environ["QN_UPDATE_CLI_BIN"]
RELEASE_BIN = os.environ["QN_RELEASE_BIN"]
RELEASE_KEY = os.environ["QN_RELEASE_KEY"]

NEW_PROGRAM = '#!/bin/sh\necho "UPDATED-MARKER path=$0 args=[$*] relay=$RELAY_HOST"\n'


def newer_version(current):
    """The client's own version with its build number one higher."""
    channel, numbers, build = current.split("_")
    return f"{channel}_{numbers}_{int(build) + 1}"


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qn-update-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.app_dir = os.path.join(self.root, "app")
        self.releases = os.path.join(self.root, "releases")
        os.makedirs(self.app_dir)
        os.makedirs(self.releases)
        # The client under test runs from a copy of itself, which it replaces.
        self.exe = os.path.join(self.app_dir, "quillnest-cli")
        shutil.copy2(UPDATE_CLI_BIN, self.exe)
        with open(self.exe, "rb") as f:
            self.exe_bytes = f.read()
        self.cache = os.path.join(self.root, "cache")
        self.work = os.path.join(self.cache, "quillnest-cli")

        self.relay = Relay(extra_args=["--release-dir", self.releases]).start()
        self.addCleanup(self.relay.close)
        self.version = newer_version(VERSION)

    def publish(self, changelog):
        program = os.path.join(self.root, "new-program")
        with open(program, "w") as f:
            f.write(NEW_PROGRAM)
        changelog_file = os.path.join(self.root, "changelog.txt")
        with open(changelog_file, "w", encoding="utf-8") as f:
            f.write(changelog)
        done = subprocess.run(
            [RELEASE_BIN, "publish", "--exe", program, "--version", self.version,
             "--changelog", changelog_file, "--platform", "CLI_LINUX",
             "--base-url", self.relay.base + "/releases", "--key", RELEASE_KEY,
             "--out", self.releases],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.releases, "CLI_LINUX.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        archive = os.path.join(self.releases, os.path.basename(manifest["download_url"]))
        self.assertTrue(os.path.isfile(archive), manifest)
        return manifest, archive

    def client(self):
        client = Client(self.relay, binary=self.exe,
                        env={"XDG_CACHE_HOME": self.cache}).start()
        self.addCleanup(client.close)
        wait_ready(client)
        return client

    def assert_old_program_in_place(self):
        self.assertEqual(sorted(os.listdir(self.app_dir)), ["quillnest-cli"])
        with open(self.exe, "rb") as f:
            self.assertTrue(f.read() == self.exe_bytes, "the running executable was changed")

    def test_publish_refuse_a_tampered_archive_then_install_and_restart(self):
        # No release yet: the relay says so and the client says nothing.
        c = self.client()
        wait_connected(c)
        c.close_stdin()
        self.assertEqual(c.wait_exit(), 0)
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
        marker = c.expect_re(r"UPDATED-MARKER [^\n]*\n", timeout=30).group(0)
        self.assertEqual(marker, f"UPDATED-MARKER path={self.exe} args=[] "
                                 f"relay={self.relay.host}\n")
        self.assertEqual(c.wait_exit(timeout=30), 0)

        # The new program stands in place of the old, which is gone, and so
        # is the update folder; the log tells the story.
        self.assertEqual(sorted(os.listdir(self.app_dir)), ["quillnest-cli"])
        with open(self.exe, encoding="utf-8") as f:
            self.assertEqual(f.read(), NEW_PROGRAM)
        self.assertFalse(os.path.exists(os.path.join(self.work, "quillnest_cli_update")))
        with open(os.path.join(self.work, "quillnest_cli_update.log"), encoding="utf-8") as f:
            log = [line.split("] ", 1)[1] for line in f.read().splitlines()]
        self.assertEqual(log, ["Update started", "Launching updated CLI...", "Done"])
        self.assertEqual(os.stat(self.work).st_mode & 0o777, 0o700)


if __name__ == "__main__":
    unittest.main()

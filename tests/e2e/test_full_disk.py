"""A data folder on a full disk (a small tmpfs): a failed save is reported
once, the message it held is not acknowledged and arrives again once there is
room, and a new identity that cannot be written is never registered."""
import errno
import os
import shutil
import subprocess
import tempfile
import unittest

from qntest.programs import make_client
from qntest.scenarios import MSG, Scenario, User, wait_until
from test_duplicate_delivery import legacy_envelope

SAVE_FAILED = r"\[!\] Could not save [a-z]+\.json: No space left on device\n"


class SmallDisk:
    """A tmpfs mounted on HOME/data of a fresh client home, with a filler file
    that takes every free byte until `make_room` deletes it."""

    def __init__(self, size="1m"):
        self.home = tempfile.mkdtemp(prefix="qn-full-")
        self.mount_point = os.path.join(self.home, "data")
        os.mkdir(self.mount_point)
        self.filler = os.path.join(self.mount_point, "filler")
        self.mounted = False
        try:
            result = subprocess.run(
                ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                 self.mount_point], capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired) as e:
            result = None
            self.why = str(e)
        if result is not None:
            self.mounted = result.returncode == 0
            self.why = result.stderr.strip()

    def fill(self):
        chunk = b"\0" * 65536
        with open(self.filler, "ab", buffering=0) as f:
            for _ in range(100000):  # far more than any small tmpfs holds
                try:
                    f.write(chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
            else:
                raise AssertionError("the small disk never filled up")
            # Whatever part of a page is left goes too.
            for size in (4096, 512, 1):
                try:
                    for _ in range(65536 // size):
                        f.write(b"\0" * size)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise

    def make_room(self):
        os.remove(self.filler)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.mount_point], capture_output=True, timeout=20)
        shutil.rmtree(self.home, ignore_errors=True)


class FullDisk(Scenario):
    def small_disk(self):
        disk = SmallDisk()
        self.addCleanup(disk.close)
        if not disk.mounted:
            self.skipTest("cannot mount a small tmpfs here (needs root and a permitted mount): "
                          + disk.why)
        return disk

    def start_on(self, disk):
        u = User(self.relay, home=disk.home)
        self.users.append(u)
        return u

    def post(self, envelope):
        status, _ = self.relay.request("POST", "/send", envelope)
        self.assertEqual(status, 200)

    def test_message_is_held_until_it_can_be_saved(self):
        disk = self.small_disk()
        alice = self.user()
        bob = self.start_on(disk)
        disk.fill()

        held = legacy_envelope(alice, bob, "written on a full disk")
        self.post(held)
        shown = MSG.format(name=alice.user_id, text="written on a full disk")
        bob.sees(shown)
        bob.client.expect_re(SAVE_FAILED, stream="err")
        # A command whose change cannot be saved does not claim it was kept.
        out = bob.cmd(f"/rename {alice.user_id} Alice")
        self.assertRegex(out, rf"\[!\] Renamed {alice.user_id} to Alice for this session only: "
                              r"could not save [a-z]+\.json: No space left on device")
        self.assertNotRegex(out, r"(?m)^Renamed")
        bob.quit()
        # The rename and the exit failed to save as well: one line for the streak.
        self.assertEqual(bob.client.err.text.count("[!] Could not save"), 1, bob.client.err.text)
        if os.path.exists(bob.client.file("seen.json")):
            self.assertNotIn(held["id"], bob.read_file("seen.json"))

        # Not acknowledged: with room again, the relay hands it over once more.
        disk.make_room()
        bob.restart(self.relay)
        bob.sees(shown)
        bob.client.expect_prompt()
        bob.has_stored(alice.user_id, (False, "written on a full disk"))
        self.assertNotIn("[!] Could not save", bob.client.err.text)
        bob.quit()

        # Saved this time, so acknowledged: it does not come a third time.
        bob.restart(self.relay)
        bob.client.expect_prompt()
        self.post(legacy_envelope(alice, bob, "after it"))
        bob.sees(MSG.format(name=alice.user_id, text="after it"))
        self.assertEqual(bob.client.out.text.count("written on a full disk"), 0)
        wanted = [(False, "written on a full disk"), (False, "after it")]
        wait_until(lambda: bob.history(alice.user_id) == wanted, what="both in the history")

    def test_new_identity_that_cannot_be_saved_is_not_registered(self):
        disk = self.small_disk()
        disk.fill()
        # The relay logs every request it gets: this one shows the log works.
        self.relay.request("GET", "/identity/0000000000000000")
        client = make_client(self.relay, home=disk.home).start()
        self.addCleanup(client.close)
        client.expect_re(r"\[!\] Could not save state\.json: [^\n]+\n", stream="err")
        client.expect("not registered", stream="err")
        self.assertNotEqual(client.wait_exit(), 0)
        self.assertNotIn("New identity", client.out.text)
        with open(self.relay.log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("/identity/", log)
        self.assertNotIn("/register", log)
        self.assertNotIn("/prekey/upload", log)


if __name__ == "__main__":
    unittest.main()

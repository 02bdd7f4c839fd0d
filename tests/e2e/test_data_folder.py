"""The data folder survives what happens to it around a run: damaged files
are kept aside instead of being overwritten, saves a kill interrupted leave
nothing behind after the next start, and editing profile.txt during a run
does not move its saves into another profile's folder."""
import json
import os
import re
import signal
import time
import unittest

from qntest.scenarios import Scenario, wait_until

TEMPORARY = re.compile(r"^\..+\.tmp-[0-9a-f]{16}$")
CHAT = "0123456789abcdef"


class DataFolder(Scenario):
    def entries(self, user):
        return sorted(os.listdir(user.client.data_dir))

    def temporaries(self, user):
        try:
            return {e for e in self.entries(user) if TEMPORARY.match(e)}
        except FileNotFoundError:
            return set()

    def kill_inside_a_save(self, user, deadline):
        """Kills the client while one of its saves has a temporary file out.

        A fast machine finishes a save between two looks at the folder, so a
        kill after a fixed delay often lands between saves. Stopping the
        process first freezes it: if the temporary file is still there, the
        kill lands inside that save; if not, it goes on and we look again."""
        proc = user.client.proc
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                if self.temporaries(user):
                    proc.send_signal(signal.SIGSTOP)
                    if self.temporaries(user):
                        proc.send_signal(signal.SIGKILL)
                        break
                    proc.send_signal(signal.SIGCONT)
                time.sleep(0.0005)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
        return self.temporaries(user)

    def test_damaged_files_are_kept_aside(self):
        damaged = {
            "messages.json": '{"' + CHAT + '":[{"id":"m1","text":"a long histo',
            "chats.json": '{"' + CHAT + '":{"name":"Ann","peer_pk":"0123',
            "seen.json": '["m1",',
            "ratchets.json": "",
            "secure.json": '{"one_time_pre_key_secrets":"[\\"\xff',
        }
        bob = self.user()
        bob.quit()
        for name, text in damaged.items():
            with open(bob.client.file(name), "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)

        bob.restart(self.relay)
        bob.client.expect_prompt()
        bob.cmd("/my_nickname Kept")  # saves state.json
        bob.quit()  # saves every store

        for name, text in damaged.items():
            with self.subTest(file=name):
                copies = [e for e in self.entries(bob) if re.fullmatch(
                    re.escape(name) + r"\.broken-[0-9]{13,}", e)]
                self.assertEqual(len(copies), 1, self.entries(bob))
                with open(os.path.join(bob.client.data_dir, copies[0]), encoding="utf-8",
                          errors="surrogateescape") as f:
                    self.assertEqual(f.read(), text)
        for name in ("messages.json", "chats.json", "seen.json", "ratchets.json"):
            self.assertIsInstance(bob.json(name), (dict, list), name)
        # New pre-keys were made and published in place of the unreadable ones.
        keys = bob.json("secure.json")
        self.assertEqual(len(json.loads(keys["one_time_pre_key_secrets"])),
                         len(json.loads(keys["one_time_pre_key_publics"])))

    def test_profile_edited_during_a_run_does_not_move_its_saves(self):
        bob = self.user()
        with open(os.path.join(bob.client.home, "profile.txt"), "w", encoding="utf-8") as f:
            f.write("someone-else\n")
        self.assertIn("Nickname changed to: Moved", bob.cmd("/my_nickname Moved"))
        bob.quit()
        self.assertEqual(bob.json("state.json")["display_name"], "Moved")
        other = bob.client.profile_dir("someone-else")
        self.assertFalse(os.path.exists(os.path.join(other, "state.json")))

    def test_saves_killed_midway_leave_nothing_after_the_next_start(self):
        bob = self.user()
        bob.quit()
        # A long history makes every save take a while, so kills land inside one.
        history = [{"id": f"m{i}", "is_outgoing": i % 2 == 0, "text": "x" * 200,
                    "timestamp": 1700000000000 + i} for i in range(60000)]
        bob.write_file("messages.json", json.dumps({CHAT: history}))
        bob.write_file("chats.json", json.dumps(
            {CHAT: {"last_msg": "", "name": "Ann", "peer_pk": CHAT * 4, "unread": 0}}))
        lookalikes = ["messages.json.tmp-0123456789abcdef", ".notes.tmp-0123"]
        for name in lookalikes:
            bob.write_file(name, "not the writer's")

        caught = set()
        for attempt in range(6):
            bob.restart(self.relay)
            bob.client.expect_prompt()
            renames = "".join(f"/rename {CHAT} Ann{attempt}x{i}\n" for i in range(300))
            bob.client.proc.stdin.write(renames.encode())
            bob.client.proc.stdin.flush()
            caught |= self.kill_inside_a_save(bob, time.monotonic() + 30)
            if caught:
                break
        self.assertTrue(caught, "no kill landed inside a save")

        bob.restart(self.relay)
        bob.client.expect_prompt()
        left = [e for e in self.entries(bob) if TEMPORARY.match(e)]
        self.assertEqual(left, [])
        for name in lookalikes:
            self.assertIn(name, self.entries(bob))
        bob.quit()
        wait_until(lambda: len(bob.history(CHAT)) == 60000, what="the history intact")


if __name__ == "__main__":
    unittest.main()

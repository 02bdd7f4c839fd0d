"""Start-up and the two ways of ending, with a real relay and real clients."""
import json
import os
import unittest

from qntest.cases import RelayTest
from qntest.programs import free_port, make_client
from qntest.build import BANNER, HELP, NAMES, VERSION
from qntest.console import identity_lines, read_text, run_at, wait_connected, wait_ready


class StartupWithRelay(RelayTest):
    def test_first_start_then_restart_with_the_same_identity(self):
        with make_client(self.relay) as c:
            uid = wait_ready(c)
            _, _, name = identity_lines(c.out.text)
            self.assertIn(name, NAMES)
            head = (BANNER + f"Version: {VERSION}\n\n"
                    f"New identity: {uid}\nDisplay name: {name}\n"
                    "Generating new PreKey bundle...\n"
                    f"Connected to relay: {self.relay.base}\n\n")
            self.assertTrue(c.out.text.startswith(head), c.out.text)
            self.assertNotIn("Saved chats:", c.out.text)

            wait_connected(c)
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)
            self.assertIn(f"{uid}> \nGoodbye!\n", c.out.text)
            # Every request of a healthy start-up succeeded, the signed bundle included.
            self.assertNotIn("[relay] POST", c.err.text)

            state = c.read_json("state.json")
            self.assertEqual(state["user_id"], uid)
            self.assertTrue(state["x25519_pk"].startswith(uid))
            secure = c.read_json("secure.json")
            self.assertEqual(len(json_list(secure["one_time_pre_key_publics"])), 10)
            self.assertEqual(len(json_list(secure["one_time_pre_key_secrets"])), 10)
            # Nothing was typed, so no history file; the stores were saved.
            self.assertFalse(os.path.exists(c.file("history.txt")))
            self.assertTrue(os.path.exists(c.file("chats.json")))

            status, bundle = self.relay.request("GET", f"/prekey/{uid}")
            self.assertEqual(status, 200)
            self.assertEqual(bundle["signed_pre_key"], secure["signed_pre_key_public"])
            self.assertEqual(bundle["identity_key"], state["ed25519_pk"])
            self.assertIn(bundle["one_time_pre_keys"][0], json_list(secure["one_time_pre_key_publics"]))

            c.start()
            self.assertEqual(wait_ready(c), uid)
            self.assertIn(f"Identity loaded: {uid}\nDisplay name: {name}\n"
                          "Using existing PreKey bundle\n"
                          "  PreKey re-uploaded to relay (10 OTKs)\n"
                          f"Connected to relay: {self.relay.base}\n\n", c.out.text)
            self.assertNotIn("[relay] POST", c.err.text)
            # The re-upload replaced the bundle: all ten one-time keys are offered again.
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)
            self.assertEqual(c.read_json("secure.json"), secure)

    def test_typed_lines_are_trimmed_and_blank_lines_ignored(self):
        with make_client(self.relay) as c:
            uid = wait_ready(c)
            wait_connected(c)  # no status line of the push channel comes later
            self.assertEqual(run_at(c, "  /help  ", uid), HELP)
            # Blank lines print nothing at all: the next prompt follows at once.
            pos = c.out.pos
            c.send("")
            c.send("   \t")
            c.expect(f"{uid}> {uid}> ")
            self.assertEqual(c.out.text[pos:], f"{uid}> {uid}> ")
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)
            self.assertEqual(read_text(c.file("history.txt")), "#V2\n/help\n")

    def test_quit_and_exit_save_stores_but_not_the_line_history(self):
        for word in ("/quit", "/EXIT"):
            with self.subTest(word=word), make_client(self.relay) as c:
                uid = wait_ready(c)
                wait_connected(c)
                run_at(c, "/my_nickname Quitter", uid)
                c.send(word)
                self.assertEqual(c.wait_exit(), 0)
                self.assertTrue(c.out.text.endswith("Nickname changed to: Quitter\n"
                                                    f"{uid}> Goodbye!\n"), c.out.text)
                self.assertFalse(os.path.exists(c.file("history.txt")))
                self.assertEqual(c.read_json("state.json")["display_name"], "Quitter")

    def test_profile_selects_another_data_directory(self):
        c = make_client(self.relay)
        with open(os.path.join(c.home, "profile.txt"), "w", encoding="utf-8") as f:
            f.write("  alice \n")
        with c:
            uid = wait_ready(c)
            alice_dir = c.profile_dir("alice")
            out = run_at(c, "/settings", uid)
            self.assertIn(f"  Data dir:      {c.shown(alice_dir)}\n", out)
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)
            with open(os.path.join(alice_dir, "state.json"), encoding="utf-8") as f:
                self.assertIn(uid, f.read())
            self.assertFalse(os.path.exists(c.file("state.json")))


class StartupWithoutRelay(unittest.TestCase):
    def test_unreachable_relay_still_reaches_the_prompt(self):
        port = free_port()
        with make_client(relay_host=f"127.0.0.1:{port}") as c:
            uid = wait_ready(c)
            self.assertIn("Generating new PreKey bundle...\n"
                          f"Relay not reachable: http://127.0.0.1:{port} — will keep trying; "
                          "messages you send wait until it answers\n\n", c.out.text)
            self.assertNotIn("Connected to relay", c.out.text)
            for path in ("/register", "/register/identity", "/prekey/upload"):
                self.assertIn(f"[relay] POST {path} failed: ", c.err.text)
            self.assertIn("[update] version check failed: ", c.err.text)

            out = run_at(c, "/settings", uid)
            self.assertIn("\nSettings:\n"
                          f"  User ID:       {uid}\n", out)
            self.assertIn(f"  Relay host:    127.0.0.1:{port}\n"
                          "  TLS:           off\n"
                          "  Connected:     no\n"
                          "  Chats:         0\n"
                          "  Unread total:  0\n"
                          "  OTKs left:     10\n"
                          f"  CLI version:   {VERSION}\n\n", out)
            out = run_at(c, "/update", uid)
            self.assertIn("Checking for updates...\n"
                          "Could not check for updates (relay unreachable).\n", out)
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)


def json_list(text):
    return json.loads(text)


if __name__ == "__main__":
    unittest.main()

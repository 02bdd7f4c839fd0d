"""Local commands against saved chats, with a real relay and real clients."""
import json
import os
import re
import unittest

from qntest.cases import RelayTest
from qntest.programs import make_client
from qntest.console import answer, read_text, run_at, wait_connected, wait_ready, write_json

ALICE = "1111111111111111"
BOB = "2222222222222222"
CHATS = {
    ALICE: {"last_msg": "see you", "name": "Alice", "peer_pk": "1" * 64, "unread": 2},
    BOB: {"last_msg": "", "name": "Bob", "peer_pk": "2" * 64, "unread": 0},
}
MESSAGES = {ALICE: [
    {"id": "m1", "is_outgoing": True, "text": "hello", "timestamp": 1700000000000},
    {"id": "m2", "is_outgoing": False, "text": "see you", "timestamp": 1700000060000},
]}


class Commands(RelayTest):
    def seeded_client(self):
        c = make_client(self.relay)
        write_json(c, "chats.json", CHATS)
        write_json(c, "messages.json", MESSAGES)
        return c

    def test_saved_chats_listing_and_matching(self):
        with self.seeded_client() as c:
            uid = wait_ready(c)
            self.assertIn("Saved chats:\n"
                          f"  {ALICE} — Alice (2 unread)\n"
                          f"  {BOB} — Bob (0 unread)\n\n", c.out.text)
            wait_connected(c)
            # One chat holds unread messages: the prompt counts it.
            waiting = f"(1 unread) {uid}"

            chats = ("\nChats:\n"
                     f"  {ALICE} Alice                | see you | 2\n"
                     f"  {BOB} Bob                  |  | 0\n\n")
            self.assertEqual(run_at(c, "/Chats", waiting), chats)
            self.assertEqual(run_at(c, "/chats ignored words", waiting), chats)
            self.assertEqual(run_at(c, "/chat", waiting),
                             "Unknown command: /chat. Type /help for available commands.\n")
            self.assertEqual(run_at(c, "/NOPE x", waiting),
                             "Unknown command: /nope. Type /help for available commands.\n")

            usage = [
                ("/open", "Usage: /open <user_id_or_pubkey_prefix>\n"),
                ("/OPEN   ", "Usage: /open <user_id_or_pubkey_prefix>\n"),
                ("/add", "Usage: /add quillnest:invite:<userId>:<publicKey>:<name>\n"),
                ("/delete", "Usage: /delete <id>\n"),
                ("/rename", "Usage: /rename <id> <new name>\n"),
                (f"/rename {ALICE}", "Usage: /rename <id> <new name>\n"),
                ("/online", "Usage: /online <id>\n"),
                ("/my_nickname", "Usage: /my_nickname <new nickname>\n"),
            ]
            for line, want in usage:
                with self.subTest(line=line):
                    self.assertEqual(run_at(c, line, waiting), want)

            self.assertEqual(run_at(c, "/close", waiting), "Conversation closed.\n")
            self.assertEqual(run_at(c, "/history", waiting), "No active conversation. Use /open first.\n")
            self.assertEqual(run_at(c, "/rename nobody New", waiting), "No chat with id nobody\n")
            # Nothing above touched the saved chats.
            self.assertEqual(c.read_json("chats.json"), CHATS)

    def test_rename_delete_and_confirmation(self):
        with self.seeded_client() as c:
            uid = wait_ready(c)
            wait_connected(c)
            waiting = f"(1 unread) {uid}"  # until the chat with unread messages is deleted
            self.assertEqual(run_at(c, f"/rename {ALICE}   Bob Smith ", waiting),
                             f"Renamed {ALICE} to Bob Smith\n")
            self.assertEqual(c.read_json("chats.json")[ALICE]["name"], "Bob Smith")

            # An unknown id asks nothing.
            self.assertEqual(run_at(c, "/delete nobody", waiting), "No chat with id nobody\n")

            warning = f"This will permanently delete the chat, messages and encryption state for {BOB}.\n"
            for refusal in ("YES", "y", ""):
                with self.subTest(answer=refusal):
                    self.assertEqual(answer(c, f"/delete {BOB}"), warning)
                    self.assertEqual(run_at(c, refusal, waiting), "Cancelled.\n")
                    self.assertIn(BOB, c.read_json("chats.json"))

            self.assertEqual(answer(c, f"/delete {ALICE}"),
                             f"This will permanently delete the chat, messages and encryption state for {ALICE}.\n")
            self.assertEqual(run_at(c, " yes ", uid), f"Deleted {ALICE}.\n")
            self.assertEqual(set(c.read_json("chats.json")), {BOB})
            self.assertNotIn(ALICE, c.read_json("messages.json"))
            self.assertEqual(run_at(c, "/chats", uid),
                             f"\nChats:\n  {BOB} Bob                  |  | 0\n\n")

            # End of input while the question is open counts as "no", then ends the program.
            answer(c, f"/delete {BOB}")
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)
            self.assertTrue(c.out.text.endswith(f"Type 'yes' to confirm: Cancelled.\n{uid}> \nGoodbye!\n"),
                            c.out.text[-200:])
            self.assertIn(BOB, c.read_json("chats.json"))
            self.assertEqual(read_text(c.file("history.txt")),
                             "#V2\n"
                             f"/rename {ALICE}   Bob Smith\n/delete nobody\n/delete {BOB}\n"
                             f"/delete {ALICE}\n/chats\n/delete {BOB}\n")

    def test_identity_commands(self):
        with self.seeded_client() as c:
            uid = wait_ready(c)
            wait_connected(c)
            waiting = f"(1 unread) {uid}"
            state = c.read_json("state.json")
            self.assertEqual(run_at(c, "/info", waiting),
                             "\nMy identity:\n"
                             f"  User ID:     {uid}\n"
                             f"  Name:        {state['display_name']}\n"
                             f"  X25519 pk:   {state['x25519_pk'][:16]}...\n"
                             f"  Ed25519 pk:  {state['ed25519_pk'][:16]}...\n"
                             "  Connected:   yes\n"
                             "  Chats:       2\n\n")

            self.assertEqual(run_at(c, "/my_nickname  Ann Lee ", waiting), "Nickname changed to: Ann Lee\n")
            self.assertEqual(c.read_json("state.json")["display_name"], "Ann Lee")
            self.assertEqual(run_at(c, "/invite", waiting),
                             "\nYour invite string (share with contacts):\n"
                             f"  quillnest:invite:{uid}:{state['x25519_pk']}:Ann Lee\n\n")

            settings = run_at(c, "/settings", waiting)
            self.assertIn(f"  relay_host  {self.relay.host}", settings)
            self.assertIn("  bell        on                       (default)\n", settings)
            self.assertEqual(settings[:settings.index("Settings file: ")],
                             "\nSettings:\n"
                             f"  User ID:       {uid}\n"
                             "  Display name:  Ann Lee\n"
                             f"  Data dir:      {c.shown(c.data_dir)}\n"
                             f"  Relay host:    {self.relay.host}\n"
                             "  TLS:           off\n"
                             "  Connected:     yes\n"
                             "  Chats:         2\n"
                             "  Unread total:  2\n"
                             "  OTKs left:     10\n"
                             "  CLI version:   beta_0.11.0_1\n\n")

    def test_account_reset(self):
        with self.seeded_client() as c:
            old = wait_ready(c)
            wait_connected(c)
            old_secure = c.read_json("secure.json")
            self.assertEqual(answer(c, "/account_reset"),
                             "\n⚠️  This permanently erases your identity, all contacts, message history "
                             "and command history.\n"
                             "A brand-new identity will be generated — existing contacts will no longer "
                             "recognize you.\n")
            self.assertEqual(run_at(c, "no", f"(1 unread) {old}"), "Cancelled.\n")
            self.assertEqual(c.read_json("state.json")["user_id"], old)

            answer(c, "/account_reset")
            c.send("yes")
            m = c.expect_re(r"Account reset complete\. New identity: ([0-9a-f]{16})\n\n")
            new = m.group(1)
            self.assertNotEqual(new, old)
            c.expect(f"{new}> ")
            self.assertRegex(c.out.text,
                             f"New identity: {new}\nDisplay name: \\w+\n"
                             "Generating new PreKey bundle...\n"
                             f"Connected to relay: {self.relay.base}\n\n")
            # Wiped: chats, messages and the old pre-keys are gone; a new identity is stored.
            for name in ("chats.json", "messages.json", "history.txt"):
                self.assertFalse(os.path.exists(c.file(name)), name)
            self.assertEqual(c.read_json("state.json")["user_id"], new)
            self.assertNotEqual(c.read_json("secure.json")["signed_pre_key_public"],
                                old_secure["signed_pre_key_public"])
            status, ident = self.relay.request("GET", f"/identity/{new}")
            self.assertEqual((status, ident["status"]), (200, "ok"))

            wait_connected(c, times=2)  # the new push channel runs
            self.assertEqual(run_at(c, "/chats", new), "No chats yet. Use /open <user_id> to start one.\n")
            c.close_stdin()
            self.assertEqual(c.wait_exit(), 0)
            # Only what was typed after the reset is in the line history.
            history = read_text(c.file("history.txt"))
            self.assertTrue(history.startswith("#V2\n/chats\n"), history)
            self.assertNotIn("/account_reset", history)

    def test_open_conversation_steers_prompt_marker_and_history(self):
        with make_client(self.relay) as a, make_client(self.relay) as b:
            wait_ready(a)
            wait_ready(b)
            # The side with the smaller key opens: it sets the session up at once
            # instead of waiting for the partner's handshake.
            if a.read_json("state.json")["x25519_pk"] > b.read_json("state.json")["x25519_pk"]:
                a, b = b, a
            me = a.read_json("state.json")["user_id"]
            peer = b.read_json("state.json")["user_id"]
            wait_connected(a)

            out = run_at(a, f"/open {peer}", peer)
            self.assertIn(f"Opened conversation with {peer}\n", out)
            self.assertEqual(run_at(a, "/history", peer), "No messages yet.\n")
            self.assertEqual(run_at(a, "/chats", peer),
                             f"\nChats:\n  {peer} {peer}     |  | 0 ◀\n\n")
            run_at(a, "hello there", peer)
            history = run_at(a, "/history", peer)
            # Marked as taken by the relay (…), or already read by the peer (✓).
            self.assertRegex(history, r"^\nMessage history:\n  ── \d{4}-\d\d-\d\d ──\n"
                                      r"  → \[\d\d:\d\d\] hello there  […✓]\n\n$")

            # Renaming the open chat renames the prompt; closing it returns to the own id.
            self.assertEqual(run_at(a, f"/rename {peer} Partner", "Partner"), f"Renamed {peer} to Partner\n")
            self.assertEqual(run_at(a, "/close", me), "Conversation closed.\n")
            self.assertNotIn("◀", run_at(a, "/chats", me))
            # A second /close with nothing open says the same.
            self.assertEqual(run_at(a, "/close", me), "Conversation closed.\n")

            out = run_at(a, f"/open {peer}", "Partner")
            # The stored history is shown; the peer's receipt may have moved
            # the mark from … to ✓ meanwhile.
            unmarked = re.compile(r"  […✓]$", re.M)
            self.assertIn(unmarked.sub("", history.strip("\n")), unmarked.sub("", out))
            answer(a, f"/delete {peer}")
            self.assertEqual(run_at(a, "yes", me), f"Deleted {peer}.\n")
            self.assertEqual(run_at(a, "/history", me), "No active conversation. Use /open first.\n")
            self.assertNotIn(peer, a.read_json("ratchets.json")["states"])

            # The partner answered the handshake with one of its one-time pre-keys,
            # so its next start re-publishes the nine that are left.
            b.expect("hello there")
            b.close_stdin()
            self.assertEqual(b.wait_exit(), 0)
            b.start()
            b.expect("Using existing PreKey bundle\n  PreKey re-uploaded to relay (9 OTKs)\n")


if __name__ == "__main__":
    unittest.main()

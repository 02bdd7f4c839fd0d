"""A conversation without a ratchet session (the partner published no
pre-key bundle) goes by the legacy scheme, and the partner reads it."""
import json
import os
import unittest

from qntest.programs import make_client
from qntest.scenarios import MSG, Scenario, User


class LegacyWithoutSession(Scenario):
    def user_without_bundle(self):
        # A key store that holds a signed pre-key secret but no public half
        # makes the client publish no bundle at all.
        client = make_client(self.relay)
        os.makedirs(client.data_dir)
        with open(client.file("secure.json"), "w") as f:
            json.dump({"signed_pre_key_secret": "00" * 32}, f)
        u = User(self.relay, client=client)
        self.users.append(u)
        return u

    def test_legacy_message_is_read(self):
        alice = self.user()
        bob = self.user_without_bundle()
        out = alice.cmd(f"/open {bob.user_id}", timeout=40)
        self.assertIn(f"[!] No prekey bundle for {bob.user_id} — they need to register first.", out)
        self.assertIn("Sent (legacy DH)", alice.say("plain old scheme"))
        bob.sees(MSG.format(name=alice.user_id, text="plain old scheme"))
        self.assertIn("Sent (legacy DH)", alice.say("second legacy"))
        bob.sees(MSG.format(name=alice.user_id, text="second legacy"))
        bob.has_stored(alice.user_id, (False, "second legacy"))
        self.assertEqual(bob.history(alice.user_id),
                         [(False, "plain old scheme"), (False, "second legacy")])
        self.assertNotIn(bob.user_id, alice.json("ratchets.json")["states"])


if __name__ == "__main__":
    unittest.main()

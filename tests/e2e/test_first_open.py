"""Two users who never met open each other: the lower key runs X3DH, the
other waits and takes the handshake from the first message."""
import unittest

from qntest.scenarios import MSG, Scenario


class FirstOpen(Scenario):
    def test_lower_key_initiates_higher_waits(self):
        low, high = self.ordered_pair()
        out = low.cmd(f"/open {high.user_id}")
        self.assertIn("[crypto] I am INITIATOR (pk<peer_pk) — starting X3DH...", out)
        self.assertIn("[crypto] X3DH handshake complete — E2E encryption active", out)

        high.client.send(f"/open {low.user_id}")  # waits up to 10 s for the handshake
        high.sees("[crypto] I am RESPONDER (pk>peer_pk) — waiting for PreKeyMessage (10s)...")
        self.assertIn("Sent (X3DH)", low.say("first contact"))
        high.sees(MSG.format(name=low.user_id, text="first contact"))
        high.sees("[crypto] Received handshake from initiator")
        high.client.expect_prompt()

        self.assertIn("Sent", high.say("answer"))
        low.sees(MSG.format(name=high.user_id, text="answer"))
        low.say("and again")
        high.sees(MSG.format(name=low.user_id, text="and again"))
        self.assertNotIn("No PreKeyMessage within 10s", high.client.out.text)
        self.assertEqual(set(low.json("ratchets.json")["states"]), {high.user_id})
        self.assertEqual(set(high.json("ratchets.json")["states"]), {low.user_id})


if __name__ == "__main__":
    unittest.main()

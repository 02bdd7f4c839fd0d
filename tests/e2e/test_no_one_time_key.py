"""A partner whose one-time pre-keys at the relay are all used up can still
be reached: the handshake without one opens a session and the first message
decrypts, and none of the partner's own one-time keys is spent on it."""
import json
import unittest

from qntest.scenarios import MSG, Scenario


class NoOneTimeKey(Scenario):
    def test_first_message_decrypts(self):
        sender, receiver = self.ordered_pair()  # the sender initiates without waiting
        for _ in range(10):
            status, bundle = self.relay.request("GET", f"/prekey/{receiver.user_id}")
            self.assertEqual(status, 200)
        status, bundle = self.relay.request("GET", f"/prekey/{receiver.user_id}")
        self.assertEqual(bundle["one_time_pre_keys"], [])
        publics_before = json.loads(receiver.json("secure.json")["one_time_pre_key_publics"])

        out = sender.cmd(f"/open {receiver.user_id}")
        self.assertIn("[crypto] X3DH handshake complete — E2E encryption active", out)
        self.assertIn("Sent (X3DH)", sender.say("no one-time key"))
        receiver.sees(f"[relay] Ed25519 SPK signature verified for {sender.user_id}")
        receiver.sees(MSG.format(name=sender.user_id, text="no one-time key"))

        receiver.cmd(f"/open {sender.user_id}")
        receiver.say("got it")
        sender.sees(MSG.format(name=receiver.user_id, text="got it"))
        self.assertEqual(json.loads(receiver.json("secure.json")["one_time_pre_key_publics"]),
                         publics_before)
        self.assertNotIn("🔒", receiver.client.out.text)


if __name__ == "__main__":
    unittest.main()

"""/account_reset gives a new identity with a new push channel; the partner
adds the new invite and the two chat again."""
import unittest

from qntest.scenarios import MSG, Scenario


class AccountReset(Scenario):
    def test_new_identity_can_be_added_and_chats(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)
        old_id = bob.user_id

        bob.client.send("/account_reset")
        bob.client.expect("Type 'yes' to confirm: ")
        bob.client.send("yes")
        bob.user_id = bob.client.expect_re(r"Account reset complete\. New identity: ([0-9a-f]{16})\n").group(1)
        self.assertNotEqual(bob.user_id, old_id)
        bob.sees("[relay] WebSocket connected")
        invite = bob.invite()
        bob.pk = invite.split(":")[3]
        bob.name = invite.split(":", 4)[4]

        self.befriend(alice, bob)
        alice.cmd(f"/open {bob.user_id}")
        alice.say("hello new you")
        bob.sees(MSG.format(name=alice.name, text="hello new you"))
        bob.cmd(f"/open {alice.user_id}")
        bob.say("hello again")
        alice.sees(MSG.format(name=bob.name, text="hello again"))
        self.assertEqual(set(bob.json("chats.json")), {alice.user_id})
        self.assertEqual(set(alice.json("chats.json")), {old_id, bob.user_id})


if __name__ == "__main__":
    unittest.main()

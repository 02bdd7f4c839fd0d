"""A partner who reset their account: what the relay still held for the old
identity, and what is written to it afterwards, is shown to the sender as
not sent with the reason, in both modes and across a restart. A reset whose
relay cannot be told still completes, and says so on one line."""
import unittest

from qntest.json_rpc import JsonRpcClient
from qntest.programs import free_port, make_client
from qntest.scenarios import MSG, Scenario, User
from qntest.stand_ins import AckSwallowingRelay

REASON = "recipient reset their account"
NOT_SENT = "✗ not sent: " + REASON


def move_to(user, relay_host):
    """Starts `user` again on its data folder, talking to `relay_host`."""
    home = user.client.home
    user.client.stop()
    old = user.client
    user.client = make_client(relay_host=relay_host, home=home)
    user.client._own_home, old._own_home = old._own_home, False
    user.client.start()
    user.client.expect(f"Identity loaded: {user.user_id}\n")
    user.client.expect_prompt(user.user_id, timeout=30)


def reset(user):
    user.client.send("/account_reset")
    user.client.expect("Type 'yes' to confirm: ")
    user.client.send("yes")
    return user.client.expect_re(r"Account reset complete\. New identity: ([0-9a-f]{16})\n")


class PartnerReset(Scenario):
    def test_held_and_later_messages_are_not_sent_with_the_reason(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)
        alice.cmd(f"/open {bob.user_id}")
        alice.say("read before")
        bob.sees(MSG.format(name=alice.name, text="read before"))
        # From here on Bob's acknowledgements never reach the relay, so what
        # Alice sends now is still held for him when he resets.
        proxy = AckSwallowingRelay(self.relay.port)
        self.addCleanup(proxy.close)
        move_to(bob, proxy.host)
        alice.say("held for the old you")
        bob.sees(MSG.format(name=alice.name, text="held for the old you"))
        reset(bob)
        self.assertNotIn("Could not tell the relay", bob.client.out.text)

        alice.sees_re(r"✗ Not sent to [^\n]*: held for the old you — " + REASON + "\n")
        self.assertIn("not sent: " + REASON, alice.say("written after"))
        for run in ("before", "after a restart"):
            with self.subTest(run):
                history = alice.cmd("/history")
                self.assertIn("held for the old you  " + NOT_SENT, history)
                self.assertIn("written after  " + NOT_SENT, history)
                self.assertNotIn("read before  ✗", history)
                alice.restart(self.relay)
                alice.client.expect_prompt(alice.user_id, timeout=30)
                alice.cmd(f"/open {bob.user_id}")

    def test_json_mode_gets_the_delivery_notification(self):
        bob = self.user()
        alice = JsonRpcClient(self.relay).start()
        self.addCleanup(alice.proc.close)
        proxy = AckSwallowingRelay(self.relay.port)
        self.addCleanup(proxy.close)
        move_to(bob, proxy.host)
        sent = alice.call("send", {"to": bob.user_id, "text": "held"})
        bob.sees_re(r"📩 [^\n]*: held\n")
        reset(bob)
        note = alice.notification("delivery", lambda p: p["state"] == "refused")["params"]
        self.assertEqual((note["message_id"], note["reason"]), (sent["message_id"], REASON))

    def test_a_reset_the_relay_cannot_hear_still_completes(self):
        # Nothing listens on a free port.
        bob = User(self.relay, client=make_client(relay_host=f"127.0.0.1:{free_port()}"))
        self.users.append(bob)
        new_id = reset(bob).group(1)
        self.assertNotEqual(new_id, bob.user_id)
        self.assertEqual(bob.client.out.text.count("[relay] Could not tell the relay that "
                                                   f"{bob.user_id} is retired (relay unreachable)"),
                         1)


if __name__ == "__main__":
    unittest.main()

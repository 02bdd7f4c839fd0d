"""The relay goes away and comes back: both clients reconnect on their own,
what was accepted before is still delivered, what was typed meanwhile goes
out by itself, and messages flow again."""
import unittest

from qntest.scenarios import MSG, Scenario


class RelayRestart(Scenario):
    def test_clients_reconnect_and_nothing_accepted_is_lost(self):
        alice, bob, carol = self.user(), self.user(), self.user()
        self.befriend(alice, bob)
        self.befriend(alice, carol)
        alice.cmd(f"/open {carol.user_id}")
        carol.quit()  # offline: the relay keeps what is sent to her
        self.assertIn("Sent", alice.say("held for carol"))
        alice.cmd(f"/open {bob.user_id}")  # /open itself needs the relay

        self.relay.stop()
        for u in (alice, bob):
            u.sees("[relay] WS connect failed: ")
        self.assertIn("not sent: relay unreachable — will retry",
                      alice.say("kept through the outage"))

        self.relay.start()
        for u in (alice, bob):
            u.sees("[relay] WebSocket connected", timeout=15)
        alice.say("after the restart")
        # What the relay could not take went out first, without retyping.
        bob.sees(MSG.format(name=alice.name, text="kept through the outage"))
        bob.sees(MSG.format(name=alice.name, text="after the restart"))
        bob.cmd(f"/open {alice.user_id}")
        bob.say("heard you")
        alice.sees(MSG.format(name=bob.name, text="heard you"))

        carol.restart(self.relay)
        carol.sees(MSG.format(name=alice.name, text="held for carol"))
        self.assertEqual(
            bob.client.out.text.count(MSG.format(name=alice.name, text="kept through the outage")), 1)


if __name__ == "__main__":
    unittest.main()

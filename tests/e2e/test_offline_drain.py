"""Messages sent while the partner is offline reach it in order when it
starts (the relay pushes what it holds over the new connection), and the
conversation goes on."""
import unittest

from qntest.scenarios import MSG, Scenario, wait_until


class OfflineDrain(Scenario):
    def test_three_messages_wait_at_the_relay(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)
        bob.quit()

        alice.cmd(f"/open {bob.user_id}")
        texts = ["first while away", "second while away", "third while away"]
        for t in texts:
            self.assertIn("Sent", alice.say(t))

        bob.restart(self.relay)
        for t in texts:
            bob.sees(MSG.format(name=alice.name, text=t))
        bob.client.expect_prompt()
        wait_until(lambda: bob.json("chats.json")[alice.user_id]["unread"] == 3,
                   what="three unread before the chat is opened")

        bob.cmd(f"/open {alice.user_id}")
        bob.say("back online")
        alice.sees(MSG.format(name=bob.name, text="back online"))
        wanted = [(False, t) for t in texts] + [(True, "back online")]
        self.assertEqual(bob.history(alice.user_id), wanted)
        # Opening the chat read them.
        self.assertEqual(bob.json("chats.json")[alice.user_id]["unread"], 0)


if __name__ == "__main__":
    unittest.main()

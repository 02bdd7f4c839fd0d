"""Two users meet through an invite and chat both ways."""
import unittest

from qntest.scenarios import MSG, Scenario, wait_until


class ContactChat(Scenario):
    def test_invite_greeting_and_conversation(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)

        alice.cmd(f"/open {bob.user_id}")
        for i in range(3):
            alice.say(f"hello bob {i}")
            bob.sees(MSG.format(name=alice.name, text=f"hello bob {i}"))

        wait_until(lambda: bob.json("chats.json")[alice.user_id]["unread"] == 3,
                   what="three unread while the chat is closed")
        bob.cmd(f"/open {alice.user_id}")
        for i in range(3):
            bob.say(f"привет alice {i}")
            alice.sees(MSG.format(name=bob.name, text=f"привет alice {i}"))
        alice.say("last word")
        bob.sees(MSG.format(name=alice.name, text="last word"))

        alice.quit()
        bob.quit()
        mine = [(True, f"hello bob {i}") for i in range(3)]
        theirs = [(False, f"привет alice {i}") for i in range(3)]
        self.assertEqual(alice.history(bob.user_id), mine + theirs + [(True, "last word")])
        self.assertEqual(bob.history(alice.user_id),
                         [(not o, t) for o, t in mine + theirs] + [(False, "last word")])
        # Bob's three unread were read when he opened the chat; Alice had
        # Bob's chat open the whole time.
        self.assertEqual(bob.json("chats.json")[alice.user_id]["unread"], 0)
        self.assertEqual(bob.json("chats.json")[alice.user_id]["name"], alice.name)
        self.assertEqual(alice.json("chats.json")[bob.user_id]["unread"], 0)
        self.assertEqual(alice.json("chats.json")[bob.user_id]["last_msg"], "last word")


if __name__ == "__main__":
    unittest.main()

"""Our client posts and acknowledges on its signed push connection when the
relay offers that, and over HTTP when the relay does not; a relay that
changes its mind between connections loses and doubles nothing."""
import re
import unittest

from qntest.scenarios import MSG, Scenario, wait_until


def http_posts(relay, path):
    """How many HTTP posts to `path` the relay's log shows."""
    with open(relay.log_path, encoding="utf-8", errors="replace") as f:
        return len(re.findall(r" POST " + re.escape(path) + r" \d{3} ", f.read()))


class PushRequests(Scenario):
    def delivered_marks(self, user, peer_id):
        return user.cmd(f"/open {peer_id}").count("✓")

    def test_posts_and_acks_ride_the_push_connection_and_fall_back_to_http(self):
        alice, bob = self.pair_in_step()
        for u in (alice, bob):
            wait_until(lambda u=u: "Posting and acknowledging over the push connection"
                       in u.client.err.text + u.client.out.text, what="the offer taken")
        sends, acks = http_posts(self.relay, "/send"), http_posts(self.relay, "/ack")

        texts = [f"over the push connection {i}" for i in range(3)]
        for text in texts:
            alice.say(text)
        for text in texts:
            bob.sees(MSG.format(name=alice.name, text=text))
        bob.say("and back")
        alice.sees(MSG.format(name=bob.name, text="and back"))
        # Bob's acknowledgements reached the relay: its receipts mark Alice's
        # messages delivered.
        wait_until(lambda: self.delivered_marks(alice, bob.user_id) >= 4,
                   what="alice's messages marked delivered")
        self.assertEqual((http_posts(self.relay, "/send"), http_posts(self.relay, "/ack")),
                         (sends, acks), "posts or acknowledgements went over HTTP")

        # The same relay, now without the offer: both fall back to HTTP and
        # what was typed while it was down goes out once.
        self.relay.stop()
        alice.sees("[relay] WS connect failed: ")
        alice.say("typed while the relay was down")
        self.relay.extra_args.append("--no-push-requests")
        self.relay.start()
        for u in (alice, bob):
            u.sees("[relay] WebSocket connected", timeout=15)
        alice.say("over HTTP")
        for text in ("typed while the relay was down", "over HTTP"):
            bob.sees(MSG.format(name=alice.name, text=text))
        wait_until(lambda: http_posts(self.relay, "/send") >= sends + 2
                   and http_posts(self.relay, "/ack") >= acks + 2, what="posts over HTTP")
        for text in texts + ["typed while the relay was down", "over HTTP"]:
            self.assertEqual(bob.client.out.text.count(MSG.format(name=alice.name, text=text)), 1,
                             text)


if __name__ == "__main__":
    unittest.main()

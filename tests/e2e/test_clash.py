"""Both partners open the conversation before either writes, so each holds a
handshake of its own. Whoever writes first, and when both write at once, every
first message is read and the two end with one session between them."""
import unittest

from qntest.console import finish, wait_for_text
from qntest.scenarios import DESYNC, MSG, Scenario

FALLBACK = "[crypto] No PreKeyMessage within 10s — falling back: initiating ourselves"


class Clash(Scenario):
    def both_open(self):
        """The lower key initiates at once; the higher one waits out its ten
        seconds and initiates too."""
        low, high = self.ordered_pair()
        low.cmd(f"/open {high.user_id}")
        self.assertIn(FALLBACK, high.cmd(f"/open {low.user_id}", timeout=40))
        return low, high

    def assert_one_session(self, low, high):
        low.say("low again")
        high.sees(MSG.format(name=low.user_id, text="low again"))
        high.say("high again")
        low.sees(MSG.format(name=high.user_id, text="high again"))
        for u in (low, high):
            out = u.client.out.text
            self.assertNotIn("🔒", out)
            self.assertNotIn(DESYNC, out)
            self.assertNotIn("Recovering desynced session", out)
            self.assertNotIn("kept apart", out)

    def test_first_writer_is_read_whatever_the_key_order(self):
        for first_is_low in (False, True):
            with self.subTest(first_is_low=first_is_low):
                low, high = self.both_open()
                first, second = (low, high) if first_is_low else (high, low)
                self.assertIn("Sent (X3DH)", first.say("first words"))
                second.sees(MSG.format(name=first.user_id, text="first words"))
                self.assertRegex(second.say("the answer"), r"(?m)^Sent$")
                first.sees(MSG.format(name=second.user_id, text="the answer"))
                self.assert_one_session(low, high)
                first.has_stored(second.user_id, (False, "the answer"))
                second.has_stored(first.user_id, (False, "first words"))

    def test_both_write_at_once(self):
        low, high = self.both_open()
        low.client.send("from low at once")
        high.client.send("from high at once")
        finish(low.client, line="from low at once")
        finish(high.client, line="from high at once")
        # Either may land before or after the writer's own prompt.
        wait_for_text(low.client, MSG.format(name=high.user_id, text="from high at once"))
        wait_for_text(high.client, MSG.format(name=low.user_id, text="from low at once"))
        self.assert_one_session(low, high)


if __name__ == "__main__":
    unittest.main()

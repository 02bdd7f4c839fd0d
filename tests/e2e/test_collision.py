"""Both sides run X3DH for the same conversation: the lower key keeps the
initiator role and both read each other afterwards."""
import unittest

from qntest.scenarios import MSG, Scenario


class Collision(Scenario):
    def test_both_initiate(self):
        low, high = self.ordered_pair()
        low.cmd(f"/open {high.user_id}")
        out = high.cmd(f"/open {low.user_id}", timeout=40)
        self.assertIn("[crypto] No PreKeyMessage within 10s — falling back: initiating ourselves", out)
        self.assertIn("[crypto] X3DH handshake complete — E2E encryption active", out)

        # Both now hold a handshake of their own; the lower key's arrives first.
        self.assertIn("Sent (X3DH)", low.say("from the lower key"))
        high.sees(f"[relay] X3DH collision with {low.user_id} — peer's key is lower, "
                  "discarding our own initiated state")
        high.sees(MSG.format(name=low.user_id, text="from the lower key"))

        self.assertRegex(high.say("from the higher key"), r"(?m)^Sent$")
        low.sees(MSG.format(name=high.user_id, text="from the higher key"))
        low.say("still in step")
        high.sees(MSG.format(name=low.user_id, text="still in step"))
        self.assertNotIn("🔒", low.client.out.text + high.client.out.text)


if __name__ == "__main__":
    unittest.main()

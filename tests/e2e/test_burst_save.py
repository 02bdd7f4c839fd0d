"""Messages that arrive together are saved once and then acknowledged. A
client killed with SIGKILL in the middle of a long drain loses nothing and
stores nothing twice: what it had not saved comes again, and what it had
saved but not yet acknowledged is taken as the repeat it is, not shown
again."""
import os
import signal
import unittest

from qntest.relay_users import Poster
from qntest.scenarios import Scenario, wait_until
from test_duplicate_delivery import legacy_envelope

COUNT = 600


class BurstSave(Scenario):
    def test_a_kill_during_the_drain_loses_nothing_and_stores_nothing_twice(self):
        alice, bob = self.user(), self.user()
        bob.quit()
        envelopes = [legacy_envelope(alice, bob, f"burst {i:03d}") for i in range(COUNT)]
        texts = [f"burst {i:03d}" for i in range(COUNT)]
        poster = Poster(self.relay)
        try:
            for e in envelopes:
                self.assertEqual(poster.post(e), 200)
        finally:
            poster.close()

        bob.restart(self.relay)
        # More than a whole burst shown: the first burst was saved before the
        # next one was read.
        wait_until(lambda: bob.client.out.text.count("📩") > 100, timeout=60,
                   what="a part of the drain shown")
        os.kill(bob.client.proc.pid, signal.SIGKILL)
        bob.client.proc.wait()
        saved = [m["id"] for m in bob.json("messages.json").get(alice.user_id, [])]
        self.assertGreaterEqual(len(saved), 64)
        self.assertEqual(len(saved), len(set(saved)))

        bob.restart(self.relay)
        wait_until(lambda: len(bob.json("messages.json").get(alice.user_id, [])) == COUNT,
                   timeout=60, what=f"all {COUNT} messages saved")
        history = bob.json("messages.json")[alice.user_id]
        self.assertEqual([m["text"] for m in history], texts)
        self.assertEqual([m["id"] for m in history], [e["id"] for e in envelopes])
        # The second run shows exactly what the first had not saved, once each.
        shown = bob.client.out.text
        for e, text in zip(envelopes, texts):
            self.assertEqual(shown.count(f": {text}\n"), 0 if e["id"] in saved else 1, text)


if __name__ == "__main__":
    unittest.main()

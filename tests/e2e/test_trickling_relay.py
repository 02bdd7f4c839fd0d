"""A relay that answers one byte of body every half second never counts as
silent; the overall bound on every request still ends each of them (an answer
cut short in its body counts as empty), so start-up reaches the prompt, and
/quit then ends the program at once."""
import time
import unittest

from qntest.programs import make_client
from qntest.stand_ins import TricklingRelay


class TricklingRelayStartUp(unittest.TestCase):
    def test_start_up_reaches_the_prompt(self):
        relay = TricklingRelay(interval=0.5)
        client = make_client(relay_host=relay.host)
        try:
            client.start()
            user_id = client.expect_re(r"New identity: ([0-9a-f]{16})\n").group(1)
            # Three registration requests, each ended by the one-minute bound.
            client.expect_prompt(user_id, timeout=240)
            for path in ("/register", "/register/identity", "/prekey/upload"):
                self.assertIn(f"POST {path} HTTP/1.1", relay.requests)

            started = time.monotonic()
            client.send("/quit")
            client.expect("Goodbye!\n", timeout=60)
            # The push channel's own request was trickling too; it is cut short.
            self.assertLess(time.monotonic() - started, 3.0)
            self.assertEqual(client.exit_within(started, 3.0), 0)
        finally:
            client.close()
            relay.close()


if __name__ == "__main__":
    unittest.main()

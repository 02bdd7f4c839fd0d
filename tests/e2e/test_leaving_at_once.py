"""Leaving ends the program at once although the push channel is waiting on
the relay: /quit, end of input and /account_reset cut short an acknowledgement
the relay never answers, and a backlog of stored messages is left for later.
An abandoned acknowledgement is harmless: the relay still holds the message.

The bounds below are generous; without the interruption each case sat out the
relay's 30-second silence limit (or worked through the whole backlog)."""
import http.client
import json
import os
import time
import unittest
import uuid

from qntest.scenarios import Scenario, User, wait_until
from qntest.stand_ins import AckSwallowingRelay

LEAVE_BOUND = 3.0  # seconds


def junk_envelope(recipient_id):
    """A message from a made-up sender that nobody can decrypt: it is shown as
    undecryptable, saved and acknowledged like any other."""
    return {"ciphertext": os.urandom(24).hex(), "id": str(uuid.uuid4()),
            "nonce": os.urandom(12).hex(), "sender_pk": os.urandom(32).hex(),
            "to": recipient_id}


class LeavingAtOnce(Scenario):
    def post_many(self, envelopes):
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=10)
        try:
            for env in envelopes:
                conn.request("POST", "/send", json.dumps(env),
                             {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                self.assertEqual(resp.status, 200)
        finally:
            conn.close()

    def user_behind(self, stand_in):
        u = User(stand_in)
        self.users.append(u)
        return u

    def test_leaving_while_an_acknowledgement_hangs(self):
        def by_quit(u):
            u.client.send("/quit")
            u.client.expect("Goodbye!\n", timeout=30)

        def by_end_of_input(u):
            u.client.close_stdin()
            u.client.expect("Goodbye!\n", timeout=30)

        def by_account_reset(u):
            u.client.send("/account_reset")
            u.client.expect("Type 'yes' to confirm: ")
            u.client.send("yes")
            u.client.expect("Account reset complete. New identity: ", timeout=60)

        for name, leave, ends in (("/quit", by_quit, True), ("end of input", by_end_of_input, True),
                                  ("/account_reset", by_account_reset, False)):
            with self.subTest(name):
                stand_in = AckSwallowingRelay(self.relay.port)
                try:
                    u = self.user_behind(stand_in)
                    wait_until(lambda: "[relay] WebSocket connected" in u.client.out.text,
                               what="the push channel to connect")
                    self.post_many([junk_envelope(u.user_id)])
                    u.sees("🔒 [encrypted]")
                    wait_until(lambda: stand_in.swallowed == 1, what="the acknowledgement to hang")
                    started = time.monotonic()
                    leave(u)
                    self.assertLess(time.monotonic() - started, LEAVE_BOUND, name)
                    if ends:
                        self.assertEqual(u.client.exit_within(started, LEAVE_BOUND), 0, name)
                finally:
                    stand_in.close()

    def test_quit_while_a_backlog_is_processed(self):
        u = self.user()
        u.quit()
        self.post_many(junk_envelope(u.user_id) for _ in range(2000))
        u.restart(self.relay)
        u.sees("🔒 [encrypted]", timeout=60)
        if "[relay] Drained" in u.client.out.text:
            self.skipTest("the whole backlog was handled before /quit could be typed")
        started = time.monotonic()
        u.client.send("/quit")
        u.client.expect("Goodbye!\n", timeout=60)
        self.assertLess(time.monotonic() - started, LEAVE_BOUND)
        self.assertEqual(u.client.exit_within(started, LEAVE_BOUND, timeout=120), 0)


if __name__ == "__main__":
    unittest.main()

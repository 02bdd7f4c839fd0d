"""The client registers its identity with proof of holding both keys, which
takes the id from anyone who registered it first without proof; and it says
loudly, in both modes, when the relay holds other keys for its id."""
import unittest

from qntest.json_rpc import JsonRpcClient
from qntest.relay_users import User as RelayUser
from qntest.relay_users import identity_body, registration_proof
from qntest.scenarios import Scenario, User, wait_until

WARNING = "[!] The relay holds other keys for your id "


def claim_with_other_keys(relay, state, proven):
    """Registers the id of the identity in `state` (a client's state.json)
    with an Ed25519 key of someone else's: with proof, as only a holder of
    the X25519 secret (an old copy of the data folder) can; or without, as
    anyone who knows the public key can."""
    other = RelayUser(x25519=state["x25519_pk"])
    other.x_sk = bytes.fromhex(state["x25519_sk"])
    body = identity_body(other)
    if proven:
        body.update(registration_proof(relay, other))
    st, _ = relay.request("POST", "/register/identity", body)
    assert st == 200, st


class IdentityClaim(Scenario):
    def start_unregistered(self):
        """A client whose identity was made while the relay was down, stopped
        again: the relay does not know it yet."""
        self.relay.stop()
        alice = User(self.relay)
        self.users.append(alice)
        alice.stop()
        self.relay.start()
        return alice

    def test_a_squatter_is_replaced_and_a_proven_claim_is_told_loudly(self):
        for proven in (False, True):
            with self.subTest(proven=proven):
                alice = self.start_unregistered()
                claim_with_other_keys(self.relay, alice.json("state.json"), proven)
                alice.restart(self.relay)
                alice.client.expect_prompt(alice.user_id, timeout=30)
                found = self.relay.request("GET", "/identity/" + alice.user_id)[1]
                # Both lines come during start-up, before the prompt.
                out = lambda: alice.client.out.text  # noqa: E731
                if proven:
                    wait_until(lambda: WARNING + alice.user_id in out(), what="the warning")
                    self.assertNotEqual(found["ed25519_public_key"],
                                        alice.json("state.json")["ed25519_pk"])
                else:
                    # Her proof took the id back: her push channel works.
                    wait_until(lambda: "[relay] WebSocket connected" in out(), timeout=30,
                               what="her push channel")
                    self.assertEqual(found["ed25519_public_key"],
                                     alice.json("state.json")["ed25519_pk"])
                    self.assertNotIn(WARNING, alice.client.out.text)

    def test_json_mode_gets_the_warning_as_a_notification(self):
        self.relay.stop()
        first = JsonRpcClient(self.relay).start()
        self.addCleanup(first.proc.close)  # last: it removes the data folder
        state = first.proc.read_json("state.json")
        first.proc.stop()
        self.relay.start()
        claim_with_other_keys(self.relay, state, proven=True)
        again = JsonRpcClient(self.relay, home=first.proc.home).start()
        again.proc._own_home = False
        self.addCleanup(again.proc.close)
        note = again.notification("error", lambda p: p["message"].startswith(WARNING))
        self.assertIn(state["user_id"], note["params"]["message"])


if __name__ == "__main__":
    unittest.main()

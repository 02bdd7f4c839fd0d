"""A message that reaches a client twice is shown and stored once: here a
captured envelope posted again after it was delivered and acknowledged."""
import hashlib
import os
import unittest
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from qntest.scenarios import MSG, Scenario, wait_until


def legacy_envelope(sender, recipient, text, message_id=None):
    """The legacy form as `sender`'s client would post it."""
    message_id = message_id or str(uuid.uuid4())
    own = X25519PrivateKey.from_private_bytes(bytes.fromhex(sender.json("state.json")["x25519_sk"]))
    shared = own.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(recipient.pk)))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=hashlib.sha256(message_id.encode()).digest(),
               info=b"quillnest-encrypt").derive(shared)
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, text.encode(), None)
    return {"ciphertext": sealed.hex(), "id": message_id, "nonce": nonce.hex(),
            "sender_pk": sender.pk, "to": recipient.user_id}


class DuplicateDelivery(Scenario):
    def post(self, envelope):
        status, _ = self.relay.request("POST", "/send", envelope)
        self.assertEqual(status, 200)

    def test_replayed_message_counts_once(self):
        alice, bob = self.user(), self.user()
        captured = legacy_envelope(alice, bob, "only once")
        self.post(captured)
        bob.sees(MSG.format(name=alice.user_id, text="only once"))
        wait_until(lambda: captured["id"] in bob.json("seen.json"), what="bob to record the id")

        self.post(captured)  # the relay no longer holds it: stored and pushed again
        self.post(legacy_envelope(alice, bob, "next one"))
        # Messages are handled in arrival order, so the replay is behind us.
        bob.sees(MSG.format(name=alice.user_id, text="next one"))
        self.assertEqual(bob.client.out.text.count("only once"), 1)
        wanted = [(False, "only once"), (False, "next one")]
        wait_until(lambda: bob.history(alice.user_id) == wanted, what="the saved history")


if __name__ == "__main__":
    unittest.main()

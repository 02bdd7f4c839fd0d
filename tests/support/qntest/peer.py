"""A scripted messenger user for end-to-end tests: registers at a real relay,
publishes a pre-key bundle, holds an authenticated push connection and reads
what clients send to it. It opens what it receives with its own, separate
implementation of the handshake, the first ratchet steps and the legacy
scheme, so a test can check a client's messages without a second client.

Cryptographic primitives come from libsodium through ctypes (X25519, Ed25519,
ChaCha20-Poly1305); HKDF and HMAC from the standard library.
"""
import base64
import ctypes
import hashlib
import hmac
import json
import os
import urllib.parse

import websocket

from . import sodium
from .sodium import ed25519_keypair, ed25519_sign
from .waits import wait_until

CONTACT_HELLO_TEXT = b"\x00__quillnest_contact_hello__\x00"


def x25519_public(secret):
    out = ctypes.create_string_buffer(32)
    sodium.lib.crypto_scalarmult_base(out, secret)
    return out.raw


def x25519(secret, public):
    out = ctypes.create_string_buffer(32)
    sodium.lib.crypto_scalarmult(out, secret, public)
    return out.raw


def aead_open(key, nonce, sealed):
    """ChaCha20-Poly1305 (IETF) with empty associated data; None when it fails."""
    if len(sealed) < 16:
        return None
    out = ctypes.create_string_buffer(len(sealed))
    out_len = ctypes.c_ulonglong(0)
    rc = sodium.lib.crypto_aead_chacha20poly1305_ietf_decrypt(
        out, ctypes.byref(out_len), None, sealed, ctypes.c_ulonglong(len(sealed)),
        None, ctypes.c_ulonglong(0), nonce, key)
    return out.raw[:out_len.value] if rc == 0 else None


def wait_online(relay, *user_ids, timeout=30.0):
    """Waits until the relay counts every user as connected. A client sees its
    connection open a moment before the relay has filed it for pushes, and a
    message sent in between is only held for a later fetch."""
    def online():
        status, answer = relay.request("POST", "/presence/query", {"user_ids": list(user_ids)})
        seen.append(answer)
        return status == 200 and all(isinstance(answer.get(u), dict) and
                                     answer[u].get("online") is True for u in user_ids)

    seen = []
    wait_until(online, timeout, lambda: f"the relay to count {user_ids} online: {seen[-1]}",
               interval=0.05)


def hkdf(ikm, info, length, salt=None):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def chain_step(chain_key):
    """(message key, next chain key)."""
    return (hmac.new(chain_key, b"\x01", hashlib.sha256).digest(),
            hmac.new(chain_key, b"\x02", hashlib.sha256).digest())


def open_ratchet_payload(chain_key, index, message):
    """Walks the receiving chain from index 0 to `index` and opens the sealed
    RatchetMessage; returns (associated data, text)."""
    for _ in range(index + 1):
        key, chain_key = chain_step(chain_key)
    payload = aead_open(key, bytes.fromhex(message["nonce"]), bytes.fromhex(message["ciphertext"]))
    assert payload is not None, "ratchet message does not open"
    n = int.from_bytes(payload[:4], "big")
    return payload[4:4 + n], payload[4 + n:]


class Peer:
    """One registered user. `above`/`below`: choose the X25519 key so that its
    hex text sorts after / before the given key text (to fix who initiates)."""

    def __init__(self, relay, above=None, below=None, one_time_keys=2, publish_bundle=True):
        self.relay = relay
        while True:
            self.ik_secret = os.urandom(32)
            self.pk = x25519_public(self.ik_secret).hex()
            if (above is None or self.pk > above) and (below is None or self.pk < below):
                break
        self.user_id = self.pk[:16]
        self.ed_public, self.ed_secret = ed25519_keypair(os.urandom(32))
        self.spk_secret = os.urandom(32)
        self.spk_public = x25519_public(self.spk_secret)
        self.otks = []
        for _ in range(one_time_keys):
            s = os.urandom(32)
            self.otks.append((x25519_public(s).hex(), s))
        self.ws = None
        self.sessions = {}  # sender pk -> receiving chain key after the handshake

        self._post("/register", {"public_key": self.pk, "user_id": self.user_id})
        self._post("/register/identity", {"ed25519_public_key": self.ed_public.hex(),
                                          "user_id": self.user_id, "x25519_public_key": self.pk})
        if publish_bundle:
            self._post("/prekey/upload", {
                "identity_key": self.ed_public.hex(),
                "one_time_pre_keys": [p for p, _ in self.otks],
                "signed_pre_key": self.spk_public.hex(),
                "signed_pre_key_sig": ed25519_sign(self.ed_secret, self.spk_public).hex(),
                "user_id": self.user_id})

    def _post(self, path, body):
        status, answer = self.relay.request("POST", path, body)
        assert status == 200, f"{path}: {status} {answer}"

    def connect(self, platform=None, version=None):
        """Opens the authenticated push connection (after closing an old one)."""
        self.close()
        status, answer = self.relay.request(
            "GET", "/auth/challenge?user_id=" + self.user_id)
        assert status == 200, answer
        challenge = answer["challenge"]
        signature = base64.b64encode(ed25519_sign(self.ed_secret, challenge.encode())).decode()
        query = {"user_id": self.user_id, "challenge": challenge, "signature": signature}
        if platform is not None:
            query["platform"] = platform
        if version is not None:
            query["version"] = version
        url = f"ws://127.0.0.1:{self.relay.port}/ws?" + urllib.parse.urlencode(query)
        self.ws = websocket.create_connection(url, timeout=20)
        wait_online(self.relay, self.user_id)
        return self

    def close(self):
        if self.ws is not None:
            try:
                self.ws.close()
            except OSError:
                pass
            self.ws = None

    def next_message(self):
        """The next message pushed to this user (receipts and typing notices
        are passed over), acknowledged. Fails after 20 seconds without one."""
        def message():
            frame = json.loads(self.ws.recv())
            return frame if frame.get("type") not in ("receipt", "typing") else None

        found = wait_until(message, 20, "a message pushed to " + self.user_id, interval=0)
        # Acknowledged as a client does once it has the message: the relay
        # holds a message until then and pushes it again on a new connection.
        self._post("/ack", {"message_id": found.get("id", ""), "receipt_type": "delivered",
                            "sender_pk": found.get("sender_pk", "")[:16]})
        return found

    # -- opening what arrives ------------------------------------------------
    def open_prekey_message(self, message):
        """Completes the handshake as responder with the data the message
        carries and opens it. Returns (associated data, text, sealed record)."""
        otk_secret = None
        if "used_otk_id" in message:
            matches = [s for p, s in self.otks if p == message["used_otk_id"]]
            assert matches, "used_otk_id names none of this user's one-time keys"
            otk_secret = matches[0]
        sender = bytes.fromhex(message["sender_pk"])
        ephemeral = bytes.fromhex(message["ephemeral_key"])
        ikm = (x25519(self.spk_secret, sender) + x25519(self.ik_secret, ephemeral)
               + x25519(self.spk_secret, ephemeral))
        if otk_secret is not None:
            ikm += x25519(otk_secret, ephemeral)
        root = hkdf(hkdf(ikm, b"quillnest-x3dh", 32), b"quillnest-ratchet-root", 32)

        sealed = json.loads(bytes.fromhex(message["ciphertext"]))
        header = bytes.fromhex(sealed["header_key"])
        out = hkdf(root + x25519(self.spk_secret, header), b"quillnest-ratchet-step", 64)
        chain = out[32:]
        self.sessions[message["sender_pk"]] = chain
        ad, text = open_ratchet_payload(chain, sealed["chain_index"], sealed)
        return ad, text, sealed

    def open_ratchet_message(self, message):
        """Opens a later message of a session set up by open_prekey_message."""
        sealed = json.loads(bytes.fromhex(message["ciphertext"]))
        ad, text = open_ratchet_payload(self.sessions[message["sender_pk"]],
                                        sealed["chain_index"], sealed)
        return ad, text, sealed

    def open_legacy_message(self, message):
        shared = x25519(self.ik_secret, bytes.fromhex(message["sender_pk"]))
        key = hkdf(shared, b"quillnest-encrypt", 32,
                   salt=hashlib.sha256(message["id"].encode()).digest())
        text = aead_open(key, bytes.fromhex(message["nonce"]), bytes.fromhex(message["ciphertext"]))
        assert text is not None, "legacy message does not open"
        return text

"""Registration, identity lookup and pre-key bundles."""
import os
import unittest

from qntest.cases import RelayTest
import websocket

from qntest.relay_users import (User, connect, db_dump, ed25519_sign, envelope, held_ids,
                                identity_body, keyed_user, recv_json, registration_proof,
                                ws_refusal, ws_url)


class Registration(RelayTest):
    def post(self, path, body):
        return self.relay.request("POST", path, body)

    def test_register_rules(self):
        key = os.urandom(32).hex()
        uid = key[:16]
        refused = {
            "uppercase key": {"public_key": key.upper(), "user_id": uid.upper()},
            "short key": {"public_key": key[:62], "user_id": uid},
            "non-hex key": {"public_key": "g" + key[1:], "user_id": "g" + uid[1:]},
            "key not a string": {"public_key": 5, "user_id": uid},
            "id not the key prefix": {"public_key": key, "user_id": key[1:17]},
            "id missing": {"public_key": key},
            "id too long": {"public_key": key, "user_id": key[:17]},
        }
        before = db_dump(self.relay)
        for name, body in refused.items():
            with self.subTest(name):
                st, answer = self.post("/register", body)
                self.assertEqual(st, 400)
                self.assertIn("error", answer)
        self.assertEqual(db_dump(self.relay), before)

        self.assertEqual(self.post("/register", {"public_key": key, "user_id": uid}),
                         (200, {"status": "ok"}))
        self.assertEqual(self.post("/register", {"public_key": key, "user_id": uid})[0], 200)
        other = uid + os.urandom(24).hex()
        st, answer = self.post("/register", {"public_key": other, "user_id": uid})
        self.assertEqual(st, 409)
        self.assertIn("error", answer)
        self.assertEqual(self.relay.request("GET", "/identity/" + uid)[1]["x25519_public_key"], key)

    def test_identity_registration_and_lookup(self):
        u = User()
        body = {"ed25519_public_key": u.ed25519, "user_id": u.id, "x25519_public_key": u.x25519}
        self.assertEqual(self.post("/register/identity", body), (200, {"status": "ok"}))
        self.assertEqual(self.post("/register/identity", body)[0], 200)
        found = (200, {"ed25519_public_key": u.ed25519, "status": "ok", "user_id": u.id,
                       "x25519_public_key": u.x25519})
        self.assertEqual(self.relay.request("GET", "/identity/" + u.id), found)
        escaped = "".join("%%%02X" % ord(c) for c in u.id)  # path segments may be escaped
        self.assertEqual(self.relay.request("GET", "/identity/" + escaped), found)
        # The Ed25519 key, once stored, stays; the X25519 key of an id too.
        for name, change in [("ed25519", {"ed25519_public_key": os.urandom(32).hex()}),
                             ("x25519", {"x25519_public_key": u.id + os.urandom(24).hex()})]:
            with self.subTest(name):
                self.assertEqual(self.post("/register/identity", {**body, **change})[0], 409)
        self.assertEqual(self.relay.request("GET", "/identity/" + u.id)[1]["ed25519_public_key"],
                         u.ed25519)
        bad = {**body, "ed25519_public_key": u.ed25519[:-1]}
        self.assertEqual(self.post("/register/identity", bad)[0], 400)

    def test_identity_added_after_plain_registration(self):
        u = User()
        self.post("/register", {"public_key": u.x25519, "user_id": u.id})
        st, body = self.relay.request("GET", "/identity/" + u.id)
        self.assertEqual((st, body.get("status"), "ed25519_public_key" in body), (200, "ok", False))
        u.register(self.relay)
        self.assertEqual(self.relay.request("GET", "/identity/" + u.id)[1]["ed25519_public_key"],
                         u.ed25519)

    def test_unknown_identity(self):
        for uid in ["0123456789abcdef", "not-an-id"]:
            with self.subTest(uid):
                self.assertEqual(self.relay.request("GET", "/identity/" + uid),
                                 (200, {"status": "not_found"}))


class PreKeys(RelayTest):
    def upload(self, bundle):
        return self.relay.request("POST", "/prekey/upload", bundle)

    def take(self, user):
        return self.relay.request("GET", "/prekey/" + user.id)

    def test_one_time_keys_are_handed_out_once_in_order(self):
        u = User().register(self.relay)
        otks = [os.urandom(32).hex() for _ in range(3)]
        bundle = u.bundle(otks)
        self.assertEqual(self.upload(bundle), (200, {"status": "ok"}))
        seen = []
        for _ in range(3):
            st, b = self.take(u)
            self.assertEqual(st, 200)
            self.assertEqual({k: v for k, v in b.items() if k != "one_time_pre_keys"},
                             {"identity_key": u.ed25519, "signed_pre_key": bundle["signed_pre_key"],
                              "signed_pre_key_sig": bundle["signed_pre_key_sig"],
                              "user_id": u.id})
            seen += b["one_time_pre_keys"]
        self.assertEqual(seen, otks)
        self.assertEqual(self.take(u)[1]["one_time_pre_keys"], [])
        # A new upload replaces the signed pre-key and the whole list.
        fresh = [os.urandom(32).hex()]
        bundle2 = u.bundle(fresh)
        self.assertEqual(self.upload(bundle2)[0], 200)
        b = self.take(u)[1]
        self.assertEqual((b["signed_pre_key"], b["one_time_pre_keys"]),
                         (bundle2["signed_pre_key"], fresh))

    def test_upload_refusals_change_nothing(self):
        u = User().register(self.relay)
        mallory = User().register(self.relay)
        good = u.bundle([os.urandom(32).hex()])
        self.assertEqual(self.upload(good)[0], 200)
        spk = bytes.fromhex(good["signed_pre_key"])
        refused = {
            "signature by another key": {**good, "signed_pre_key_sig":
                                         ed25519_sign(mallory.ed_sk, spk).hex()},
            "signature over the hex text": {**good, "signed_pre_key_sig": ed25519_sign(
                u.ed_sk, good["signed_pre_key"].encode()).hex()},
            "empty signature": {**good, "signed_pre_key_sig": ""},
            "foreign identity key, self-signed": {**mallory.bundle([]), "user_id": u.id},
            "identity key of someone else": {**good, "identity_key": mallory.ed25519},
            "101 one-time keys": {**good, "one_time_pre_keys": [os.urandom(32).hex()] * 101},
            "one-time key not hex": {**good, "one_time_pre_keys": ["zz" * 32]},
            "one-time key a number": {**good, "one_time_pre_keys": [7]},
            "one-time keys not a list": {**good, "one_time_pre_keys": "ab" * 32},
            "unknown user": User().bundle([]),
        }
        before = db_dump(self.relay)
        for name, body in refused.items():
            with self.subTest(name):
                st, answer = self.upload(body)
                self.assertEqual(st, 400)
                self.assertIn("error", answer)
        self.assertEqual(db_dump(self.relay), before)
        self.assertEqual(self.upload({**good, "one_time_pre_keys": [os.urandom(32).hex()] * 100})[0],
                         200)

    def test_no_bundle(self):
        u = User().register(self.relay)
        for uid in [u.id, "0123456789abcdef"]:
            with self.subTest(uid):
                st, body = self.relay.request("GET", "/prekey/" + uid)
                self.assertEqual(st, 404)
                self.assertIn("error", body)


def retirement_signature(signer, user_id):
    statement = ("quillnest account retired by its owner: " + user_id).encode()
    return ed25519_sign(signer.ed_sk, statement).hex()


class Retirement(RelayTest):
    """An owner resetting their account retires the old id: whoever writes to
    it learns so, and nobody can take it over."""

    def retire(self, user, signer=None, **change):
        body = {"signature": retirement_signature(signer or user, user.id), "user_id": user.id}
        return self.relay.request("POST", "/account/retire", {**body, **change})

    def test_only_the_owner_retires_an_id(self):
        bob, mallory = User().register(self.relay), User().register(self.relay)
        bob_sig = retirement_signature(bob, bob.id)
        refused = {
            "signed by another key": (401, {"signature": retirement_signature(mallory, bob.id)}),
            "bob's signature for another id": (401, {"user_id": mallory.id,
                                                     "signature": bob_sig}),
            "signature over a challenge": (401, {"signature": ed25519_sign(
                bob.ed_sk, bob.challenge(self.relay).encode()).hex()}),
            "signature not hex": (400, {"signature": "zz" * 64}),
            "signature too short": (400, {"signature": bob_sig[:-2]}),
            "id not a string": (400, {"user_id": 7}),
            "id unknown": (404, {"user_id": "0123456789abcdef"}),
        }
        before = db_dump(self.relay, with_presence=False)
        for name, (status, change) in refused.items():
            with self.subTest(name):
                st, answer = self.retire(bob, **change)
                self.assertEqual(st, status)
                self.assertIn("error", answer)
        self.assertEqual(db_dump(self.relay, with_presence=False), before)
        plain = User()  # registered without an identity key: nothing to check against
        self.relay.request("POST", "/register", {"public_key": plain.x25519, "user_id": plain.id})
        self.assertEqual(self.retire(plain)[0], 409)

    def test_retired_id_is_refused_and_its_held_messages_go_back_as_notices(self):
        alice, bob, carol = (User().register(self.relay) for _ in range(3))
        self.assertEqual(self.relay.request("POST", "/prekey/upload",
                                            bob.bundle([os.urandom(32).hex()]))[0], 200)
        for msg_id, sender in [("a1", alice), ("c1", carol), ("a2", alice), ("s1", None)]:
            self.assertEqual(self.relay.request("POST", "/send",
                                                envelope(bob.id, msg_id, sender=sender))[0], 200)
        # A message held from Bob stays: he wrote it before he left.
        self.relay.request("POST", "/send", envelope(alice.id, "b1", sender=bob))

        self.assertEqual(self.retire(bob), (200, {"notices": 3, "status": "ok"}))
        self.assertEqual(held_ids(self.relay, bob.id), [])
        self.assertEqual(held_ids(self.relay, alice.id), ["b1", "reset:a1", "reset:a2"])
        self.assertEqual(held_ids(self.relay, carol.id), ["reset:c1"])
        # The old keys still answer a lookup (contacts open their chat with
        # him); nothing else that would reach him is left.
        self.assertEqual(self.relay.request("GET", "/identity/" + bob.id),
                         (200, {"ed25519_public_key": bob.ed25519, "retired": True,
                                "status": "ok", "user_id": bob.id,
                                "x25519_public_key": bob.x25519}))
        self.assertEqual(self.relay.request("GET", "/prekey/" + bob.id)[0], 404)
        self.assertEqual(self.relay.request("GET", "/auth/challenge?user_id=" + bob.id)[0], 404)

        st, answer = self.relay.request("POST", "/send", envelope(bob.id, "a3", sender=alice))
        self.assertEqual((st, answer), (410, {"error": "recipient reset their account"}))
        for path, body in [("/register", {"public_key": bob.x25519, "user_id": bob.id}),
                           ("/register/identity", {"ed25519_public_key": User().ed25519,
                                                   "user_id": bob.id,
                                                   "x25519_public_key": bob.x25519})]:
            with self.subTest(path):
                self.assertEqual(self.relay.request("POST", path, body)[0], 410)
        # A repeat is a success that changes nothing; a forged one is still refused.
        self.assertEqual(self.retire(bob), (200, {"status": "ok"}))
        self.assertEqual(self.retire(bob, signer=alice)[0], 401)

        ws = connect(self.relay, carol)
        notice = recv_json(ws)
        self.assertEqual(notice.pop("timestamp") > 0, True)
        self.assertEqual(notice, {"id": "reset:c1", "message_id": "c1", "recipient_reset": True,
                                  "sender_pk": bob.id, "type": "receipt"})
        self.assertEqual(self.relay.request("POST", "/ack", {"message_id": "reset:c1",
                                                             "sender_pk": bob.id})[0], 200)
        ws.close()
        self.assertEqual(held_ids(self.relay, carol.id), [])


def closed_by_relay(ws):
    """Whether the relay closes `ws` within its timeout."""
    try:
        while ws.recv() not in ("", b""):
            pass
        return True
    except websocket.WebSocketTimeoutException:
        return False
    except (websocket.WebSocketConnectionClosedException, OSError):
        return True


class RegistrationProof(RelayTest):
    """A registration may prove that both keys are held: it then takes the id
    from one made without proof, and nothing without proof takes it back."""

    def register(self, user, proof=None):
        return self.relay.request("POST", "/register/identity", {**identity_body(user),
                                                                 **(proof or {})})

    def test_a_proof_must_hold(self):
        owner, other = keyed_user(), keyed_user()
        good = registration_proof(self.relay, owner)
        refused = {
            "signed by another key": (401, registration_proof(self.relay, owner, signer=other)),
            "mac of another X25519 secret": (401, registration_proof(self.relay, owner,
                                                                     x_secret=other.x_sk)),
            "mac without signature": (400, {"proof_mac": good["proof_mac"]}),
            "signature not hex": (400, {**good, "proof_signature": "zz" * 64}),
            "mac a number": (400, {**good, "proof_mac": 5}),
        }
        before = db_dump(self.relay, with_presence=False)
        for name, (status, proof) in refused.items():
            with self.subTest(name):
                st, answer = self.register(owner, proof)
                self.assertEqual(st, status)
                self.assertIn("error", answer)
        self.assertEqual(db_dump(self.relay, with_presence=False), before)
        self.assertEqual(self.register(owner, good), (200, {"status": "ok"}))
        self.assertEqual(self.register(owner, good)[0], 200)  # a repeat changes nothing
        self.assertEqual(self.register(owner)[0], 200)        # nor does the plain form
        self.assertEqual(self.relay.request("GET", "/identity/" + owner.id)[1]["ed25519_public_key"],
                         owner.ed25519)

    def test_a_proof_takes_the_id_from_a_squatter_and_closes_its_connection(self):
        owner = keyed_user()
        # Someone who knows only the owner's id registers it first with keys of their own.
        squatter = keyed_user()
        squatter.x25519 = owner.id + squatter.x25519[16:]
        squatter.id = owner.id
        squatter.register(self.relay)
        self.relay.request("POST", "/prekey/upload", squatter.bundle([os.urandom(32).hex()]))
        ws = connect(self.relay, squatter)

        self.assertEqual(self.register(owner, registration_proof(self.relay, owner))[0], 200)
        self.assertTrue(closed_by_relay(ws), "the squatter's connection stayed open")
        found = self.relay.request("GET", "/identity/" + owner.id)[1]
        self.assertEqual((found["x25519_public_key"], found["ed25519_public_key"]),
                         (owner.x25519, owner.ed25519))
        self.assertEqual(self.relay.request("GET", "/prekey/" + owner.id)[0], 404)
        c = squatter.challenge(self.relay)
        self.assertEqual(ws_refusal(ws_url(self.relay, owner.id, c, squatter.signature(c))), 401)
        # Without proof the squatter gets nothing back.
        self.assertEqual(self.register(squatter)[0], 409)
        self.assertEqual(self.relay.request("GET", "/identity/" + owner.id)[1]["x25519_public_key"],
                         owner.x25519)


if __name__ == "__main__":
    unittest.main()

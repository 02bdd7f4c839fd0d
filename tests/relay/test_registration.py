"""Registration, identity lookup and pre-key bundles."""
import os
import unittest

from qntest.cases import RelayTest
from qntest.relay_users import User, db_dump, ed25519_sign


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


if __name__ == "__main__":
    unittest.main()

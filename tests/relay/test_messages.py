"""/send, push delivery, the offline fetch and acknowledgements."""
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from relay_support import Relay, User, connect, envelope, recv_json, wait_until


class Delivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay().start()

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def setUp(self):
        self.alice = User().register(self.relay)
        self.bob = User().register(self.relay)

    def post(self, env):
        return self.relay.request("POST", "/send", env)

    def fetch(self, user):
        return self.relay.request("GET", "/messages/" + user.id)

    def test_four_forms_arrive_converted_on_every_connection(self):
        alice, bob = self.alice, self.bob
        phone, laptop = connect(self.relay, bob), connect(self.relay, bob)
        cert_text = alice.x25519
        expected = {
            "PreKeyMessage": {"ciphertext": "7b7d", "ephemeral_key": "01" * 32, "nonce": "02" * 12,
                              "used_otk_id": "ff" * 32, "sender_pk": cert_text,
                              "type": "prekey_message"},
            "Message": {"ciphertext": "7b7d", "nonce": "", "message_number": 4,
                        "sender_pk": cert_text, "type": "message"},
            "ContactHello": {"ciphertext": "7b7d", "ephemeral_key": "01" * 32, "nonce": "02" * 12,
                             "used_otk_id": "ff" * 32, "sender_pk": cert_text,
                             "sender_name": "Полярная сова", "type": "contact_hello"},
            "legacy": {"ciphertext": "00ff", "nonce": "0a" * 12, "sender_pk": cert_text,
                       "type": "message"},
        }
        for kind, fields in expected.items():
            with self.subTest(kind):
                msg_id = "id-" + kind
                before = int(time.time() * 1000)
                st, body = self.post(envelope(bob.id, msg_id, kind, sender=alice))
                after = int(time.time() * 1000)
                self.assertEqual((st, body), (200, {"id": msg_id, "status": "ok"}))
                for ws in (phone, laptop):
                    got = recv_json(ws)
                    ts = got.pop("timestamp")
                    self.assertIsInstance(ts, int)
                    self.assertTrue(before - 5 <= ts <= after + 5, (before, ts, after))
                    self.assertEqual(got, {**fields, "id": msg_id, "to": bob.id})
        phone.close()
        laptop.close()

    def test_ratchet_ciphertext_bytes_become_lowercase_hex(self):
        ws = connect(self.relay, self.bob)
        env = envelope(self.bob.id, "bytes", "Message", sender=self.alice)
        env["ciphertext"] = list(range(256))
        self.assertEqual(self.post(env)[0], 200)
        self.assertEqual(recv_json(ws)["ciphertext"], bytes(range(256)).hex())
        ws.close()

    def test_held_messages_are_fetched_once_oldest_first(self):
        alice, bob = self.alice, self.bob
        for i, kind in enumerate(["ContactHello", "PreKeyMessage", "Message", "legacy"]):
            self.assertEqual(self.post(envelope(bob.id, f"h{i}", kind, sender=alice))[0], 200)
        # Without an authenticated connection nobody may drain the queue.
        self.assertEqual(self.fetch(bob)[0], 401)
        other = connect(self.relay, alice)  # someone else's connection does not count
        self.assertEqual(self.fetch(bob)[0], 401)

        ws = connect(self.relay, bob)
        st, held = self.fetch(bob)
        self.assertEqual(st, 200)
        self.assertEqual([m["id"] for m in held], ["h0", "h1", "h2", "h3"])
        self.assertEqual([m["msg_type"] for m in held],
                         ["contact_hello", "prekey_message", "message", "message"])
        for m in held:
            self.assertNotIn("type", m)
            self.assertEqual(m["sender_pk"], alice.x25519)
            self.assertIsInstance(m["timestamp"], int)
        self.assertEqual(held[0]["sender_name"], "Полярная сова")
        self.assertEqual(self.fetch(bob), (200, []))
        ws.close()
        other.close()

    def test_remote_address_binding(self):
        """The fetch must come from the address holding the push connection; behind a
        trusted proxy that address is the last X-Forwarded-For entry."""
        with Relay(extra_args=["--trust-proxy"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            ws = connect(relay, bob, headers=["X-Forwarded-For: 10.1.1.1"])
            relay.request("POST", "/send", envelope(bob.id, "p1", sender=alice))
            fetch = lambda xff: relay.request("GET", "/messages/" + bob.id,  # noqa: E731
                                              headers={"X-Forwarded-For": xff})[0]
            self.assertEqual(fetch("10.1.1.2"), 401)
            self.assertEqual(fetch("10.1.1.1, 10.1.1.2"), 401)  # the client wrote the first
            self.assertEqual(fetch("10.1.1.2, 10.1.1.1"), 200)
            ws.close()
        # Without --trust-proxy the header is just text: the socket address decides.
        ws = connect(self.relay, self.bob, headers=["X-Forwarded-For: 10.1.1.1"])
        self.assertEqual(self.relay.request("GET", "/messages/" + self.bob.id,
                                            headers={"X-Forwarded-For": "10.9.9.9"})[0], 200)
        ws.close()

    def test_ack_removes_and_sends_receipt(self):
        alice, bob = self.alice, self.bob
        sender_ws = connect(self.relay, alice)
        bob_ws = connect(self.relay, bob)
        for msg_id in ("a1", "a2"):
            self.assertEqual(self.post(envelope(bob.id, msg_id, sender=alice))[0], 200)
            self.assertEqual(recv_json(bob_ws)["id"], msg_id)
        st, _ = self.relay.request("POST", "/ack", {"message_id": "a1", "receipt_type": "delivered",
                                                    "sender_pk": alice.id})
        self.assertEqual(st, 200)
        self.assertEqual(recv_json(sender_ws),
                         {"message_id": "a1", "sender_pk": bob.id, "type": "receipt"})
        # Unknown ids: success, nothing happens.
        self.assertEqual(self.relay.request("POST", "/ack", {"message_id": "nope"})[0], 200)
        # Only a2 is still held.
        self.assertEqual([m["id"] for m in self.fetch(bob)[1]], ["a2"])
        sender_ws.close()
        bob_ws.close()
        wait_until(lambda: not any(p["online"] for p in self.relay.request(
            "POST", "/presence/query", {"user_ids": [alice.id, bob.id]})[1].values()),
            what="both connections gone")
        # No authenticated connection from here any more: refused.
        self.assertEqual(self.relay.request("POST", "/ack", {"message_id": "a2"})[0], 401)

    def test_ack_cannot_remove_other_users_messages(self):
        # eve acks from the same address as bob's would be, but bob holds no connection.
        alice, bob, eve = self.alice, self.bob, User().register(self.relay)
        self.assertEqual(self.post(envelope(bob.id, "secret", sender=alice))[0], 200)
        eve_ws = connect(self.relay, eve)
        self.assertEqual(self.relay.request("POST", "/ack", {"message_id": "secret"})[0], 200)
        eve_ws.close()
        bob_ws = connect(self.relay, bob)
        self.assertEqual([m["id"] for m in self.fetch(bob)[1]], ["secret"])
        bob_ws.close()

    def test_duplicate_id_is_held_once_and_pushed_once(self):
        alice, bob = self.alice, self.bob
        env = envelope(bob.id, "dup", sender=alice)
        self.assertEqual(self.post(env), (200, {"id": "dup", "status": "ok"}))
        self.assertEqual(self.post(env), (200, {"id": "dup", "status": "ok"}))
        ws = connect(self.relay, bob)
        self.assertEqual([m["id"] for m in self.fetch(bob)[1]], ["dup"])
        # Online now: a repeat while held is not pushed again.
        self.assertEqual(self.post(envelope(bob.id, "dup2", sender=alice))[0], 200)
        self.assertEqual(self.post(envelope(bob.id, "dup2", sender=alice))[0], 200)
        self.assertEqual(self.post(envelope(bob.id, "marker", sender=alice))[0], 200)
        self.assertEqual([recv_json(ws)["id"] for _ in range(2)], ["dup2", "marker"])
        # The same id for another recipient is a different message.
        self.assertEqual(self.post(envelope(alice.id, "dup2", sender=bob))[0], 200)
        ws.close()


class Concurrency(unittest.TestCase):
    def test_parallel_posts_and_acks_stay_consistent(self):
        """Posts, repeats and acknowledgements from many connections at once."""
        with Relay(extra_args=["--threads", "4"]) as relay:
            alice, bob, carol = (User().register(relay) for _ in range(3))
            carol_ws = connect(relay, carol)

            def worker(w):
                for i in range(40):
                    # Every id is posted twice: the repeat must neither fail nor duplicate.
                    for _ in range(2):
                        st, _ = relay.request("POST", "/send",
                                              envelope(bob.id, f"w{w}-{i}", sender=alice))
                        assert st == 200, st
                    st, _ = relay.request("POST", "/send", envelope(carol.id, f"c{w}-{i}", sender=alice))
                    assert st == 200, st
                    st, _ = relay.request("POST", "/ack", {"message_id": f"c{w}-{i}"})
                    assert st == 200, st

            with ThreadPoolExecutor(8) as pool:
                list(pool.map(worker, range(8)))
            bob_ws = connect(relay, bob)
            ids = [m["id"] for m in relay.request("GET", "/messages/" + bob.id)[1]]
            self.assertEqual(sorted(ids), sorted(f"w{w}-{i}" for w in range(8) for i in range(40)))
            # Each worker's own posts arrive in the order it made them.
            for w in range(8):
                mine = [x for x in ids if x.startswith(f"w{w}-")]
                self.assertEqual(mine, [f"w{w}-{i}" for i in range(40)])
            self.assertEqual(relay.request("GET", "/messages/" + carol.id), (200, []))
            carol_ws.close()
            bob_ws.close()


if __name__ == "__main__":
    unittest.main()

"""/send, push delivery of live and held messages, and acknowledgements, over
HTTP and as requests on the signed push connection."""
import json
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from qntest.cases import RelayTest
import websocket

from qntest.relay_users import (PushRequests, User, Wire, ack, connect, envelope, held_ids,
                                make_relay, receive, recv_json, recv_within, wait_until, ws_url)


class Delivery(RelayTest):
    """Runs once per wire form (the subclasses below): posts and acknowledgements
    over HTTP, or as requests on the users' own signed push connections."""
    wire_form = None

    @classmethod
    def setUpClass(cls):
        if cls.wire_form is None:
            raise unittest.SkipTest("run through its wire forms")
        super().setUpClass()

    def setUp(self):
        self.alice = User().register(self.relay)
        self.bob = User().register(self.relay)
        self.wire = Wire(self.relay, self.wire_form).know(self.alice, self.bob)
        self.addCleanup(self.wire.close)

    def post(self, env):
        return self.wire.post(env)

    def ack(self, by, *bodies):
        return self.wire.ack(by, *bodies)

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

    def test_held_messages_are_pushed_oldest_first_until_acknowledged(self):
        alice, bob = self.alice, self.bob
        for i, kind in enumerate(["ContactHello", "PreKeyMessage", "Message", "legacy"]):
            self.assertEqual(self.post(envelope(bob.id, f"h{i}", kind, sender=alice))[0], 200)
        # The fetch hands nothing out, to anyone: held messages go out only over
        # the signed push channel.
        self.assertEqual(self.fetch(bob), (200, []))

        ws = connect(self.relay, bob)
        self.assertEqual(self.fetch(bob), (200, []))
        held = receive(ws, 4)
        self.assertEqual([m["id"] for m in held], ["h0", "h1", "h2", "h3"])
        self.assertEqual([m["type"] for m in held],
                         ["contact_hello", "prekey_message", "message", "message"])
        for m in held:
            self.assertEqual(m["sender_pk"], alice.x25519)
            self.assertIsInstance(m["timestamp"], int)
        self.assertEqual(held[0]["sender_name"], "Полярная сова")
        # Pushing removed nothing: a new connection gets all four again, and a
        # dropped connection loses nothing. Acknowledged ones are gone for good.
        ws.close()
        self.wire.ack_message(bob, held[1])
        self.wire.ack_message(bob, held[3])
        ws = connect(self.relay, bob)
        self.assertEqual([m["id"] for m in receive(ws, 2)], ["h0", "h2"])
        self.assertIsNone(recv_within(ws, 0.3))
        # A live message follows the held ones on the same path.
        self.assertEqual(self.post(envelope(bob.id, "live", sender=alice))[0], 200)
        self.assertEqual(recv_json(ws)["id"], "live")
        ws.close()

    def test_every_connection_of_a_user_gets_the_held_messages(self):
        alice, bob = self.alice, self.bob
        for i in range(3):
            self.assertEqual(self.post(envelope(bob.id, f"m{i}", sender=alice))[0], 200)
        phone, laptop = connect(self.relay, bob), connect(self.relay, bob)
        for ws in (phone, laptop):
            self.assertEqual([m["id"] for m in receive(ws, 3)], ["m0", "m1", "m2"])
        # Acknowledged at once: nothing of it comes back to either later.
        self.assertEqual(self.ack(bob, *({"message_id": m, "sender_pk": alice.id}
                                         for m in ("m0", "m1", "m2")))[0], 200)
        phone.close()
        laptop.close()
        ws = connect(self.relay, bob)
        self.assertIsNone(recv_within(ws, 0.3))
        ws.close()

    def test_same_address_stranger_cannot_read_or_remove(self):
        """Mallory shares Bob's address (everyone here is 127.0.0.1) and has her own
        signed connection, while Bob is online; she still cannot read or remove
        anything of Bob's."""
        alice, bob = self.alice, self.bob
        mallory = User().register(self.relay)
        self.wire.know(mallory)
        bob_ws = connect(self.relay, bob)
        mallory_ws = connect(self.relay, mallory)
        for i in range(2):
            self.assertEqual(self.post(envelope(bob.id, f"s{i}", sender=alice))[0], 200)
        self.assertEqual([m["id"] for m in receive(bob_ws, 2)], ["s0", "s1"])
        self.assertEqual(self.fetch(bob), (200, []))
        self.assertIsNone(recv_within(mallory_ws, 0.3))
        ack_as = lambda body: self.ack(mallory, body)[0]  # noqa: E731
        for name, body, status in [
                ("id without sender", {"message_id": "s0", "receipt_type": "delivered"}, 400),
                ("wrong sender", {"message_id": "s0", "receipt_type": "delivered",
                                  "sender_pk": mallory.id}, 200),
                ("the recipient as sender", {"message_id": "s0", "receipt_type": "delivered",
                                             "sender_pk": bob.id}, 200),
                ("guessed id", {"message_id": "s2", "receipt_type": "delivered",
                                "sender_pk": alice.id}, 200)]:
            with self.subTest(name):
                self.assertEqual(ack_as(body), status)
        bob_ws.close()
        mallory_ws.close()
        self.assertEqual(held_ids(self.relay, bob.id), ["s0", "s1"])
        bob_ws = connect(self.relay, bob)
        self.assertEqual([m["id"] for m in receive(bob_ws, 2)], ["s0", "s1"])
        bob_ws.close()

    def test_ack_removes_and_sends_receipt(self):
        alice, bob = self.alice, self.bob
        sender_ws = connect(self.relay, alice)
        bob_ws = connect(self.relay, bob)
        for msg_id in ("a1", "a2"):
            self.assertEqual(self.post(envelope(bob.id, msg_id, sender=alice))[0], 200)
            self.assertEqual(recv_json(bob_ws)["id"], msg_id)
        self.assertEqual(self.ack(bob, {"message_id": "a1", "receipt_type": "delivered",
                                        "sender_pk": alice.id}), (200, {"status": "ok"}))
        self.assertEqual(recv_json(sender_ws),
                         {"message_id": "a1", "sender_pk": bob.id, "type": "receipt"})
        # Unknown ids: success, nothing happens.
        self.assertEqual(self.ack(bob, {"message_id": "nope", "sender_pk": alice.id})[0], 200)
        self.wire.close()
        sender_ws.close()
        bob_ws.close()
        wait_until(lambda: not any(p["online"] for p in self.relay.request(
            "POST", "/presence/query", {"user_ids": [alice.id, bob.id]})[1].values()),
            what="both connections gone")
        # The acknowledgement does not depend on a connection being open (the
        # client acknowledges after storing, which may be after it dropped).
        self.assertEqual(self.relay.request("POST", "/ack", {"message_id": "a2",
                                                             "sender_pk": alice.id})[0], 200)
        self.assertEqual(held_ids(self.relay, bob.id), [])

    def test_ack_of_an_unreadable_message_holds_a_notice_for_its_sender(self):
        alice, bob = self.alice, self.bob
        self.assertEqual(self.post(envelope(bob.id, "u1", sender=alice))[0], 200)
        unreadable = {"message_id": "u1", "receipt_type": "delivered", "sender_pk": alice.id,
                      "unreadable": True}
        for bad in ("yes", 1, None):
            self.assertEqual(self.ack(bob, dict(unreadable, unreadable=bad))[0], 400, bad)
        self.assertEqual(held_ids(self.relay, bob.id), ["u1"])
        # Alice is offline: the notice is held for her, in the form of a receipt.
        self.assertEqual(self.ack(bob, unreadable)[0], 200)
        self.assertEqual(held_ids(self.relay, bob.id), [])
        self.assertEqual(held_ids(self.relay, alice.id), ["unreadable:u1"])
        # Only an acknowledgement that removed a message makes one.
        self.assertEqual(self.ack(bob, unreadable)[0], 200)
        self.assertEqual(held_ids(self.relay, alice.id), ["unreadable:u1"])
        self.wire.close()

        ws = connect(self.relay, alice)
        notice = recv_json(ws)
        self.assertEqual(set(notice), {"id", "message_id", "sender_pk", "timestamp", "type",
                                       "unreadable"})
        self.assertEqual((notice["id"], notice["message_id"], notice["sender_pk"], notice["type"],
                          notice["unreadable"]), ("unreadable:u1", "u1", bob.id, "receipt", True))
        bob_ws = connect(self.relay, bob)
        self.assertEqual(self.ack(alice, {"message_id": "unreadable:u1",
                                          "sender_pk": bob.id})[0], 200)
        self.assertEqual(held_ids(self.relay, alice.id), [])
        self.assertEqual(recv_json(bob_ws)["message_id"], "unreadable:u1")  # its receipt
        ws.close()
        bob_ws.close()

    def test_duplicate_id_is_held_once_and_pushed_once(self):
        alice, bob = self.alice, self.bob
        env = envelope(bob.id, "dup", sender=alice)
        self.assertEqual(self.post(env), (200, {"id": "dup", "status": "ok"}))
        self.assertEqual(self.post(env), (200, {"id": "dup", "status": "ok"}))
        ws = connect(self.relay, bob)
        self.assertEqual(recv_json(ws)["id"], "dup")
        # Online now: a repeat while held is not pushed again.
        self.assertEqual(self.post(envelope(bob.id, "dup2", sender=alice))[0], 200)
        self.assertEqual(self.post(envelope(bob.id, "dup2", sender=alice))[0], 200)
        self.assertEqual(self.post(envelope(bob.id, "marker", sender=alice))[0], 200)
        self.assertEqual([recv_json(ws)["id"] for _ in range(2)], ["dup2", "marker"])
        # The same id for another recipient is a different message.
        self.assertEqual(self.post(envelope(alice.id, "dup2", sender=bob))[0], 200)
        ws.close()


class DeliveryOverHttp(Delivery):
    wire_form = "http"


class DeliveryOverPush(Delivery):
    wire_form = "push"


class RequestsOnThePushConnection(RelayTest):
    """What only the requests on a signed push connection have: the offer, the
    sender fixed by the connection, answers matched by request id, and frames
    that are refused without ending the connection."""

    def setUp(self):
        self.alice = User().register(self.relay)
        self.bob = User().register(self.relay)

    def test_offered_on_signed_connections_only(self):
        ws = connect(self.relay, self.alice)
        self.assertEqual(ws.getheaders().get("x-quillnest-requests"), "post, ack")
        ws.close()
        with make_relay(extra_args=["--allow-unauthenticated-ws"]) as relay:
            carol, dave = User().register(relay), User().register(relay)
            ws = websocket.create_connection(ws_url(relay, carol.id), timeout=10)
            self.assertNotIn("x-quillnest-requests", ws.getheaders())
            ws.send(json.dumps({**envelope(dave.id, "u1", sender=carol), "request": "post",
                                "request_id": "r1"}))
            answer = recv_json(ws)
            self.assertEqual((answer["request_id"], answer["status"]), ("r1", 401))
            ws.close()
            self.assertEqual(held_ids(relay), [])

    def test_a_post_names_the_connections_own_user_as_sender(self):
        link = PushRequests(self.relay, self.alice)
        mallory = User().register(self.relay)
        for kind in ("Message", "legacy"):
            with self.subTest(kind):
                st, body = link.post(envelope(self.bob.id, "forged-" + kind, kind, sender=mallory))
                self.assertEqual(st, 403, body)
        self.assertEqual(link.post(envelope(self.bob.id, "own", sender=self.alice)),
                         (200, {"id": "own", "status": "ok"}))
        link.close()
        self.assertEqual(held_ids(self.relay, self.bob.id), ["own"])

    def test_answers_are_matched_by_request_id_with_many_in_flight(self):
        link = PushRequests(self.relay, self.alice)
        ws = link.open()
        # Integer ids come back as integers, text ids as text; refusals among them.
        sent = {}
        for i in range(40):
            rid = i if i % 2 else f"t{i}"
            env = envelope(self.bob.id, f"f{i}", sender=self.alice)
            if i % 10 == 3:
                del env["to"]
            ws.send(json.dumps({**env, "request": "post", "request_id": rid}))
            sent[json.dumps(rid)] = (400 if i % 10 == 3 else 200, f"f{i}")
        got = {}
        while len(got) < len(sent):
            frame = recv_json(ws)
            self.assertEqual(frame["type"], "answer")
            got[json.dumps(frame["request_id"])] = frame
        for rid, (status, msg_id) in sent.items():
            self.assertEqual(got[rid]["status"], status, rid)
            if status == 200:
                self.assertEqual(got[rid]["body"], {"id": msg_id, "status": "ok"})
            else:
                self.assertIn("error", got[rid]["body"])
        # All the accepted ones in one acknowledgement, from the recipient's connection.
        bob_ws = connect(self.relay, self.bob)
        delivered = receive(bob_ws, 36)
        bob_link = PushRequests(self.relay, self.bob)
        acks = [{"message_id": m["id"], "sender_pk": self.alice.id} for m in delivered]
        self.assertEqual(bob_link.ack(acks), (200, {"status": "ok"}))
        receipts = {recv_json(ws)["message_id"] for _ in delivered}
        self.assertEqual(receipts, {m["id"] for m in delivered})
        for c in (ws, bob_ws, bob_link):
            c.close()
        self.assertEqual(held_ids(self.relay, self.bob.id), [])

    def test_refused_stores_in_a_burst_leave_the_others_stored_once(self):
        # Posts read together share commits. Those to an id nobody registered
        # are refused, each on its own; the rest of their commit is stored
        # once, a repeated id among them included.
        link = PushRequests(self.relay, self.alice)
        ws = link.open()
        stranger = User()
        expected, kept = {}, []
        for i in range(24):
            to, msg_id = (stranger, f"s{i}") if i % 4 == 1 else (self.bob, f"b{i}")
            ws.send(json.dumps({**envelope(to.id, msg_id, sender=self.alice),
                                "request": "post", "request_id": i}))
            expected[i] = 400 if to is stranger else 200
            if to is self.bob:
                kept.append(msg_id)
        ws.send(json.dumps({**envelope(self.bob.id, "b0", sender=self.alice),
                            "request": "post", "request_id": "again"}))
        expected["again"] = 200
        got = {}
        while len(got) < len(expected):
            frame = recv_json(ws)
            if frame.get("type") == "answer":
                got[frame["request_id"]] = frame["status"]
        self.assertEqual(got, expected)
        # The relay's database connections are usable afterwards.
        self.assertEqual(link.post(envelope(self.bob.id, "after", sender=self.alice))[0], 200)
        kept.append("after")
        bob_ws = connect(self.relay, self.bob)
        delivered = [m["id"] for m in receive(bob_ws, len(kept))]
        self.assertIsNone(recv_within(bob_ws, 0.3))
        bob_ws.close()
        link.close()
        # Held once each, in the order the connection sent them, though its
        # frames may be handled on different io threads.
        self.assertEqual(delivered, kept)
        self.assertEqual(held_ids(self.relay, self.bob.id), delivered)
        self.assertEqual(held_ids(self.relay, stranger.id), [])

    def test_refused_frames_are_answered_and_the_connection_goes_on(self):
        link = PushRequests(self.relay, self.alice)
        ws = link.open()
        self.assertEqual(link.post(envelope(self.bob.id, "kept", sender=self.alice))[0], 200)
        good = {"message_id": "kept", "sender_pk": self.alice.id}
        big = envelope(self.bob.id, "big", "legacy", sender=self.alice)
        big["ciphertext"] = "a" * (256 * 1024)
        cases = [
            ("not JSON", "{nope", None, 400),
            ("not an object", "[1,2]", None, 400),
            ("no request id", json.dumps({"request": "ack", "acks": [good]}), None, 400),
            ("empty request id", json.dumps({"request": "ack", "acks": [good], "request_id": ""}),
             None, 400),
            ("negative request id", json.dumps({"request": "ack", "acks": [good],
                                                "request_id": -1}), None, 400),
            ("unknown kind", json.dumps({"request": "fetch", "request_id": "k"}), "k", 400),
            ("no kind", json.dumps({"request_id": "n"}), "n", 400),
            ("no acks", json.dumps({"request": "ack", "request_id": "a", "acks": []}), "a", 400),
            ("too many acks", json.dumps({"request": "ack", "request_id": "m",
                                          "acks": [good] * 257}), "m", 400),
            # One bad acknowledgement refuses the whole request: "kept" stays held.
            ("one bad among good", json.dumps({"request": "ack", "request_id": "b",
                                               "acks": [good, {"message_id": "x"}]}), "b", 400),
            ("bad envelope", json.dumps({"request": "post", "request_id": "e", "id": "e",
                                         "to": self.bob.id}), "e", 400),
            ("over the body limit", json.dumps({**big, "request": "post", "request_id": "big"}),
             "big", 413),
        ]
        for name, frame, rid, status in cases:
            with self.subTest(name):
                ws.send(frame)
                answer = recv_json(ws)
                self.assertEqual((answer["type"], answer["request_id"], answer["status"]),
                                 ("answer", rid, status), answer)
                self.assertIn("error", answer["body"])
        # A binary frame is not a request: nothing comes back for it.
        ws.send_binary(b"\x00\x01")
        self.assertIsNone(recv_within(ws, 0.3))
        self.assertEqual(link.post(envelope(self.bob.id, "after", sender=self.alice))[0], 200)
        link.close()
        self.assertEqual(held_ids(self.relay, self.bob.id), ["kept", "after"])


class Window(unittest.TestCase):
    def test_window_limits_unacknowledged_pushes_and_lets_stuck_ones_go(self):
        """Three in flight at most; a push unacknowledged for the timeout stops
        holding its place (the rest still arrive) and comes again on the next
        connection."""
        with make_relay(extra_args=["--push-window", "3", "--unacked-timeout-ms", "600"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            for i in range(7):
                st, _ = relay.request("POST", "/send", envelope(bob.id, f"w{i}", sender=alice))
                self.assertEqual(st, 200)
            ws = connect(relay, bob)
            first = receive(ws, 3)
            self.assertEqual([m["id"] for m in first], ["w0", "w1", "w2"])
            self.assertIsNone(recv_within(ws, 0.3))  # window full
            ack(relay, first[0])
            self.assertEqual(recv_json(ws)["id"], "w3")
            self.assertIsNone(recv_within(ws, 0.2))
            # w1, w2, w3 stay unacknowledged: after the timeout they leave the window.
            self.assertEqual([m["id"] for m in receive(ws, 3)], ["w4", "w5", "w6"])
            ws.close()
            ws = connect(relay, bob)
            again = receive(ws, 3, relay=relay)
            self.assertEqual([m["id"] for m in again], ["w1", "w2", "w3"])
            self.assertEqual([m["id"] for m in receive(ws, 3, relay=relay)], ["w4", "w5", "w6"])
            ws.close()
            self.assertEqual(held_ids(relay), [])

    def test_live_messages_wait_their_turn_behind_a_full_window(self):
        with make_relay(extra_args=["--push-window", "2"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            ws = connect(relay, bob)
            for i in range(5):
                st, _ = relay.request("POST", "/send", envelope(bob.id, f"l{i}", sender=alice))
                self.assertEqual(st, 200)
            got = receive(ws, 2)
            self.assertIsNone(recv_within(ws, 0.3))
            for m in got:
                ack(relay, m)
            got += receive(ws, 3, relay=relay)
            self.assertEqual([m["id"] for m in got], [f"l{i}" for i in range(5)])
            ws.close()

    def test_posts_during_a_drain_arrive_once_in_order(self):
        # Held messages are read a few at a time while new ones keep being
        # stored: none is skipped between a read and the news of a store, none
        # comes twice.
        with make_relay(extra_args=["--push-window", "4"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            ids = [f"d{i}" for i in range(80)]
            for msg_id in ids[:40]:
                st, _ = relay.request("POST", "/send", envelope(bob.id, msg_id, sender=alice))
                self.assertEqual(st, 200)
            ws = connect(relay, bob)

            def post_rest():
                for msg_id in ids[40:]:
                    st, _ = relay.request("POST", "/send", envelope(bob.id, msg_id, sender=alice))
                    assert st == 200, st

            with ThreadPoolExecutor(1) as pool:
                posting = pool.submit(post_rest)
                got = [m["id"] for m in receive(ws, len(ids), relay=relay)]
                posting.result()
            self.assertEqual(got, ids)
            self.assertIsNone(recv_within(ws, 0.3))
            ws.close()
            self.assertEqual(held_ids(relay), [])


class Concurrency(unittest.TestCase):
    def test_parallel_posts_and_acks_stay_consistent(self):
        """Posts, repeats and acknowledgements from many connections at once."""
        with make_relay(extra_args=["--threads", "4"]) as relay:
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
                    st, _ = relay.request("POST", "/ack", {"message_id": f"c{w}-{i}",
                                                           "sender_pk": alice.id})
                    assert st == 200, st

            with ThreadPoolExecutor(8) as pool:
                list(pool.map(worker, range(8)))
            bob_ws = connect(relay, bob)
            # More than a window's worth: they keep coming as they are acknowledged.
            ids = [m["id"] for m in receive(bob_ws, 8 * 40, relay=relay)]
            self.assertEqual(sorted(ids), sorted(f"w{w}-{i}" for w in range(8) for i in range(40)))
            # Each worker's own posts arrive in the order it made them.
            for w in range(8):
                mine = [x for x in ids if x.startswith(f"w{w}-")]
                self.assertEqual(mine, [f"w{w}-{i}" for i in range(40)])
            carol_ws.close()
            bob_ws.close()
            self.assertEqual(held_ids(relay), [])


if __name__ == "__main__":
    unittest.main()

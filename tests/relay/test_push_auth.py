"""The challenge handshake guarding /ws, presence, and keeping push connections alive."""
import socket
import time
import unittest

import websocket

from qntest.cases import RelayTest
from qntest.relay_users import (User, connect, envelope, make_relay, recv_json, recv_within,
                                wait_until, ws_refusal, ws_url)


class ChallengeAuth(RelayTest):
    relay_args = ["--challenge-ttl-ms", "400"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = User().register(cls.relay)
        cls.bob = User().register(cls.relay)

    def test_challenge_is_fresh_lowercase_hex(self):
        a, b = self.alice.challenge(self.relay), self.alice.challenge(self.relay)
        for c in (a, b):
            self.assertRegex(c, r"\A[0-9a-f]{64}\Z")
        self.assertNotEqual(a, b)
        st, body = self.relay.request("GET", "/auth/challenge")
        self.assertEqual((st, "error" in body), (400, True))

    def test_signed_challenge_connects_once(self):
        c = self.alice.challenge(self.relay)
        url = ws_url(self.relay, self.alice.id, c, self.alice.signature(c))
        ws = websocket.create_connection(url, timeout=10)
        ws.close()
        # The same challenge and signature again: used up.
        self.assertEqual(ws_refusal(url), 401)

    def test_refusals(self):
        relay, alice, bob = self.relay, self.alice, self.bob
        stranger = User()  # never registered
        x_only = User()
        relay.request("POST", "/register", {"public_key": x_only.x25519, "user_id": x_only.id})

        def case(name):
            c = alice.challenge(relay)
            good = alice.signature(c)
            if name == "wrong signature":
                return ws_url(relay, alice.id, c, bob.signature(c))
            if name == "signature over other text":
                return ws_url(relay, alice.id, c, alice.signature(c + "x"))
            if name == "challenge of another user":
                cb = bob.challenge(relay)
                return ws_url(relay, alice.id, cb, alice.signature(cb))
            if name == "made-up challenge":
                return ws_url(relay, alice.id, "ab" * 32, alice.signature("ab" * 32))
            if name == "no signature":
                return ws_url(relay, alice.id, c)
            if name == "signature without challenge":
                return ws_url(relay, alice.id, None, good)
            if name == "unauthenticated form":
                return ws_url(relay, alice.id)
            if name == "not base64":
                return ws_url(relay, alice.id, c, "!!" + good[2:])
            if name == "base64 of 63 bytes":
                return ws_url(relay, alice.id, c, good[:84])
            if name == "unknown user":
                return ws_url(relay, stranger.id, c, stranger.signature(c))
            if name == "user without identity key":
                cx = x_only.challenge(relay)
                return ws_url(relay, x_only.id, cx, x_only.signature(cx))
            if name == "malformed user id":
                return ws_url(relay, "XYZ", c, good)
            raise AssertionError(name)

        for name in ["wrong signature", "signature over other text", "challenge of another user",
                     "made-up challenge", "no signature", "signature without challenge",
                     "unauthenticated form", "not base64", "base64 of 63 bytes", "unknown user",
                     "user without identity key", "malformed user id"]:
            with self.subTest(name):
                self.assertEqual(ws_refusal(case(name)), 401)

    def test_no_challenge_for_unknown_ids(self):
        st, body = self.relay.request("GET", "/auth/challenge?user_id=" + User().id)
        self.assertEqual((st, "error" in body), (404, True))

    def test_failed_attempt_uses_up_the_challenge(self):
        c = self.alice.challenge(self.relay)
        self.assertEqual(ws_refusal(ws_url(self.relay, self.alice.id, c, self.bob.signature(c))),
                         401)
        self.assertEqual(ws_refusal(ws_url(self.relay, self.alice.id, c,
                                           self.alice.signature(c))), 401)

    def test_expired_challenge(self):
        c = self.alice.challenge(self.relay)
        time.sleep(0.6)  # the relay runs with a 400 ms challenge lifetime
        self.assertEqual(ws_refusal(ws_url(self.relay, self.alice.id, c,
                                           self.alice.signature(c))), 401)

    def test_plain_get_without_upgrade(self):
        st, _ = self.relay.request("GET", "/ws?user_id=" + self.alice.id)
        self.assertEqual(st, 401)


class Presence(unittest.TestCase):
    def test_presence_follows_connections(self):
        with make_relay() as relay:
            alice, never = User().register(relay), User().register(relay)
            ws1 = connect(relay, alice, platform="CLI_LINUX", version="v1")
            ws2 = connect(relay, alice, platform="CLI_LINUX", version="v2")

            def query():
                st, body = relay.request("POST", "/presence/query",
                                         {"user_ids": [alice.id, never.id, "nonsense"]})
                self.assertEqual(st, 200)
                return body

            before = int(time.time() * 1000)
            body = query()
            self.assertEqual(set(body), {alice.id})
            p = body[alice.id]
            self.assertEqual((p["online"], p["platform"], p["version"]), (True, "CLI_LINUX", "v2"))
            self.assertIsInstance(p["last_seen"], int)
            self.assertLessEqual(abs(p["last_seen"] - before), 60_000)

            ws1.close()
            self.assertTrue(query()[alice.id]["online"])  # one connection is still open
            ws2.close()
            wait_until(lambda: query()[alice.id]["online"] is False, what="alice offline")

    def test_query_limits(self):
        with make_relay() as relay:
            for body in [{"user_ids": ["a"] * 101}, {"user_ids": "a"}, {"user_ids": [1]}, {}, []]:
                with self.subTest(body=str(body)[:40]):
                    st, answer = relay.request("POST", "/presence/query", body)
                    self.assertEqual(st, 400)
                    self.assertIn("error", answer)
            st, answer = relay.request("POST", "/presence/query", {"user_ids": ["a"] * 100})
            self.assertEqual((st, answer), (200, {}))


class Unauthenticated(unittest.TestCase):
    def test_allowed_form_gets_live_pushes_only(self):
        with make_relay(extra_args=["--allow-unauthenticated-ws"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            st, _ = relay.request("POST", "/send", envelope(alice.id, "held", sender=bob))
            self.assertEqual(st, 200)
            ws = websocket.create_connection(ws_url(relay, alice.id), timeout=10)
            st, _ = relay.request("POST", "/send", envelope(alice.id, "m1", sender=bob))
            self.assertEqual(st, 200)
            # The live one, but never what was held before: that needs proof of identity.
            self.assertEqual(recv_json(ws)["id"], "m1")
            self.assertIsNone(recv_within(ws, 0.3))
            # A wrong signature is still refused.
            c = alice.challenge(relay)
            self.assertEqual(ws_refusal(ws_url(relay, alice.id, c, bob.signature(c))), 401)
            signed = connect(relay, alice)
            self.assertEqual([recv_json(signed)["id"] for _ in range(2)], ["held", "m1"])
            signed.close()
            ws.close()


class Liveness(RelayTest):
    relay_args = ["--ping-interval-ms", "100", "--idle-timeout-ms", "400"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = User().register(cls.relay)

    def test_silent_connection_is_closed(self):
        c = self.alice.challenge(self.relay)
        sig = self.alice.signature(c).replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
        s = socket.create_connection(("127.0.0.1", self.relay.port), timeout=10)
        s.sendall((f"GET /ws?user_id={self.alice.id}&challenge={c}&signature={sig}"
                   f"&platform=CLI_LINUX&version=x HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        chunks = []

        def hung_up():
            chunks.append(s.recv(4096))
            return chunks[-1] == b""

        # Read pings we never answer until the relay hangs up.
        wait_until(hung_up, 10, "the relay to hang up on a silent connection", interval=0)
        data = b"".join(chunks)
        s.close()
        self.assertIn(b"101 Switching Protocols", data)
        self.assertIn(b"\x89\x00", data)  # at least one ping frame

    def test_answering_connection_stays(self):
        ws = connect(self.relay, self.alice)
        # Three idle timeouts long, answering every ping (the client library pongs).
        pings = 0
        end = time.monotonic() + 1.2
        while time.monotonic() < end:
            opcode, _ = ws.recv_data_frame(control_frame=True)
            self.assertEqual(opcode, websocket.ABNF.OPCODE_PING)
            pings += 1
        self.assertGreaterEqual(pings, 3)
        bob = User().register(self.relay)
        st, _ = self.relay.request("POST", "/send", envelope(self.alice.id, "alive", sender=bob))
        self.assertEqual(st, 200)
        self.assertEqual(recv_json(ws)["id"], "alive")
        ws.close()


if __name__ == "__main__":
    unittest.main()

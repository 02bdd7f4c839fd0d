"""Hostile load: challenge floods, more connections than the relay may hold,
running out of file descriptors, slow requests; and the database's privacy."""
import http.client
import os
import resource
import socket
import stat
import subprocess
import time
import unittest

import websocket

from qntest.cases import RelayTest
from qntest.programs import RELAY_BIN, wait_for_port
from qntest.servers import storage_under_test
from qntest.relay_users import (Poster, Relay, User, connect, cpu_seconds, envelope, make_relay,
                                raw_http, recv_json, wait_until, ws_url)


class TunedRelay(Relay):
    """A relay process started with `preexec` run in the child first (limits, umask)."""

    def __init__(self, preexec=None, **kw):
        super().__init__(**kw)
        self.preexec = preexec

    def start(self):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                [RELAY_BIN, "--listen", self.host, "--db", self.db, *self.extra_args],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL, preexec_fn=self.preexec)
        wait_for_port(self.port)
        return self

    def log(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()


class ChallengeFlood(RelayTest):
    """Behind a trusted proxy, so that one test can speak from several addresses."""

    relay_args = ["--trust-proxy"]
    relay_per_test = True

    def setUp(self):
        super().setUp()
        self.victim = User().register(self.relay)

    def challenge_from(self, conn, address, user_id):
        conn.request("GET", "/auth/challenge?user_id=" + user_id,
                     headers={"X-Forwarded-For": address})
        answer = conn.getresponse()
        answer.read()
        return answer.status

    def flood(self, address, ids, count):
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=10)
        statuses = {self.challenge_from(conn, address, ids[i % len(ids)]) for i in range(count)}
        conn.close()
        return statuses

    def victim_connects(self, address, challenge=None):
        """The victim's own challenge (or a fresh one) still opens its connection."""
        header = {"X-Forwarded-For": address}
        if challenge is None:
            st, body = self.relay.request("GET", "/auth/challenge?user_id=" + self.victim.id,
                                          headers=header)
            self.assertEqual(st, 200)
            challenge = body["challenge"]
        ws = websocket.create_connection(
            ws_url(self.relay, self.victim.id, challenge, self.victim.signature(challenge)),
            timeout=10, header=[f"X-Forwarded-For: {address}"])
        ws.close()

    def test_floods_never_lock_the_owner_out(self):
        victim_address = "10.0.0.1"
        mallory_ids = [User().register(self.relay).id for _ in range(40)]
        made_up = [User().id for _ in range(50)]
        cases = [
            # name, flooding address, ids asked for, expected answers
            ("victim's id from elsewhere", "10.6.6.6", [self.victim.id], {200}),
            ("victim's id from the victim's address", victim_address, [self.victim.id], {200}),
            ("made-up ids", "10.6.6.6", made_up, {404}),
            ("many registered ids", "10.6.6.6", mallory_ids, {200}),
            ("many registered ids from the victim's address", victim_address, mallory_ids, {200}),
        ]
        for name, address, ids, answers in cases:
            with self.subTest(name):
                # A challenge the victim holds while the flood goes on.
                st, body = self.relay.request("GET", "/auth/challenge?user_id=" + self.victim.id,
                                              headers={"X-Forwarded-For": victim_address})
                self.assertEqual(st, 200)
                held = body["challenge"]
                self.assertEqual(self.flood(address, ids, 1500), answers)
                if address != victim_address:
                    # Nothing asked from another address takes the victim's challenge.
                    self.victim_connects(victim_address, held)
                # And a new one always works, wherever the flood came from.
                self.victim_connects(victim_address)


class ConnectionLimits(unittest.TestCase):
    def test_connections_past_the_limit_are_refused_and_served_again_later(self):
        with make_relay(extra_args=["--max-connections", "4"]) as relay:
            bob = User().register(relay)
            ws = connect(relay, bob)  # a push connection counts too
            path = "/identity/" + bob.id

            def kept_alive():
                """A connection that has been served once and stays open, idle."""
                for _ in range(50):
                    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10)
                    try:
                        conn.request("GET", path)
                        answer = conn.getresponse()
                        answer.read()
                        if answer.status == 200:
                            return conn
                    except (ConnectionError, http.client.HTTPException):
                        pass
                    conn.close()
                    time.sleep(0.05)  # a place still held by a connection just closed
                raise AssertionError("never served")

            idle = [kept_alive() for _ in range(3)]
            answer = raw_http(relay, b"GET " + path.encode() +
                              b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            # Four places: the push connection and the three idle ones.
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer[:60])
            self.assertIn(b'{"error":"too many connections"}', answer)
            for s in idle:
                s.close()
            wait_until(lambda: relay.request("GET", "/identity/" + bob.id)[0] == 200,
                       what="served again")
            ws.close()

    def test_unfinished_request_is_cut_off(self):
        with make_relay(extra_args=["--request-timeout-ms", "400"]) as relay:
            for name, data in [
                    ("silent", b""),
                    ("half a header", b"POST /send HTTP/1.1\r\nHost: x\r\n"),
                    ("slow body", b"POST /send HTTP/1.1\r\nHost: x\r\nContent-Length: 200000"
                                  b"\r\nContent-Type: application/json\r\n\r\n{\"to\": ")]:
                with self.subTest(name):
                    s = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
                    start = time.monotonic()
                    s.sendall(data)
                    try:
                        rest = s.recv(4096)
                    except ConnectionResetError:
                        rest = b""
                    took = time.monotonic() - start
                    s.close()
                    self.assertEqual(rest, b"")  # closed without an answer
                    self.assertLess(took, 5)
                    self.assertGreater(took, 0.3)

    def test_out_of_file_descriptors_keeps_serving_open_connections(self):
        def low_fd_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        relay = TunedRelay(preexec=low_fd_limit)
        try:
            relay.start()
            alice, bob = User().register(relay), User().register(relay)
            ws = connect(relay, bob)
            poster = Poster(relay)  # kept alive: it needs no new descriptor later
            self.assertEqual(poster.post(envelope(bob.id, "before", sender=alice)), 200)
            self.assertEqual(recv_json(ws)["id"], "before")

            idle = [socket.create_connection(("127.0.0.1", relay.port)) for _ in range(100)]
            wait_until(lambda: "cannot accept connections" in relay.log(), what="the log line")
            cpu_before = cpu_seconds(relay.proc.pid)
            time.sleep(2)
            spent = cpu_seconds(relay.proc.pid) - cpu_before
            self.assertLess(spent, 0.5, "the accept loop spins")

            self.assertEqual(poster.post(envelope(bob.id, "during", sender=alice)), 200)
            self.assertEqual(recv_json(ws)["id"], "during")

            for s in idle:
                s.close()
            wait_until(lambda: relay.request("GET", "/identity/" + bob.id)[0] == 200,
                       timeout=20, what="new connections served again")
            self.assertIn("accepting connections again", relay.log())
            poster.close()
            ws.close()
        finally:
            relay.close()


@unittest.skipIf(storage_under_test() != "sqlite", "the modes of SQLite's own files")
class DatabaseFiles(unittest.TestCase):
    def test_created_private_under_a_permissive_umask(self):
        relay = TunedRelay(preexec=lambda: os.umask(0o022))
        try:
            relay.start()
            alice, bob = User().register(relay), User().register(relay)
            self.assertEqual(relay.request("POST", "/send", envelope(bob.id, "m", sender=alice))[0],
                             200)
            files = [p for p in (relay.db, relay.db + "-wal", relay.db + "-shm")
                     if os.path.exists(p)]
            self.assertIn(relay.db + "-wal", files)
            for path in files:
                with self.subTest(os.path.basename(path)):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        finally:
            relay.close()

    def test_an_existing_file_keeps_its_mode_and_a_loose_one_is_reported(self):
        for mode, warned in [(0o644, True), (0o600, False)]:
            with self.subTest(oct(mode)):
                relay = TunedRelay()
                try:
                    with open(relay.db, "wb"):
                        pass
                    os.chmod(relay.db, mode)
                    relay.start()
                    self.assertEqual(relay.request("GET", "/identity/" + User().id)[0], 200)
                    relay.stop()
                    self.assertEqual(stat.S_IMODE(os.stat(relay.db).st_mode), mode)
                    self.assertEqual("database file is open to other users" in relay.log(),
                                     warned)
                finally:
                    relay.close()


if __name__ == "__main__":
    unittest.main()

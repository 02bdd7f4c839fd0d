"""Hostile load: challenge floods, more connections than the relay may hold,
running out of file descriptors, slow requests; and the database's privacy."""
import http.client
import json
import os
import resource
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

import websocket

from qntest.cases import RelayTest
from qntest.programs import RELAY_BIN, wait_for_port
from qntest.servers import storage_under_test
from qntest.relay_users import (Poster, Relay, User, connect, cpu_seconds, envelope, make_relay,
                                raw_http, receive, recv_json, wait_until, ws_refusal, ws_url)


def try_connect(relay, user):
    """A push connection, or None when the relay refuses it."""
    try:
        return connect(relay, user)
    except websocket.WebSocketBadStatusException:
        return None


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


    def test_sign_ins_go_through_a_flood_from_their_own_address(self):
        """People behind one address: a flood of challenges for other ids from
        it, running while the owner signs in, takes none of the owner's."""
        address = "10.0.0.1"
        mallory_ids = [User().register(self.relay).id for _ in range(40)]
        stop = threading.Event()
        issued = []

        def flood():
            conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=10)
            n = 0
            while not stop.is_set():
                self.challenge_from(conn, address, mallory_ids[n % len(mallory_ids)])
                n += 1
            conn.close()
            issued.append(n)

        floods = [threading.Thread(target=flood) for _ in range(3)]
        for t in floods:
            t.start()
        refused, attempts = 0, 100
        try:
            for _ in range(attempts):
                try:
                    self.victim_connects(address)
                except websocket.WebSocketBadStatusException:
                    refused += 1
        finally:
            stop.set()
            for t in floods:
                t.join()
        print(f"sign-ins refused: {refused} of {attempts} during a flood of "
              f"{sum(issued)} challenges from the same address", file=sys.stderr)
        self.assertEqual(refused, 0)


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

    def test_one_address_or_one_user_cannot_take_every_place(self):
        """Kept-alive connections from 127.0.0.1 stop at their address's share;
        127.0.0.2 is still served. One user's push connections stop at theirs."""
        with Relay(extra_args=["--max-connections", "60", "--max-connections-per-address", "20",
                               "--max-push-connections-per-user", "3"]) as relay:
            alice, bob = User().register(relay), User().register(relay)

            def request_from(source):
                conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10,
                                                  source_address=(source, 0))
                try:
                    conn.request("GET", "/identity/" + bob.id)
                    answer = conn.getresponse()
                    return conn, answer.status, answer.read()
                except (ConnectionError, http.client.HTTPException):
                    conn.close()
                    return None, None, b""

            held, refused = [], 0
            for _ in range(40):
                conn, status, body = request_from("127.0.0.1")
                if status == 200:
                    held.append(conn)
                else:
                    refused += 1
                    self.assertEqual(status, 503)
                    self.assertEqual(json.loads(body),
                                     {"error": "too many connections from this address"})
                    conn.close()
            print(f"kept-alive from one address: {len(held)} held, {refused} refused",
                  file=sys.stderr)
            self.assertEqual((len(held), refused), (20, 20))
            others = [request_from("127.0.0.2") for _ in range(10)]
            self.assertEqual([status for _, status, _ in others], [200] * 10)
            for conn in held + [c for c, _, _ in others]:
                conn.close()

            # Push connections, once the address's places are given back.
            def served():
                conn, status, _ = request_from("127.0.0.1")
                if conn:
                    conn.close()
                return status == 200
            wait_until(served, what="places given back")
            phones = [connect(relay, alice) for _ in range(3)]
            c = alice.challenge(relay)
            self.assertEqual(ws_refusal(ws_url(relay, alice.id, c, alice.signature(c))), 429)
            other = connect(relay, bob)
            phones.pop().close()
            # A place given back is a place to take again.
            got = []
            wait_until(lambda: got.append(try_connect(relay, alice)) or got[-1] is not None,
                       what="a place again")
            phones.append(got[-1])
            for ws in phones + [other]:
                ws.close()

    def test_open_files_limit_is_raised_and_a_limit_past_it_is_warned_of(self):
        def low_soft_limit():
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, min(hard, 4096)))

        relay = TunedRelay(preexec=low_soft_limit, extra_args=["--max-connections", "10000"])
        try:
            relay.start()
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            with open(f"/proc/{relay.proc.pid}/limits", encoding="ascii") as f:
                line = next(l for l in f if l.startswith("Max open files"))
            self.assertEqual(int(line.split()[3]), min(hard, 4096), line)
            wait_until(lambda: "does not fit under the open-files limit" in relay.log(),
                       what="the warning")
            self.assertIn("open-files limit raised from 64 to", relay.log())
        finally:
            relay.close()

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
            # The relay's log is written by a thread of its own, a moment later.
            wait_until(lambda: "accepting connections again" in relay.log(),
                       what="the log line that connections are accepted again")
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


class HeldBudgets(unittest.TestCase):
    """Shares of a recipient's queue and budgets of held bytes (behind a trusted
    proxy, so that one test posts from several addresses)."""

    @staticmethod
    def post(relay, env, address):
        return relay.request("POST", "/send", env, headers={"X-Forwarded-For": address})

    def test_a_stranger_flood_leaves_room_for_contacts(self):
        # 40 places: 10 for one sender or one address, 20 for strangers together.
        with Relay(extra_args=["--trust-proxy", "--max-held-messages", "40"]) as relay:
            alice, bob, mallory = (User().register(relay) for _ in range(3))
            # Bob acknowledged a message of alice's once: she is one of his contacts.
            self.assertEqual(self.post(relay, envelope(bob.id, "hello", sender=alice),
                                       "10.1.1.1")[0], 200)
            ws = connect(relay, bob)
            receive(ws, 1, relay)
            ws.close()

            answers = [self.post(relay, envelope(bob.id, f"m{i}", sender=mallory), "10.6.6.6")
                       for i in range(30)]
            forged = [self.post(relay, envelope(bob.id, f"f{i}", sender=User()),
                                f"10.7.{i // 200}.{i % 200}") for i in range(100)]
            statuses = [st for st, _ in answers + forged]
            friend = [self.post(relay, envelope(bob.id, f"a{i}", sender=alice), "10.1.1.1")[0]
                      for i in range(5)]
            print(f"stranger flood of {len(statuses)} posts: {statuses.count(200)} stored, "
                  f"{statuses.count(429)} refused; the contact's posts: "
                  f"{friend.count(200)} of {len(friend)} stored", file=sys.stderr)
            self.assertEqual([st for st, _ in answers], [200] * 10 + [429] * 20)
            self.assertIn("sender", answers[-1][1]["error"])
            self.assertEqual(statuses.count(200), 20)
            self.assertEqual(set(statuses), {200, 429})
            self.assertEqual(friend, [200] * 5)

    def test_budgets_of_held_bytes_answer_507(self):
        with Relay(extra_args=["--trust-proxy", "--max-held-bytes-per-address", "20000",
                               "--max-held-bytes", "40000"]) as relay:
            users = [User().register(relay) for _ in range(12)]

            def big(to, msg_id):
                return {**envelope(to.id, msg_id, "legacy", sender=User()), "ciphertext": "c" * 4000}

            for address, words in (("10.6.6.6", "this address"), (None, "relay's storage")):
                with self.subTest(address or "everyone"):
                    answers = [self.post(relay, big(u, f"{address}-{i}"), address or f"10.7.0.{i}")
                               for i, u in enumerate(users)]
                    statuses = [st for st, _ in answers]
                    stored = statuses.count(200)
                    print(f"4 KB posts from {address or 'many addresses'}: {stored} stored, "
                          f"{statuses.count(507)} refused", file=sys.stderr)
                    self.assertEqual(statuses, [200] * stored + [507] * (12 - stored))
                    self.assertTrue(2 <= stored <= 5, stored)
                    self.assertIn(words, answers[-1][1]["error"])

    def test_accounts_are_read_back_at_start(self):
        # Eight places: two for one sender.
        with Relay(extra_args=["--max-held-messages", "8"]) as relay:
            bob, mallory = User().register(relay), User().register(relay)
            send = lambda i, who=mallory: relay.request(  # noqa: E731
                "POST", "/send", envelope(bob.id, f"r{i}", sender=who))[0]
            self.assertEqual([send(i) for i in range(3)], [200, 200, 429])
            relay.stop()
            relay.start()
            self.assertEqual(send(3), 429)
            self.assertEqual(send(4, User()), 200)

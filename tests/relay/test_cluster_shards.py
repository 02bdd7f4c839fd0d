"""Users spread over two databases (shards): a shard that stops makes only its
own users wait (their posts answered 503, nothing accepted is lost), and
users moved to a shard added later keep their account and held messages."""
import os
import subprocess
import threading
import time
import unittest

from qntest import servers
from qntest.cluster import Cluster, resume_postgres, stop_postgres
from qntest.programs import RELAY_BIN, Relay
from qntest.relay_users import User, ack, connect, envelope, receive, recv_within


def database(url):
    return url.rsplit("/", 1)[1]


def users_on(pg, url):
    """The user ids held by the database at `url` of server `pg`."""
    rows = pg.psql("SELECT convert_from(user_id, 'UTF8') FROM users", database(url))
    return {r[0] for r in rows}


def held_on(pg, url):
    rows = pg.psql("SELECT convert_from(message_id, 'UTF8') FROM messages", database(url))
    return [r[0] for r in rows]


class ShardDown(unittest.TestCase):
    def test_only_the_users_of_a_stopped_shard_wait_and_nothing_accepted_is_lost(self):
        second = servers.Postgres().start()
        try:
            with Cluster(shard_servers=[second]) as cluster:
                one, two = cluster.nodes
                alice = User().register(cluster)
                users = [User().register(cluster) for _ in range(12)]
                on_second = users_on(second, cluster.shard_dbs[1])
                carol = next(u for u in users if u.id not in on_second)
                bob = next(u for u in users if u.id in on_second)
                carol_ws = connect(two, carol)

                results = {}

                def burst(to, prefix):
                    for i in range(40):
                        msg_id = f"{prefix}{i}"
                        results[msg_id] = one.request(
                            "POST", "/send", envelope(to.id, msg_id, sender=alice))[0]
                        time.sleep(0.02)

                senders = [threading.Thread(target=burst, args=(bob, "b")),
                           threading.Thread(target=burst, args=(carol, "c"))]
                for t in senders:
                    t.start()
                time.sleep(0.2)
                stop_postgres(second)
                # Carol's messages keep coming while Bob's shard is away.
                during = receive(carol_ws, 5, relay=two)
                resume_postgres(second)
                for t in senders:
                    t.join(timeout=60)

                codes = {msg_id[0]: set() for msg_id in results}
                for msg_id, st in results.items():
                    codes[msg_id[0]].add(st)
                self.assertEqual(codes["c"], {200}, results)
                self.assertIn(503, codes["b"], results)
                self.assertLessEqual(codes["b"], {200, 503}, results)
                self.assertEqual(len(during), 5)

                accepted = {i for i, st in results.items() if st == 200}
                got = [m["id"] for m in during]
                got += [m["id"] for m in receive(carol_ws, 40 - len(during), relay=two)]
                bob_ws = connect(cluster, bob)
                bob_accepted = {i for i in accepted if i.startswith("b")}
                bob_got = []
                while True:
                    m = recv_within(bob_ws, 2)
                    if m is None:
                        break
                    bob_got.append(m["id"])
                    ack(cluster, m)
                got += bob_got
                # Each accepted message once; a post refused while the shard went
                # down may have committed all the same, and then it arrives too.
                self.assertEqual(len(got), len(set(got)), got)
                self.assertLessEqual(accepted, set(got))
                self.assertLessEqual(set(got), set(results))
                self.assertEqual(held_on(second, cluster.shard_dbs[1]), [])
                carol_ws.close()
                bob_ws.close()
        finally:
            second.stop()


class MoveUsers(unittest.TestCase):
    def test_a_shard_added_later_takes_over_its_users_with_their_messages(self):
        pg = servers.postgres()
        first, added = pg.url(pg.new_database()), pg.url(pg.new_database())
        alice = User()
        users = [User() for _ in range(10)]
        with Relay(db=first) as relay:
            alice.register(relay)
            for u in users:
                u.register(relay)
                self.assertEqual(relay.request("POST", "/prekey/upload", u.bundle([os.urandom(32).hex() for _ in range(3)]))[0], 200)
                for i in range(3):
                    st, _ = relay.request("POST", "/send",
                                          envelope(u.id, f"{u.id}-{i}", sender=alice))
                    self.assertEqual(st, 200)

        for run in range(2):  # a second run finds nothing left to move
            out = subprocess.run([RELAY_BIN, "--db", first, "--db", added, "--move-users"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(out.returncode, 0, out.stdout)
            if run == 1:
                self.assertIn(b"moved 0 user(s)", out.stdout)
        moved = users_on(pg, added)
        self.assertTrue(moved, "no user placed on the added shard")
        self.assertFalse(moved & users_on(pg, first))
        self.assertEqual(moved | users_on(pg, first), {u.id for u in users} | {alice.id})

        with Relay(db=first, extra_args=["--db", added]) as relay:
            for u in users:
                st, body = relay.request("GET", f"/identity/{u.id}")
                self.assertEqual((st, body.get("status")), (200, "ok"), u.id)
                st, body = relay.request("GET", f"/prekey/{u.id}")
                self.assertEqual(st, 200)
                self.assertEqual(len(body["one_time_pre_keys"]), 1)
                ws = connect(relay, u)
                self.assertEqual([m["id"] for m in receive(ws, 3, relay=relay)],
                                 [f"{u.id}-{i}" for i in range(3)])
                # New messages follow the moved ones in order.
                self.assertEqual(relay.request("POST", "/send",
                                               envelope(u.id, "new", sender=alice))[0], 200)
                self.assertEqual([m["id"] for m in receive(ws, 1, relay=relay)], ["new"])
                ws.close()
        self.assertEqual(held_on(pg, first) + held_on(pg, added), [])


class NoticeAcrossShards(unittest.TestCase):
    def test_an_unreadable_notice_reaches_a_sender_on_the_other_shard(self):
        pg = servers.postgres()
        first, second = pg.url(pg.new_database()), pg.url(pg.new_database())
        with Relay(db=first, extra_args=["--db", second]) as relay:
            users = [User().register(relay) for _ in range(12)]
            on_second = users_on(pg, second)
            alice = next(u for u in users if u.id not in on_second)
            bob = next(u for u in users if u.id in on_second)
            for sender, recipient in ((alice, bob), (bob, alice)):
                msg_id = f"from-{sender.id}"
                self.assertEqual(relay.request("POST", "/send",
                                               envelope(recipient.id, msg_id, sender=sender))[0], 200)
                self.assertEqual(relay.request("POST", "/ack", {
                    "message_id": msg_id, "receipt_type": "delivered", "sender_pk": sender.id,
                    "unreadable": True})[0], 200)
                ws = connect(relay, sender)
                notice = recv_within(ws, 10)
                ws.close()
                self.assertIsNotNone(notice, f"no notice for {sender.id}")
                self.assertEqual((notice["id"], notice["message_id"], notice["sender_pk"],
                                  notice["unreadable"]),
                                 (f"unreadable:{msg_id}", msg_id, recipient.id, True))


if __name__ == "__main__":
    unittest.main()

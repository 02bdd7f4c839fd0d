"""Faults of a cluster: a node killed during a burst of sends through nginx, the
database restarted during one, and the bus stopped for a few seconds. Whatever was answered with success reaches
its recipient, once after dropping duplicates by id."""
import http.client
import json
import signal
import sys
import threading
import time
import unittest

import websocket

from qntest import servers
from qntest.cluster import Cluster, resume_postgres, stop_postgres
from qntest.relay_users import (User, connect, envelope, held_ids, receive, recv_within,
                                wait_until)


class FrontPoster:
    """Posts over one kept-alive connection through the front; a failed request
    (a node died under it) counts as not accepted, and the next one reconnects."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def post(self, env):
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            self.conn.request("POST", "/send", json.dumps(env),
                              {"Content-Type": "application/json"})
            answer = self.conn.getresponse()
            answer.read()
            return answer.status
        except (OSError, http.client.HTTPException):
            self.conn.close()
            self.conn = None
            return None


class Collector:
    """Bob's side: reads pushes, acknowledges each, and opens a new connection
    (through the front, so on a live node) when his drops."""

    def __init__(self, cluster, user, first_node):
        self.cluster, self.user = cluster, user
        self.seen = []
        self.ws = connect(first_node, user)

    def drain(self, done, timeout):
        """Reads until `done()` or `timeout` seconds; returns the ids seen."""
        wait_until(lambda: done() or self._take_one(), timeout, "the drain", interval=0,
                   fail=False)
        return set(self.seen)

    def _take_one(self):
        """Reads, and acknowledges, at most one push."""
        try:
            if self.ws is None:
                self.ws = connect(self.cluster, self.user)
            m = recv_within(self.ws, 0.5)
        except (OSError, websocket.WebSocketException, AssertionError):
            self.ws = None
            time.sleep(0.2)
            return False
        if m is not None:
            self.seen.append(m["id"])
            # A message not acknowledged (any answer but 200) comes again.
            self.cluster.request("POST", "/ack", {"message_id": m["id"],
                                                  "receipt_type": "delivered",
                                                  "sender_pk": m["sender_pk"][:16]})
        return False

    def close(self):
        if self.ws is not None:
            self.ws.close()


class NodeKilled(unittest.TestCase):
    def test_every_accepted_send_is_delivered_after_a_node_is_killed_mid_burst(self):
        with Cluster() as cluster:
            victim, survivor = cluster.nodes
            alice, bob = User().register(cluster), User().register(cluster)
            # Bob reads on the node that dies, while the burst goes on: some of
            # his messages are pushed and not yet acknowledged when it goes.
            collector = Collector(cluster, bob, victim)
            results = {}
            senders = []
            reader = threading.Thread(target=collector.drain, args=(
                lambda: senders and not any(t.is_alive() for t in senders), 120))

            def send(worker):
                poster = FrontPoster(cluster.port)
                for i in range(100):
                    msg_id = f"k{worker}-{i}"
                    results[msg_id] = poster.post(envelope(bob.id, msg_id, sender=alice))

            senders.extend(threading.Thread(target=send, args=(w,)) for w in range(3))
            for t in senders:
                t.start()
            reader.start()
            wait_until(lambda: len(results) >= 60, what="the burst under way")
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait()
            for t in senders:
                t.join(timeout=120)
            reader.join(timeout=30)
            accepted = {i for i, st in results.items() if st == 200}
            self.assertGreater(len(accepted), 200, results)

            got = collector.drain(lambda: accepted <= set(collector.seen), timeout=60)
            collector.close()
            print(f"{len(accepted)} accepted, {len(collector.seen)} pushes read", file=sys.stderr)
            self.assertLessEqual(accepted, got)
            # Only what was posted; a send that failed may still have been stored
            # (its answer was lost with the node) and then it is delivered too.
            self.assertLessEqual(got, set(results))
            wait_until(lambda: held_ids(survivor, bob.id) == [], timeout=20,
                       what="every delivered message acknowledged")


class DatabaseRestarted(unittest.TestCase):
    def test_every_accepted_send_is_delivered_after_the_database_restarts_mid_burst(self):
        with Cluster() as cluster:
            one, two = cluster.nodes
            alice, bob = User().register(cluster), User().register(cluster)
            collector = Collector(cluster, bob, two)
            results = {}

            def send(worker):
                poster = FrontPoster(cluster.port)
                for i in range(60):
                    msg_id = f"p{worker}-{i}"
                    results[msg_id] = poster.post(envelope(bob.id, msg_id, sender=alice))
                    time.sleep(0.01)

            senders = [threading.Thread(target=send, args=(w,)) for w in range(2)]
            for t in senders:
                t.start()
            wait_until(lambda: len(results) >= 30, what="the burst under way")
            pg = servers.postgres()
            stop_postgres(pg)
            time.sleep(1)
            resume_postgres(pg)
            for t in senders:
                t.join(timeout=120)
            accepted = {i for i, st in results.items() if st == 200}
            self.assertTrue(accepted)
            self.assertTrue(any(st != 200 for st in results.values()), results)
            got = collector.drain(lambda: accepted <= set(collector.seen), timeout=60)
            collector.close()
            self.assertLessEqual(accepted, got)
            # A post whose commit went through as the server stopped may have
            # been answered with an error, and an acknowledgement may have
            # failed while it was away: the next connection brings those.
            again = Collector(cluster, bob, one)
            got |= again.drain(lambda: held_ids(one, bob.id) == [], timeout=30)
            again.close()
            self.assertLessEqual(got, set(results))
            self.assertEqual(held_ids(one, bob.id), [])


class BusStopped(unittest.TestCase):
    def test_nothing_held_is_lost_and_pushes_resume(self):
        with Cluster() as cluster:
            one, two = cluster.nodes
            alice, bob = User().register(one), User().register(two)
            bob_ws = connect(two, bob)
            cluster.redis.stop(keep_dir=True)
            for i in range(5):
                self.assertEqual(one.request("POST", "/send", envelope(bob.id, f"b{i}",
                                                                      sender=alice))[0], 200)
            self.assertEqual(held_ids(one, bob.id), [f"b{i}" for i in range(5)])
            time.sleep(2)
            cluster.redis.start()  # the same port
            # Bob's connection reads what it missed once its node hears the bus again.
            self.assertEqual([m["id"] for m in receive(bob_ws, 5, relay=two)],
                             [f"b{i}" for i in range(5)])
            self.assertEqual(one.request("POST", "/send", envelope(bob.id, "after",
                                                                  sender=alice))[0], 200)
            self.assertEqual([m["id"] for m in receive(bob_ws, 1, relay=two)], ["after"])
            self.assertIsNone(recv_within(bob_ws, 0.3))
            bob_ws.close()
            self.assertEqual(held_ids(one, bob.id), [])

    def test_a_connection_opened_during_the_outage_gets_what_was_missed(self):
        with Cluster() as cluster:
            one, two = cluster.nodes
            alice, bob = User().register(one), User().register(two)
            cluster.redis.stop(keep_dir=True)
            self.assertEqual(one.request("POST", "/send", envelope(bob.id, "m0",
                                                                  sender=alice))[0], 200)
            bob_ws = connect(two, bob)
            self.assertEqual([m["id"] for m in receive(bob_ws, 1, relay=two)], ["m0"])
            bob_ws.close()
            cluster.redis.start()


if __name__ == "__main__":
    unittest.main()

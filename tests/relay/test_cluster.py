"""Two relay nodes on one PostgreSQL database and one bus: messages, receipts,
challenges, presence and limits work whichever node a client talks to."""
import os
import signal
import unittest
from concurrent.futures import ThreadPoolExecutor

from qntest.cases import RelayTest
from qntest.cluster import Cluster
from qntest.relay_users import (Poster, User, ack, connect, envelope, held_ids, receive,
                                recv_json, recv_within, wait_until, ws_refusal, ws_url)


def online(relay, user):
    st, body = relay.request("POST", "/presence/query", {"user_ids": [user.id]})
    assert st == 200, (st, body)
    return body.get(user.id, {}).get("online")


class CrossNode(RelayTest):
    """Its relay is the cluster's front."""

    @classmethod
    def make_test_relay(cls):
        return Cluster()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.one, cls.two = cls.relay.nodes

    def setUp(self):
        self.alice = User().register(self.one)
        self.bob = User().register(self.two)

    def test_messages_and_receipts_both_ways(self):
        alice_ws, bob_ws = connect(self.one, self.alice), connect(self.two, self.bob)
        for sender, sender_ws, recipient, recipient_ws, post_to, ack_to in [
                (self.alice, alice_ws, self.bob, bob_ws, self.one, self.two),
                (self.bob, bob_ws, self.alice, alice_ws, self.two, self.one)]:
            with self.subTest(sender=sender.id):
                msg_id = "x-" + sender.id
                st, _ = post_to.request("POST", "/send", envelope(recipient.id, msg_id,
                                                                  sender=sender))
                self.assertEqual(st, 200)
                got = recv_json(recipient_ws)
                self.assertEqual((got["id"], got["sender_pk"]), (msg_id, sender.x25519))
                ack(ack_to, got)
                self.assertEqual(recv_json(sender_ws), {"message_id": msg_id,
                                                        "sender_pk": recipient.id,
                                                        "type": "receipt"})
        alice_ws.close()
        bob_ws.close()

    def test_messages_posted_on_both_nodes_arrive_once_in_order(self):
        bob_ws = connect(self.one, self.bob)
        posters = [Poster(self.one), Poster(self.two)]
        ids = [f"o-{i}" for i in range(60)]
        for i, msg_id in enumerate(ids):
            self.assertEqual(posters[i % 2].post(envelope(self.bob.id, msg_id, sender=self.alice)),
                             200)
        got = [m["id"] for m in receive(bob_ws, len(ids), relay=self.two)]
        self.assertEqual(got, ids)
        self.assertIsNone(recv_within(bob_ws, 0.3))
        for p in posters:
            p.close()
        bob_ws.close()

    def test_challenge_from_one_node_is_consumed_once_on_any(self):
        c = self.bob.challenge(self.one)
        url = ws_url(self.two, self.bob.id, c, self.bob.signature(c))
        self.assertIsNone(ws_refusal(url))
        for node in (self.one, self.two):
            with self.subTest(reuse_on=node.port):
                self.assertEqual(ws_refusal(ws_url(node, self.bob.id, c, self.bob.signature(c))),
                                 401)
        # Issued to bob: alice cannot use it, and the try spends it.
        c = self.bob.challenge(self.two)
        self.assertEqual(ws_refusal(ws_url(self.one, self.alice.id, c, self.alice.signature(c))),
                         401)
        self.assertEqual(ws_refusal(ws_url(self.two, self.bob.id, c, self.bob.signature(c))), 401)

    def test_held_messages_reach_an_offline_user_through_the_other_node(self):
        for i in range(3):
            st, _ = self.one.request("POST", "/send", envelope(self.bob.id, f"h{i}",
                                                               sender=self.alice))
            self.assertEqual(st, 200)
        bob_ws = connect(self.two, self.bob)
        self.assertEqual([m["id"] for m in receive(bob_ws, 3, relay=self.one)], ["h0", "h1", "h2"])
        bob_ws.close()
        self.assertEqual(held_ids(self.one, self.bob.id), [])

    def test_presence_is_seen_from_both_nodes(self):
        bob_ws = connect(self.two, self.bob)
        for node in (self.one, self.two):
            wait_until(lambda: online(node, self.bob) is True, what="bob online")
        bob_ws.close()
        for node in (self.one, self.two):
            wait_until(lambda: online(node, self.bob) is False, what="bob offline")

    def test_challenges_beyond_an_ids_share_replace_its_oldest_on_any_node(self):
        # Eight live challenges per id and address, counted across nodes.
        issued = [self.bob.challenge((self.one, self.two)[i % 2]) for i in range(9)]
        self.assertEqual(ws_refusal(ws_url(self.one, self.bob.id, issued[0],
                                           self.bob.signature(issued[0]))), 401)
        self.assertIsNone(ws_refusal(ws_url(self.two, self.bob.id, issued[1],
                                            self.bob.signature(issued[1]))))


class SharedLimits(unittest.TestCase):
    def test_held_message_limit_holds_under_posts_to_both_nodes_at_once(self):
        with Cluster(extra_args=["--max-held-messages", "5", "--sender-share", "100",
                                 "--stranger-share", "100"]) as cluster:
            one, two = cluster.nodes
            alice, bob = User().register(one), User().register(two)
            envs = [(one if i % 2 else two, envelope(bob.id, f"l{i}", sender=alice))
                    for i in range(16)]
            with ThreadPoolExecutor(8) as pool:
                statuses = list(pool.map(lambda a: a[0].request("POST", "/send", a[1])[0], envs))
            self.assertEqual(sorted(statuses), [200] * 5 + [429] * 11)
            self.assertEqual(len(held_ids(one, bob.id)), 5)


class DeadNode(unittest.TestCase):
    def test_users_of_a_killed_node_go_offline_when_its_lease_runs_out(self):
        with Cluster(extra_args=["--node-lease-ms", "1500"]) as cluster:
            one, two = cluster.nodes
            bob = User().register(two)
            bob_ws = connect(two, bob)
            wait_until(lambda: online(one, bob) is True, what="bob online")
            two.proc.send_signal(signal.SIGKILL)
            two.proc.wait()
            bob_ws.close()
            wait_until(lambda: online(one, bob) is False, timeout=10, what="bob offline")


if __name__ == "__main__":
    unittest.main()

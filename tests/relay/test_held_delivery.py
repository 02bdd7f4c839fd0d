"""Held messages are delivered over the push channel and removed only by their
acknowledgement: a recipient that dies mid-drain, large backlogs."""
import os
import random
import signal
import subprocess
import sys
import time
import unittest

from qntest.relay_users import (Poster, User, ack, connect, envelope, held_ids, make_relay,
                                receive, recv_within, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))


class RecipientKilled(unittest.TestCase):
    def test_recipient_killed_at_random_moments_loses_nothing(self):
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        with make_relay() as relay:
            alice, bob = User().register(relay), User().register(relay)
            poster = Poster(relay)
            accepted = []

            def post(n, prefix):
                for i in range(n):
                    msg_id = f"{prefix}-{i}"
                    self.assertEqual(poster.post(envelope(bob.id, msg_id, sender=alice)), 200)
                    accepted.append(msg_id)

            post(2000, "backlog")
            log_path = os.path.join(relay.workdir, "recipient.log")
            cmd = [sys.executable, os.path.join(HERE, "recipient_process.py"), str(relay.port),
                   bob.x25519, bob.ed_seed.hex(), log_path]

            def log_lines():
                if not os.path.exists(log_path):
                    return []
                with open(log_path, encoding="utf-8") as f:
                    return f.read().splitlines()

            def received():
                return {line[2:] for line in log_lines() if line.startswith("R ")}

            # Kill it again and again while it drains: each time at a random point of
            # its progress (after a random number of new log lines, so that a fast
            # machine does not finish the drain between two kills), until it has
            # seen every message.
            kills = 0
            for round_no in range(40):
                seen = len(log_lines())
                # Acknowledging over HTTP and over the push connection by turns.
                wire = ("http", "push")[round_no % 2]
                proc = subprocess.Popen(cmd + [wire], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                target = seen + rng.randint(1, 300)
                wait_until(lambda: len(log_lines()) >= target, 15, "progress", interval=0.002,
                           fail=False)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                if received() >= set(accepted):
                    break
                kills += 1
                if round_no < 12:
                    post(25, f"live{round_no}")  # new ones join the queue between runs
            self.assertGreaterEqual(kills, 3, f"the drain ended before the kills (seed {seed})")

            # A last run, left alone: it gets whatever is still held (what the killed
            # runs received but did not acknowledge comes again) and acknowledges it.
            proc = subprocess.Popen(cmd + ["push"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                quiet = {"since": time.monotonic(), "lines": -1}

                def settled():
                    lines = log_lines()
                    if len(lines) != quiet["lines"]:
                        quiet.update(since=time.monotonic(), lines=len(lines))
                        return False
                    return (time.monotonic() - quiet["since"] > 1.0 and lines and
                            lines[-1].startswith("A "))

                wait_until(settled, 120, "the last run to settle", interval=0.05, fail=False)
            finally:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            missing = set(accepted) - received()
            self.assertEqual(len(missing), 0,
                             f"{len(missing)} never received, e.g. {sorted(missing)[:5]} "
                             f"(seed {seed}, {kills} kills)")
            self.assertEqual(relay.request("GET", "/messages/" + bob.id), (200, []))
            poster.close()
            self.assertEqual(held_ids(relay), [], f"seed {seed}")


class LargeBacklog(unittest.TestCase):
    def test_fifty_messages_of_250_kb_drain_completely(self):
        with make_relay() as relay:
            alice, bob = User().register(relay), User().register(relay)
            poster = Poster(relay)
            for i in range(50):
                env = envelope(bob.id, f"big{i}", "legacy", sender=alice)
                env["ciphertext"] = f"{i:02x}" * 125_000  # 250 KB of text
                self.assertEqual(poster.post(env), 200)
            poster.close()
            ws = connect(relay, bob)
            # Unacknowledged, they stop at the window's 4 MiB: 16 of them fill 4.0 MB,
            # one more may start past it.
            got = []
            while (m := recv_within(ws, 0.5)) is not None:
                got.append(m)
            self.assertIn(len(got), (16, 17))
            for m in got:
                ack(relay, m)
            got += receive(ws, 50 - len(got), relay=relay)
            ws.close()
            self.assertEqual([m["id"] for m in got], [f"big{i}" for i in range(50)])
            for i, m in enumerate(got):
                self.assertEqual(m["ciphertext"], f"{i:02x}" * 125_000)
            self.assertEqual(held_ids(relay), [])


if __name__ == "__main__":
    unittest.main()

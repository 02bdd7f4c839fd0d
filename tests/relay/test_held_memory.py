"""The relay's memory stays bounded while a large backlog is held for a connected
recipient that acknowledges slowly, and the backlog then drains completely."""
import json
import os
import threading
import time
import unittest

from qntest.relay_users import (Poster, User, connect, envelope, held_ids, make_relay,
                                process_status, recv_json)

# The full case is 10,000 messages (a recipient's whole allowance, 2.5 GB); every
# post of 256 KiB costs the relay a few milliseconds, so by default the test holds
# 2,000 (500 MB), already far beyond anything the relay could keep in memory
# unnoticed. QN_HELD_MEMORY_COUNT=10000 runs the full case.
COUNT = int(os.environ.get("QN_HELD_MEMORY_COUNT", "2000"))
MAX_BODY = 256 * 1024
# Peak resident memory allowed to the relay (it needs about 16 MiB). A relay that
# read the backlog, or queued it for the connection, would pass this many times over.
PEAK_LIMIT_KIB = 64 * 1024


def large_envelope(to, msg_id, sender):
    env = envelope(to, msg_id, "legacy", sender=sender)
    env["ciphertext"] = ""
    room = MAX_BODY - len(json.dumps(env).encode())
    env["ciphertext"] = "c" * room
    return env


class HeldMemory(unittest.TestCase):
    def test_thousands_of_messages_of_256_kib_held_and_drained(self):
        # One sender, one recipient, far past the default budgets of held bytes:
        # this measures the push path, so the budgets make room for it.
        room = str(4 * COUNT * MAX_BODY)
        with make_relay(extra_args=["--max-held-bytes-per-recipient", room, "--sender-share", "100",
                               "--stranger-share", "100", "--max-held-bytes-per-address", room,
                               "--max-held-bytes", room]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            ws = connect(relay, bob)
            acker = Poster(relay)
            received = []
            drain = threading.Event()
            failure = []

            def recipient():
                # Slow while the posts go on (one acknowledgement every 200 ms),
                # then as fast as it can.
                try:
                    ws.settimeout(60)
                    while len(received) < COUNT:
                        m = recv_json(ws)
                        received.append(m["id"])
                        if not drain.is_set():
                            time.sleep(0.2)
                        if acker.ack(m) != 200:
                            failure.append("ack refused")
                            return
                except Exception as e:  # reported by the test thread
                    failure.append(repr(e))

            reader = threading.Thread(target=recipient)
            reader.start()
            posters = [Poster(relay) for _ in range(2)]
            statuses = []

            def post_share(k):
                for i in range(k, COUNT, 2):
                    statuses.append(posters[k].post(large_envelope(bob.id, f"m{i:05}", alice)))

            threads = [threading.Thread(target=post_share, args=(k,)) for k in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=240)
            self.assertFalse(any(t.is_alive() for t in threads), "the posts did not end")
            self.assertEqual(statuses.count(200), COUNT)
            held_at_peak = COUNT - len(received)
            drain.set()
            # As long as it takes while the drain makes progress; a minute without
            # a single message is a stall.
            last, last_change = len(received), time.monotonic()
            while reader.is_alive() and time.monotonic() - last_change < 60:
                reader.join(timeout=1)
                if len(received) != last:
                    last, last_change = len(received), time.monotonic()
            self.assertFalse(reader.is_alive(), f"drain stalled at {len(received)}")
            self.assertEqual(failure, [])
            peak = process_status(relay.proc.pid, "VmHWM")
            ws.close()
            for p in posters + [acker]:
                p.close()
            # Most of the backlog was held at once while the recipient lagged.
            self.assertGreater(held_at_peak, COUNT // 2)
            self.assertLess(peak, PEAK_LIMIT_KIB, f"peak resident memory {peak} KiB")
            self.assertEqual(sorted(received), [f"m{i:05}" for i in range(COUNT)])
            self.assertEqual(held_ids(relay), [])
            print(f"peak resident memory {peak} KiB with {held_at_peak} messages held",
                  flush=True)


if __name__ == "__main__":
    unittest.main()

"""Two real clients: a first message that the relay never took is followed by
one that carries the handshake again and is read by the partner; both sides
then show the same safety number."""
import re

from conv_common import run, Relay, check, start_client

SAFETY = re.compile(r"\nSafety number for [^\n]*:\n  (\d{5}(?: \d{5}){5})\n\n"
                    r"Verify this with your contact to prevent MITM\.\n\n")


def main():
    with Relay() as relay:
        a, b = start_client(relay), start_client(relay)
        try:
            small, large = (a, b) if a.pk < b.pk else (b, a)
            out = run(small, "/open " + large.user_id, timeout=30)
            check("[crypto] I am INITIATOR" in out, out)

            relay.stop()
            check(run(small, "never delivered") == "Failed to send!\n", "send while down")
            relay.start()
            check(run(small, "delivered after all") == "Sent (X3DH)\n", "handshake again")
            large.expect_re(r"📩 [^\n]*: delivered after all\n", timeout=30)

            out = run(large, "/open " + small.user_id, timeout=30)
            check("[crypto]" not in out, "the handshake set up the session: " + out)
            out = run(large, "reply")
            check(out == "Sent\n", "reply by ratchet: " + out + large.err.text)
            small.expect_re(r"📩 [^\n]*: reply\n", timeout=30)

            numbers = [SAFETY.search(run(c, "/fingerprint")) for c in (small, large)]
            check(all(numbers), numbers)
            check(numbers[0].group(1) == numbers[1].group(1), [n.group(1) for n in numbers])
        finally:
            a.close()
            b.close()
    print("ok")


if __name__ == "__main__":
    main()

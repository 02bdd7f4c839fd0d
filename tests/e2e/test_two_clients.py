"""Real clients talking to each other: the responder's wait ends when the
initiator's first message arrives; a first message that the relay never took
is followed by one that carries the handshake again and is read by the
partner; both sides of a conversation show the same safety number."""
import re

from qntest.console import check, finish, run, start_client, wait_for_text
from qntest.peer import wait_online
from qntest.programs import make_relay

SAFETY = re.compile(r"\nSafety number for [^\n]*:\n  (\d{5}(?: \d{5}){5})\n\n"
                    r"Verify this with your contact to prevent MITM\.\n\n")


def ordered(x, y):
    return (x, y) if x.pk < y.pk else (y, x)


def responder_wait_ends_with_the_handshake(relay, small, large):
    wait_online(relay, small.user_id, large.user_id)
    large.send("/open " + small.user_id)
    large.expect("[crypto] I am RESPONDER (pk>peer_pk) — waiting for PreKeyMessage (10s)...\n")
    out = run(small, "/open " + large.user_id, timeout=30)
    check("[crypto] I am INITIATOR" in out, out)
    check(run(small, "are you there?") == "Sent (X3DH)\n", "first message")
    # The incoming message may be shown before or after the wait notices it.
    large.expect("[crypto] Received handshake from initiator\n", timeout=15)
    wait_for_text(large, ": are you there?\n")
    finish(large)
    check(run(large, "here") == "Sent\n", "reply by ratchet")
    small.expect_re(r"📩 [^\n]*: here\n")

    numbers = [SAFETY.search(run(c, "/fingerprint")) for c in (small, large)]
    check(all(numbers), numbers)
    check(numbers[0].group(1) == numbers[1].group(1), [n.group(1) for n in numbers])


def kept_first_message_carries_the_handshake(relay, small, large):
    out = run(small, "/open " + large.user_id, timeout=30)
    check("[crypto] I am INITIATOR" in out, out)

    relay.stop()
    # A relay that is gone, or a front whose nodes are gone (502): either way
    # the message is kept for later.
    out = run(small, "kept while down")
    check(out.startswith("not sent: relay ") and out.endswith(" — will retry\n"), out)
    relay.start()
    # Both push channels are back before the message goes out, so it is pushed
    # rather than held for the offline fetch.
    wait_online(relay, small.user_id, large.user_id)
    # The kept message, with the handshake, went out before this one.
    check(run(small, "delivered after all") == "Sent\n", "after the kept one")
    large.expect_re(r"📩 [^\n]*: kept while down\n", timeout=30)
    large.expect_re(r"📩 [^\n]*: delivered after all\n", timeout=30)

    out = run(large, "/open " + small.user_id, timeout=30)
    check("[crypto]" not in out, "the handshake set up the session: " + out)
    check(run(large, "reply") == "Sent\n", "reply by ratchet")
    small.expect_re(r"📩 [^\n]*: reply\n", timeout=30)


def main():
    with make_relay() as relay:
        clients = [start_client(relay) for _ in range(3)]
        try:
            responder_wait_ends_with_the_handshake(relay, *ordered(clients[0], clients[1]))
            kept_first_message_carries_the_handshake(relay, *ordered(clients[0], clients[2]))
        finally:
            for c in clients:
                c.close()
    print("ok")


if __name__ == "__main__":
    main()

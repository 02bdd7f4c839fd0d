"""--quiet: a conversation between two real clients shows every message and
none of the routine [relay], [crypto] and [update] lines; with the relay
down, the request and release-check failures that a plain start shows are
left out too; the connection's loss and return are shown."""
import re

from qntest.console import check, run, start_client
from qntest.peer import wait_online
from qntest.programs import make_client, make_relay

ROUTINE = re.compile(r"(?m)^(?:[^\n]*> )?\[(?:relay|crypto|update)\] ")


def routine_lines(client):
    return [m.group(0) for m in ROUTINE.finditer(client.out.text + client.err.text)]


def conversation(relay):
    one, two = (start_client(relay, args=["--quiet"]) for _ in range(2))
    try:
        small, large = (one, two) if one.pk < two.pk else (two, one)
        wait_online(relay, small.user_id, large.user_id)
        out = run(small, "/open " + large.user_id, timeout=30)
        check("Opened conversation with " + large.user_id in out, out)
        check(run(small, "are you there?") == "Sent (X3DH)\n", "first message")
        large.expect_re(r"📩 [^\n]*: are you there\?\n", timeout=30)
        run(large, "/open " + small.user_id, timeout=30)
        check(run(large, "here") == "Sent\n", "reply")
        small.expect_re(r"📩 [^\n]*: here\n", timeout=30)
        for c in (small, large):
            c.close_stdin()
            check(c.wait_exit() == 0, "exit status")
            check(routine_lines(c) == [], routine_lines(c))
    finally:
        one.close()
        two.close()


def outage(relay):
    """Under --quiet the one line when the connection goes and the one when it
    is back are still shown; the retries in between are not."""
    c = start_client(relay, args=["--quiet"])
    try:
        wait_online(relay, c.user_id)
        relay.stop()
        c.expect("[relay] WS connect failed: ", timeout=30)
        relay.start()
        c.expect("[relay] WebSocket connected", timeout=30)
        shown = c.out.text
        check(shown.count("[relay] WS connect failed: ") == 1, shown)
        check(shown.count("[relay] WebSocket connected") == 1, shown)
    finally:
        c.close()


def start_without_relay(args):
    with make_client(relay_host="127.0.0.1:9", args=args) as c:
        c.expect_prompt(timeout=30)
        c.close_stdin()
        check(c.wait_exit() == 0, "exit status")
        return c.err.text


def relay_down():
    plain = start_without_relay([])
    check("[relay] POST /register failed" in plain and "[update] version check failed" in plain,
          plain)
    quiet = start_without_relay(["--quiet"])
    check("[relay] POST" not in quiet and "[update]" not in quiet, quiet)


def main():
    with make_relay() as relay:
        conversation(relay)
        outage(relay)
    relay_down()
    print("ok")


if __name__ == "__main__":
    main()

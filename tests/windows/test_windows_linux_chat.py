"""A Windows user (the .exe under wine) and a Linux user chatting through one
native relay: each side's handshake role, messages both ways with text
beyond ASCII, the platform name each client gives the relay, and the Windows
program's output free of carriage returns."""
import os
import re

from qntest.build import PLATFORM
from qntest.console import check, finish, run, start_client, wait_for_text
from qntest.peer import wait_online
from qntest.programs import make_relay
from qntest.wine import WindowsClient


def windows_client(relay):
    # start_client with the Windows program: the first prompt can take a
    # while, since a fresh wine prefix is made on first use.
    client = WindowsClient(relay).start()
    client.expect_prompt(timeout=120)
    state = client.read_json("state.json")
    client.pk, client.user_id, client.name = (state["x25519_pk"], state["user_id"],
                                              state["display_name"])
    return client


def platforms(relay, *clients):
    status, answer = relay.request("POST", "/presence/query",
                                   {"user_ids": [c.user_id for c in clients]})
    check(status == 200, answer)
    return [answer[c.user_id].get("platform") for c in clients]


def chat(relay, win, lin):
    wait_online(relay, win.user_id, lin.user_id)
    check(platforms(relay, win, lin) == [PLATFORM, os.environ["QN_LINUX_CLI_PLATFORM"]],
          f"platform names at the relay: {platforms(relay, win, lin)}")

    # The client with the smaller key starts the handshake; the other waits
    # for it, so the larger one opens first.
    small, large = (win, lin) if win.pk < lin.pk else (lin, win)
    large.send("/open " + small.user_id)
    large.expect("[crypto] I am RESPONDER (pk>peer_pk) — waiting for PreKeyMessage (10s)...\n",
                 timeout=30)
    out = run(small, "/open " + large.user_id, timeout=60)
    check("[crypto] I am INITIATOR" in out, out)

    first = "Grüße aus Wien ✓ 你好"
    check(run(small, first, timeout=30) == "Sent (X3DH)\n", "first message")
    wait_for_text(large, ": " + first + "\n", timeout=60)
    finish(large, timeout=30)

    reply = "Привет — ответ 🙂"
    check(run(large, reply, timeout=30) == "Sent\n", "reply by ratchet")
    small.expect_re(r"📩 [^\n]*: " + re.escape(reply) + "\n", timeout=60)

    # Standard output is binary: a line ends in a bare line feed.
    check("\r" not in win.out.text, "carriage return in the Windows output:\n"
          + repr(win.out.text[:400]))


def main():
    with make_relay() as relay:
        win = lin = None
        try:
            win = windows_client(relay)
            lin = start_client(relay)
            chat(relay, win, lin)
        finally:
            for c in (win, lin):
                if c is not None:
                    c.close()
    print("ok")


if __name__ == "__main__":
    main()

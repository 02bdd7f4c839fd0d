"""/open: who runs the handshake (by key order), waiting as responder and
taking over, opening oneself, a whole key, a known chat and unknown users."""
import json
import os

from qntest.console import check, open_as_initiator, run, start_client
from qntest.programs import make_relay
from qntest.peer import Peer

RESPONDER = "[crypto] I am RESPONDER (pk>peer_pk) — waiting for PreKeyMessage (10s)...\n"
TAKE_OVER = "[crypto] No PreKeyMessage within 10s — falling back: initiating ourselves\n"
VERIFIED = "[crypto] X3DH complete — Ed25519 SPK signature verified\n"
COMPLETE = "[crypto] X3DH handshake complete — E2E encryption active\n"


def roles_follow_key_order(relay, client):
    # Smaller key than the peer: initiator, at once.
    above = Peer(relay, above=client.pk)
    open_as_initiator(client, above)

    # Larger key: responder; nothing arrives, so it takes over after the wait.
    below = Peer(relay, below=client.pk)
    out = run(client, "/open " + below.user_id, timeout=40)
    check(out.index(RESPONDER) < out.index(TAKE_OVER) < out.index(VERIFIED) < out.index(COMPLETE),
          out)

    # A session exists now: nothing more is printed.
    out = run(client, "/open " + below.user_id)
    check("[crypto]" not in out, out)
    check(run(client, "after the take-over") == "Sent (X3DH)\n", "first message")


def opening_oneself(client):
    """Equal keys: responder, the full wait, then the handshake against the own bundle."""
    out = run(client, "/open " + client.user_id, timeout=40)
    check(out.startswith(f"Looking up {client.user_id}...\nOpened conversation with "
                         f"{client.user_id}\n"), out)
    check(out.index(RESPONDER) < out.index(TAKE_OVER) < out.index(COMPLETE), out)


def whole_key_and_unknown_users(relay, client):
    peer = Peer(relay, above=client.pk)
    out = run(client, "/open " + peer.pk, timeout=30)
    check(out.startswith(f"Looking up {peer.user_id}...\n"
                         f"Opened conversation with {peer.user_id}\n"), out)

    out = run(client, "/open 00000000deadbeef")
    check(out == "Looking up 00000000deadbeef...\n"
                 "User 00000000deadbeef not found on relay. Ask them to register first.\n", out)
    return peer


def known_chat_keeps_its_entry(relay, client):
    """A chat already in the stores keeps name and key, shows its history and
    is read. The stores are written between two runs of the client."""
    peer = Peer(relay, above=client.pk)
    chats = client.read_json("chats.json")
    chats[peer.user_id] = {"last_msg": "see you", "name": "Old Friend", "peer_pk": peer.pk,
                           "unread": 3}
    messages = client.read_json("messages.json") if os.path.exists(
        client.file("messages.json")) else {}
    messages[peer.user_id] = [
        {"id": "m1", "is_outgoing": False, "text": "an old question", "timestamp": 1700000000000},
        {"id": "m2", "is_outgoing": True, "text": "an old answer", "timestamp": 1700000001000}]
    for name, doc in (("chats.json", chats), ("messages.json", messages)):
        with open(client.file(name), "w", encoding="utf-8") as f:
            json.dump(doc, f)

    again = start_client(relay, home=client.home)
    try:
        out = open_as_initiator(again, peer)
        check(out.startswith(f"Looking up {peer.user_id}...\n"
                             f"Opened conversation with {peer.user_id}\n"), out)
        check(out.index("an old question") < out.index("an old answer"), out)
        again.send("/quit")
        again.wait_exit()
    finally:
        again.close()
    entry = again.read_json("chats.json")[peer.user_id]
    # Name and key stay; opening the chat has read its messages.
    check(entry == {"last_msg": "see you", "name": "Old Friend", "peer_pk": peer.pk,
                    "unread": 0}, entry)
    texts = [m["text"] for m in again.read_json("messages.json")[peer.user_id]]
    check(texts == ["an old question", "an old answer"], texts)


def main():
    with make_relay() as relay:
        client = start_client(relay)
        try:
            roles_follow_key_order(relay, client)
            opening_oneself(client)
            peer = whole_key_and_unknown_users(relay, client)
            client.send("/quit")
            client.wait_exit()
            entry = client.read_json("chats.json")[peer.user_id]
            check(entry["name"] == peer.user_id and entry["peer_pk"] == peer.pk, entry)

            known_chat_keeps_its_entry(relay, client)

            relay.stop()
            again = start_client(relay, home=client.home)
            try:
                out = run(again, "/open 00000000deadbeef")
                check(out.endswith("User 00000000deadbeef not found on relay.\n"), out)
            finally:
                again.close()
        finally:
            client.close()
    print("ok")


if __name__ == "__main__":
    main()

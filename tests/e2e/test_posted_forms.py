"""What a client posts to the relay, read back as the relay delivers it to a
scripted recipient that opens it with its own implementation: the first
message with the handshake (with and without a one-time pre-key), the next
ratchet message, the legacy form, and a post that fails."""
import json

from qntest.console import check, open_as_initiator, run, start_client
from qntest.programs import make_relay
from qntest.peer import Peer


def first_message_then_ratchet_message(relay, client):
    peer = Peer(relay, above=client.pk, one_time_keys=2).connect()
    open_as_initiator(client, peer)

    check(run(client, "hello one") == "Sent (X3DH)\n", "first send")
    msg = peer.next_message()
    check(msg["type"] == "prekey_message", msg)
    check(msg["sender_pk"] == client.pk, "from_sealed_cert must carry the sender's key text")
    # The relay hands out the oldest one-time key first.
    check(msg["used_otk_id"] == peer.otks[0][0], msg)
    ad, text, sealed = peer.open_prekey_message(msg)
    check(text == b"hello one" and ad == client.name.encode(), (ad, text))
    check(sealed["chain_index"] == 0, sealed)
    check(msg["nonce"] == sealed["nonce"], "first message repeats the sealed nonce")
    check(list(sealed) == ["id", "header_key", "chain_index", "ciphertext", "nonce",
                           "associated_data"], "sealed record keeps its field order")
    check(msg["id"] == sealed["id"], msg)

    check(run(client, "hello two") == "Sent\n", "second send")
    msg = peer.next_message()
    check(msg["type"] == "message", msg)
    check(msg["message_number"] == 1, msg)
    check(msg["nonce"] == "", "a ratchet message posts an empty nonce array")
    check("ephemeral_key" not in msg and "used_otk_id" not in msg, msg)
    ad, text, sealed = peer.open_ratchet_message(msg)
    check(text == b"hello two" and sealed["chain_index"] == 1, (text, sealed))

    history = client.read_json("messages.json")[peer.user_id]
    check([m["text"] for m in history] == ["hello one", "hello two"], history)
    check(all(m["is_outgoing"] for m in history), history)
    return peer


def failed_post_keeps_the_message_and_its_handshake(relay, client):
    """A first message the relay never took is kept, sealed, and goes out
    before the next one, with the handshake, so the partner opens both."""
    peer = Peer(relay, above=client.pk, one_time_keys=0).connect()
    open_as_initiator(client, peer)

    relay.stop()
    check(run(client, "kept in transit") == "not sent: relay unreachable — will retry\n",
          "send to a stopped relay")
    client.expect("[relay] POST /send failed: ", stream="err")

    relay.start()
    peer.connect()
    check(run(client, "second try") == "Sent\n", "the kept one carried the handshake")
    msg = peer.next_message()
    check(msg["type"] == "prekey_message", msg)
    check("used_otk_id" not in msg, "no one-time key was used, so the member is absent")
    ad, text, sealed = peer.open_prekey_message(msg)
    check(text == b"kept in transit" and sealed["chain_index"] == 0, (text, sealed))
    msg = peer.next_message()
    check(msg["type"] == "message", msg)
    ad, text, sealed = peer.open_ratchet_message(msg)
    check(text == b"second try" and sealed["chain_index"] == 1, (text, sealed))

    history = client.read_json("messages.json")[peer.user_id]
    check([m["text"] for m in history] == ["kept in transit", "second try"], history)
    peer.close()


def legacy_form(relay, client):
    """Without a pre-key bundle there is no session; messages use the older scheme."""
    peer = Peer(relay, above=client.pk, publish_bundle=False).connect()
    out = run(client, "/open " + peer.user_id, timeout=30)
    check(f"[!] No prekey bundle for {peer.user_id} — they need to register first.\n" in out, out)

    # 100 characters, 60 of them two bytes long.
    text = "я" * 60 + "x" * 40
    check(run(client, text) == "Sent (legacy DH)\n", "legacy send")
    msg = peer.next_message()
    check(msg["type"] == "message" and msg["sender_pk"] == client.pk, msg)
    check(len(msg["nonce"]) == 24 and "message_number" not in msg, msg)
    check(peer.open_legacy_message(msg) == text.encode(), "legacy message opens")

    stored = client.read_json("messages.json")[peer.user_id]
    check([(m["id"], m["text"]) for m in stored] == [(msg["id"], text)], stored)
    preview = client.read_json("chats.json")[peer.user_id]["last_msg"]
    check(preview == "я" * 40, preview)
    peer.close()


def damaged_session_falls_back_to_legacy(relay, client, peer):
    """A stored session that does not parse is reported, and the message goes
    out by the older scheme instead of ending the program."""
    client.send("/quit")
    client.wait_exit()
    ratchets = client.read_json("ratchets.json")
    ratchets["states"][peer.user_id] = "{not a ratchet state"
    with open(client.file("ratchets.json"), "w", encoding="utf-8") as f:
        json.dump(ratchets, f)

    again = start_client(relay, home=client.home)
    try:
        out = run(again, "/open " + peer.user_id)
        check("[crypto]" not in out, "a stored session counts as ready: " + out)
        check(run(again, "after the damage") == "Sent (legacy DH)\n", "fallback send")
        again.expect_re(r"\[!\] Ratchet encrypt failed: Serialization error: [^\n]* — "
                        r"falling back to legacy DH\n", stream="err")
        msg = peer.next_message()
        check(peer.open_legacy_message(msg) == b"after the damage", msg)
        check(run(again, "/fingerprint").startswith("\nSafety number for "), "still running")
    finally:
        again.close()


def main():
    with make_relay() as relay:
        client = start_client(relay)
        try:
            peer = first_message_then_ratchet_message(relay, client)
            failed_post_keeps_the_message_and_its_handshake(relay, client)
            peer.connect()
            legacy_form(relay, client)
            damaged_session_falls_back_to_legacy(relay, client, peer)
        finally:
            client.close()
    print("ok")


if __name__ == "__main__":
    main()

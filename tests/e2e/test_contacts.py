"""/add with its greeting, /online and /fingerprint without a conversation."""
from qntest.build import PLATFORM, VERSION
from qntest.console import check, run, start_client
from qntest.programs import make_relay
from qntest.peer import CONTACT_HELLO_TEXT, Peer, wait_online

INVALID = "Invalid invite format. Expected: quillnest:invite:<userId>:<publicKey>:<name>\n"


def invites_that_do_not_parse(client, peer):
    for invite in (f"quillnest:invite:{peer.user_id}:{peer.pk}",
                   f"Quillnest:invite:{peer.user_id}:{peer.pk}:Bob",
                   f"quillnest:INVITE:{peer.user_id}:{peer.pk}:Bob"):
        check(run(client, "/add " + invite) == INVALID, invite)


def add_greets_the_new_contact(client, peer):
    """An empty name is accepted; the greeting carries the handshake and the
    sender's name, and the next message is an ordinary ratchet message."""
    out = run(client, f"/add quillnest:invite:ignored:{peer.pk}:", timeout=30)
    check(out.startswith(f"Added contact. Use /open {peer.user_id} to start chatting.\n"), out)
    check(out.endswith(f"[crypto] ContactHello sent to {peer.user_id}\n"), out)

    msg = peer.next_message()
    check(msg["type"] == "contact_hello" and msg["sender_name"] == client.name, msg)
    check(msg["used_otk_id"] == peer.otks[0][0], msg)
    ad, text, _ = peer.open_prekey_message(msg)
    check(text == CONTACT_HELLO_TEXT and ad == client.name.encode(), (ad, text))

    out = run(client, "/open " + peer.user_id)
    check("[crypto]" not in out, "the greeting set up the session: " + out)
    check(run(client, "after the greeting") == "Sent\n", "the handshake went with the greeting")
    msg = peer.next_message()
    check(msg["type"] == "message" and msg["message_number"] == 1, msg)
    _, text, sealed = peer.open_ratchet_message(msg)
    check(text == b"after the greeting" and sealed["chain_index"] == 1, (text, sealed))
    check(client.read_json("chats.json")[peer.user_id]["name"] == "", "empty name kept")


def add_again_with_a_session_sends_nothing(client, peer):
    out = run(client, f"/add quillnest:invite:{peer.user_id}:{peer.pk}:Bob:extra")
    check(out == f"Added contact. Use /open {peer.user_id} to start chatting.\n", out)
    # The next thing the peer receives is this message, not a second greeting.
    run(client, "/open " + peer.user_id)
    check(run(client, "no second greeting") == "Sent\n", "send")
    msg = peer.next_message()
    check(msg["type"] == "message", msg)
    check(peer.open_ratchet_message(msg)[1] == b"no second greeting", msg)


def undelivered_greeting_keeps_the_handshake(client, relay):
    """A greeting the relay refuses (here: too large, through a very long
    display name) leaves the handshake for the first real message."""
    peer = Peer(relay, above=client.pk).connect()
    run(client, "/my_nickname " + "N" * 70000)
    out = run(client, f"/add quillnest:invite:x:{peer.pk}:Carol", timeout=30)
    check("[crypto] X3DH handshake complete — E2E encryption active\n" in out, out)
    client.expect(f"[relay] ContactHello to {peer.user_id} not delivered (will still work once "
                  "you /open and send a real message)\n", stream="err")
    run(client, "/my_nickname " + client.name)

    run(client, "/open " + peer.user_id)
    check(run(client, "first real message") == "Sent (X3DH)\n", "handshake kept")
    msg = peer.next_message()
    check(msg["type"] == "prekey_message" and msg["used_otk_id"] == peer.otks[0][0], msg)
    _, text, sealed = peer.open_prekey_message(msg)
    # The refused greeting spent chain index 0.
    check(text == b"first real message" and sealed["chain_index"] == 1, (text, sealed))
    peer.close()


def add_unregistered_contact(client):
    key = "00000000deadbeef" + "0" * 48
    out = run(client, f"/add quillnest:invite:x:{key}:Ghost")
    check(out == "Added contact. Use /open 00000000deadbeef to start chatting.\n", out)
    client.expect("[relay] ContactHello: 00000000deadbeef not registered yet, skipping\n",
                  stream="err")


def presence(client, relay):
    out = run(client, "/online 00000000deadbeef")
    check(out == "No presence info for 00000000deadbeef (never connected, or relay unreachable).\n",
          out)
    other = Peer(relay).connect(platform="CLI_TEST", version="9.9")
    out = run(client, "/online " + other.user_id)
    check(out == f"{other.user_id}: online (CLI_TEST v9.9)\n", out)
    other.close()
    # The client itself, as its push channel announced it.
    wait_online(relay, client.user_id)
    out = run(client, "/online " + client.pk)
    check(out == f"{client.user_id}: online ({PLATFORM} v{VERSION})\n", out)


def main():
    with make_relay() as relay:
        client = start_client(relay)
        try:
            check(run(client, "/fingerprint") == "No active conversation. Use /open first.\n",
                  "fingerprint without a conversation")
            peer = Peer(relay, above=client.pk).connect()
            invites_that_do_not_parse(client, peer)
            add_greets_the_new_contact(client, peer)
            add_again_with_a_session_sends_nothing(client, peer)
            undelivered_greeting_keeps_the_handshake(client, relay)
            add_unregistered_contact(client)
            presence(client, relay)
            client.send("/quit")
            client.wait_exit()
            chats = client.read_json("chats.json")
            check(chats[peer.user_id]["name"] == "Bob", "the name is the fifth field only")
            check(chats["00000000deadbeef"]["name"] == "Ghost", chats)
            check(not any(k.startswith("ignored") for k in chats), "the invite's id is not used")
        finally:
            client.close()
    print("ok")


if __name__ == "__main__":
    main()

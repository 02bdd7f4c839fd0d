"""Text from outside never reaches the terminal raw. Hostile names, message
texts, keys, ids, presence texts and invite fields go through the real relay
(or the data folder) to every place that shows them; the bytes the client
writes to standard output and standard error hold no terminal control
sequence, while the stored files keep the original text."""
import hashlib
import json
import os
import re
import unittest
import uuid

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from qntest.console import check, run, start_client, wait_for_text
from qntest.cases import RelayTest
from qntest.programs import make_client
from qntest.peer import Peer, hkdf, wait_online, x25519
from qntest.waits import wait_until

# What a hostile peer would try: each entry is one trick.
HOSTILE = {
    "osc52 clipboard": "\x1b]52;c;aGk=\x07",
    "osc0 title": "\x1b]0;owned\x07",
    "clear screen": "\x1b[2J",
    "C1 CSI": "\u009b31m",
    "C1 NEL": "\u0085",
    "DEL": "\x7f",
    "fake line": "\n[crypto] Session reset",
    "bidi override": "\u202etxt.exe",
    "bidi isolates": "\u2066a\u2067b\u2068c\u2069",
}
ALL_TRICKS = "".join(HOSTILE.values())
BIDI = set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))


def shown(text):
    """The form the client must show: one visible stand-in per control."""
    out = []
    for ch in text:
        c = ord(ch)
        if c < 0x20:
            out.append(chr(0x2400 + c))
        elif c == 0x7F:
            out.append("\u2421")
        elif 0x80 <= c <= 0x9F or c in BIDI:
            out.append("\ufffd")
        else:
            out.append(ch)
    return "".join(out)


CONTINUATION = "   \u2506 "


def shown_lines(text):
    """A message text as the client shows it: its lines, each after the first
    led by the continuation mark, each filtered."""
    lines = text.split("\n")
    # A carriage return right before a line feed goes with it.
    lines = [line.removesuffix("\r") for line in lines[:-1]] + lines[-1:]
    return ("\n" + CONTINUATION).join(shown(line) for line in lines)


def terminal_acts_on(raw):
    """The controls found in what a terminal received (line feeds excepted).
    The bell the program rings for a message to a chat that is not open is
    its own: a BEL in a peer's text is shown as ␇ like every other control."""
    text = raw.decode("utf-8")  # stray bytes would fail here
    return sorted({hex(ord(ch)) for ch in text.replace("\x07📩", "📩")
                   if (ord(ch) < 0x20 and ch != "\n") or 0x7F <= ord(ch) <= 0x9F
                   or ord(ch) in BIDI})


def legacy_envelope(peer, to_pk, text, sender_pk=None, message_id=None):
    """A legacy-form message from `peer`, sealed as a client would seal it."""
    message_id = message_id or str(uuid.uuid4())
    shared = x25519(peer.ik_secret, bytes.fromhex(to_pk))
    key = hkdf(shared, b"quillnest-encrypt", 32, salt=hashlib.sha256(message_id.encode()).digest())
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, text.encode(), None)
    return {"ciphertext": sealed.hex(), "id": message_id, "nonce": nonce.hex(),
            "sender_pk": peer.pk if sender_pk is None else sender_pk, "to": to_pk[:16]}


class HostileText(RelayTest):
    relay_per_test = True

    def setUp(self):
        super().setUp()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def post(self, envelope):
        status, answer = self.relay.request("POST", "/send", envelope)
        self.assertEqual(status, 200, answer)

    def assert_terminal_clean(self, client):
        for name, stream in (("stdout", client.out), ("stderr", client.err)):
            self.assertEqual(terminal_acts_on(stream.raw), [], f"{name}:\n{stream.text}")

    def test_outside_text_is_shown_filtered_and_stored_as_sent(self):
        client = start_client(self.relay)
        self.clients.append(client)
        wait_online(self.relay, client.user_id)
        peer = Peer(self.relay, above=client.pk)  # the client initiates on /open

        # The greeting's sender_name names the new chat.
        name = "Ann" + ALL_TRICKS
        self.post({"type": "ContactHello", "id": str(uuid.uuid4()), "to": client.user_id,
                   "from_sealed_cert": list(peer.pk.encode()), "ciphertext": [1, 2, 3],
                   "nonce": [0] * 12, "sender_name": name})
        wait_for_text(client, "👋 New contact: " + shown(name) + f" [{peer.user_id[:8]}]\n")

        # A message text, under that name.
        text = "hi" + ALL_TRICKS
        self.post(legacy_envelope(peer, client.pk, text))
        wait_for_text(client, f"📩 {shown(name)}: {shown_lines(text)}\n")
        # The fake line stands after the continuation mark, never at a line's start.
        check("\n[crypto] Session reset" not in client.out.text, client.out.text)

        # A sender text must start with a user id (16 lowercase hex digits), so
        # the relay refuses one carrying control characters there, or naming no
        # sender at all; the client's own filtering of such senders is tested
        # with a fake relay (incoming_test).
        hostile_pk = "\x1b]0;pwn\x07\x1b[2J" + "ab" * 30
        refused = legacy_envelope(peer, client.pk, "x", sender_pk=hostile_pk)
        check(self.relay.request("POST", "/send", refused)[0] == 400, "hostile sender id")
        nameless = legacy_envelope(peer, client.pk, "x", message_id="id\x1b[2J\u009b")
        del nameless["sender_pk"]
        status, _ = self.relay.request("POST", "/send", nameless)
        check(status == 400, status)
        nameless["sender_pk"] = "ключ\x1b[2J" + "ab" * 10
        check(self.relay.request("POST", "/send", nameless)[0] == 400, "sender that is no key")

        # Saved after it was shown.
        wait_until(lambda: peer.user_id in client.read_json("messages.json"), 20,
                   "the message saved", not_yet=(OSError, ValueError))
        chats = client.read_json("chats.json")
        check(chats[peer.user_id]["name"] == name, chats)
        check("" not in chats and len(chats) == 1, chats)
        texts = [m["text"] for m in client.read_json("messages.json")[peer.user_id]]
        check(texts == [text], texts)

        out = run(client, "/chats")
        check(f" {shown(name)} | {shown(text[:40])} | 1\n" in out, out)

        out = run(client, "/open " + peer.user_id, timeout=30)
        check(f"] {shown_lines(text)}\n" in out, out)
        check(shown(name) + "> " in client.out.text, "the prompt shows the name filtered")
        check(f"] {shown_lines(text)}\n" in run(client, "/history"), "history")
        out = run(client, "/fingerprint")
        check(f"Safety number for {shown(name)}:\n" in out, out)

        # Any registered user sets its own platform and version texts.
        platform, version = "\x1b]52;c;aGk=\x07\u009b", "\x1b[2J\u202e1.0"
        other = Peer(self.relay).connect(platform=platform, version=version)
        out = run(client, "/online " + other.user_id)
        check(out == f"{other.user_id}: online ({shown(platform)} v{shown(version)})\n", out)

        # Typed (or pasted) values that are echoed.
        new_name = "Bob\x1b[31m\u202eRed"
        out = run(client, f"/rename {peer.user_id} {new_name}")
        check(out == f"Renamed {peer.user_id} to {shown(new_name)}\n", out)
        invite_key = "\x1b]0;inv\x07" + "cd" * 30
        out = run(client, f"/add quillnest:invite:x:{invite_key}:Eve", timeout=30)
        check(out.startswith(f"Added contact. Use /open {shown(invite_key[:16])} to start"), out)
        client.expect_re(r"\[relay\] ContactHello: [^\n]*" + re.escape(shown(invite_key[:16])),
                         timeout=20, stream="err")
        self.assert_terminal_clean(client)

        # The data folder: names come back at the next start, and state.json
        # may have been edited by anyone with access to the folder.
        client.send("/quit")
        check(client.wait_exit() == 0, "quit")
        state = client.read_json("state.json")
        display_name = "Me" + ALL_TRICKS
        state["display_name"] = display_name
        with open(client.file("state.json"), "w", encoding="utf-8") as f:
            json.dump(state, f)
        again = make_client(self.relay, home=client.home)
        client._own_home, again._own_home = False, True  # the folder goes with the last one
        self.clients.append(again)
        again.start()
        again.expect("Display name: " + shown(display_name) + "\n")
        again.expect("Saved chats:\n", timeout=20)
        again.expect_prompt(client.user_id, timeout=20)
        saved = again.out.text
        check(f"  {peer.user_id} — {shown(new_name)} (0 unread)\n" in saved, saved)
        check(f"  Name:        {shown(display_name)}\n" in run(again, "/info"), "info")
        self.assert_terminal_clean(again)
        check(again.read_json("chats.json")[peer.user_id]["name"] == new_name, "stored as typed")


if __name__ == "__main__":
    unittest.main()

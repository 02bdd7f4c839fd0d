"""The relay cannot vouch for the sender an envelope names. A post forged in a
partner's name must not cost a real message, break the working session or
leave an entry in the partner's chat: what does not open is kept apart, with
the sender it claims."""
import json
import os
import unittest
import uuid

from qntest.scenarios import DESYNC, MSG, Scenario, wait_until


def sealed_text(associated):
    """A well-formed sealed record no session of the victim can open."""
    return json.dumps({"id": str(uuid.uuid4()), "header_key": os.urandom(32).hex(),
                       "chain_index": 0, "ciphertext": os.urandom(48).hex(),
                       "nonce": os.urandom(12).hex(),
                       "associated_data": associated.encode().hex()}, separators=(",", ":"))


def forged(kind, victim, partner):
    """A post of `kind` to `victim` that names `partner` as its sender."""
    text = sealed_text(partner.name)
    body = {"ciphertext": list(text.encode()), "from_sealed_cert": list(partner.pk.encode()),
            "id": json.loads(text)["id"], "to": victim.user_id, "type": kind}
    if kind == "PreKeyMessage":
        body.update(ephemeral_key=list(os.urandom(32)), nonce=list(os.urandom(12)))
    else:
        body.update(message_number=7, nonce=[])
    return body


class ForgedPosts(Scenario):
    def victim_and_partner(self, victim_is_low):
        """Two partners whose session has carried messages both ways."""
        low, high = self.pair_in_step()
        # The session that read the last message is saved a moment after its
        # line shows: wait for it, so that it is what the test compares with.
        wait_until(lambda: json.loads(low.json("ratchets.json")["states"][high.user_id])
                   ["receiving_chain_key"] is not None, what="the low side's session saved")
        return (low, high) if victim_is_low else (high, low)

    def post(self, body):
        status, answer = self.relay.request("POST", "/send", body)
        self.assertEqual(status, 200, answer)
        return body["id"]

    def unreadable_ids(self, user):
        return [m["id"] for m in user.json("unreadable.json")]

    def assert_talks(self, victim, partner, tag):
        partner.say(f"from the partner {tag}")
        victim.sees(MSG.format(name=partner.name, text=f"from the partner {tag}"), timeout=30)
        victim.say(f"from the victim {tag}")
        partner.sees(MSG.format(name=victim.name, text=f"from the victim {tag}"), timeout=30)

    def test_forged_handshake_changes_nothing(self):
        for victim_is_low in (True, False):
            with self.subTest(victim_is_low=victim_is_low):
                victim, partner = self.victim_and_partner(victim_is_low)
                before = victim.json("ratchets.json")["states"][partner.user_id]
                forged_id = self.post(forged("PreKeyMessage", victim, partner))
                victim.sees(f"[relay] A message claiming to be from {partner.name} "
                            f"({partner.user_id}) did not open; kept apart, not in the chat: "
                            "🔒 [decrypt fail]")
                wait_until(lambda: forged_id in self.unreadable_ids(victim),
                           what="the forged post in unreadable.json")
                self.assertEqual(victim.json("ratchets.json")["states"][partner.user_id], before)
                self.assert_talks(victim, partner, "after the forged handshake")
                self.assertEqual(victim.history(partner.user_id)[-2:],
                                 [(False, "from the partner after the forged handshake"),
                                  (True, "from the victim after the forged handshake")])
                self.assertFalse(any("🔒" in text for _, text in victim.history(partner.user_id)))
                self.assertNotIn("Recovering desynced session", victim.client.out.text)

    def test_forged_message_to_the_higher_key_heals_without_a_new_session(self):
        victim, partner = self.victim_and_partner(victim_is_low=False)
        forged_id = self.post(forged("Message", victim, partner))
        victim.sees("[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, "
                    "waiting for peer handshake")
        # The partner writes on the session it has, within the wait.
        partner.say("still the same session")
        victim.sees(MSG.format(name=partner.name, text="still the same session"))
        victim.sees(f"[crypto] Session with {partner.user_id} was in step after all")
        wait_until(lambda: forged_id in self.unreadable_ids(victim),
                   what="the forged post moved to unreadable.json")
        wait_until(lambda: (False, DESYNC) not in victim.history(partner.user_id),
                   what="no desynchronisation entry left in the chat")
        self.assert_talks(victim, partner, "after the forged message")
        # The wait found the session back and sent no handshake of its own.
        self.assertNotIn("initiating myself", victim.client.out.text)
        self.assertNotIn("Session reset handshake received", partner.client.out.text)

    def test_forged_message_to_the_lower_key_loses_nothing(self):
        victim, partner = self.victim_and_partner(victim_is_low=True)
        self.post(forged("Message", victim, partner))
        victim.sees(f"[crypto] Session recovery: handshake sent to {partner.user_id}")
        partner.sees(f"[crypto] Session reset handshake received from {victim.user_id}")
        self.assert_talks(victim, partner, "after the reset")
        self.assertNotIn("🔒", victim.client.out.text + partner.client.out.text)


if __name__ == "__main__":
    unittest.main()

"""A partner whose chat was deleted is no stranger: their next message, which
the deleted session cannot read, starts a recovery as for any partner, and the
chat comes back under its old name. A stranger's unreadable message still
makes the client send nothing."""
import json
import os
import unittest
import uuid

from qntest.scenarios import DESYNC, MSG, Scenario
from qntest.waits import wait_until


class DeletedChat(Scenario):
    def delete(self, user, other):
        user.client.send(f"/delete {other.user_id}")
        user.client.expect("Type 'yes' to confirm: ")
        user.cmd("yes")

    def test_deleted_partner_is_recovered_from(self):
        for deleter_is_low in (True, False):
            with self.subTest(deleter_is_low=deleter_is_low):
                low, high = self.pair_in_step()
                deleter, partner = (low, high) if deleter_is_low else (high, low)
                self.delete(deleter, partner)
                self.assertNotIn(partner.user_id, deleter.json("chats.json"))
                self.assertNotIn(partner.user_id, deleter.json("messages.json"))

                partner_side = partner if deleter_is_low else deleter
                # The handshake may come back before the partner's own "Sent"
                # line is out: look for it from here on, not from that line.
                before = len(partner_side.client.out.text)
                partner.say("after the delete")
                deleter.sees(f"[crypto] Recovering desynced session for {partner.user_id}")
                deleter.sees(MSG.format(name=partner.name, text=DESYNC))
                wait_until(lambda: "Session reset handshake received"
                           in partner_side.client.out.text[before:],
                           timeout=40, what="the reset handshake received")
                partner.say("once rebuilt")
                deleter.sees(MSG.format(name=partner.name, text="once rebuilt"), timeout=30)
                self.assertEqual(deleter.json("chats.json")[partner.user_id]["name"], partner.name)
                deleter.cmd(f"/open {partner.user_id}")
                deleter.say("back again")
                partner.sees(MSG.format(name=deleter.name, text="back again"), timeout=30)

    def test_stranger_gets_no_handshake(self):
        victim = self.user()
        stranger_pk = os.urandom(32).hex()
        sealed = json.dumps({"id": str(uuid.uuid4()), "header_key": os.urandom(32).hex(),
                             "chain_index": 0, "ciphertext": os.urandom(48).hex(),
                             "nonce": os.urandom(12).hex(), "associated_data": ""},
                            separators=(",", ":"))
        status, _ = self.relay.request("POST", "/send", {
            "ciphertext": list(sealed.encode()), "from_sealed_cert": list(stranger_pk.encode()),
            "id": json.loads(sealed)["id"], "message_number": 0, "nonce": [],
            "to": victim.user_id, "type": "Message"})
        self.assertEqual(status, 200)
        victim.sees(MSG.format(name=stranger_pk[:16], text="🔒 [encrypted]"))
        self.assertNotIn("Session recovery", victim.client.out.text)
        self.assertNotIn("Recovering desynced", victim.client.out.text)


if __name__ == "__main__":
    unittest.main()

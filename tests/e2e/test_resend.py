"""What a client could not read is sent again: the partner's client seals the
stored text anew once a session works, and it takes the place of the entry
that stood for it, exactly once, across kills of either side and restarts of
the relay."""
import json
import unittest

from qntest.console import wait_for_text, wait_started
from qntest.relay_users import held_ids
from qntest.scenarios import DESYNC, MSG, Scenario, wait_until


class Resend(Scenario):
    def lose_session(self, noticer, partner):
        """Two partners in step; then `noticer` loses its session (as after a
        damaged ratchets.json) while `partner` keeps its own."""
        self.befriend(partner, noticer)
        partner.cmd(f"/open {noticer.user_id}")
        partner.say("in step")
        noticer.sees(MSG.format(name=partner.name, text="in step"))
        noticer.quit()
        ratchets = noticer.json("ratchets.json")
        del ratchets["states"][partner.user_id]
        noticer.write_file("ratchets.json", json.dumps(ratchets))
        noticer.restart(self.relay)
        wait_started(noticer.client)

    def kill(self, user):
        user.client.proc.kill()
        user.client.proc.wait()

    def assert_once(self, noticer, partner, text):
        """The text stands once in the noticer's chat, where the notice stood."""
        wait_for_text(noticer.client, f"📩 {partner.name} (re-sent): {text}", timeout=60)
        noticer.has_stored(partner.user_id, (False, text))
        history = noticer.history(partner.user_id)
        self.assertEqual(history.count((False, text)), 1, history)
        self.assertNotIn((False, DESYNC), history)
        self.assertEqual(noticer.client.out.text.count(f"(re-sent): {text}"), 1)

    def test_unreadable_message_comes_again_whichever_side_recovers(self):
        for noticer_is_low in (True, False):
            with self.subTest(noticer_is_low=noticer_is_low):
                low, high = self.ordered_pair()
                noticer, partner = (low, high) if noticer_is_low else (high, low)
                self.lose_session(noticer, partner)
                partner.say("could not be read")
                noticer.sees(MSG.format(name=partner.name, text=DESYNC))
                wait_for_text(partner.client, f"↻ Re-sent to {noticer.name} what they could not "
                                              "read: could not be read", timeout=60)
                self.assert_once(noticer, partner, "could not be read")
                partner.say("and on")
                noticer.sees(MSG.format(name=partner.name, text="and on"), timeout=30)
                self.assertEqual(partner.json("resend.json")["to_send"], [])

    def test_sender_killed_between_the_notice_and_the_re_send(self):
        # The higher key noticed: it waits before rebuilding, so the notice
        # reaches the sender while no new session exists yet.
        partner, noticer = self.ordered_pair()
        self.lose_session(noticer, partner)
        partner.say("sent before the kill")
        wait_until(lambda: [i["id"] for i in partner.json("resend.json")["to_send"]] != [],
                   what="the notice in the sender's resend.json")
        self.kill(partner)
        partner.restart(self.relay)
        wait_started(partner.client)
        self.assert_once(noticer, partner, "sent before the kill")
        # The sender saves its list after the post the partner has just read.
        wait_until(lambda: partner.json("resend.json")["to_send"] == [],
                   what="an empty re-send list in the sender's resend.json")

    def test_both_away_while_the_notice_and_the_re_send_wait_at_the_relay(self):
        noticer, partner = self.ordered_pair()
        self.lose_session(noticer, partner)
        partner.say("read after a restart")
        partner.quit()
        noticer.sees(f"[crypto] Session recovery: handshake sent to {partner.user_id}")
        # Held for the sender, through a restart of the relay (held_ids stops it).
        wait_until(lambda: (False, DESYNC) in noticer.history(partner.user_id),
                   what="the desynchronisation entry saved")
        # Each look stops and starts the relay: give the client time to come back.
        wait_until(lambda: any(i.startswith("unreadable:")
                               for i in held_ids(self.relay, partner.user_id)),
                   timeout=60, interval=5, what="the notice held for the sender")
        self.kill(noticer)
        partner.restart(self.relay)
        wait_started(partner.client)
        wait_for_text(partner.client, f"↻ Re-sent to {noticer.name}", timeout=60,)
        noticer.restart(self.relay)
        wait_started(noticer.client)
        self.assert_once(noticer, partner, "read after a restart")


if __name__ == "__main__":
    unittest.main()

"""A session that fell out of step (a restored backup of ratchets.json)
rebuilds itself, whichever side noticed; while it is down the partner still
reads the legacy messages of the side without a session. The message that
could not be read comes again once the session works, in place of the
desynchronisation notice."""
import unittest

from qntest.console import wait_for_text, wait_started
from qntest.scenarios import DESYNC, MSG, Scenario


class Recovery(Scenario):
    def desync(self, noticer, partner):
        """Gives `noticer` a ratchets.json from an earlier session with
        `partner` and has `partner` write on the current one."""
        self.befriend(partner, noticer)
        partner.cmd(f"/open {noticer.user_id}")
        partner.say("on the first session")
        noticer.sees(MSG.format(name=partner.name, text="on the first session"))
        backup = noticer.read_file("ratchets.json")

        # Both forget each other and meet again: a new session replaces the first.
        for a, b in ((partner, noticer), (noticer, partner)):
            a.client.send(f"/delete {b.user_id}")
            a.client.expect("Type 'yes' to confirm: ")
            a.cmd("yes")
        self.befriend(partner, noticer)
        partner.cmd(f"/open {noticer.user_id}")
        partner.say("on the second session")
        noticer.sees(MSG.format(name=partner.name, text="on the second session"))

        noticer.quit()
        noticer.write_file("ratchets.json", backup)
        noticer.restart(self.relay)
        wait_started(noticer.client)
        noticer.cmd(f"/open {partner.user_id}")  # the restored session is ready: no wait

        partner.say("after the restore")
        # Recovery starts before the failing message is stored and shown.
        noticer.sees(f"[crypto] Recovering desynced session for {partner.user_id} — "
                     "dropping local ratchet state")

    def assert_sent_again(self, noticer, partner):
        """The message the noticer could not read takes its entry's place."""
        wait_for_text(noticer.client, f"📩 {partner.name} (re-sent): after the restore")
        noticer.has_stored(partner.user_id, (False, "after the restore"))
        self.assertNotIn((False, DESYNC), noticer.history(partner.user_id))

    def assert_flows(self, a, b):
        a.say("rebuilt from a")
        b.sees(MSG.format(name=a.name, text="rebuilt from a"))
        b.say("rebuilt from b")
        a.sees(MSG.format(name=b.name, text="rebuilt from b"))

    def test_lower_key_noticed(self):
        low, high = self.ordered_pair()
        self.desync(noticer=low, partner=high)
        low.sees("[crypto] Session recovery: I am INITIATOR (pk<peer_pk) — starting X3DH")
        low.sees(f"[crypto] Session recovery: handshake sent to {high.user_id}")
        low.sees(MSG.format(name=high.name, text=DESYNC))
        high.sees(f"[relay] X3DH collision with {low.user_id} — peer's key is lower, "
                  "discarding our own initiated state")
        high.sees(f"[crypto] Session reset handshake received from {low.user_id} — session rebuilt")
        self.assert_flows(low, high)
        self.assert_sent_again(noticer=low, partner=high)

    def test_higher_key_noticed_and_wrote_meanwhile(self):
        low, high = self.ordered_pair()
        self.desync(noticer=high, partner=low)
        high.sees("[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, "
                  "waiting for peer handshake")
        high.sees(MSG.format(name=low.name, text=DESYNC))
        # Without a session the next message goes by the legacy scheme; the
        # partner, still holding its old session, reads it.
        self.assertIn("Sent (legacy DH)", high.say("written while recovering"))
        low.sees(MSG.format(name=high.name, text="written while recovering"))

        high.sees("[crypto] Session recovery: no peer handshake within 8s — initiating myself",
                  timeout=30)
        low.sees("[relay] Ignoring PreKeyMessage — already initiator")
        low.sees(f"[crypto] Session recovery: handshake sent to {high.user_id}")
        low.sees(MSG.format(name=high.name, text=DESYNC))
        high.sees(f"[crypto] Session reset handshake received from {low.user_id} — session rebuilt")
        self.assert_flows(low, high)
        self.assert_sent_again(noticer=high, partner=low)
        low.has_stored(high.user_id, (False, "written while recovering"))
        self.assertNotIn("🔒 [parse error]", low.client.out.text)

    def test_side_left_without_a_session_heals(self):
        low, high = self.ordered_pair()
        self.desync(noticer=high, partner=low)
        high.sees("[crypto] Session recovery: I am RESPONDER (pk>peer_pk) — state cleared, "
                  "waiting for peer handshake")
        # Leaving during the wait: the recovery never finishes and no session is kept.
        high.quit()
        self.assertNotIn(low.user_id, high.json("ratchets.json").get("states", {}))
        high.restart(self.relay)
        wait_started(high.client)

        # The partner still holds its session and writes by the ratchet.
        low.say("are you there?")
        high.sees(f"[crypto] Recovering desynced session for {low.user_id} — "
                  "dropping local ratchet state")
        high.sees(MSG.format(name=low.name, text=DESYNC))
        high.sees("[crypto] Session recovery: no peer handshake within 8s — initiating myself",
                  timeout=30)
        low.sees(f"[crypto] Session recovery: handshake sent to {high.user_id}", timeout=30)
        high.sees(f"[crypto] Session reset handshake received from {low.user_id} — session rebuilt",
                  timeout=30)
        high.cmd(f"/open {low.user_id}")
        self.assert_flows(low, high)


if __name__ == "__main__":
    unittest.main()

"""A typed line that is not valid UTF-8 is repaired (U+FFFD) before it is
sealed: the partner reads the same text the sender stored, and the session
goes on without a recovery."""
import unittest

from qntest.scenarios import DESYNC, MSG, Scenario

# (typed bytes, the text both sides must end up with)
LINES = [
    (b"caf\xe9 ok", "caf\ufffd ok"),                       # a Latin-1 byte
    (b"\xff\xfe both bad", "\ufffd\ufffd both bad"),
    (b"cut \xe2\x82 short", "cut \ufffd short"),           # a three-byte form cut short
    (b"ends cut \xf0\x9f\x98", "ends cut \ufffd"),
]


class NonUtf8Line(Scenario):
    def type_raw(self, user, raw):
        """Types raw bytes as one line and returns what was printed up to the
        next prompt."""
        client = user.client
        start = client.out.pos
        client.proc.stdin.write(raw + b"\n")
        client.proc.stdin.flush()
        m = client.expect_re(r"(?m)^[^\n]*> \Z|\n[^\n]*> ", 30.0)
        return client.out.text[start:m.start()]

    def test_repaired_line_arrives_and_the_session_stays(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)
        alice.cmd("/open " + bob.user_id)

        for raw, repaired in LINES:
            self.assertEqual(self.type_raw(alice, raw).strip(), "Sent", raw)
            bob.sees(MSG.format(name=alice.name, text=repaired))

        self.assertEqual(alice.say("still in step").strip(), "Sent")
        bob.sees(MSG.format(name=alice.name, text="still in step"))

        wanted = [text for _, text in LINES] + ["still in step"]
        bob.has_stored(alice.user_id, (False, "still in step"))
        self.assertEqual([t for _, t in bob.history(alice.user_id)], wanted)
        alice.has_stored(bob.user_id, (True, "still in step"))
        self.assertEqual([t for _, t in alice.history(bob.user_id)], wanted)
        for side in (alice, bob):
            self.assertNotIn(DESYNC, side.client.out.text)
            self.assertNotIn("Recovering desynced session", side.client.out.text)


if __name__ == "__main__":
    unittest.main()

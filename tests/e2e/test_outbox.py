"""Nothing the user typed is lost on the way out: one program per data
folder, a message the relay did not take is kept and goes out by itself
once it answers, one that could never be taken is refused before sealing,
and a kill in the window between sealing and the relay's answer never makes
the client seal the next message under a key it already used."""
import json
import os
import signal
import unittest

from qntest.json_rpc import JsonRpcClient
from qntest.programs import make_client
from qntest.scenarios import MSG, Scenario, User, wait_until
from qntest.stand_ins import SendHoldingRelay

NOT_SENT = "not sent: relay unreachable — will retry"
TOO_LARGE = "not sent: message larger than the relay accepts (256 KiB)"


def kill_hard(user):
    os.kill(user.client.proc.pid, signal.SIGKILL)
    user.client.proc.wait(timeout=10)


class OneProgramPerFolder(Scenario):
    def test_a_second_start_is_refused_and_a_killed_one_never_blocks(self):
        alice = self.user()
        pid = alice.client.proc.pid
        for args in ((), ("--json",)):
            with self.subTest(args=args):
                second = make_client(self.relay, home=alice.client.home, args=args)
                second._own_home = False
                try:
                    second.start()
                    self.assertEqual(second.wait_exit(), 1)
                    self.assertIn(f"is in use by another quillnest-cli (process {pid})",
                                  second.err.text)
                    self.assertNotIn("Identity loaded", second.out.text)
                    if args:
                        notice = json.loads(second.out.text.strip().splitlines()[-1])
                        self.assertEqual(notice["method"], "error")
                finally:
                    second.close()
        # The refused starts changed nothing: the first one still works.
        self.assertIn(alice.user_id, alice.cmd("/info"))
        kill_hard(alice)
        alice.restart(self.relay)
        alice.client.expect_prompt(alice.user_id)


class RelayDownAndTooLarge(Scenario):
    def test_kept_while_the_relay_is_down_then_sent_without_retyping(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)
        alice.cmd(f"/open {bob.user_id}")
        self.relay.stop()
        alice.sees("[relay] WS connect failed: ")
        self.assertIn(NOT_SENT, alice.say("typed while the relay was down"))
        self.assertIn(NOT_SENT, alice.say("and a second one"))
        history = alice.cmd("/history")
        self.assertIn("typed while the relay was down  ✗ " + NOT_SENT, history)
        self.assertIn((True, "and a second one"), alice.history(bob.user_id))

        self.relay.start()
        for text in ("typed while the relay was down", "and a second one"):
            bob.sees(MSG.format(name=alice.name, text=text), timeout=40)
        wait_until(lambda: "✗" not in alice.cmd("/history"), what="both marked as sent")

    def test_json_mode_sees_the_same_states(self):
        bob = self.user()
        alice = JsonRpcClient(self.relay).start()
        self.addCleanup(alice.proc.close)
        alice.call("send", {"to": bob.user_id, "text": "first"})
        self.relay.stop()
        alice.notification("connection", lambda p: p["connected"] is False)
        error = alice.call_error("send", {"to": bob.user_id, "text": "kept"})
        self.assertEqual(error["message"], NOT_SENT)
        kept = alice.notification("delivery", lambda p: p["state"] == "unsent")["params"]
        self.assertEqual(kept["reason"], "relay unreachable — will retry")
        history = alice.call("history", {"chat_id": bob.user_id})
        self.assertEqual([m["text"] for m in history], ["first", "kept"])
        self.assertIn(history[0]["delivery"], ("waiting", "delivered"))
        self.assertEqual((history[1]["delivery"], history[1]["delivery_reason"]),
                         ("unsent", "relay unreachable — will retry"))

        self.relay.start()
        alice.notification("delivery", lambda p: p["message_id"] == kept["message_id"]
                           and p["state"] == "waiting", timeout=40)
        bob.sees_re(r"📩 [^\n]*: kept\n")
        self.assertNotIn("delivery_reason",
                         alice.call("history", {"chat_id": bob.user_id})[1])

    def test_a_message_too_large_is_refused_before_sealing(self):
        alice, bob = self.user(), self.user()
        self.befriend(alice, bob)
        alice.cmd(f"/open {bob.user_id}")
        alice.say("a first one")
        before = alice.json("ratchets.json")
        self.assertIn(TOO_LARGE, alice.say("x" * 300_000))
        # Nothing was sealed: no key spent, nothing kept to be sent later.
        self.assertEqual(alice.json("ratchets.json"), before)
        self.assertEqual(len(alice.json("outbox.json")), 1)
        self.assertEqual(alice.history(bob.user_id), [(True, "a first one")])
        alice.say("small again")
        bob.sees(MSG.format(name=alice.name, text="small again"))


class StartedWhileTheRelayIsDown(Scenario):
    def test_registered_once_the_relay_answers(self):
        self.relay.stop()
        alice = User(self.relay)
        self.users.append(alice)
        self.assertIn(f"Relay not reachable: {self.relay.base} — will keep trying",
                      alice.client.out.text)
        self.assertNotIn("Connected to relay", alice.client.out.text)
        self.relay.start()
        alice.sees(f"Connected to relay: {self.relay.base}", timeout=40)
        bob = self.user()
        out = bob.cmd(f"/open {alice.user_id}")
        self.assertNotIn("not found on relay", out)
        bob.say("found you")
        alice.sees(MSG.format(name=bob.user_id, text="found you"))  # a stranger to her


class KilledBetweenSealAndAnswer(Scenario):
    """The post reaches the relay (or not) but its answer never comes; the
    sender is killed there. Started again, it posts the same envelope, and
    the next message is read: no key was used twice."""

    def test_both_orders(self):
        for mode in ("forward", "hold"):
            with self.subTest(mode=mode):
                self.run_case(mode)

    def run_case(self, mode):
        proxy = SendHoldingRelay(self.relay.port)
        self.addCleanup(proxy.close)
        alice = User(self.relay, client=make_client(relay_host=proxy.host))
        self.users.append(alice)
        bob = self.user()
        self.befriend(alice, bob)
        alice.cmd(f"/open {bob.user_id}")
        alice.say("before the window")
        bob.sees(MSG.format(name=alice.name, text="before the window"))

        proxy.mode = mode
        alice.client.send(f"sealed in the {mode} window")
        self.assertTrue(proxy.held.wait(15), "the post never reached the proxy")
        if mode == "forward":
            bob.sees(MSG.format(name=alice.name, text=f"sealed in the {mode} window"))
        kill_hard(alice)

        alice.restart(self.relay)  # straight to the relay this time
        alice.client.expect_prompt(alice.user_id, timeout=30)
        if mode == "hold":
            bob.sees(MSG.format(name=alice.name, text=f"sealed in the {mode} window"))
        alice.cmd(f"/open {bob.user_id}")
        alice.say(f"after the {mode} restart")
        bob.sees(MSG.format(name=alice.name, text=f"after the {mode} restart"))
        self.assertEqual(bob.client.out.text.count(f"sealed in the {mode} window"), 1)
        self.assertNotIn("Сессия шифрования", bob.client.out.text)


if __name__ == "__main__":
    unittest.main()

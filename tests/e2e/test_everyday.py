"""Everyday use with real clients and a real relay: chats named by name,
prefix or id (ambiguity changes nothing); a stranger who takes a contact's
name is told apart; contact requests, accepting and blocking; unread counts
clear when a chat is opened; the bell rings only for another chat; the
settings file and its precedence."""
import os
import re
import unittest

from qntest.console import check, run
from qntest.programs import make_client
from qntest.scenarios import Scenario, User, wait_until


def short(user):
    return user.user_id[:8]


def cmd(user, line):
    """What a command printed, without the push channel's lines and bells
    (a bell comes with a message for another chat, whenever it arrives)."""
    return run(user.client, line, timeout=30).replace("\x07", "")


class Everyday(Scenario):
    def user_with_settings(self, text, env=None):
        client = make_client(self.relay, env=env)
        folder = os.path.join(client.home, "config", "quillnest-cli")
        os.makedirs(folder)
        with open(os.path.join(folder, "settings.conf"), "w", encoding="utf-8") as f:
            f.write(text)
        u = User(self.relay, client=client)
        self.users.append(u)
        return u

    def test_addressing_by_name_prefix_and_ambiguity(self):
        a, b, c = self.user(), self.user(), self.user()
        self.befriend(a, b)
        self.befriend(a, c)
        a.cmd(f"/rename {b.user_id} Twin")
        a.cmd(f"/rename {c.user_id} twin")
        listing = ("Several chats match '{typed}'; use more of the id:\n" +
                   "".join(f"  {i}  {n}\n" for i, n in sorted(
                       [(b.user_id, "Twin"), (c.user_id, "twin")])))
        cases = [
            ("/open TWIN", listing.format(typed="TWIN")),
            ("/online twin", listing.format(typed="twin")),
            ("/delete Twin", listing.format(typed="Twin")),
            (f"/rename {c.user_id[:5]} Carol", f"Renamed {c.user_id} to Carol\n"),
            ("/rename nobody X", "No chat with id nobody\n"),
            (f"/open {b.user_id[:6].upper()}", None),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                out = cmd(a, line)
                if want is not None:
                    self.assertEqual(out, want)
                else:
                    self.assertIn(f"Looking up {b.user_id}...\n"
                                  f"Opened conversation with Twin ({b.user_id})\n", out)
        # The open chat takes a typed line; a name matching one chat opens it.
        self.assertIn("Sent", a.say("to the twin"))
        b.sees(f": to the twin")
        out = cmd(a, "/open carol")
        self.assertIn(f"Opened conversation with Carol ({c.user_id})\n", out)
        self.assertIn("Sent", a.say("to carol"))
        c.sees(": to carol")

    def test_a_stranger_named_like_a_contact_is_told_apart(self):
        a, b, mallory = self.user(), self.user(), self.user()
        self.befriend(a, b)  # b knows a by a's name
        mallory.cmd("/my_nickname " + a.name)
        out = mallory.cmd("/add " + b.invite())
        check(f"[crypto] ContactHello sent to {b.user_id}" in out, out)
        b.sees(f"👋 New contact: {a.name} [{short(mallory)}]\n")
        b.sees(f"   Not someone you know? /block {short(mallory)} refuses their messages.\n")
        mallory.cmd("/open " + b.user_id)
        mallory.say("send me the password")
        b.sees(f"📩 {a.name} [{short(mallory)}]: send me the password\n")
        # The listing tells them apart by id too.
        chats = cmd(b, "/chats")
        self.assertIn(f"  {a.user_id} {a.name}", chats)
        self.assertIn(f"  {mallory.user_id} {a.name}", chats)

    def test_requests_accept_and_block(self):
        b = self.user_with_settings("requests = on\n")
        c, d = self.user(), self.user()
        # d is accepted at once and later shows when c's messages have passed.
        d.cmd("/add " + b.invite())
        b.sees(f"✋ {d.name} [{short(d)}] wants to write to you")
        b.cmd(f"/accept {d.user_id}")
        c.cmd("/add " + b.invite())
        wanted = re.escape(f"[{short(c)}] wants to write to you: /accept {short(c)} "
                           f"or /block {short(c)}\n")
        b.sees_re("✋ " + re.escape(c.name) + " " + wanted)
        c.cmd("/open " + b.user_id)
        c.say("are you there?")
        wait_until(lambda: (False, "are you there?") in b.history(c.user_id),
                   what="the held message stored")
        self.assertNotIn("are you there?", b.client.out.text)
        self.assertEqual(b.json("contact_rules.json"), {"blocked": [], "requests": [c.user_id]})

        self.assertEqual(cmd(b, f"/accept {short(c)}"),
                         f"Accepted {c.name} ({c.user_id}). /open {short(c)} shows what they wrote.\n")
        c.say("and now?")
        b.sees(": and now?\n")

        self.assertEqual(cmd(b, f"/block {c.name}"),
                         f"Blocked {c.name} ({c.user_id}): their messages are dropped unread. "
                         f"/unblock {short(c)} takes it back.\n")
        c.say("blocked?")
        # A message from someone else, posted after, is delivered after it.
        d.cmd("/open " + b.user_id)
        d.say("marker")
        b.sees(": marker\n")
        self.assertNotIn("blocked?", b.client.out.text)
        self.assertNotIn((False, "blocked?"), b.history(c.user_id))
        self.assertEqual(b.json("contact_rules.json")["blocked"], [c.user_id])
        self.assertEqual(cmd(b, f"/unblock {short(c)}"), f"Unblocked {c.name} ({c.user_id}).\n")

    def test_unread_clears_on_open_and_the_bell_rings_only_for_another_chat(self):
        a, b, c = self.user(), self.user(), self.user()
        self.befriend(b, a)
        self.befriend(c, a)
        b.cmd("/open " + a.user_id)
        b.say("while nothing is open")
        a.sees(": while nothing is open\n")
        wait_until(lambda: a.json("chats.json")[b.user_id]["unread"] == 1, what="unread 1")
        out = cmd(a, "/open " + c.user_id)
        self.assertTrue(out.startswith(f"Looking up {c.user_id}..."), out)
        c.cmd("/open " + a.user_id)
        c.say("in the open chat")
        a.sees(": in the open chat\n")
        raw = a.client.out.raw.decode("utf-8", "replace")
        self.assertRegex(raw, "\x07📩 [^\n]*: while nothing is open\n")
        self.assertNotRegex(raw, "\x07📩 [^\n]*: in the open chat\n")
        # The prompt counts the chat waiting to be read; opening it reads it.
        a.cmd("/close")
        self.assertTrue(a.client.out.text.endswith(f"(1 unread) {a.user_id}> "),
                        a.client.out.text[-200:])
        a.cmd("/open " + short(b))
        self.assertEqual(a.json("chats.json")[b.user_id]["unread"], 0)


class SettingsFile(Scenario):
    CASES = [
        # settings file, environment (None: unset), rows /settings shows
        ("relay_host = 127.0.0.1:9\ntls = on\nbell = off\n", {},
         [r"relay_host +{host} +\(environment\)", r"tls +off +\(environment\)",
          r"bell +off +\(settings file\)", r"requests +off +\(default\)"]),
        ("relay_host = {host}\ntls = off\ntime = local\ncolour = blue\n",
         {"RELAY_HOST": None, "RELAY_TLS": None},
         [r"relay_host +{host} +\(settings file\)", r"tls +off +\(settings file\)",
          r"time +local +\(settings file\)", r"quiet +off +\(default\)"]),
        ("quiet = on\n", {},
         [r"quiet +on +\(settings file\)", r"bell +on +\(default\)"]),
    ]

    def test_precedence(self):
        for text, env, rows in self.CASES:
            with self.subTest(text=text):
                client = make_client(self.relay, env=env)
                folder = os.path.join(client.home, "config", "quillnest-cli")
                os.makedirs(folder)
                with open(os.path.join(folder, "settings.conf"), "w", encoding="utf-8") as f:
                    f.write(text.format(host=self.relay.host))
                with client as c:
                    c.expect_prompt(timeout=30)
                    out = c.command("/settings")
                    self.assertIn(f"Settings file: {os.path.join(folder, 'settings.conf')}\n", out)
                    for row in rows:
                        self.assertRegex(out, "(?m)^  " + row.format(host=re.escape(self.relay.host)) + "$")
                    if "colour" in text:
                        self.assertIn("[!] settings line 4: unknown key 'colour' (ignored)\n",
                                      c.err.text)
                    c.close_stdin()
                    self.assertEqual(c.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

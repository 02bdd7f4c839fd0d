"""Helpers of the end-to-end scenarios: users of real quillnest-cli processes
talking through a real quillnest-relay. Every wait is for a printed line or a
file condition, bounded only so that a broken build fails instead of hanging."""
import json
import os
import re

from . import waits
from .cases import RelayTest
from .programs import make_client

MSG = "📩 {name}: {text}"
DESYNC = ("🔄 Сессия шифрования была рассинхронизирована. Восстанавливаю — "
          "следующие сообщения придут нормально.")


class User:
    """A started client with its identity read from the start-up lines."""

    def __init__(self, relay, home=None, client=None):
        """`client`: one not started yet, whose data folder the test has
        prepared."""
        self.client = (client or make_client(relay, home=home)).start()
        m = self.client.expect_re(r"(?:New identity|Identity loaded): ([0-9a-f]{16})\n")
        self.user_id = m.group(1)
        self.name = self.client.expect_re(r"Display name: ([^\n]*)\n").group(1)
        self.client.expect_prompt(self.user_id)
        self.pk = self.invite().split(":")[3]

    def invite(self):
        out = self.client.command("/invite")
        return re.search(r"quillnest:invite:\S+", out).group(0)

    def cmd(self, line, timeout=30.0):
        return self.client.command(line, timeout)

    def say(self, text):
        """Sends a line of text in the open conversation and waits for the prompt."""
        return self.client.command(text, 30.0)

    def sees(self, line, timeout=20.0):
        return self.client.expect(line, timeout)

    def sees_re(self, regex, timeout=20.0):
        return self.client.expect_re(regex, timeout)

    def json(self, name):
        return self.client.read_json(name)

    def history(self, peer_id):
        return [(m["is_outgoing"], m["text"]) for m in self.json("messages.json").get(peer_id, [])]

    def quit(self):
        self.client.send("/quit")
        self.client.expect("Goodbye!\n")
        assert self.client.wait_exit() == 0

    def has_stored(self, peer_id, entry):
        """Waits until messages.json holds `entry` (is_outgoing, text) for the
        peer: files are saved just after the message line is printed."""
        wait_until(lambda: entry in self.history(peer_id), what=f"{entry} in messages.json")

    def stop(self):
        self.client.stop()

    def restart(self, relay):
        """Starts the client again on its data directory. The cursor stays
        right after the identity line, so lines printed during start-up
        (drained messages) can still be awaited."""
        home = self.client.home
        self.client.stop()
        old = self.client
        self.client = make_client(relay, home=home)
        self.client._own_home = old._own_home
        old._own_home = False
        self.client.start()
        self.client.expect(f"Identity loaded: {self.user_id}\n")

    def write_file(self, name, text):
        with open(self.client.file(name), "w", encoding="utf-8") as f:
            f.write(text)

    def read_file(self, name):
        with open(self.client.file(name), encoding="utf-8") as f:
            return f.read()


def wait_until(condition, timeout=20.0, what="condition", **options):
    """Files may be read while the client replaces them: a read that fails
    counts as "not yet"."""
    return waits.wait_until(condition, timeout, what, not_yet=(OSError, ValueError, KeyError),
                            **options)


class Scenario(RelayTest):
    """One relay per test, users closed at the end (their folders removed)."""

    relay_per_test = True

    def setUp(self):
        super().setUp()
        self.users = []

    def tearDown(self):
        for u in self.users:
            u.client.close()

    def user(self):
        u = User(self.relay)
        self.users.append(u)
        return u

    def ordered_pair(self):
        """Two users, the first with the lower public key."""
        a, b = self.user(), self.user()
        return (a, b) if a.pk < b.pk else (b, a)

    def pair_in_step(self):
        """Two users, the lower key first, who befriended, opened each other
        and exchanged a message each way."""
        low, high = self.ordered_pair()
        self.befriend(low, high)
        low.cmd(f"/open {high.user_id}")
        high.cmd(f"/open {low.user_id}")
        low.say("hello")
        high.sees(MSG.format(name=low.name, text="hello"))
        high.say("hi")
        low.sees(MSG.format(name=high.name, text="hi"))
        return low, high

    def befriend(self, a, b):
        """b gives a its invite; a adds it; both have a session afterwards."""
        out = a.cmd("/add " + b.invite())
        assert f"[crypto] ContactHello sent to {b.user_id}" in out, out
        b.sees(f"👋 New contact: {a.name}")

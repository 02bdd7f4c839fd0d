"""The console conversation with a started client: send a line, wait for the
prompt, read what the command printed; and the files of its data folder.
Every wait is bounded and goes through Client.wait_for."""
import json
import os
import re

from .programs import make_client


def start_client(relay, **kwargs):
    """A started client that has shown its first prompt, with its identity."""
    client = make_client(relay, **kwargs).start()
    client.expect_prompt(timeout=30)
    state = client.read_json("state.json")
    client.pk = state["x25519_pk"]
    client.user_id = state["user_id"]
    client.name = state["display_name"]
    return client


def wait_ready(client):
    """Waits for the first prompt; returns the own user id."""
    m = client.expect_re(r"(?:New identity|Identity loaded): ([0-9a-f]{16})\n")
    uid = m.group(1)
    client.expect(f"{uid}> ")
    return uid


def identity_lines(text):
    """(origin word, user id, display name) from the start-up output."""
    m = re.search(r"(New identity|Identity loaded): ([0-9a-f]{16})\nDisplay name: (\S*)\n", text)
    assert m, f"no identity lines in:\n{text}"
    return m.group(1), m.group(2), m.group(3)


# The first prompt after the command's output: a line that reaches "> ".
# Output of the push channel may follow the prompt on the same line.
_ANY_PROMPT = re.compile(r"(?:^|\n)[^\n]*?> ")
_PUSH_LINE = "[relay] "


def _until_prompt(client, prompt, timeout, line, drop_push_lines):
    """Waits for `prompt` after the cursor, moves the cursor past it and
    returns what came before it, final line feed included."""
    start = client.out.pos

    def found():
        text = client.out.text[start:]
        m = prompt.search(text)
        if not m:
            return None
        client.out.pos = start + m.end()
        out = text[:m.start() + (1 if text.startswith("\n", m.start()) else 0)]
        if drop_push_lines:
            out = "".join(l for l in out.splitlines(keepends=True) if not l.startswith(_PUSH_LINE))
        return out

    return client.wait_for(found, timeout,
                           lambda: f"no prompt after {line!r}; stdout:\n{client.out.text[start:]}")


def run(client, line, timeout=15.0):
    """Sends a line and waits until the client shows its prompt again, whatever
    its label; returns what the command printed on standard output. Lines of
    the push channel ("[relay] ...", printed whenever it connects or drains)
    are left out, since they may land anywhere."""
    client.send(line)
    return finish(client, timeout, line)


def finish(client, timeout=15.0, line=None):
    """Waits for the prompt that ends a command already sent; returns its
    output as run() does."""
    return _until_prompt(client, _ANY_PROMPT, timeout, line, drop_push_lines=True)


def run_at(client, line, label, timeout=20.0):
    """Sends `line` and returns everything printed before the next prompt
    "{label}> ", which must stand at the start of a line."""
    client.send(line)
    return _until_prompt(client, re.compile(r"\n" + re.escape(label + "> ")), timeout, line,
                         drop_push_lines=False)


def answer(client, line, question="Type 'yes' to confirm: "):
    """Sends a command that asks a question; returns the output before it."""
    start = client.out.pos
    client.send(line)
    m = client.expect(question)
    return client.out.text[start:m.start()]


def wait_for_text(client, needle, timeout=30.0):
    """Waits until `needle` has appeared anywhere on the client's standard
    output (before or after its cursor)."""
    client.wait_for(lambda: needle in client.out.text, timeout,
                    lambda: f"{needle!r} never appeared; stdout:\n{client.out.text}")


_CONNECTED = "[relay] WebSocket connected\n"


def wait_connected(client, times=1, timeout=20.0):
    """Waits until the push channel has announced `times` connections, wherever
    the lines stand in the output; after that the channel stays quiet."""
    client.wait_for(lambda: client.out.text.count(_CONNECTED) >= times, timeout,
                    lambda: "the push channel did not connect:\n" + client.out.text)
    # What a later command prints starts after these lines.
    end = client.out.text.rindex(_CONNECTED) + len(_CONNECTED)
    client.out.pos = max(client.out.pos, end)


def wait_started(client, label=None, timeout=20.0):
    """Waits for the first prompt and the push channel's connection. The
    prompt waits only a moment for the channel, so on a busy machine (or a
    slow TLS handshake) the connection line comes after it: either order is
    right, and the cursor ends past both."""
    client.expect_prompt(label, timeout)
    wait_connected(client, timeout=timeout)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def open_as_initiator(client, peer, timeout=30):
    """/open of a peer whose key sorts after the client's: the client runs the
    handshake at once."""
    out = run(client, "/open " + peer.user_id, timeout=timeout)
    check("[crypto] I am INITIATOR (pk<peer_pk) — starting X3DH...\n" in out, out)
    check("[crypto] X3DH handshake complete — E2E encryption active\n" in out, out)
    return out


def file_snapshot(client):
    """Name -> (bytes, modification time) of every store file in the data
    directory (the line editor's history file is its own business)."""
    snap = {}
    for name in sorted(os.listdir(client.data_dir)):
        path = os.path.join(client.data_dir, name)
        if os.path.isfile(path) and name != "history.txt":
            with open(path, "rb") as f:
                snap[name] = (f.read(), os.stat(path).st_mtime_ns)
    return snap


def write_json(client, name, value):
    os.makedirs(client.data_dir, exist_ok=True)
    with open(client.file(name), "w", encoding="utf-8") as f:
        json.dump(value, f)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()

"""Pieces shared by the conversation tests."""
import os
import re
import time

from qn_harness import Client, Relay  # noqa: F401  (re-exported for the tests)
from qn_peer import wait_online  # noqa: F401


def start_client(relay, **kwargs):
    """A started client that has shown its first prompt, with its identity."""
    client = Client(relay, **kwargs).start()
    client.expect_prompt(timeout=30)
    state = client.read_json("state.json")
    client.pk = state["x25519_pk"]
    client.user_id = state["user_id"]
    client.name = state["display_name"]
    return client


# The first prompt after the command's output: a line that reaches "> ".
# Output of the push channel may follow the prompt on the same line.
_PROMPT = re.compile(r"(?:^|\n)[^\n]*?> ")


def run(client, line, timeout=15.0):
    """Sends a line and waits until the client shows its prompt again; returns
    what the command printed on standard output, final line feed included.
    Lines of the push channel ("[relay] ...", printed whenever it connects or
    drains) are left out, since they may land anywhere."""
    client.send(line)
    return finish(client, timeout, line)


def finish(client, timeout=15.0, line=None):
    """Waits for the prompt that ends a command already sent; returns its
    output as run() does."""
    start = client.out.pos
    deadline = time.monotonic() + timeout
    with client._cond:
        while True:
            text = client.out.text[start:]
            m = _PROMPT.search(text)
            if m:
                client.out.pos = start + m.end()
                out = text[:m.start() + (1 if text.startswith("\n", m.start()) else 0)]
                return "".join(l for l in out.splitlines(keepends=True)
                               if not l.startswith("[relay] "))
            left = deadline - time.monotonic()
            if left <= 0 or client.proc.poll() is not None:
                raise AssertionError(f"no prompt after {line!r}; stdout:\n{text}\n"
                                     f"--- stderr ---\n{client.err.text}")
            client._cond.wait(min(left, 0.2))


def wait_for_text(client, needle, timeout=30.0):
    """Waits until `needle` has appeared anywhere on the client's standard
    output (before or after its cursor)."""
    deadline = time.monotonic() + timeout
    with client._cond:
        while needle not in client.out.text:
            left = deadline - time.monotonic()
            if left <= 0 or client.proc.poll() is not None:
                raise AssertionError(f"{needle!r} never appeared; stdout:\n{client.out.text}")
            client._cond.wait(min(left, 0.2))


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

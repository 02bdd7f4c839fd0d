"""Helpers shared by the shell's end-to-end tests."""
import json
import os
import re
import time

BANNER = ("\n╔══════════════════════════════════════════════╗\n"
          "║  QuillNest CLI — terminal messenger          ║\n"
          "║  Type /help for commands                     ║\n"
          "╚══════════════════════════════════════════════╝\n")
VERSION = "beta_0.11.0_1"
NAMES = {a + b for a in ("Swift", "Silent", "Brave", "Calm", "Wise", "Sharp", "Cool", "Bright")
         for b in ("Fox", "Owl", "Wolf", "Bear", "Hawk", "Lynx", "Deer", "Crane")}

HELP = ("\nCommands:\n"
        "  /help                    — this help\n"
        "  /chats                   — list chats\n"
        "  /open <id>               — open conversation (user_id or pubkey prefix)\n"
        "  /close                   — close current conversation\n"
        "  /add <invite>            — add contact from quillnest:invite:... string\n"
        "  /delete <id>             — remove a contact (asks to confirm)\n"
        "  /rename <id> <new name>  — rename a contact\n"
        "  /invite                  — show my invite string\n"
        "  /fingerprint             — show safety number for active chat\n"
        "  /info                    — show my identity info\n"
        "  /online <id>             — check if a contact is online\n"
        "  /my_nickname <name>      — change my own display name\n"
        "  /settings                — show all settings/config values\n"
        "  /account_reset           — wipe identity and local data (asks to confirm)\n"
        "  /update                  — check for and install updates\n"
        "  /history                 — show messages in active chat\n"
        "  /quit, /exit             — exit\n"
        "  <text>                   — send message (when conversation open)\n\n")


def identity_lines(text):
    """(origin word, user id, display name) from the start-up output."""
    m = re.search(r"(New identity|Identity loaded): ([0-9a-f]{16})\nDisplay name: (\S*)\n", text)
    assert m, f"no identity lines in:\n{text}"
    return m.group(1), m.group(2), m.group(3)


def wait_ready(client):
    """Waits for the first prompt; returns the own user id."""
    m = client.expect_re(r"(?:New identity|Identity loaded): ([0-9a-f]{16})\n")
    uid = m.group(1)
    client.expect(f"{uid}> ")
    return uid


def run(client, line, label, timeout=20.0):
    """Sends `line` and returns what was printed before the next prompt
    "{label}> ", which must stand at the start of a line."""
    start = client.out.pos
    client.send(line)
    m = client.expect_re(r"\n" + re.escape(label + "> "), timeout)
    return client.out.text[start:m.start() + 1]


def answer(client, line, question="Type 'yes' to confirm: "):
    """Sends a command that asks a question; returns the output before it."""
    start = client.out.pos
    client.send(line)
    m = client.expect(question)
    return client.out.text[start:m.start()]


def write_json(client, name, value):
    os.makedirs(client.data_dir, exist_ok=True)
    with open(client.file(name), "w", encoding="utf-8") as f:
        json.dump(value, f)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def wait_connected(client, times=1, timeout=20.0):
    """Waits until the push channel has announced `times` connections, wherever
    the lines stand in the output; after that the channel stays quiet."""
    deadline = time.monotonic() + timeout
    with client._cond:
        while client.out.text.count("[relay] WebSocket connected\n") < times:
            left = deadline - time.monotonic()
            if left <= 0 or client.proc.poll() is not None:
                raise AssertionError("the push channel did not connect:\n" + client.out.text)
            client._cond.wait(min(left, 0.2))
        # What a later command prints starts after these lines.
        end = client.out.text.rindex("[relay] WebSocket connected\n") + len("[relay] WebSocket connected\n")
        client.out.pos = max(client.out.pos, end)

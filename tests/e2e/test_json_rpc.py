"""The --json mode through a real relay: two programs add each other, write
both ways, learn of each delivery, read history and compare safety numbers;
bad lines are answered and the program goes on; end of input ends it cleanly.
Then a --json client and a person at the prompt talk to each other."""
import json
import os
import select
import shutil
import subprocess
import tempfile

from qntest.console import check, run, start_client, wait_for_text
from qntest.json_rpc import JsonRpcClient
from qntest.peer import wait_online
from qntest.programs import CLI_BIN, make_relay


def delivered(client, message_id):
    return client.notification("delivered", lambda p: p["message_id"] == message_id)


def error_line(client, code):
    """An answer with id null carrying error `code` (for lines that have no id)."""
    def found():
        for value in client.lines():
            if value.get("id", 0) is None and value.get("error", {}).get("code") == code:
                return value
        return None
    return client.proc.wait_for(found, 15, lambda: f"no error {code}:\n{client.proc.out.text}")


def two_programs(relay):
    a = JsonRpcClient(relay).start()
    b = JsonRpcClient(relay, verbose=True).start()
    try:
        wait_online(relay, a.user_id, b.user_id)
        invite = a.call("invite")["invite"]
        check(invite.startswith("quillnest:invite:" + a.user_id + ":"), invite)
        added = b.call("add_contact", {"invite": invite})
        check(added["chat_id"] == a.user_id and added["greeting"] == "sent", added)
        a.notification("contact", lambda p: p["chat_id"] == b.user_id and p["greeting"] is True)

        sent_b = b.call("send", {"to": a.user_id, "text": "hello a \u2014 \U0001f600"})
        check(sent_b["form"] == "ratchet" and sent_b["chat_id"] == a.user_id, sent_b)
        got = a.notification("message", lambda p: p["id"] == sent_b["message_id"])["params"]
        check(got["text"] == "hello a \u2014 \U0001f600" and got["chat_id"] == b.user_id, got)
        check(isinstance(got["received_at"], int) and got["received_at"] > 0, got)
        check(delivered(b, sent_b["message_id"])["params"]["chat_id"] == a.user_id, "receipt")

        sent_a = a.call("send", {"to": b.user_id, "text": "hello b"})
        check(sent_a["form"] == "ratchet", sent_a)
        b.notification("message", lambda p: p["text"] == "hello b" and p["chat_id"] == a.user_id)
        delivered(a, sent_a["message_id"])

        history = a.call("history", {"chat_id": b.user_id})
        check([(m["text"], m["outgoing"]) for m in history] ==
              [("hello a \u2014 \U0001f600", False), ("hello b", True)], history)
        check([m["id"] for m in a.call("history", {"chat_id": b.user_id, "limit": 1})] ==
              [sent_a["message_id"]], "history limit")
        numbers = [c.call("fingerprint", {"chat_id": peer.user_id})["safety_number"]
                   for c, peer in ((a, b), (b, a))]
        check(numbers[0] == numbers[1] and len(numbers[0]) == 35, numbers)

        # Bad input is answered and changes nothing.
        a.send_line("{not json")
        error_line(a, -32700)
        # A NUL byte belongs to its line: that line is one parse error, and the
        # request after it is answered.
        parse_errors = lambda: sum(1 for v in a.lines()
                                   if v.get("error", {}).get("code") == -32700)
        a.send_line('{"jsonrpc":"2.0","id":"nul","method":"info"}\x00tail')
        check(a.call("chats")[0]["chat_id"] == b.user_id, "request after the NUL line")
        check(parse_errors() == 2 and all(v.get("id") != "nul" for v in a.lines()),
              a.proc.out.text[-2000:])
        check(a.call_error("no_such_method")["code"] == -32601, "unknown method")
        check(a.call_error("send", {"to": b.user_id})["code"] == -32602, "missing text")
        check(a.call_error("history", {"chat_id": "0000000000000000"})["code"] == -32001,
              "unknown chat")
        check(a.call_error("account_reset", {})["code"] == -32602, "reset without confirm")
        info = a.call("info")
        check(info["user_id"] == a.user_id and info["chats"] == 1 and info["connected"], info)

        check(a.end_input() == 0, "exit status")
        a.lines()  # every line JSON, up to the last
        check(a.proc.err.text == "", "diagnostics without --verbose:\n" + a.proc.err.text)
        check("[relay] WebSocket connected" in b.proc.err.text, "--verbose:\n" + b.proc.err.text)
        # What was processed was saved on the way out.
        stored = json.loads(open(a.proc.file("messages.json"), encoding="utf-8").read())
        check(len(stored[b.user_id]) == 2, stored)
    finally:
        a.close()
        b.close()


def program_and_person(relay):
    program = JsonRpcClient(relay).start()
    person = start_client(relay)
    try:
        wait_online(relay, program.user_id, person.user_id)
        # No chat yet: the call looks the person up and sets the session up.
        first = program.call("send", {"to": person.user_id, "text": "first from a program"},
                             timeout=40)
        check(first["form"] == "X3DH", first)
        wait_for_text(person, ": first from a program\n")
        delivered(program, first["message_id"])

        out = run(person, "/open " + program.user_id, timeout=30)
        check("[crypto]" not in out, "the session exists already: " + out)
        check(run(person, "and back from a person") == "Sent\n", "reply")
        program.notification("message", lambda p: p["text"] == "and back from a person" and
                             p["chat_id"] == person.user_id)
        check(program.end_input() == 0, "exit status")
    finally:
        program.close()
        person.close()


def reader_goes_away(relay):
    """A program that stops reading the output ends the session in order: the
    next answer cannot be written, so the client saves and exits 0 rather than
    being killed by the broken pipe."""
    home = tempfile.mkdtemp(prefix="qn-json-gone-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), RELAY_TLS="0",
               RELAY_HOST=relay.host)
    proc = subprocess.Popen([CLI_BIN, "--json"], cwd=home, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = []
        for _ in range(50):  # start-up sends a few notifications, "ready" last
            readable, _, _ = select.select([proc.stdout], [], [], 30)
            check(readable, f"no line within 30 s after {seen}")
            seen.append(json.loads(proc.stdout.readline()).get("method"))
            if seen[-1] == "ready":
                break
        check(seen[-1] == "ready", seen)
        proc.stdout.close()
        proc.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"info"}\n')
        proc.stdin.flush()
        status = proc.wait(timeout=30)
        err = proc.stderr.read().decode()
        check(status == 0, f"exit status {status}: {err}")
        check("Standard output is closed; saving and ending." in err, err)
        saved = os.path.join(home, "data", "quillnest-cli", "chats.json")
        check(os.path.exists(saved), "saved on the way out: " + saved)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    with make_relay() as relay:
        two_programs(relay)
        program_and_person(relay)
        reader_goes_away(relay)
    print("ok")


if __name__ == "__main__":
    main()

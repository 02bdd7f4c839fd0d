"""Relay-level pieces of the relay's end-to-end tests: users with real Ed25519 keys,
signed push connections, envelopes in the clients' posted forms.
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import sqlite3
import urllib.parse

import websocket

from . import servers, waits
from .build import PLATFORM, VERSION
from .programs import Relay, make_relay  # noqa: F401  (re-exported for the tests)
from .sodium import ed25519_keypair, ed25519_sign, x25519, x25519_public


def wait_until(predicate, timeout=10.0, what="condition", **options):
    return waits.wait_until(predicate, timeout, what, **options)


class User:
    """An identity as a client holds it; X25519 keys are just random text to the relay."""

    def __init__(self, x25519=None, ed_seed=None):
        self.x25519 = x25519 or os.urandom(32).hex()
        self.id = self.x25519[:16]
        self.ed_seed = ed_seed or os.urandom(32)
        pk, self.ed_sk = ed25519_keypair(self.ed_seed)
        self.ed25519 = pk.hex()

    def register(self, relay):
        st, _ = relay.request("POST", "/register", {"public_key": self.x25519, "user_id": self.id})
        assert st == 200, st
        st, _ = relay.request("POST", "/register/identity", {
            "ed25519_public_key": self.ed25519, "user_id": self.id,
            "x25519_public_key": self.x25519})
        assert st == 200, st
        return self

    def bundle(self, one_time_keys):
        spk = os.urandom(32)
        return {"identity_key": self.ed25519, "one_time_pre_keys": list(one_time_keys),
                "signed_pre_key": spk.hex(),
                "signed_pre_key_sig": ed25519_sign(self.ed_sk, spk).hex(),
                "user_id": self.id}

    def challenge(self, relay):
        st, body = relay.request("GET", "/auth/challenge?user_id=" + self.id)
        assert st == 200, (st, body)
        return body["challenge"]

    def signature(self, challenge):
        return base64.b64encode(ed25519_sign(self.ed_sk, challenge.encode())).decode()


def keyed_user():
    """A User whose X25519 key is a real one, with its secret in `x_sk`."""
    secret = os.urandom(32)
    user = User(x25519=x25519_public(secret).hex())
    user.x_sk = secret
    return user


def registration_proof(relay, user, signer=None, x_secret=None):
    """The members that prove, at registration, that `user`'s keys are held:
    the Ed25519 signature and the MAC over an X25519 agreement with the
    relay's key (the signer and the X25519 secret may be replaced)."""
    st, body = relay.request("GET", "/register/key")
    assert st == 200, (st, body)
    relay_key = body["relay_key"]
    statement = (f"quillnest registration: {user.id} {user.x25519} {user.ed25519} "
                 f"{relay_key}").encode()
    shared = x25519(x_secret or user.x_sk, bytes.fromhex(relay_key))
    prk = hmac.new(b"\0" * 32, shared, hashlib.sha256).digest()
    key = hmac.new(prk, b"QuillNest key possession\x01", hashlib.sha256).digest()
    return {"proof_mac": hmac.new(key, statement, hashlib.sha256).hexdigest(),
            "proof_signature": ed25519_sign((signer or user).ed_sk, statement).hex()}


def identity_body(user):
    return {"ed25519_public_key": user.ed25519, "user_id": user.id,
            "x25519_public_key": user.x25519}


def ws_url(relay, user_id, challenge=None, signature=None, platform=PLATFORM, version=VERSION):
    url = f"ws://{relay.host}/ws?user_id={user_id}"
    if challenge is not None:
        url += "&challenge=" + challenge
    if signature is not None:
        url += "&signature=" + urllib.parse.quote(signature, safe="")
    return url + f"&platform={platform}&version={version}"


def connect(relay, user, headers=None, **kw):
    """An authenticated push connection for `user`."""
    c = user.challenge(relay)
    # Text frames are decoded as UTF-8 (which checks them) when read; the library's
    # own check beforehand is pure Python and slow for large frames.
    ws = websocket.create_connection(ws_url(relay, user.id, c, user.signature(c), **kw),
                                     timeout=10, header=headers or [], skip_utf8_validation=True)
    return ws


def ws_refusal(url, headers=None):
    """The HTTP status with which the relay refuses the upgrade (None if it accepts)."""
    try:
        ws = websocket.create_connection(url, timeout=10, header=headers or [])
    except websocket.WebSocketBadStatusException as e:
        return e.status_code
    ws.close()
    return None


def recv_json(ws):
    return json.loads(ws.recv())


def recv_within(ws, seconds):
    """The next frame as JSON, or None when nothing arrives in `seconds`."""
    old = ws.gettimeout()
    ws.settimeout(seconds)
    try:
        return json.loads(ws.recv())
    except websocket.WebSocketTimeoutException:
        return None
    finally:
        ws.settimeout(old)


def ack(relay, message):
    """Acknowledges a delivered message the way clients do: its id and the
    sender's user id (the first 16 characters of its key text)."""
    st, _ = relay.request("POST", "/ack", {"message_id": message["id"], "receipt_type": "delivered",
                                           "sender_pk": message["sender_pk"][:16]})
    assert st == 200, st


def receive(ws, count, relay=None):
    """Reads `count` pushed messages (acknowledging each when `relay` is given)."""
    got = []
    for _ in range(count):
        m = recv_json(ws)
        got.append(m)
        if relay is not None:
            ack(relay, m)
    return got


def _pg_database(relay):
    return relay.db.rsplit("/", 1)[1]


def held_ids(relay, recipient=None):
    """Ids of the messages the relay still holds (for `recipient`'s id, or for
    anyone), oldest first. On SQLite this stops and restarts the relay, as
    db_dump does."""
    if relay.storage == "postgresql":
        where = "" if recipient is None else f" WHERE recipient = '\\x{recipient.encode().hex()}'"
        rows = servers.postgres().psql(
            f"SELECT convert_from(message_id, 'UTF8') FROM messages{where} ORDER BY seq",
            _pg_database(relay))
        return [r[0] for r in rows]
    relay.stop()
    con = sqlite3.connect(f"file:{relay.db}?mode=ro", uri=True)
    try:
        ids = [row[0] for row in con.execute(
            "SELECT message_id FROM messages WHERE ? IS NULL OR recipient = ? ORDER BY seq",
            (recipient, recipient))]
    finally:
        con.close()
    relay.start()
    return ids


def envelope(to, msg_id, kind="Message", sender=None):
    """A posted envelope in one of the four forms clients send."""
    sender_key = (sender.x25519 if sender else "f" * 64)
    cert = [ord(c) for c in sender_key]
    if kind == "legacy":
        return {"ciphertext": "00ff", "id": msg_id, "nonce": "0a" * 12,
                "sender_pk": sender_key, "to": to}
    env = {"ciphertext": [123, 125], "from_sealed_cert": cert, "id": msg_id, "to": to,
           "type": kind}
    if kind == "Message":
        env["message_number"] = 4
        env["nonce"] = []
    if kind in ("PreKeyMessage", "ContactHello"):
        env["ephemeral_key"] = [1] * 32
        env["nonce"] = [2] * 12
        env["used_otk_id"] = [255] * 32
    if kind == "ContactHello":
        env["sender_name"] = "Полярная сова"
    return env


def db_dump(relay, with_presence=True):
    """Every row of the relay's database, as SQL text. The relay holds its database
    exclusively, so it is stopped for the read and started again on the same port
    (push connections do not survive this). On PostgreSQL the relay keeps
    running, and the rows of every table are listed in a fixed order."""
    if relay.storage == "postgresql":
        pg = servers.postgres()
        lines = []
        for (table,) in pg.psql("SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                                "ORDER BY tablename", _pg_database(relay)):
            # A running node renews its lease on its own: that is the node's
            # pulse, not stored state. Its connection list is presence.
            if table == "nodes" or (table in ("presence", "connections") and not with_presence):
                continue
            for row in pg.psql(f"SELECT t::text FROM {table} t ORDER BY t::text",
                               _pg_database(relay)):
                lines.append(f"{table} {row[0]}")
        return "\n".join(lines)
    relay.stop()
    con = sqlite3.connect(f"file:{relay.db}?mode=ro", uri=True)
    try:
        lines = [line for line in con.iterdump()
                 if with_presence or not line.startswith('INSERT INTO "presence"')]
    finally:
        con.close()
    relay.start()
    return "\n".join(lines)


class Poster:
    """Posts envelopes over one kept-alive HTTP connection (much faster than a new
    connection per post, for the tests that post thousands)."""

    def __init__(self, relay):
        self.conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=30)

    def request(self, method, path, body):
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        self.conn.request(method, path, data, {"Content-Type": "application/json"})
        answer = self.conn.getresponse()
        text = answer.read()
        return answer.status, text

    def post(self, env):
        return self.request("POST", "/send", env)[0]

    def ack(self, message):
        return self.request("POST", "/ack", {"message_id": message["id"],
                                             "receipt_type": "delivered",
                                             "sender_pk": message["sender_pk"][:16]})[0]

    def close(self):
        self.conn.close()


def process_status(pid, field):
    """A number from /proc/PID/status, e.g. "VmHWM" (peak resident memory, KiB)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def raw_http(relay, data, read_timeout=10, timeout=60):
    """Sends raw bytes, returns the raw answer (up to the close)."""
    with socket.create_connection(("127.0.0.1", relay.port), timeout=read_timeout) as s:
        s.sendall(data)
        chunks = []

        def closed():
            try:
                chunks.append(s.recv(65536))
            except ConnectionResetError:
                return True
            return chunks[-1] == b""

        waits.wait_until(closed, timeout, "the relay to close the connection", interval=0)
        return b"".join(chunks)


def sender_id(env):
    """The user id an envelope names as its sender."""
    if "from_sealed_cert" in env:
        return "".join(chr(c) for c in env["from_sealed_cert"])[:16]
    return env["sender_pk"][:16]


class PushRequests:
    """Posts and acknowledgements over `user`'s own signed push connection, each
    answer matched by its request id. Frames that are not answers (pushes,
    receipts) are kept in `pushed`. When the connection is lost (the relay was
    restarted), the request is made again on a new one: both kinds are safe to
    repeat (an id is stored once; an acknowledgement of nothing succeeds)."""

    def __init__(self, relay, user):
        self.relay, self.user = relay, user
        self.ws = None
        self.pushed = []
        self.answers = {}
        self.next_id = 0

    def open(self):
        if self.ws is None:
            self.ws = connect(self.relay, self.user)
        return self.ws

    def send(self, request):
        """Sends `request` with a new request id; returns the id."""
        self.next_id += 1
        rid = f"r{self.next_id}"
        self.open().send(json.dumps({**request, "request_id": rid}))
        return rid

    def answer(self, rid):
        """The answer to request `rid` as (status, body), reading and keeping
        whatever comes before it."""
        while rid not in self.answers:
            frame = recv_json(self.ws)
            if frame.get("type") == "answer":
                self.answers[frame["request_id"]] = frame
            else:
                self.pushed.append(frame)
        frame = self.answers.pop(rid)
        return frame["status"], frame["body"]

    def call(self, request):
        for attempt in range(2):
            try:
                return self.answer(self.send(request))
            except (websocket.WebSocketConnectionClosedException, ConnectionError):
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def post(self, env):
        return self.call({**env, "request": "post"})

    def ack(self, acks):
        return self.call({"request": "ack", "acks": list(acks)})

    def close(self):
        if self.ws is not None:
            self.ws.close()
            self.ws = None


class Wire:
    """Posting and acknowledging in one of the two wire forms: "http" (POST /send
    and /ack) or "push" (requests on the user's signed push connection: posts on
    the sender's own, acknowledgements on the acknowledging user's)."""

    def __init__(self, relay, form):
        assert form in ("http", "push"), form
        self.relay, self.form = relay, form
        self.users = {}
        self.links = {}

    def know(self, *users):
        for u in users:
            self.users[u.id] = u
        return self

    def link(self, user_id):
        if user_id not in self.links:
            self.links[user_id] = PushRequests(self.relay, self.users[user_id])
        return self.links[user_id]

    def post(self, env):
        """(status, body) of posting `env`."""
        if self.form == "http":
            return self.relay.request("POST", "/send", env)
        return self.link(sender_id(env)).post(env)

    def ack(self, by, *bodies):
        """(status, body) of acknowledging with every body of `bodies` in one go
        (over HTTP: one request each, the first refusal answered)."""
        if self.form == "push":
            return self.link(by.id).ack(bodies)
        answer = (200, {"status": "ok"})
        for body in bodies:
            got = self.relay.request("POST", "/ack", body)
            if got[0] != 200 and answer[0] == 200:
                answer = got
        return answer

    def ack_message(self, by, message):
        """Acknowledges a delivered message the way clients do."""
        st, _ = self.ack(by, {"message_id": message["id"], "receipt_type": "delivered",
                              "sender_pk": message["sender_pk"][:16]})
        assert st == 200, st

    def close(self):
        for link in self.links.values():
            link.close()

"""A recipient as a separate process, for tests that kill it: connects a signed
push connection and, for every pushed message, records "R <id>" in its log file,
acknowledges it, and records "A <id>" once the relay has answered. Like the
client, it acknowledges only what it has recorded.

    recipient_process.py PORT X25519_HEX ED25519_SEED_HEX LOG_PATH [http|push]

With "push" it acknowledges as requests on its push connection, without
waiting for each answer, and records "A <id>" when the answer comes.
"""
import http.client
import json
import itertools
import sys

import websocket

from qntest.relay_users import User, ws_url


class _Relay:
    def __init__(self, port):
        self.host = f"127.0.0.1:{port}"
        self.port = port


def main():
    port, x25519, seed_hex, log_path = sys.argv[1:5]
    relay = _Relay(int(port))
    user = User(x25519=x25519, ed_seed=bytes.fromhex(seed_hex))
    conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10)
    conn.request("GET", "/auth/challenge?user_id=" + user.id)
    challenge = json.loads(conn.getresponse().read())["challenge"]
    ws = websocket.create_connection(ws_url(relay, user.id, challenge, user.signature(challenge)),
                                     timeout=30, skip_utf8_validation=True)
    over_push = sys.argv[5:6] == ["push"]
    waiting = {}  # request id -> message id, over the push connection
    request_ids = itertools.count(1)
    with open(log_path, "a", encoding="utf-8") as log:
        while True:
            m = json.loads(ws.recv())
            if over_push and m.get("type") == "answer":
                acked = waiting.pop(m["request_id"])
                if m["status"] == 200:
                    log.write("A " + acked + "\n")
                    log.flush()
                continue
            log.write("R " + m["id"] + "\n")
            log.flush()
            if over_push:
                rid = next(request_ids)
                waiting[rid] = m["id"]
                ws.send(json.dumps({"request": "ack", "request_id": rid, "acks": [{
                    "message_id": m["id"], "receipt_type": "delivered",
                    "sender_pk": m["sender_pk"][:16]}]}))
                continue
            body = json.dumps({"message_id": m["id"], "receipt_type": "delivered",
                               "sender_pk": m["sender_pk"][:16]})
            conn.request("POST", "/ack", body, {"Content-Type": "application/json"})
            status = conn.getresponse()
            status.read()
            if status.status == 200:
                log.write("A " + m["id"] + "\n")
                log.flush()


if __name__ == "__main__":
    main()

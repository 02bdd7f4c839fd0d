"""A recipient as a separate process, for tests that kill it: connects a signed
push connection and, for every pushed message, records "R <id>" in its log file,
acknowledges it, and records "A <id>" once the relay has answered. Like the
client, it acknowledges only what it has recorded.

    recipient_process.py PORT X25519_HEX ED25519_SEED_HEX LOG_PATH
"""
import http.client
import json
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
    with open(log_path, "a", encoding="utf-8") as log:
        while True:
            m = json.loads(ws.recv())
            log.write("R " + m["id"] + "\n")
            log.flush()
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

"""Bad input, limits, releases, options and restarts."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from qntest.cases import RelayTest
from qntest.programs import RELAY_BIN
from qntest.relay_users import (Poster, User, Wire, ack, connect, db_dump, envelope, held_ids,
                                make_relay, raw_http, receive, recv_within)


def stopped_log(relay):
    """The relay's log lines once it has stopped."""
    relay.stop()
    with open(relay.log_path, encoding="utf-8") as f:
        return f.read().splitlines()


def count_lines(lines, part):
    return sum(part in line for line in lines)


class BadInput(RelayTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = User().register(cls.relay)
        cls.bob = User().register(cls.relay)
        cls.relay.request("POST", "/prekey/upload", cls.bob.bundle([os.urandom(32).hex()]))

    def test_refused_requests_change_nothing(self):
        relay, bob = self.relay, self.bob
        good = envelope(bob.id, "m", sender=self.alice)
        sends = {
            "not an object": [good],
            "to missing": {k: v for k, v in good.items() if k != "to"},
            "to unregistered": {**good, "to": "0123456789abcdef"},
            "to a number": {**good, "to": 5},
            "id missing": {k: v for k, v in good.items() if k != "id"},
            "id empty": {**good, "id": ""},
            "id of 129 characters": {**good, "id": "x" * 129},
            "id a number": {**good, "id": 12},
            "byte 256": {**good, "ciphertext": [1, 256]},
            "negative byte": {**good, "ciphertext": [-1]},
            "fractional byte": {**good, "ciphertext": [1.5]},
            "byte as text": {**good, "nonce": ["1"]},
            "ephemeral key an object": {**good, "ephemeral_key": {"a": 1}},
            "sender cert not UTF-8": {**good, "from_sealed_cert": [0xff, 0xfe]},
            "sender cert overlong UTF-8": {**good, "from_sealed_cert": [0xc0, 0x80]},
            "unknown kind": {**good, "type": "Postcard"},
            "kind a number": {**good, "type": 1},
            "sender name a list": {**good, "sender_name": ["x"]},
            "sender name of 250 KB": {**envelope(bob.id, "m", "ContactHello", sender=self.alice),
                                      "sender_name": "n" * 250_000},
            "sender name of 257 characters": {
                **envelope(bob.id, "m", "ContactHello", sender=self.alice),
                "sender_name": "é" * 257},
            "message number text": {**good, "message_number": "4"},
            # Every form names its sender.
            "no sender cert": {k: v for k, v in good.items() if k != "from_sealed_cert"},
            "empty sender cert": {**good, "from_sealed_cert": []},
            "sender cert of 129 characters": {**good, "from_sealed_cert": [ord("a")] * 129},
            "typed form naming its sender as text": {
                **{k: v for k, v in good.items() if k != "from_sealed_cert"},
                "sender_pk": self.alice.x25519},
            "legacy without sender": {
                k: v for k, v in envelope(bob.id, "m", "legacy").items() if k != "sender_pk"},
            "legacy with empty sender": {**envelope(bob.id, "m", "legacy"), "sender_pk": ""},
            "legacy with sender a number": {**envelope(bob.id, "m", "legacy"), "sender_pk": 7},
            "the bare address": {"to": bob.id, "id": "x"},
            # A sender must start with its user id, or no acknowledgement could
            # ever match the message (a cut through "é" cannot even be sent back).
            "sender cert an 'a' and twenty 'é'": {
                **good, "from_sealed_cert": list(("a" + "é" * 20).encode())},
            "sender cert with an uppercase id": {
                **good, "from_sealed_cert": [ord(c) for c in self.alice.x25519.upper()]},
            "legacy sender not an id": {**envelope(bob.id, "m", "legacy"), "sender_pk": "k" * 64},
            "legacy sender of 15 hex digits and 'é'": {
                **envelope(bob.id, "m", "legacy"), "sender_pk": "f" * 15 + "é"},
        }
        raw = {
            "/send": [b"{", b"", b"\xff\xfe", b'{"to": "\xff"}', b"[" * 100000],
            "/register": [b"{", b"null"],
            "/register/identity": [b"{"],
            "/prekey/upload": [b"[]"],
            "/presence/query": [b"{"],
            "/ack": [b"{", b'{"message_id": 5}', b'{"message_id": ""}',
                     b'{"message_id": "m", "sender_pk": 1}', b'{"message_id": "m"}',
                     b'{"message_id": "m", "sender_pk": ""}',
                     b'{"message_id": "m", "sender_pk": "a", "receipt_type": 1}'],
        }
        before = db_dump(relay, with_presence=False)
        for name, body in sends.items():
            with self.subTest(name):
                st, answer = relay.request("POST", "/send", body)
                self.assertEqual(st, 400)
                self.assertIn("error", answer)
        for path, bodies in raw.items():
            for body in bodies:
                with self.subTest(path=path, body=body[:20]):
                    st, answer = relay.request("POST", path, raw=body)
                    self.assertEqual(st, 400)
                    self.assertIn("error", answer)
        for method, path, status in [("GET", "/nowhere", 404), ("POST", "/identity/x", 405),
                                     ("GET", "/send", 405), ("DELETE", "/messages/x", 405),
                                     ("GET", "/identity/a/b", 404), ("GET", "/bench/sink", 404)]:
            with self.subTest(method=method, path=path):
                st, answer = relay.request(method, path)
                self.assertEqual(st, status)
                self.assertIn("error", answer)
        self.assertEqual(db_dump(relay, with_presence=False), before)

    def test_id_and_sender_length_count_characters(self):
        st, _ = self.relay.request("POST", "/send", envelope(self.bob.id, "я" * 128, sender=self.alice))
        self.assertEqual(st, 200)
        legacy = {**envelope(self.bob.id, "long-sender", "legacy"), "sender_pk": "f" * 16 + "я" * 112}
        self.assertEqual(self.relay.request("POST", "/send", legacy)[0], 200)
        hello = {**envelope(self.bob.id, "long-name", "ContactHello", sender=self.alice),
                 "sender_name": "я" * 256}
        self.assertEqual(self.relay.request("POST", "/send", hello)[0], 200)

    def test_body_size_limit(self):
        env = envelope(self.bob.id, "big", sender=self.alice)
        env["ciphertext"] = ""
        base = len(json.dumps(env).encode())
        env["ciphertext"] = "a" * (256 * 1024 - base)
        exact = json.dumps(env).encode()
        self.assertEqual(len(exact), 256 * 1024)
        self.assertEqual(self.relay.request("POST", "/send", raw=exact)[0], 200)
        before = db_dump(self.relay)
        env["id"] = "too-big"
        env["ciphertext"] += "a"
        st, answer = self.relay.request("POST", "/send", raw=json.dumps(env).encode())
        self.assertEqual(st, 413)
        self.assertIn("error", answer)
        st, answer = self.relay.request("POST", "/send", raw=b"x" * (4 * 1024 * 1024))
        self.assertEqual(st, 413)
        self.assertEqual(db_dump(self.relay), before)

    def test_garbage_is_answered_and_relay_goes_on(self):
        answer = raw_http(self.relay, b"NOT HTTP AT ALL\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:40])
        self.assertEqual(self.relay.request("GET", "/identity/" + self.bob.id)[0], 200)


class Limits(unittest.TestCase):
    def test_per_recipient_cap(self):
        # One sender's share would be a single place of three: shares are
        # tested on their own (test_abuse).
        with make_relay(extra_args=["--max-held-messages", "3", "--sender-share", "100",
                               "--stranger-share", "100"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            send = lambda i, to=bob: relay.request(  # noqa: E731
                "POST", "/send", envelope(to.id, f"c{i}", sender=alice))
            for i in range(3):
                self.assertEqual(send(i)[0], 200)
            st, answer = send(3)
            self.assertEqual(st, 429)
            self.assertIn("error", answer)
            self.assertEqual(send(0)[0], 200)      # a repeat of a held one is no new message
            self.assertEqual(send(9, alice)[0], 200)  # other recipients are not affected
            ws = connect(relay, bob)
            held = receive(ws, 3)
            self.assertEqual([m["id"] for m in held], ["c0", "c1", "c2"])
            # Pushed is not acknowledged: still held, still counted.
            self.assertEqual(send(4)[0], 429)
            ack(relay, held[0])
            self.assertEqual(send(4)[0], 200)
            ws.close()

    def test_expired_messages_are_not_delivered_nor_counted(self):
        ttl_ms = 300
        with make_relay(extra_args=["--message-ttl-ms", str(ttl_ms), "--max-held-messages", "1"]) as relay:
            alice, bob = User().register(relay), User().register(relay)
            self.assertEqual(relay.request("POST", "/send", envelope(bob.id, "old", sender=alice))[0],
                             200)
            posted_by = time.time()
            self.assertEqual(relay.request("POST", "/send", envelope(bob.id, "x", sender=alice))[0],
                             429)
            time.sleep(max(0.0, posted_by + ttl_ms / 1000 + 0.05 - time.time()))
            self.assertEqual(relay.request("POST", "/send", envelope(bob.id, "new", sender=alice))[0],
                             200)
            ws = connect(relay, bob)
            self.assertEqual([m["id"] for m in receive(ws, 1)], ["new"])
            self.assertIsNone(recv_within(ws, 0.3))
            ws.close()


class Restart(unittest.TestCase):
    def test_held_messages_survive_stop_and_kill(self):
        relay = make_relay()
        try:
            relay.start()
            alice, bob = User().register(relay), User().register(relay)
            bundle = bob.bundle([os.urandom(32).hex() for _ in range(2)])
            relay.request("POST", "/prekey/upload", bundle)
            for i in range(3):
                self.assertEqual(relay.request("POST", "/send", envelope(bob.id, f"t{i}",
                                                                           sender=alice))[0], 200)
            relay.stop()  # SIGTERM
            relay.start()
            # Accepted in either wire form means durable: answered after the commit.
            wires = {form: Wire(relay, form).know(alice, bob) for form in ("http", "push")}
            for form, wire in wires.items():
                self.assertEqual(wire.post(envelope(bob.id, "k-" + form, sender=alice))[0], 200)
            relay.proc.send_signal(signal.SIGKILL)  # no chance to tidy up
            relay.proc.wait()
            for wire in wires.values():
                wire.close()
            relay.start()
            self.assertEqual(relay.request("GET", "/identity/" + bob.id)[1]["ed25519_public_key"],
                             bob.ed25519)
            self.assertEqual(relay.request("GET", "/prekey/" + bob.id)[1]["one_time_pre_keys"],
                             bundle["one_time_pre_keys"][:1])
            ws = connect(relay, bob)
            got = receive(ws, 5)
            self.assertEqual([m["id"] for m in got], ["t0", "t1", "t2", "k-http", "k-push"])
            # So is an acknowledgement: what was acknowledged before the kill stays gone.
            self.assertEqual(wires["push"].ack(bob, *({"message_id": m["id"], "sender_pk": alice.id}
                                                      for m in got[:4]))[0], 200)
            relay.proc.send_signal(signal.SIGKILL)
            relay.proc.wait()
            relay.start()
            self.assertEqual(held_ids(relay), ["k-push"])
            ws.close()
        finally:
            relay.close()

    def test_graceful_stop_closes_push_connections(self):
        with make_relay() as relay:
            bob = User().register(relay)
            ws = connect(relay, bob)
            relay.proc.send_signal(signal.SIGTERM)
            self.assertEqual(relay.proc.wait(timeout=10), 0)
            with self.assertRaises(Exception):
                ws.recv()
            relay.proc = None
            with open(relay.log_path, encoding="utf-8") as f:
                self.assertIn("INFO stopped", f.read())


class Releases(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qn-releases-")
        self.outside = tempfile.mkdtemp(prefix="qn-outside-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(shutil.rmtree, self.outside, True)

    def write(self, folder, name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def test_version_manifest_or_none(self):
        manifest = {"changelog": "x", "download_url": "https://example.invalid/a.zip",
                    "file_size": 3, "release_public_key": "ab" * 32, "sha256": "cd" * 32,
                    "signature": "ef" * 64, "status": "ok", "version": "beta_0.12.0_1"}
        self.write(self.dir, "CLI_LINUX.json", json.dumps(manifest).encode())
        self.write(os.path.dirname(self.dir), os.path.basename(self.dir) + "-outside.json", b"{}")
        self.addCleanup(os.unlink, self.dir + "-outside.json")
        # Manifests follow the archives' rule: a link in the folder is not served.
        self.write(self.outside, "elsewhere.json", json.dumps(manifest).encode())
        os.symlink(os.path.join(self.outside, "elsewhere.json"),
                   os.path.join(self.dir, "CLI_MACOS.json"))
        with make_relay(extra_args=["--release-dir", self.dir]) as relay:
            self.assertEqual(relay.request("GET", "/version?platform=CLI_LINUX"), (200, manifest))
            # No release published: an ordinary answer the client ignores.
            for platform in ("CLI_WINDOWS", "CLI_MACOS"):
                self.assertEqual(relay.request("GET", "/version?platform=" + platform),
                                 (200, {"status": "none"}))
            for p in ["..%2Foutside", "../outside", "", "a%00b"]:
                with self.subTest(p):
                    self.assertEqual(relay.request("GET", "/version?platform=" + p)[0], 400)
        with make_relay() as relay:
            self.assertEqual(relay.request("GET", "/version?platform=CLI_LINUX"),
                             (200, {"status": "none"}))

    def fetch(self, relay, path):
        """(status, body bytes, headers) of a GET, whatever the body is."""
        try:
            with urllib.request.urlopen(relay.base + path, timeout=30) as resp:
                return resp.status, resp.read(), resp.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def test_archives_are_served_from_the_folder_listing_only(self):
        # Larger than any buffer on the way: streamed, with its exact length.
        archive = bytes(range(256)) * 12289
        self.write(self.dir, "quillnest-cli-beta_0.12.0_1-CLI_LINUX.zip", archive)
        self.write(self.dir, ".half-written.zip", b"PK")
        self.write(self.dir, "CLI_LINUX.json", b"{}")
        self.write(self.outside, "secret.zip", b"not for download")
        os.symlink(os.path.join(self.outside, "secret.zip"), os.path.join(self.dir, "link.zip"))
        os.mkdir(os.path.join(self.dir, "folder.zip"))
        rel = os.path.relpath(self.outside, self.dir)
        with make_relay(extra_args=["--release-dir", self.dir]) as relay:
            status, body, headers = self.fetch(
                relay, "/releases/quillnest-cli-beta_0.12.0_1-CLI_LINUX.zip")
            self.assertEqual(status, 200)
            self.assertEqual(body, archive)
            self.assertEqual(headers["Content-Length"], str(len(archive)))
            self.assertEqual(headers["Content-Type"], "application/zip")
            refused = [".half-written.zip", "CLI_LINUX.json", "link.zip", "folder.zip",
                       "missing.zip", "..%2F" + os.path.basename(self.outside) + "%2Fsecret.zip",
                       rel + "/secret.zip", rel.replace("/", "%2F") + "%2Fsecret.zip",
                       "%2E%2E", "QUILLNEST-CLI-BETA_0.12.0_1-CLI_LINUX.ZIP", ""]
            for name in refused:
                with self.subTest(name):
                    status, body, _ = self.fetch(relay, "/releases/" + name)
                    self.assertEqual(status, 404, body)
                    self.assertNotIn(b"not for download", body)
            req = urllib.request.Request(relay.base + "/releases/x.zip", data=b"", method="POST")
            with self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen(req, timeout=10)
            self.assertEqual(e.exception.code, 405)
        with make_relay() as relay:
            self.assertEqual(self.fetch(relay, "/releases/quillnest-cli-beta_0.12.0_1-CLI_LINUX.zip")[0],
                             404)


class CommandLine(unittest.TestCase):
    def run_relay(self, *args):
        return subprocess.run([RELAY_BIN, *args], capture_output=True, text=True, timeout=10)

    def test_help_lists_every_option(self):
        r = self.run_relay("--help")
        self.assertEqual(r.returncode, 0)
        for opt in ["--listen", "--db", "--release-dir", "--message-ttl-days",
                    "--allow-unauthenticated-ws", "--trust-proxy", "--log-level",
                    "--max-connections", "--version", "--db-pool", "--bus", "--node-lease-ms",
                    "--max-connections-per-address", "--max-push-connections-per-user",
                    "--max-held-bytes-per-recipient", "--sender-share", "--stranger-share",
                    "--max-held-bytes-per-address", "--max-held-bytes"]:
            self.assertIn(opt, r.stdout)

    def test_version_answers_without_starting(self):
        d = tempfile.mkdtemp(prefix="qn-relay-version-")
        try:
            r = subprocess.run([RELAY_BIN, "--version"], capture_output=True, text=True,
                               timeout=10, cwd=d)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stdout, r"\Aquillnest-relay \d+\.\d+\.\d+\n\Z")
            self.assertEqual(r.stderr, "")
            self.assertEqual(os.listdir(d), [])  # no database opened
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_bad_options(self):
        for args in [["--bogus"], ["--listen"], ["--listen", "nohost"], ["--message-ttl-days", "0"],
                     ["--log-level", "loud"], ["--listen", "127.0.0.1:99999"],
                     ["--max-connections", "0"], ["--push-window", "x"],
                     ["--bus", "redis://127.0.0.1:6379"], ["--bus", "http://x:1", "--db",
                                                           "postgresql://u@127.0.0.1:1/d"],
                     ["--db-pool", "0"], ["--node-lease-ms", "10"]]:
            with self.subTest(args):
                r = self.run_relay(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("quillnest-relay:", r.stderr)

    def test_memory_database_and_quiet_log(self):
        with make_relay(extra_args=["--db", ":memory:", "--log-level", "warn"]) as relay:
            u = User().register(relay)
            self.assertEqual(relay.request("GET", "/identity/" + u.id)[1]["status"], "ok")
            self.assertFalse(os.path.exists(relay.db))
        with make_relay() as relay:
            c = User().register(relay)
            ws = connect(relay, c)
            ws.close()
            relay.stop()
            with open(relay.log_path, encoding="utf-8") as f:
                log = f.read()
        self.assertRegex(log, r"INFO POST /register 200 [0-9.]+ms")
        self.assertRegex(log, r"INFO GET /ws 101 ")
        self.assertNotIn("challenge=", log)
        self.assertNotIn(c.ed25519, log)
        self.assertNotIn(c.x25519, log)

    def test_every_request_line_reaches_the_log_by_a_normal_stop(self):
        # Request lines are written by a thread of their own; a stop right after
        # a burst of requests must still leave one line for each of them.
        with make_relay() as relay:
            alice, bob = User().register(relay), User().register(relay)
            poster = Poster(relay)
            for i in range(400):
                self.assertEqual(poster.post(envelope(bob.id, f"log-{i}", sender=alice)), 200)
                status, _ = poster.request("POST", "/ack", {"message_id": f"log-{i}",
                                                            "sender_pk": alice.id})
                self.assertEqual(status, 200)
            poster.close()
            lines = stopped_log(relay)
        self.assertEqual(count_lines(lines, " INFO POST /send 200 "), 400)
        self.assertEqual(count_lines(lines, " INFO POST /ack 200 "), 400)
        self.assertTrue(lines[-1].endswith("INFO stopped"), lines[-3:])

    def test_requests_on_a_push_connection_are_logged_by_kind(self):
        # One line each, as HTTP requests are, with a path naming the frame's
        # kind; an unknown kind is named by none of its own text.
        with make_relay() as relay:
            alice, bob = User().register(relay), User().register(relay)
            wire = Wire(relay, "push").know(alice, bob)
            for i in range(30):
                self.assertEqual(wire.post(envelope(bob.id, f"wl-{i}", sender=alice))[0], 200)
            self.assertEqual(wire.ack(bob, *[{"message_id": f"wl-{i}", "sender_pk": alice.id}
                                             for i in range(30)])[0], 200)
            self.assertEqual(wire.link(bob.id).call({"request": "a\x1b[2Jkind"})[0], 400)
            for link in wire.links.values():
                link.close()
            lines = stopped_log(relay)
        self.assertEqual(count_lines(lines, " INFO WS /ws/post 200 "), 30)
        self.assertEqual(count_lines(lines, " INFO WS /ws/ack 200 "), 1)
        self.assertEqual(count_lines(lines, " INFO WS /ws/request 400 "), 1)
        self.assertFalse(any("kind" in l or "\x1b" in l for l in lines))


if __name__ == "__main__":
    unittest.main()

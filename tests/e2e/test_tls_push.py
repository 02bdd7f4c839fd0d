"""The push channel over TLS: a relay behind a TLS-terminating nginx whose
certificate comes from a test CA made here. A client that trusts the CA
through SSL_CERT_FILE gets its messages pushed; one that does not is
refused by certificate validation."""
import shutil
import subprocess
import tempfile
import unittest

from qntest.console import wait_started
from qntest.programs import free_port, make_client, wait_for_port
from qntest.scenarios import MSG, Scenario, User
from qntest.tls import make_test_ca


class TlsUser(User):
    def __init__(self, relay, port, ca):
        env = {"RELAY_TLS": "1"}
        if ca:
            env["SSL_CERT_FILE"] = ca
        self.client = make_client(relay, relay_host=f"localhost:{port}", env=env).start()
        self.user_id = self.client.expect_re(r"New identity: ([0-9a-f]{16})\n").group(1)
        self.name = self.client.expect_re(r"Display name: ([^\n]*)\n").group(1)


class TlsPush(Scenario):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="qn-tls-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        d = self.dir
        make_test_ca(d)

        self.port = free_port()
        temps = "".join(f"  {t}_temp_path {d}/{t};\n"
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
{temps}  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    location / {{
      proxy_pass http://{self.relay.host};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 1h;
    }}
  }}
}}
""")
        self.nginx = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{d}/nginx.log", "-p", d,
                                       "-c", f"{d}/nginx.conf"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_nginx)
        wait_for_port(self.port)

    def stop_nginx(self):
        self.nginx.terminate()
        self.nginx.wait(timeout=10)

    def tls_user(self, ca):
        u = TlsUser(self.relay, self.port, ca)
        self.users.append(u)
        return u

    def test_trusted_client_gets_pushes_untrusted_is_refused(self):
        alice = self.tls_user(f"{self.dir}/ca.pem")
        wait_started(alice.client, alice.user_id)
        out = alice.client.out.text
        self.assertLess(out.index("[relay] WebSocket auth: challenge signed"),
                        out.index("[relay] WebSocket connected"))
        alice.pk = alice.invite().split(":")[3]

        bob = self.user()  # straight to the relay, without TLS
        bob.cmd("/add " + alice.invite())
        alice.sees(f"👋 New contact: {bob.name}")
        bob.cmd(f"/open {alice.user_id}")
        bob.say("through the proxy")
        alice.sees(MSG.format(name=bob.name, text="through the proxy"))

        carol = self.tls_user(None)
        m = carol.sees_re(r"\[relay\] WS connect failed: ([^\n]*)\n")
        self.assertIn("certificate verify failed", m.group(1))
        self.assertNotIn("[relay] WebSocket connected", carol.client.out.text)


if __name__ == "__main__":
    unittest.main()

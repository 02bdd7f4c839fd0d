"""Database and bus servers for the tests that need them: a PostgreSQL cluster
made with initdb in a temporary folder, and a Redis server, both on free
loopback ports and ended with the test process.

PostgreSQL refuses to run as root, and CI runs as root: there the server (and
initdb) run as the unprivileged system user "qntest-pg", created on first use,
in a folder that user owns. Every test that needs PostgreSQL goes through
`postgres()` here, so that rule lives in one place.
"""
import atexit
import ctypes
import fcntl
import os
import pwd
import shutil
import signal
import subprocess
import tempfile

from .processes import free_port, stop_process, wait_for_port
from .waits import wait_until

PG_USER = "qntest-pg"
PG_ROLE = "qnrelay"


def _pg_bin(name):
    found = shutil.which(name)
    if found:
        return found
    base = "/usr/lib/postgresql"
    for version in sorted(os.listdir(base), key=lambda v: int(v) if v.isdigit() else 0,
                          reverse=True) if os.path.isdir(base) else ():
        path = os.path.join(base, version, "bin", name)
        if os.path.exists(path):
            return path
    raise RuntimeError(f"PostgreSQL's {name} is not installed: run scripts/install-deps")




def _server_account():
    """(uid, gid) the database server runs as: ours, or the unprivileged
    account when we are root (made once, under a lock, as parallel tests race)."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    with open("/tmp/qntest-pg-user.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            pw = pwd.getpwnam(PG_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", PG_USER], check=True)
            pw = pwd.getpwnam(PG_USER)
    return pw.pw_uid, pw.pw_gid


def _child_setup(uid, gid):
    """Runs in the child before exec: drops to the server account, and asks the
    kernel to stop the server when the test process ends however it ends."""
    def setup():
        os.setsid()
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGQUIT)
    return setup


class Postgres:
    """One PostgreSQL server; `new_database()` gives each relay its own database."""

    def __init__(self):
        self.uid, self.gid = _server_account()
        self.dir = tempfile.mkdtemp(prefix="qntest-pg-")
        os.chown(self.dir, self.uid, self.gid)
        self.data = os.path.join(self.dir, "data")
        self.port = None
        self.proc = None
        self._count = 0
        self.log_path = os.path.join(self.dir, "server.log")

    def _run_as_server(self, args, **kw):
        return subprocess.run(args, preexec_fn=_child_setup(self.uid, self.gid), check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)

    def start(self, fsync=False):
        self._run_as_server([_pg_bin("initdb"), "-D", self.data, "-U", PG_ROLE, "--auth=trust",
                             "-E", "UTF8", "--no-locale", "--no-sync"])
        # A port picked now may be taken before the server binds it: try a few.
        for _ in range(5):
            self.port = free_port()
            log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(
                [_pg_bin("postgres"), "-D", self.data, "-h", "127.0.0.1", "-p", str(self.port),
                 "-k", self.dir, "-c", f"fsync={'on' if fsync else 'off'}",
                 "-c", "max_connections=200", "-c", "shared_buffers=64MB"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                preexec_fn=_child_setup(self.uid, self.gid))
            log.close()
            try:
                wait_for_port(self.port, 30, self.proc, "PostgreSQL")
            except RuntimeError:
                continue
            self._wait_accepting(30)
            return self
        raise RuntimeError("PostgreSQL did not start:\n" + self.log())

    def _wait_accepting(self, timeout):
        # The port opens while the server is still starting up, when it turns
        # every connection away; a loaded machine makes that window long.
        def accepting():
            if self.proc.poll() is not None:
                raise RuntimeError("PostgreSQL ended at start:\n" + self.log())
            ready = subprocess.run([_pg_bin("pg_isready"), "-q", "-h", "127.0.0.1",
                                    "-p", str(self.port), "-U", PG_ROLE, "-t", "2"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return ready.returncode == 0

        wait_until(accepting, timeout, lambda: "PostgreSQL to accept connections:\n" + self.log(),
                   interval=0.1)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def url(self, database="postgres"):
        return f"postgresql://{PG_ROLE}@127.0.0.1:{self.port}/{database}"

    def psql(self, sql, database="postgres"):
        """Runs `sql`; returns the rows as lists of texts (unaligned, tab-separated)."""
        out = subprocess.run([_pg_bin("psql"), "-X", "-q", "-At", "-F", "\t", "-v",
                              "ON_ERROR_STOP=1", self.url(database), "-c", sql],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"psql failed ({out.returncode}) on {sql!r}: "
                               + out.stderr.decode(errors="replace").strip())
        return [line.split("\t") for line in out.stdout.decode().splitlines() if line]

    def new_database(self):
        self._count += 1
        name = f"relay_{os.getpid()}_{self._count}"
        self.psql(f"CREATE DATABASE {name}")
        return name

    def stop(self):
        stop_process(self.proc, signal.SIGINT, 20)  # SIGINT: fast shutdown
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


class Redis:
    """A Redis server without persistence, as the relays' bus."""

    def __init__(self):
        self.port = None
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="qntest-redis-")

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"

    def start(self):
        server = shutil.which("redis-server")
        if not server:
            raise RuntimeError("redis-server is not installed: run scripts/install-deps")
        port = self.port
        for _ in range(5):
            self.port = port or free_port()
            log = open(os.path.join(self.dir, "server.log"), "ab")
            self.proc = subprocess.Popen(
                [server, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", self.dir],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                preexec_fn=_child_setup(os.getuid(), os.getgid()))
            log.close()
            try:
                wait_for_port(self.port, 15, self.proc, "Redis")
                return self
            except RuntimeError:
                if port:
                    raise
        raise RuntimeError("Redis did not start")

    def stop(self, keep_dir=False):
        stop_process(self.proc)
        self.proc = None
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


_postgres = None


def postgres():
    """The test process's one PostgreSQL server, started on first use."""
    global _postgres
    if _postgres is None:
        _postgres = Postgres().start()
        atexit.register(_postgres.stop)
    return _postgres


def storage_under_test():
    """"sqlite" (the default), "postgresql" (CTest runs the relay's black-box
    suite once with each) or "cluster" (two nodes on PostgreSQL behind nginx,
    for the client's chat scenarios)."""
    return os.environ.get("QN_RELAY_STORAGE", "sqlite")


class Nginx:
    """nginx in front of relay nodes: HTTP and WebSocket upgrades balanced
    round-robin over them, the client's address passed on in X-Forwarded-For."""

    def __init__(self, upstreams):
        self.upstreams = list(upstreams)
        self.dir = tempfile.mkdtemp(prefix="qntest-nginx-")
        self.port = None
        self.proc = None

    def _write_conf(self):
        d = self.dir
        temps = "".join(f"  {t}_temp_path {d}/{t};\n"
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        servers = "".join(f"    server {u} max_fails=1 fail_timeout=2s;\n" for u in self.upstreams)
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
{temps}  upstream relays {{
{servers}    keepalive 16;
  }}
  map $http_upgrade $connection_upgrade {{
    default upgrade;
    ''      '';
  }}
  server {{
    listen 127.0.0.1:{self.port};
    client_max_body_size 1m;
    location / {{
      proxy_pass http://relays;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_connect_timeout 2s;
      proxy_read_timeout 1h;
    }}
  }}
}}
""")

    def start(self):
        for _ in range(5):
            self.port = free_port()
            self._write_conf()
            self.proc = subprocess.Popen(
                ["/usr/sbin/nginx", "-e", f"{self.dir}/nginx.log", "-p", self.dir, "-c",
                 f"{self.dir}/nginx.conf"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=_child_setup(os.getuid(), os.getgid()))
            try:
                wait_for_port(self.port, 15, self.proc, "nginx")
                return self
            except RuntimeError:
                continue
        raise RuntimeError("nginx did not start")

    def stop(self):
        stop_process(self.proc)
        self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

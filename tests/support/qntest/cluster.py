"""Several relay nodes on one PostgreSQL database and one Redis bus, with
nginx in front: the cluster the cross-node tests and the chat scenarios in
cluster mode run against."""

import signal
import subprocess

from . import servers
from .processes import stop_process, wait_for_port
from .programs import Relay, http_request


class Cluster:
    """`nodes` relays sharing a database (and a bus unless `bus` is False).
    `front` is nginx balancing over them; it answers the plain-HTTP helpers
    that tests use on a single relay (host, port, base, request)."""

    def __init__(self, nodes=2, bus=True, extra_args=(), shard_servers=()):
        pg = servers.postgres()
        self.db = pg.url(pg.new_database())
        # Further shards: a database on each of `shard_servers`, in that order.
        self.shard_dbs = [self.db] + [s.url(s.new_database()) for s in shard_servers]
        self.redis = servers.Redis().start() if bus else None
        args = ["--trust-proxy", *extra_args]
        for db in self.shard_dbs[1:]:
            args += ["--db", db]
        if self.redis:
            args += ["--bus", self.redis.url]
        self.nodes = [Relay(db=self.db, extra_args=args) for _ in range(nodes)]
        self.front = None
        self.storage = "postgresql"

    def start(self):
        """Starts every node (again, after stop()), and the front once."""
        for n in self.nodes:
            n.start()
        if self.front is None:
            self.front = servers.Nginx([n.host for n in self.nodes]).start()
        return self

    def stop(self):
        """Stops every node; the front stays and answers 502 meanwhile."""
        for n in self.nodes:
            n.stop()

    def close(self):
        if self.front:
            self.front.stop()
            self.front = None
        for n in self.nodes:
            n.close()
        if self.redis:
            self.redis.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # -- the front, as a single relay's address ------------------------------
    @property
    def port(self):
        return self.front.port

    @property
    def host(self):
        return f"127.0.0.1:{self.front.port}"

    @property
    def base(self):
        return f"http://{self.host}"

    def request(self, method, path, body=None, raw=None, headers=None):
        return http_request(self.base, method, path, body, raw, headers)


def stop_postgres(pg):
    """Stops `pg` (a servers.Postgres) keeping its data, for resume_postgres."""
    stop_process(pg.proc, signal.SIGINT, 20)
    pg.proc = None


def resume_postgres(pg):
    """Starts a server stopped by stop_postgres again, on the same port."""
    log = open(pg.log_path, "ab")
    pg.proc = subprocess.Popen(
        [servers._pg_bin("postgres"), "-D", pg.data, "-h", "127.0.0.1", "-p", str(pg.port),
         "-k", pg.dir, "-c", "fsync=off", "-c", "max_connections=200"],
        stdout=log, stderr=log, stdin=subprocess.DEVNULL,
        preexec_fn=servers._child_setup(pg.uid, pg.gid))
    log.close()
    wait_for_port(pg.port, 30, pg.proc, "PostgreSQL")
    pg._wait_accepting(30)

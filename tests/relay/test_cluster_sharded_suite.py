"""Runs one module of the relay's black-box suite with every relay on two
PostgreSQL databases (shards): `test_cluster_sharded_suite.py test_messages`.

Each Relay the module makes without naming a database gets two new ones, and
the suite's views of stored state (held_ids, db_dump) read both, so its checks
cover the users of either shard."""
import importlib
import os
import sys
import unittest

os.environ["QN_RELAY_STORAGE"] = "postgresql"

from qntest import programs, relay_users, servers  # noqa: E402

_plain_init = programs.Relay.__init__
_plain_held_ids = relay_users.held_ids
_plain_db_dump = relay_users.db_dump


def _sharded_init(self, workdir=None, port=None, extra_args=(), db=None, **kw):
    shards = None
    if db is None:
        pg = servers.postgres()
        shards = [pg.url(pg.new_database()) for _ in range(2)]
        db = shards[0]
        # First, so that a --db the test gives itself still replaces both.
        extra_args = ["--db", shards[1], *extra_args]
    _plain_init(self, workdir=workdir, port=port, extra_args=extra_args, db=db, **kw)
    self.shard_dbs = shards or [self.db]


class _OnShard:
    """A relay as the state readers see it: one of its databases."""

    def __init__(self, relay, db):
        self.db, self.storage = db, relay.storage


def _held_ids(relay, recipient=None):
    shards = getattr(relay, "shard_dbs", None)
    if not shards or relay.storage != "postgresql":
        return _plain_held_ids(relay, recipient)
    return [i for db in shards for i in _plain_held_ids(_OnShard(relay, db), recipient)]


def _db_dump(relay, with_presence=True):
    shards = getattr(relay, "shard_dbs", None)
    if not shards or relay.storage != "postgresql":
        return _plain_db_dump(relay, with_presence)
    return "\n".join(f"shard {n}\n" + _plain_db_dump(_OnShard(relay, db), with_presence)
                     for n, db in enumerate(shards))


programs.Relay.__init__ = _sharded_init
relay_users.held_ids = _held_ids
relay_users.db_dump = _db_dump

if __name__ == "__main__":
    module = importlib.import_module(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromModule(module))
    sys.exit(0 if result.wasSuccessful() else 1)

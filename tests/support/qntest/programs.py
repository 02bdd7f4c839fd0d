"""The real programs for the end-to-end tests: a quillnest-relay on a free
loopback port and quillnest-cli processes in temporary data directories,
driven through their standard input.

Binaries come from the environment CTest sets: QN_CLI_BIN and QN_RELAY_BIN.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

from . import servers
from .processes import free_port, stop_process, wait_for_port  # noqa: F401 (tests import the first two from here)
from .waits import wait_until

CLI_BIN = os.environ.get("QN_CLI_BIN", "build/bin/quillnest-cli")
RELAY_BIN = os.environ.get("QN_RELAY_BIN", "build/bin/quillnest-relay")


def client_under_test():
    """"linux" (the default) or "windows": the Windows build sets
    QN_CLIENT_UNDER_TEST so that the chat scenarios start its program."""
    return os.environ.get("QN_CLIENT_UNDER_TEST", "linux")


def http_request(base, method, path, body=None, raw=None, headers=None):
    """One HTTP request to a relay (or the cluster's front) at `base`;
    returns (status, parsed JSON or raw text)."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(base + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            status, text = resp.status, resp.read().decode()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode()
    try:
        return status, json.loads(text)
    except ValueError:
        return status, text


def push_requests_off():
    """The client's scenarios run again (QN_RELAY_PUSH_REQUESTS=off) against
    relays that do not offer requests on the push connection, so that the
    client posts and acknowledges over HTTP."""
    return os.environ.get("QN_RELAY_PUSH_REQUESTS") == "off"


class Relay:
    """A real relay process. The database survives stop()/start(): a SQLite file
    in the work folder or, when the suite runs on PostgreSQL (QN_RELAY_STORAGE),
    a database of its own on the test process's PostgreSQL server."""

    def __init__(self, workdir=None, port=None, extra_args=(), db=None):
        self._own_dir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="qn-relay-")
        self.port = port or free_port()
        if db is None and servers.storage_under_test() == "postgresql":
            pg = servers.postgres()
            db = pg.url(pg.new_database())
        self.db = db or os.path.join(self.workdir, "relay.db")
        self.storage = "postgresql" if self.db.startswith("postgresql://") else "sqlite"
        self.extra_args = list(extra_args)
        if push_requests_off():
            self.extra_args.append("--no-push-requests")
        self.proc = None
        self.log_path = os.path.join(self.workdir, "relay.log")

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [RELAY_BIN, "--listen", self.host, "--db", self.db, *self.extra_args],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        wait_for_port(self.port)
        return self

    def stop(self):
        stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # -- plain HTTP helpers -------------------------------------------------
    def request(self, method, path, body=None, raw=None, headers=None):
        """Returns (status, parsed JSON or raw text)."""
        return http_request(self.base, method, path, body, raw, headers)


class _Stream:
    def __init__(self):
        self.text = ""
        self.raw = b""  # the bytes exactly as the terminal would receive them
        self.pos = 0


class Client:
    """A real quillnest-cli with its own data directory (HOME/XDG_DATA_HOME in a
    temporary folder, which is also its working directory). `binary` runs
    another copy of the client instead of the build's."""

    # Seconds the system may take to end a process after its last line.
    TEARDOWN = 0.0

    def __init__(self, relay=None, home=None, env=None, relay_host=None, args=(), binary=None):
        self._own_home = home is None
        self.args = list(args)
        self.binary = binary or CLI_BIN
        self.home = home or tempfile.mkdtemp(prefix="qn-cli-")
        self.relay = relay
        self.relay_host = relay_host
        self.extra_env = dict(env or {})
        self.proc = None
        self._cond = threading.Condition()
        self.out = _Stream()
        self.err = _Stream()

    @property
    def data_dir(self):
        return os.path.join(self.home, "data", "quillnest-cli")

    def profile_dir(self, profile):
        """The data folder the client uses once profile.txt names `profile`."""
        return os.path.join(self.home, "data", "quillnest-cli-" + profile)

    def created(self):
        """What the program has made so far, by name: the entries of its home
        (where a Linux client's data folder lies)."""
        return sorted(os.listdir(self.home))

    def shown(self, path):
        """`path` as the program itself names it."""
        return path

    def file(self, name):
        return os.path.join(self.data_dir, name)

    def read_json(self, name):
        with open(self.file(name), encoding="utf-8") as f:
            return json.load(f)

    def start(self):
        self._close_pipes()
        env = dict(os.environ)
        # The settings file is looked for in the test's own folder, never in
        # the user's.
        env.update({"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config"), "RELAY_TLS": "0"})
        host = self.relay_host or (self.relay.host if self.relay else "127.0.0.1:9")
        env["RELAY_HOST"] = host
        # A variable given as None is left out.
        env.update({k: v for k, v in self.extra_env.items() if v is not None})
        for k in [k for k, v in self.extra_env.items() if v is None]:
            env.pop(k, None)
        self.out, self.err = _Stream(), _Stream()
        self.proc = subprocess.Popen([self.binary, *self.args], cwd=self.home, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._pumps = []
        for pipe, stream in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            t = threading.Thread(target=self._pump, args=(pipe, stream), daemon=True)
            t.start()
            self._pumps.append(t)
        return self

    def _pump(self, pipe, stream):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                break
            with self._cond:
                stream.raw += chunk
                stream.text += chunk.decode("utf-8", errors="replace")
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()  # end of file: a waiter may give up now

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_for(self, found, timeout, failure):
        """The one wait on a client's output: calls `found()` (under the output
        lock) until it returns something other than None or False, and returns
        that. Fails with `failure()` and the standard error once `timeout`
        seconds have passed or the process has ended."""
        def check():
            result = found()
            if result is not None and result is not False:
                return (result,)  # true even when the result is "" or 0
            # An ended process's last output may still sit in the pipes.
            drained = not any(t.is_alive() for t in getattr(self, "_pumps", ()))
            if self.proc.poll() is not None and drained:
                raise AssertionError(f"{failure()}\n(the program has ended)\n"
                                     f"--- stderr ---\n{self.err.text}")
            return None

        with self._cond:
            return wait_until(check, timeout,
                              lambda: f"{failure()}\n--- stderr ---\n{self.err.text}",
                              interval=0.2, pause=self._cond.wait)[0]

    def expect(self, pattern, timeout=15.0, stream="out"):
        """Waits for `pattern` (regex or plain text) after the stream's cursor and
        moves the cursor past it. Returns the match."""
        s = self.out if stream == "out" else self.err
        rx = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern

        def found():
            m = rx.search(s.text, s.pos)
            if m:
                s.pos = m.end()
            return m

        return self.wait_for(found, timeout, lambda: (
            f"timed out waiting for {rx.pattern!r} on std{stream}.\n"
            f"--- stdout after cursor ---\n{self.out.text[self.out.pos:]}"))

    def expect_re(self, regex, timeout=15.0, stream="out"):
        return self.expect(re.compile(regex), timeout, stream)

    def expect_prompt(self, label=None, timeout=15.0):
        if label is None:
            return self.expect_re(r"[^\n]*> ", timeout)
        return self.expect(f"{label}> ", timeout)

    def command(self, line, timeout=15.0):
        """Sends a line and waits for the next prompt; returns stdout printed in between."""
        start = self.out.pos
        self.send(line)
        m = self.expect_re(r"(?m)^[^\n]*> \Z|\n[^\n]*> ", timeout)
        return self.out.text[start:m.start()]

    def wait_exit(self, timeout=15.0):
        status = self.proc.wait(timeout=timeout)
        # The process is gone but its last output may still sit in the pipes:
        # let the readers reach end of file before anyone looks at the text.
        for t in getattr(self, "_pumps", ()):
            t.join(timeout=5)
        return status

    def exit_within(self, started, bound, timeout=60.0):
        """Waits for the process to end and returns its status; fails when it
        ended `bound` seconds or more after `started` (time.monotonic()), plus
        the time the system takes to tear a process down."""
        status = self.wait_exit(timeout)
        took = time.monotonic() - started
        if took >= bound + self.TEARDOWN:
            raise AssertionError(f"the program ended {took:.2f}s after the start, beyond "
                                 f"{bound}s and {self.TEARDOWN}s of teardown")
        return status

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close_pipes()

    def _close_pipes(self):
        """Once the process has ended: lets the readers reach end of file, then
        closes the pipes (a restarted client gets fresh ones)."""
        if not self.proc or self.proc.poll() is None:
            return
        for t in getattr(self, "_pumps", ()):
            t.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    def close(self):
        self.stop()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def make_relay(extra_args=(), **options):
    """The relay a test talks to, not started yet. The client's chat
    scenarios also run against a cluster (QN_RELAY_STORAGE=cluster): there it
    is two nodes behind nginx, whose front answers as one relay; a test that
    names its database gets a single relay on it."""
    if options.get("db") is None and servers.storage_under_test() == "cluster":
        from .cluster import Cluster
        return Cluster(extra_args=extra_args)
    return Relay(extra_args=extra_args, **options)


def make_client(relay=None, **options):
    """The client under test, not started yet: the build's Linux program, or
    the Windows one under wine when QN_CLIENT_UNDER_TEST is "windows". A
    client given its own `binary` (another copy of the Linux program) is a
    Linux one whatever the build."""
    if options.get("binary") is None and client_under_test() == "windows":
        from .wine import WindowsClient
        return WindowsClient(relay, **options)
    return Client(relay, **options)

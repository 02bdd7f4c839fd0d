"""Small scripted TCP servers that stand in for a relay misbehaving in one
particular way: one that stops answering acknowledgements, one that trickles
its answers. Each serves connections on daemon threads; every socket wait is
bounded, and close() ends them all."""
import socket
import threading

from .programs import free_port


class _Server:
    def __init__(self):
        self.port = free_port()
        self._listener = socket.create_server(("127.0.0.1", self.port))
        self._listener.settimeout(0.2)
        self._closed = threading.Event()
        self._lock = threading.Lock()
        self._sockets = []
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def _keep(self, sock):
        with self._lock:
            self._sockets.append(sock)

    def _accept_loop(self):
        while not self._closed.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._keep(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def close(self):
        self._closed.set()
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                try:
                    s.close()
                except OSError:
                    pass


def _read_request_line(conn, closed):
    """The bytes read until the end of the request line (or what came before
    the peer or the server gave up)."""
    data = b""
    conn.settimeout(0.2)
    while b"\r\n" not in data and len(data) < 65536 and not closed.is_set():
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


class AckSwallowingRelay(_Server):
    """Forwards every connection to the real relay, except requests to /ack:
    those are read and never answered."""

    def __init__(self, relay_port):
        self.relay_port = relay_port
        self._swallowed = 0
        super().__init__()

    @property
    def swallowed(self):
        with self._lock:
            return self._swallowed

    def _serve(self, conn):
        first = _read_request_line(conn, self._closed)
        if first.startswith(b"POST /ack"):
            with self._lock:
                self._swallowed += 1
            return  # the connection stays open and silent until close()
        self._forward(conn, first, answer=True)

    def _forward(self, conn, first, answer):
        """Passes the request on to the relay; its answer comes back only
        when `answer`."""
        try:
            upstream = socket.create_connection(("127.0.0.1", self.relay_port), timeout=5)
        except OSError:
            conn.close()
            return
        self._keep(upstream)
        upstream.sendall(first)
        if answer:
            threading.Thread(target=self._answer, args=(upstream, conn, first), daemon=True).start()
        self._pump(conn, upstream)

    def _answer(self, upstream, conn, first):
        """The relay's answer back to the client. These stand-ins hold or
        swallow HTTP requests, so the relay's offer to take posts and
        acknowledgements on the push connection is taken out of its upgrade
        answer: the client then makes them over HTTP, through here."""
        if first.startswith(b"GET /ws"):
            head = b""
            upstream.settimeout(5)
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = upstream.recv(65536)
                    if not chunk:
                        break
                    head += chunk
                end = head.find(b"\r\n\r\n")
                fields, rest = (head, b"") if end < 0 else (head[:end + 2], head[end + 2:])
                kept = [line for line in fields.split(b"\r\n")
                        if not line.lower().startswith(b"x-quillnest-requests:")]
                conn.sendall(b"\r\n".join(kept) + rest)
            except OSError:
                return
        self._pump(upstream, conn)

    def _pump(self, src, dst):
        try:
            src.settimeout(0.2)
        except OSError:
            return
        while not self._closed.is_set():
            try:
                chunk = src.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            try:
                dst.sendall(chunk)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class TricklingRelay(_Server):
    """Answers every request at once with a success status promising a long
    body, then sends the body one byte every `interval` seconds: never silent
    for long, never done."""

    def __init__(self, interval=0.5):
        self.interval = interval
        self._requests = []
        super().__init__()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def _serve(self, conn):
        first = _read_request_line(conn, self._closed)
        with self._lock:
            self._requests.append(first.split(b"\r\n", 1)[0].decode("latin-1"))
        body_size = 100000
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % body_size)
        except OSError:
            return
        for _ in range(body_size):
            if self._closed.wait(self.interval):
                return
            try:
                conn.sendall(b" ")
            except OSError:
                return


class SendHoldingRelay(AckSwallowingRelay):
    """Forwards every connection to the real relay. While `mode` is "hold", a
    post to /send is read and never forwarded or answered; while it is
    "forward", it reaches the relay but the relay's answer never comes back.
    Either way the sender is left waiting in the window between sealing a
    message and learning its fate."""

    def __init__(self, relay_port):
        self.mode = None
        self.held = threading.Event()
        super().__init__(relay_port)

    def _serve(self, conn):
        first = _read_request_line(conn, self._closed)
        mode = self.mode
        if not first.startswith(b"POST /send") or mode is None:
            return self._forward(conn, first, answer=True)
        self.held.set()
        if mode == "forward":
            return self._forward(conn, first, answer=False)
        # "hold": the connection stays open and silent until close()

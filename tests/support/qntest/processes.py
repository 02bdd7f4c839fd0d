"""Small process helpers every test server shares: a free loopback port,
waiting until something listens on it, and stopping a process without
waiting for ever."""
import signal
import socket
import subprocess

from .waits import wait_until


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, proc=None, what="nothing"):
    """Returns once `port` on loopback accepts a connection. With `proc`, a
    process that ends meanwhile raises RuntimeError at once (the caller may
    try another port); running out of time raises AssertionError."""
    def accepts():
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start (status {proc.returncode})")
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True

    wait_until(accepts, timeout, f"{what} to listen on port {port}", not_yet=(OSError,),
               interval=0.05)


def stop_process(proc, sig=signal.SIGTERM, timeout=10):
    """Asks `proc` to end with `sig`; kills it if it has not within `timeout`."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

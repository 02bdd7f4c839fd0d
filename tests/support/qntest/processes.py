"""Small process helpers every test server shares: a free loopback port,
waiting until something listens on it, and stopping a process without
waiting for ever."""
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, proc=None, what="nothing"):
    """Returns once `port` on loopback accepts a connection. With `proc`, a
    process that ends meanwhile raises RuntimeError at once (the caller may
    try another port); running out of time raises TimeoutError."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start (status {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"{what} does not listen on port {port}")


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

"""The TLS tests' certificates, made by the script the C++ tests use too."""
import os
import subprocess

_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "make_test_ca.sh")


def make_test_ca(folder):
    """Writes ca.pem, server.pem and server.key (for "localhost") into `folder`."""
    done = subprocess.run(["sh", _SCRIPT, folder], capture_output=True)
    if done.returncode != 0:
        log = os.path.join(folder, "openssl.log")
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        raise RuntimeError(f"make_test_ca.sh failed:\n{text}{done.stderr.decode(errors='replace')}")

"""libsodium through ctypes, for the tests' own keys and signatures (Python's
standard library has no Ed25519 or X25519)."""
import ctypes
import ctypes.util
import os

lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
if lib.sodium_init() < 0:
    raise RuntimeError("libsodium failed to initialise")


def ed25519_keypair(seed=None):
    """(public key, expanded secret key) from a 32-byte seed (random if None)."""
    seed = seed or os.urandom(32)
    pk = ctypes.create_string_buffer(32)
    sk = ctypes.create_string_buffer(64)
    if lib.crypto_sign_seed_keypair(pk, sk, seed) != 0:
        raise RuntimeError("keypair")
    return pk.raw, sk.raw


def x25519_public(secret):
    out = ctypes.create_string_buffer(32)
    if lib.crypto_scalarmult_base(out, secret) != 0:
        raise RuntimeError("scalarmult_base")
    return out.raw


def x25519(secret, public):
    out = ctypes.create_string_buffer(32)
    if lib.crypto_scalarmult(out, secret, public) != 0:
        raise RuntimeError("scalarmult")
    return out.raw


def ed25519_sign(sk, message):
    sig = ctypes.create_string_buffer(64)
    if lib.crypto_sign_detached(sig, None, message, ctypes.c_ulonglong(len(message)), sk) != 0:
        raise RuntimeError("sign")
    return sig.raw

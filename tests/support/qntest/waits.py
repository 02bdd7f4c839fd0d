"""The one bounded poll of the tests, for conditions nothing signals (files,
the relay's view of the world)."""
import time


def wait_until(condition, timeout, what="condition", not_yet=(), interval=0.02):
    """Returns once `condition()` is true; exceptions of the types in `not_yet`
    count as false. Fails with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if condition():
                return
        except not_yet:
            pass
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)

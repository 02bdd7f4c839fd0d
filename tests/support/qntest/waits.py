"""The one bounded wait of the tests. Every wait on something outside the
test (a program's output, a file, a port, the relay's view of the world) goes
through wait_until, so every wait has a bound and says what it waited for."""
import time


def wait_until(condition, timeout, what="condition", not_yet=(), interval=0.02, pause=None,
               fail=True):
    """Calls `condition()` until it returns a true value and returns that value.
    Exceptions of the types in `not_yet` count as "not yet".

    Between two calls the wait sleeps `interval` seconds, or calls
    `pause(seconds)` instead (a condition variable's wait, a read of a
    program's output). After `timeout` seconds it raises AssertionError naming
    `what` (a text, or a function called then for one), or, with `fail` off,
    returns the last value for a caller that goes on either way."""
    deadline = time.monotonic() + timeout
    value, error = None, None
    while True:
        try:
            value = condition()
            if value:
                return value
        except not_yet as e:
            error = e
        left = deadline - time.monotonic()
        if left <= 0:
            if not fail:
                return value
            told = what() if callable(what) else what
            last = f"\n(last attempt: {error!r})" if error is not None else ""
            raise AssertionError(f"timed out after {timeout:g}s waiting for {told}{last}")
        (pause or time.sleep)(min(left, interval))

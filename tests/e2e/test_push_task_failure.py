"""A failure inside the push channel does not end the program. With no file
descriptor left, building the WebSocket client fails with an exception from
the network library: it is reported on standard error, the channel tries again
after its usual pause, and connects once descriptors are available again."""
import os
import resource
import unittest

from qntest.scenarios import Scenario, wait_until


class PushTaskFailure(Scenario):
    # The undefined-behaviour checker opens a pipe to test whether memory is
    # readable before it trusts an object's type; with no descriptor left it
    # reports every virtual call on a system error as a bad type and aborts.
    @unittest.skipIf("undefined" in os.environ.get("QN_SANITIZED", ""),
                     "the sanitizer runtime itself needs file descriptors")
    def test_channel_survives_running_out_of_descriptors(self):
        u = self.user()
        wait_until(lambda: "[relay] WebSocket connected" in u.client.out.text,
                   what="the push channel to connect")
        pid = u.client.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Descriptors 0 to 2 are taken, so no new one can be made at all.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, hard))
        try:
            self.relay.stop()  # the connection ends; reconnecting needs descriptors
            u.client.expect("[relay] Push channel failed, reconnecting: ", stream="err",
                            timeout=20)
            # Reported and tried again, not once only.
            u.client.expect("[relay] Push channel failed, reconnecting: ", stream="err",
                            timeout=20)
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertIsNone(u.client.proc.poll())
        self.relay.start()
        u.sees("[relay] WebSocket connected", timeout=30)
        u.quit()


if __name__ == "__main__":
    unittest.main()

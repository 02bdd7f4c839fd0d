"""The base class of the test cases that talk to a relay."""
import unittest

from .programs import make_relay


class RelayTest(unittest.TestCase):
    """A test case with a started relay in `self.relay`, closed (its folder
    or database removed) once the tests are done, however they end.

    One relay serves the whole class, since starting one is the slow part;
    a class whose tests must not see each other's users or messages sets
    `relay_per_test` and gets a fresh relay for every test. `relay_args` are
    the relay's extra options. A class that needs another kind of relay (a
    cluster) or options known only in setUp overrides make_test_relay."""

    relay_args = ()
    relay_per_test = False

    @classmethod
    def make_test_relay(cls):
        """The relay of the class (or of the test), not started yet."""
        return make_relay(extra_args=cls.relay_args)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not cls.relay_per_test:
            cls.relay = cls.make_test_relay()
            cls.addClassCleanup(cls.relay.close)
            cls.relay.start()

    def setUp(self):
        super().setUp()
        if self.relay_per_test:
            self.relay = self.make_test_relay()
            self.addCleanup(self.relay.close)
            self.relay.start()

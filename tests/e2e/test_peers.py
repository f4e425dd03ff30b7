"""A test whose peer is missing skips on a developer's machine and fails where every peer must be
installed (CI=true, or MORVANTIS_REQUIRE_PEERS=1 as ./test.sh sets), for a test method and for a
whole test class; a present peer changes nothing."""
import os
import unittest
from unittest import mock

from peers import needs_peer


def outcome(present, on_class):
    """'pass', 'skip' or 'fail' of a one-test case guarded by needs_peer."""
    def test_it(self):
        pass

    if on_class:
        case = needs_peer(present, "the peer")(type("Case", (unittest.TestCase,), {"test_it": test_it}))
    else:
        case = type("Case", (unittest.TestCase,), {"test_it": needs_peer(present, "the peer")(test_it)})
    result = unittest.TestResult()
    unittest.defaultTestLoader.loadTestsFromTestCase(case).run(result)
    if result.failures or result.errors:
        return "fail"
    return "skip" if result.skipped else "pass"


class NeedsPeer(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            # environment, peer present, outcome
            ({}, True, "pass"),
            ({}, False, "skip"),
            ({"CI": "false"}, False, "skip"),
            ({"CI": "true"}, False, "fail"),
            ({"MORVANTIS_REQUIRE_PEERS": "1"}, False, "fail"),
            ({"CI": "true"}, True, "pass"),
        ]
        for env, present, expected in cases:
            for on_class in (False, True):
                with self.subTest(env=env, present=present, on_class=on_class):
                    clean = {k: v for k, v in os.environ.items() if k not in ("CI", "MORVANTIS_REQUIRE_PEERS")}
                    with mock.patch.dict(os.environ, {**clean, **env}, clear=True):
                        self.assertEqual(outcome(present, on_class), expected)


if __name__ == "__main__":
    unittest.main()

"""The peers tests compare with or drive (Pillow, SciPy, OpenCV, the OCR fonts, tesseract, Chromium)
may be missing on a developer's machine: such a test then skips. Where every peer is installed on
purpose (CI=true, or MORVANTIS_REQUIRE_PEERS=1, which ./test.sh sets after installing them) a
missing peer fails the test instead, so a broken install step cannot pass as skipped."""
import functools
import os
import unittest


def peers_required():
    return os.environ.get("CI") == "true" or os.environ.get("MORVANTIS_REQUIRE_PEERS") == "1"


def needs_peer(present, what):
    """Like unittest.skipUnless(present, what) for a test method or class, but failing where peers
    are required."""
    if present:
        return lambda item: item
    if not peers_required():
        return unittest.skip(what)
    message = "%s (required: CI=true or MORVANTIS_REQUIRE_PEERS=1)" % what

    def fail_instead(item):
        if isinstance(item, type):
            def set_up_class(cls):
                raise AssertionError(message)
            item.setUpClass = classmethod(set_up_class)
            return item

        @functools.wraps(item)
        def failing(self, *args, **kwargs):
            self.fail(message)
        return failing
    return fail_instead

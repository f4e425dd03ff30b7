"""Colour engines reachable from a client: shared colour models ('g' 'c') are created, uploaded,
read back byte for byte and found again after a restart; the spectral calibration is saved with the
application settings ("SPECTRAL_CAL.def" on the flash) and loaded again at the next start."""
import struct
import unittest

from emulator_harness import EmulatorHome, Session, wait_for


def channel(mean, mode, deviation):
    return struct.pack(">d", mean) + bytes([mode, mode - 10, mode + 10, 20, mode]) + struct.pack(">i", deviation)


def cluster(name, rgb, teach_kind=2, box=(0, 0, 0, 0, 0, 0)):
    """A taught colour as a colour model stores it: its teaching settings, box and colour record."""
    params = struct.pack(">bi??bbb", teach_kind, 200, True, False, 50, 60, 70) + bytes(box) + b"\0"
    record = b"\x01\x01" + b'"' + name + b'"'
    record += b"".join(channel(float(v), v, 1500) for v in rgb)
    record += struct.pack(">8i", 100, 40, 250, 5000, 1200, -800, 1442, 30000) + b"\x01"
    return params + record


UNTAUGHT = struct.pack(">bi??bbb", -1, 200, False, False, 50, 50, 50) + bytes(7) + b"\x00\x00"


class ColourModels(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome("morvantis-colour-")
        self.addCleanup(self.env.remove)
        self.env.start()

    def stop(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_colour_model_round_trip_survives_restart(self):
        s = Session(self)
        self.assertEqual(s.call(b'gcs"Reds"')[0], b'"Reds"')
        model = struct.pack(">i", 3) + cluster(b"C1", (200, 40, 30), box=(192, 207, 32, 47, 24, 39)) + \
            UNTAUGHT + cluster(b"C3", (120, 20, 10), teach_kind=1)
        record = b'"Reds"' + struct.pack(">I", 1) + model
        s.call(b'gcS"Reds"' + record)
        self.assertEqual(s.call(b'gcq"Reds"')[0], record)
        self.assertIn(b'"Reds"', s.call(b"gcQ"))
        s.c.close()
        self.stop()

        self.env.start()
        again = Session(self)
        self.assertEqual(again.call(b'gcq"Reds"')[0], record)
        # A generated name for the next model, and deletion.
        self.assertEqual(again.call(b'gcs""')[0], b'"Color_1"')
        again.call(b'gcd"Reds"')
        again.call(b'gcq"Reds"', expect=6)
        again.c.close()
        self.stop()

    def test_spectral_calibration_is_saved_and_kept(self):
        s = Session(self)
        self.assertIn(b"Entering Command Mode", s.c.line("$cmd"))
        self.assertNotIn(b"SPECTRAL_CAL.def", s.c.line("dir"))
        s.c.line("exit")
        s.call(b"YSZS4V")
        s.c.close()

        def listed():
            c = Session(self).c
            self.assertIn(b"Entering Command Mode", c.line("$cmd"))
            listing = c.line("dir")
            c.line("exit")
            c.close()
            return b"SPECTRAL_CAL.def" in listing and listing
        listing = wait_for(listed, "the spectral calibration file after a save")
        size = [line for line in listing.split(b"\r\n") if b"SPECTRAL_CAL.def" in line][0]
        self.stop()

        # Loaded at start-up and written again, unchanged, by the next save.
        self.env.start()
        s = Session(self)
        s.call(b"YSZS4V")
        s.c.close()
        after = wait_for(listed, "the spectral calibration file after the second save")
        self.assertIn(size, after)
        self.stop()


if __name__ == "__main__":
    unittest.main()

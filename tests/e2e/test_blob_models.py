"""Shared blob models ('g' 'b'): a client creates a set, uploads two learned blobs, reads them back
byte for byte, and finds them again after a restart."""
import struct
import unittest

from emulator_harness import EmulatorHome, Session


def blob_values(area, perimeter, intensity, eccentricity, compactness, radius, red, green, blue):
    """One learned blob as the model set stores it."""
    return (struct.pack(">dd", area, perimeter) + bytes([intensity]) +
            struct.pack(">ddd", eccentricity, compactness, radius) + bytes([red, green, blue]))


class BlobModelSets(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome("morvantis-blob-")
        self.addCleanup(self.env.remove)
        self.env.start()

    def test_set_round_trip_survives_restart(self):
        s = Session(self)
        name = s.call(b'gbs"Screws"')[0]
        self.assertEqual(name, b'"Screws"')
        record = (b'"Screws"' + struct.pack(">I", 2) +
                  blob_values(120.0, 41.5, 200, 0.25, 0.87, 6.5, 10, 20, 30) +
                  blob_values(80.0, 33.0, 90, 0.5, 0.92, 5.0, 1, 2, 3))
        s.call(b'gbS"Screws"' + record)
        self.assertEqual(s.call(b'gbq"Screws"')[0], record)
        self.assertIn(b'"Screws"', s.call(b"gbQ"))
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)

        self.env.start()
        again = Session(self)
        self.assertEqual(again.call(b'gbq"Screws"')[0], record)
        again.call(b'gbd"Screws"')
        again.call(b'gbq"Screws"', expect=6)
        again.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)


if __name__ == "__main__":
    unittest.main()

"""The contour model of a 2D Position tool over the terminal: after the first inspection trains it,
'S' 'Q' sends the working level's contour headers (record 24) and every level's header (28) with
its edge and direction images (6, 7) once; a level image a client sends back (records 14, 15)
makes the next 'S' 'Q' send the model again; the contour headers come as tag 24 and a weight edit
(tag 25) is refused for a tool that keeps no point weights."""
import struct
import unittest

from emulator_harness import Session, SharedEmulator
from test_plot_data import DiscsHome, PlotClient
from test_position_tools import region_records


def records(replies, code):
    return [r for r in replies if r[:1] == bytes([code])]


class ContourModelRecordsTest(PlotClient, SharedEmulator, unittest.TestCase):
    home_type = DiscsHome

    def setUp(self):
        self.s = Session(self)
        self.c = self.s.c

    def level_records(self, replies):
        """Per level: its header record (28) and the records of its edge (6) and direction (7) images."""
        levels, current = {}, None
        for r in replies:
            if r[:1] == b"\x1c":
                current = struct.unpack(">i", r[1:5])[0]
                levels[current] = {"header": r, 6: [], 7: []}
            elif r[:1] in (b"\x06", b"\x07") and current is not None:
                levels[current][r[0]].append(r)
        return levels

    def test_trained_model_goes_to_the_client_once_and_again_after_new_level_images(self):
        self.s.call(b"Yp-")
        handle = self.s.add_product(b"Contours")
        self.ok(b"PS" + struct.pack(">h", handle))
        # Contour mode, no train input: the first inspection trains the model.
        tool = self.add_tool(42, b"Disc", region_records((5, 5, 154, 114), (5, 5, 154, 114)) + b"\x02\xff\x00")
        tid = struct.pack(">h", tool)
        # A new tool uploads everything once: six level headers, untrained.
        levels = self.level_records(self.ok(b"SQ" + tid))
        self.assertEqual(sorted(levels), list(range(6)))
        self.assertEqual(self.level_records(self.ok(b"SQ" + tid)), {}, "sent once only")
        self.add_result_string(handle, "S=%%f1.0<%d.MatchScore>" % tool)
        self.assertRegex(self.inspect(handle, 1)[0], r"^S=\d+ pass$")

        # A status request asks for whole records: the trained model comes with its images.
        self.s.call(b"YQ")
        replies = self.ok(b"SQ" + tid)
        levels = self.level_records(replies)
        self.assertEqual(sorted(levels), list(range(6)))
        counts = {k: struct.unpack(">i", v["header"][5:9])[0] for k, v in levels.items()}
        self.assertTrue(any(c > 0 for c in counts.values()), counts)
        trained = [k for k, c in counts.items() if c > 0][0]
        self.assertTrue(levels[trained][6] and levels[trained][7], "the trained level's images")
        # The working level's contour headers: a disc of radius 12 traces as at least one contour.
        headers = [r for r in replies if r[:1] == b"\x18"]
        self.assertTrue(headers)
        total, first, end = struct.unpack(">iii", headers[0][1:13])
        self.assertGreaterEqual(total, 1)
        self.assertEqual((first, end), (0, min(total, end)))
        self.assertGreater(struct.unpack(">H", headers[0][13:15])[0], 0, "contour length")
        self.assertEqual(self.level_records(self.ok(b"SQ" + tid)), {})

        # The client selects the trained level (record 28 with its header unchanged) and sends its
        # edge image back (records 14): the model counts as changed and goes out again, that image
        # as sent.
        self.ok(b"SP" + tid + levels[trained]["header"])
        edge = levels[trained][6]
        for r in edge:
            self.ok(b"SP" + tid + b"\x0e" + r[1:])
        again = self.level_records(self.ok(b"SQ" + tid))
        self.assertEqual(sorted(again), list(range(6)))
        self.assertEqual(again[trained][6], edge)
        self.assertEqual(self.level_records(self.ok(b"SQ" + tid)), {})
        # A header record that does not fit its image is refused.
        _, status = self.c.call(b"SP" + tid + b"\x0e" + struct.pack(">iii", 0, 1 << 30, 16) + bytes(16))
        self.assertNotEqual(status, 0)

        # A weight edit needs point weights, which only the label tool keeps.
        _, status = self.c.call(b"SP" + tid + b"\x19" + struct.pack(">iiii", 0, 0, 0, 1) + b"\x05")
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    unittest.main()

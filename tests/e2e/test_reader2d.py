"""The 2D Reader end to end over the system terminal, on a model that offers it (ZOR_Q22): a client
adds the tool, sets its region and its records with 'S' 'P', reads them back with 'S' 'Q', sets the
match string with 'S' 'm', triggers inspections with a result string naming the tool's results, saves
with 'P' 'F' 'S', and after a restart the records read back the same. Reading symbols from the images
needs the DataMatrix finder, not built yet: its runs read nothing and fail with -1, which the result
string on the data link shows as failed values."""
import struct
import unittest

from emulator_harness import Emulator, SequenceHome, Session, handle_bytes
from test_edge_tools import region_record
from test_result_strings import ALWAYS, DataLinkReader, string_record

READER_2D = 41


class Q22Home(SequenceHome):
    def start(self):
        self.emulator = Emulator(self.home, "Model=ZOR_Q22")
        self.emulator.wait_socket()
        self.emulator.wait_started()
        return self.emulator


def quoted(text):
    return b'"' + text + b'"'


def dm_record(symbol_type=0, grade_flag=-3):
    """Tag 3 in stream order, every field off its default."""
    return (struct.pack(">BBBBhhbBBBBIhhBBBBHBBBBIBB", symbol_type, 7, 2, 9, 40, 900, grade_flag, 1, 55, 60,
                        150, 0x60, -9, 4, 2, 5, 9, 30, 750, 2, 3, 0, 0, 0xCF, 25, 1) +
            struct.pack(">ddddBh", 4.5, 120.25, 80.5, -0.75, 12, 3))


RECORDS = {
    2: struct.pack(">bB", -1, 0),
    3: dm_record(),
    4: struct.pack(">14BIh", 12, 6, 140, 160, 0, 1, 0, 1, 9, 3, 2, 1, 0, 4, 0x11, 77),
    5: struct.pack(">17h", 1, 24, 5, 2, 1, -1, 4, 2, -7, 1, 8, 9, 0, 3, 4, 5, 6),
    6: struct.pack(">h", 0) + quoted(b"LOT 7"),
}


class Reader2DTest(unittest.TestCase):
    def setUp(self):
        self.env = Q22Home()
        self.addCleanup(self.env.remove)
        self.env.start()
        self.s = Session(self)

    def restart(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.env.start()
        self.s = Session(self)

    def own_records(self, tool):
        """'S' 'Q': one reply per tag; the tool's own tags 2..6 by tag."""
        replies = self.s.call(b"SQ" + struct.pack(">h", tool))
        return {r[0]: r[1:] for r in replies if r and 2 <= r[0] <= 6}

    def test_a_client_configures_saves_and_reloads_a_2d_reader(self):
        modules = self.s.call(b"SM")
        types = {struct.unpack(">h", m[:2])[0]: m for m in modules[1:]}
        self.assertIn(READER_2D, types)
        self.assertIn(b"2D Reader", types[READER_2D])

        handle = struct.unpack(">h", self.s.call(b"PA" + b"Codes\r")[0][:2])[0]
        self.s.call(b"PS" + handle_bytes(handle))
        reply = self.s.call(b"SA" + struct.pack(">h", READER_2D) + b"Mark\r")[0]
        tool = struct.unpack(">h", reply[:2])[0]
        self.assertIn(b"Mark", reply[2:])

        # Fresh: reader DataMatrix, no relearn input, learning pending, the finder's defaults.
        fresh = self.own_records(tool)
        self.assertEqual(fresh[2], struct.pack(">bB", -1, 0))
        self.assertEqual(fresh[3][:4], bytes([15, 30, 0, 5]))
        self.assertEqual(fresh[6], struct.pack(">h", 0) + quoted(b""))

        payload = region_record(-1) + b"".join(bytes([tag]) + record for tag, record in RECORDS.items())
        self.s.call(b"SP" + struct.pack(">h", tool) + payload)
        self.assertEqual(self.own_records(tool), RECORDS)

        # Ranged fields clamp: SymbolType 20 is kept as 15.
        self.s.call(b"SP" + struct.pack(">h", tool) + b"\x03" + dm_record(symbol_type=20))
        self.assertEqual(self.own_records(tool)[3][0], 15)
        self.s.call(b"SP" + struct.pack(">h", tool) + b"\x03" + RECORDS[3])

        # The match string by the tool's name, in the inspection product.
        self.s.call(b"PI" + handle_bytes(handle))
        self.s.call(b"Sm" + b"Mark\tLOT 42\r")
        self.assertEqual(self.own_records(tool)[6], struct.pack(">h", 0) + quoted(b"LOT 42"))

        # Each trigger runs the tool. Without the finder it reads nothing and fails (-1), so the
        # result string shows its values as failed ones, and the product fails.
        fmt = "R=%%i<%d.Result> S=%%s<%d.String> G=%%s<%d.DecodeGrade>\n" % (tool, tool, tool)
        string_id = struct.unpack(">H", self.s.call(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
        self.s.call(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, fmt, ALWAYS))
        reader = DataLinkReader()
        try:
            self.s.call(b"Yp-")
            self.s.call(b"Y+\r")
            for n in range(2):
                self.s.call(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
        finally:
            self.s.c.call(b"Y-\r")
            reader.close()
        self.assertEqual(reader.strings(), b"R=# S=# G=#\n" * 2)
        self.assertEqual(self.s.counts(handle)[:2], (0, 2))

        expected = self.own_records(tool)
        self.assertEqual(self.s.c.call(b"PFS")[1], 0)
        self.restart()

        self.s.call(b"PS" + handle_bytes(handle))
        listed = self.s.call(b"SL")
        self.assertEqual([struct.unpack(">hh", r[:4]) for r in listed], [(tool, READER_2D)])
        self.assertEqual(self.own_records(tool), expected)


if __name__ == "__main__":
    unittest.main()

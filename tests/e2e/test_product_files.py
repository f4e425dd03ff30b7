"""Products survive restarts: saved over the system terminal, read back identically after a clean
stop and after kill -9, the power-on product selected again, and a damaged product file skipped
while the other products load."""
import struct
import unittest

from emulator_harness import RestartedTerminalMixin, status
from test_modbus import result_token
from test_result_strings import ALWAYS, ON_FAIL, expression, quote, string_record

DONE = status(0)
MODBUS_LIST = 1


class ProductFilesTest(RestartedTerminalMixin, unittest.TestCase):
    home_prefix = "morvantis-prd-"

    def add(self, c, name):
        frames, st = c.call(b"PA" + name.encode())
        self.assertEqual(st, 0)
        return struct.unpack(">h", frames[0][:2])[0]

    def snapshot(self, c):
        """Everything the product command reports of every product."""
        frames, st = c.call(b"PQ")
        self.assertEqual(st, 0)
        shot = {"handles": frames[0], "products": {}}
        for f in frames[1:]:
            handle = struct.unpack(">h", f[:2])[0]
            detail, st = c.call(b"PQ" + struct.pack(">h", handle))
            self.assertEqual(st, 0)
            # The reference count tells who holds the product (selection, power-on), not what it is.
            detail[1] = detail[1][1:]
            # Pass and fail counts belong to the running inspection and are not stored.
            self.assertEqual(len(detail[-2]), 8)
            detail[-2] = b""
            shot["products"][handle] = detail
        return shot

    def add_result_data(self, c, handle, text):
        """A result string, a result table and a Modbus register-list token of the product's own."""
        h = struct.pack(">h", handle)
        frames, st = c.call(b"Pd" + h + b"\x00\x00A")
        self.assertEqual(st, 0)
        string_id = struct.unpack(">H", frames[0][1:3])[0]
        self.assertEqual(c.call(b"Pd" + h + struct.pack(">H", string_id) + b"s" +
                                string_record(string_id, text + " F=%i<-1.FailCount>\r\n", ON_FAIL))[1], 0)
        frames, st = c.call(b"Pd" + h + b"\x00\x00A")
        self.assertEqual(st, 0)
        other_id = struct.unpack(">H", frames[0][1:3])[0]
        self.assertEqual(c.call(b"Pd" + h + struct.pack(">H", other_id) + b"s" +
                                string_record(other_id, "N=%s<-1.Name>", ALWAYS))[1], 0)
        table = struct.pack(">h", 7)
        self.assertEqual(c.call(b"PZ" + h + table + b"A")[1], 0)
        self.assertEqual(c.call(b"PZ" + h + table + b"S" + struct.pack(">HH", 2, 3))[1], 0)
        self.assertEqual(c.call(b"PZ" + h + table + b"N" + quote(text + ", table"))[1], 0)
        self.assertEqual(c.call(b"PZ" + h + table + b"s" + struct.pack(">HH", 1, 2) +
                                expression("%f8.2<-1.PassPercent>", b"m", 1))[1], 0)
        self.assertEqual(c.call(b"Pg" + h + bytes([MODBUS_LIST]) + b"A" +
                                result_token(text.encode(), 20, -1, 201))[1], 0)

    def result_data(self, c, handle):
        """The product's result strings, result tables and Modbus list as their queries answer."""
        h = struct.pack(">h", handle)
        data = {}
        for name, request in (("strings", b"Pd" + h + b"\x00\x00Q"), ("tables", b"PZ" + h + b"\x00\x00Q"),
                              ("registers", b"Pg" + h + bytes([MODBUS_LIST]) + b"Q")):
            frames, st = c.call(request)
            self.assertEqual(st, 0, request)
            data[name] = frames
        return data

    def test_products_survive_restart_and_kill(self):
        c = self.start()
        bolt = self.add(c, "Bolt")
        nut = self.add(c, "Nut \"M8\"")
        self.assertEqual(c.request(b"PT" + struct.pack(">h", bolt) + b"zinc plated, \"grade 8\""),
                         b"\r\n" + DONE + b"?")
        # Exposure 'P' 'P' letter 'E' of the product record changes an imaging section.
        self.assertEqual(c.call(b"PP" + struct.pack(">h", bolt) + b"E" + struct.pack(">I", 3210) + b"\r")[1], 0)
        self.assertEqual(c.call(b"PFS")[1], 0)
        self.assertEqual(c.call(b"Pp" + struct.pack(">h", nut))[1], 0)
        # An unknown sensor type cannot be added; the registry lists the types the camera offers.
        frames, st = c.call(b"SM")
        self.assertEqual(st, 0)
        self.assertEqual(len(frames), 1 + struct.unpack(">h", frames[0][:2])[0])
        self.assertEqual(c.call(b"SA" + struct.pack(">h", 5))[1], 1)
        self.assertEqual(c.call(b"SL")[1], 6)
        self.assertEqual(c.call(b"SQ")[1], 1)
        self.assertEqual(c.call(b"Sz")[1], 6)
        # A named sensor set travels in the product file too.
        frames, st = c.call(b"PY" + struct.pack(">h", bolt) + b"A" + struct.pack(">h", 0)
                            + b'"Front" "left side"' + struct.pack(">i", 0))
        self.assertEqual(st, 0)
        set_id = struct.unpack(">h", frames[0][:2])[0]
        self.assertGreaterEqual(set_id, 7)
        self.assertEqual(c.call(b"PY" + struct.pack(">h", bolt) + b"X")[1], 6)
        sets, st = c.call(b"PY" + struct.pack(">h", bolt) + b"Q")
        self.assertEqual((st, len(sets)), (0, 1))
        # Result strings, a result table and a register list travel in the product file as well.
        self.add_result_data(c, bolt, "Bolt")
        data = self.result_data(c, bolt)
        self.assertEqual(len(data["strings"]), 2)
        self.assertIn(quote("Bolt F=%i<-1.FailCount>\r\n"), b"".join(data["strings"]))
        self.assertIn(quote("Bolt, table"), b"".join(data["tables"]))
        self.assertEqual(data["registers"][0], struct.pack(">h", 1))
        self.assertEqual(data["registers"][1], result_token(b"Bolt", 20, -1, 201))
        empty = self.result_data(c, nut)
        self.assertEqual((empty["strings"], empty["registers"]), ([], [struct.pack(">h", 0)]))
        self.assertEqual(c.call(b"PFS")[1], 0)
        before = self.snapshot(c)
        self.assertEqual(len(before["products"]), 2)

        self.stop()
        c = self.start()
        after = self.snapshot(c)
        self.assertEqual(before["products"], after["products"])
        self.assertEqual(c.call(b"PY" + struct.pack(">h", bolt) + b"Q"), (sets, 0))
        self.assertEqual(self.result_data(c, bolt), data)
        self.assertEqual(self.result_data(c, nut), empty)
        # The power-on product is the inspection product again.
        self.assertEqual(after["handles"], b"\xff\xff" + struct.pack(">hh", nut, nut))

        # A save followed at once by kill -9 is kept whole.
        washer = self.add(c, "Washer")
        self.add_result_data(c, washer, "Washer")
        washer_data = self.result_data(c, washer)
        self.assertEqual(len(washer_data["strings"]), 2)
        self.assertEqual(c.call(b"PFS")[1], 0)
        saved = self.snapshot(c)
        self.stop(hard=True)
        c = self.start()
        again = self.snapshot(c)
        self.assertIn(washer, again["products"])
        self.assertEqual(saved["products"], again["products"])
        self.assertEqual(self.result_data(c, washer), washer_data)
        self.assertEqual(self.result_data(c, bolt), data)
        self.assertEqual(self.result_data(c, nut), empty)

    def test_damaged_product_file_is_skipped_and_kept(self):
        c = self.start()
        first = self.add(c, "First")
        second = self.add(c, "Second")
        self.assertEqual(c.call(b"PFS")[1], 0)
        # Overwrite the first product's file through the command console.
        path = "/product/p_%d.prd" % first
        self.assertIn(b"Entering Command Mode", c.line("$cmd"))
        self.assertEqual(c.line("fopen -w+ " + path), b"\r\n\r\n?")
        self.assertIn(b"Wrote", c.line("fputs %s not-a-product" % path))
        self.assertEqual(c.line("fclose " + path), b"\r\n\r\n?")
        c.line("exit")
        self.stop()

        c = self.start()
        shot = self.snapshot(c)
        self.assertEqual(sorted(shot["products"]), [second])
        # The damaged file is still there as it was written (text and terminator).
        self.assertIn(b"Entering Command Mode", c.line("$cmd"))
        self.assertEqual(c.line("cd /product"), b"\r\n\r\n?")
        listing = c.line("dir")
        self.assertIn(b"p_%d.prd" % first, listing)
        self.assertIn(b"14   p_%d.prd" % first, listing)
        c.line("exit")


if __name__ == "__main__":
    unittest.main()

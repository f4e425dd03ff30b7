"""The 2D Position tool in the running emulator: a client builds a product with one over the
terminal (blob mode, model and search regions, a training request), the digitizer plays rendered
disc images, and after each inspection a Modbus register list carries the disc's X and Y to a
PLC (pymodbus). 2D Counting is offered beside it, and the product survives a restart."""
import os
import shutil
import struct
import tempfile
import unittest

import numpy as np
from PIL import Image
from pymodbus.client import ModbusTcpClient

from emulator_harness import EmulatorHome, Session, wait_for, write_sequence_profile

MODBUS_PORT = 502
MODBUS_LIST = 1
WIDTH, HEIGHT = 640, 480
# Disc centres of the played images, in pixels (pixel (i, j) covers [i - 0.5, i + 0.5)).
DISCS = [(300.0, 200.0), (412.5, 271.25), (180.25, 330.5)]
RADIUS = 30.0


def disc_image(cx, cy, r=RADIUS, ink=40, paper=200, factor=16):
    """A dark disc on a bright ground, rendered at 16x and box-downsampled."""
    ys, xs = np.mgrid[0:HEIGHT * factor, 0:WIDTH * factor].astype(np.float64)
    xs = (xs + 0.5) / factor - 0.5
    ys = (ys + 0.5) / factor - 0.5
    big = np.where((xs - cx) ** 2 + (ys - cy) ** 2 <= r * r, float(ink), float(paper))
    small = big.reshape(HEIGHT, factor, WIDTH, factor).mean(axis=(1, 3))
    return np.clip(np.rint(small), 0, 255).astype(np.uint8)


def f64(*values):
    return b"".join(struct.pack(">d", v) for v in values)


def rect_shape(x0, y0, x1, y1):
    """A rectangle shape record: four corners (two doubles each) and its flag byte."""
    return f64(x0, y0, x1, y0, x1, y1, x0, y1) + b"\x00"


def region_records(model, search):
    """Tag 0 of a tool with two regions: the model region as a rectangle polymorph, then the search
    region as a shape holder (type byte 7 and the shape)."""
    shape = rect_shape(*model)
    polymorph = (bytes([7]) + b"\x01" + struct.pack(">h", -1) + f64(0.0) + f64(0, 0, 1, 0) + shape +
                 struct.pack(">h", -1) + b"\x00\x00\x00" +
                 b"\x00" + f64(1.0, 10.0) + struct.pack(">i", 0) + shape)
    return b"\x00" + polymorph + bytes([7]) + rect_shape(*search)


def nearest(x, y):
    return min(DISCS, key=lambda d: abs(d[0] - x) + abs(d[1] - y))


def near(xy, discs, tolerance=0.05):
    """The registers' (x, y) when it lies within the tolerance of one of the discs, else None."""
    x, y = xy
    return (x, y) if any(abs(x - a) < tolerance and abs(y - b) < tolerance for a, b in discs) else None


def float_token(name, address, source, result_id):
    """A register-list result token writing a 32-bit float (type 5) of a sensor's result."""
    return (bytes([30]) + b'"' + name + b'"' + bytes([5, 1]) + struct.pack(">hhh", address, 0, 1)
            + struct.pack(">hhhhh", source, result_id, -1, 0, -1))


class PositionToolTest(unittest.TestCase):
    def setUp(self):
        self.images = tempfile.mkdtemp(prefix="morvantis-discs-")
        self.addCleanup(shutil.rmtree, self.images, True)
        for n, (cx, cy) in enumerate(DISCS, start=1):
            Image.fromarray(disc_image(cx, cy), mode="L").save(os.path.join(self.images, "Image%03d.BMP" % n))
        self.env = EmulatorHome()
        self.addCleanup(self.env.remove)
        write_sequence_profile(self.env.home, self.images, len(DISCS))

    def stop_cleanly(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)

    def tool_status(self, s, tool):
        """The status of the tool's last run ('S' 'q')."""
        return struct.unpack(">bIIb", s.call(b"Sq" + struct.pack(">h", tool))[1][:10])[3]

    def modbus(self):
        c = ModbusTcpClient("127.0.0.1", port=MODBUS_PORT, timeout=5)
        wait_for(c.connect, "the Modbus slave")
        self.addCleanup(c.close)
        return c

    def test_blob_position_reaches_the_plc_after_each_inspection(self):
        self.env.start()
        s = Session(self)
        modules = s.call(b"SM")
        offered = {struct.unpack(">h", r[:2])[0]: r for r in modules[1:]}
        self.assertIn(b"2D Position", offered.get(42, b""))
        self.assertIn(b"2D Counting", offered.get(51, b""))
        self.assertIn(b"Label Inspection", offered.get(72, b""))

        s.call(b"Yp-")
        handle = s.add_product(b"Discs")
        s.call(b"PS" + struct.pack(">h", handle))
        reply = s.call(b"SA" + struct.pack(">h", 42))[0]
        tool = struct.unpack(">h", reply[:2])[0]
        # The model region, where the blob is learned, and the search region: which image the
        # digitizer plays first is its own business, so both cover every disc.
        model = (60, 60, 580, 420)
        search = (40, 40, 600, 440)
        s.call(b"SP" + struct.pack(">h", tool) + region_records(model, search))
        # Learn the blob of the next inspection, chosen in the model region.
        s.call(b"SP" + struct.pack(">h", tool) + bytes([46]) + struct.pack(">H", 0xFFFF))
        h = struct.pack(">h", handle)
        for name, address, rid in ((b"X", 40, 1701), (b"Y", 42, 1702)):
            s.call(b"Pg" + h + bytes([MODBUS_LIST]) + b"A" + float_token(name, address, tool, rid))
        s.call(b"Y+\r")

        c = self.modbus()

        def xy():
            r = c.read_holding_registers(40, 4, slave=1)
            self.assertFalse(r.isError(), r)
            return struct.unpack(">ff", struct.pack(">4H", *r.registers))

        first = None
        for n in range(1, 2 * len(DISCS) + 1):
            s.call(b"YI")
            wait_for(lambda: sum(s.counts(handle)[:2]) >= n, "inspection %d" % n)
            passes, fails, _ = s.counts(handle)
            self.assertEqual(self.tool_status(s, tool), 0, "inspection %d" % n)
            self.assertEqual((passes, fails), (n, 0), "inspection %d" % n)
            if first is None:
                # The images follow in their order from wherever the sequence stood.
                x, y = wait_for(lambda: near(xy(), DISCS), "a disc in the registers")
                first = DISCS.index(nearest(x, y))
            expected = DISCS[(first + n - 1) % len(DISCS)]
            # The register lists are written after the counts: wait for this inspection's values.
            wait_for(lambda: near(xy(), [expected]), "disc %s after inspection %d" % (expected, n), timeout=60)

        # The tool and its learned blob survive a restart: the next image is found at once.
        s.call(b"PFS")
        s.c.close()
        self.stop_cleanly()
        self.env.start()
        s = Session(self)
        s.call(b"Yp-")
        s.call(b"PI" + h)
        s.call(b"PS" + h)
        s.call(b"Y+\r")
        listed = s.call(b"SL")
        self.assertIn(42, [struct.unpack(">h", r[2:4])[0] for r in listed])
        c = self.modbus()
        before = sum(s.counts(handle)[:2])
        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) > before, "an inspection after the restart")
        self.assertEqual(self.tool_status(s, tool), 0)
        wait_for(lambda: near(xy(), DISCS), "a disc in the registers after the restart", timeout=60)
        s.c.close()
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()

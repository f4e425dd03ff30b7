"""Plot data of the profile tools over the background terminal: a monitoring client subscribes to
data kinds of an Edge Line Find, a Position Line and a Counting Line ('B' 'A' 'G'), and with every
rendered image receives each tool's series (header 32, data 34, trailer 33): the grey profile the
tool sampled along the image row, its histogram, its gradient, and the Counting Line's features
and taught limits, each agreeing with what the tool measured and published in its result string."""
import os
import struct
import unittest

import numpy as np

from emulator_harness import EmulatorHome, Session, SharedEmulator, write_sequence_profile
from test_background import Monitor, record_code
from test_fiducial_line_tools import bmp8, d, rectangle, segment
from tool_terminal import ToolTerminalMixin

EDGE_LINE_FIND, POSITION_LINE, COUNTING_LINE, FIDUCIAL = 43, 40, 50, 45
ROW = 100  # the row the line tools sample, from x = 10 to 150
EDGE_WIDTH = 5


BANDS = [(37, 90), (64, 120), (101, 140)]  # per image: the bright band's columns (inclusive) from row 90


def scene(band):
    image = np.full((120, 160), 30, np.uint8)
    image[90:, band[0]:band[1] + 1] = 190
    return image


DISCS = [(50, 40), (90, 70), (120, 50)]  # centres of a dark disc of radius 12, one image each
DISC_RADIUS = 12


def disc_scene(centre):
    ys, xs = np.mgrid[0:120, 0:160]
    image = np.full((120, 160), 200, np.uint8)
    image[(xs - centre[0]) ** 2 + (ys - centre[1]) ** 2 <= DISC_RADIUS ** 2] = 40
    return image


class DiscsHome(EmulatorHome):
    def __init__(self):
        super().__init__()
        folder = os.path.join(self.home, "discs")
        os.makedirs(folder)
        for n, centre in enumerate(DISCS, 1):
            with open(os.path.join(folder, "Image%03d.BMP" % n), "wb") as f:
                f.write(bmp8(disc_scene(centre)))
        write_sequence_profile(self.home, folder, len(DISCS))


class BandsHome(EmulatorHome):
    def __init__(self):
        super().__init__()
        folder = os.path.join(self.home, "bands")
        os.makedirs(folder)
        for n, band in enumerate(BANDS, 1):
            with open(os.path.join(folder, "Image%03d.BMP" % n), "wb") as f:
                f.write(bmp8(scene(band)))
        write_sequence_profile(self.home, folder, len(BANDS))


def edge_region():
    """Tag 0 of an edge tool: a rectangle whose first spoke runs along y = 95 from x = 10."""
    corners = d(10, 95, 150, 95, 150, 115, 10, 115) + b"\x00"
    return (b"\x07\x01" + struct.pack(">h", -1) + d(0.0) + d(0, 0, 1, 0) + corners + struct.pack(">h", -1) +
            b"\x00\x00\x00" + b"\x00" + d(1.0, 10.0) + struct.pack(">i", 0) + corners)


def gradient(profile, width):
    """Forward differences up to width 4 (the last repeated), centred ones above."""
    s = np.asarray(profile, np.int32)
    n = len(s)
    if width <= 4:
        g = np.append(s[1:] - s[:-1], 0)
        g[-1] = g[-2]
        return g.tolist()
    h = ((width - 2) | 1) // 2
    return [int(s[min(j + h, n - 1)] - s[max(j - h, 0)]) for j in range(n)]


class Series:
    """One plot series as the client receives it: its header fields and its data records."""

    def __init__(self, header):
        self.image, self.product, self.sensor, self.selector, self.type = struct.unpack(">ihhib", header[1:14])
        # The size-limit record (17) ends there; the series headers go on with 3 and the count.
        self.count = struct.unpack(">i", header[15:19])[0] if len(header) >= 19 else None
        self.rest = header[19:]
        self.records = []

    def long_header(self):
        """The four axis values, the scale and the last value of a full header."""
        axis = struct.unpack(">4i", self.rest[:16])
        scale = struct.unpack(">d", self.rest[16:24])[0]
        last = struct.unpack(">i", self.rest[25:29])[0]
        return axis, scale, last

    def marker(self):
        return struct.unpack(">i", self.rest[:4])[0]

    def data(self):
        return b"".join(r[1:] for r in self.records)


class PlotClient(ToolTerminalMixin):
    def setUp(self):
        self.s = Session(self)
        self.c = self.s.c

    def add_tool(self, type_number, name, records):
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", type_number) + name + b"\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + records)
        return tool

    def monitor(self, handle, subscriptions):
        """A background terminal showing the product's images with the data kinds subscribed."""
        m = Monitor(self)
        for tool, kind in subscriptions:
            self.assertEqual(m.call(b"BAG" + struct.pack(">hhb", handle, tool, kind))[0], 0)
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, 15, 15, 0, 0, 1))[0], 0)
        self.assertEqual(m.call(b"B+")[0], 0)
        return m

    def series_of_next_image(self, monitor, wanted):
        """The series of the next rendered image, in the order they were subscribed."""
        series, current = [], None
        started = False
        while True:
            r = monitor.next_record()
            code = record_code(r)
            if code == (None, 0):
                started, series = True, []
            elif not started:
                continue
            elif r[0] == 32:
                current = Series(r)
            elif r[0] == 34 and current:
                current.records.append(r)
            elif r[0] == 33 and current:
                series.append(current)
                current = None
            elif code == (None, 19) or code == (48, 6):
                if len(series) >= wanted:
                    return series


class PlotDataTest(PlotClient, SharedEmulator, unittest.TestCase):
    home_type = BandsHome

    def test_profile_tools_send_the_series_they_measured(self):
        self.s.call(b"Yp-")
        handle = self.s.add_product(b"Plots")
        self.ok(b"PS" + struct.pack(">h", handle))
        edge = self.add_tool(EDGE_LINE_FIND, b"Edge", b"\x00" + edge_region() +
                             b"\xfb" + b"\x20" + struct.pack(">h", 2000) +
                             b"\x02" + struct.pack(">HBBiiBii", EDGE_WIDTH, 0, 0, -500, 0, 0, 2, 2))
        line = self.add_tool(POSITION_LINE, b"Step", b"\x00" + segment(10, ROW, 150, ROW) + d(0.0, 1.0) +
                             b"\x02" + struct.pack(">bHBHH", -1, 1, 1, 0, EDGE_WIDTH))
        # Bright features of 5 to 1000 pixels, limits not taught.
        counting = self.add_tool(COUNTING_LINE, b"Count", b"\x00" + segment(10, ROW, 150, ROW) + d(0.0, 1.0) +
                                 b"\x02" + struct.pack(">bHB", -1, 3, 1) + d(5.0, 1000.0, 0.0) + b"\x00")
        # A bright mark, run length 1, searched in a box over the band.
        fiducial = self.add_tool(FIDUCIAL, b"Mark", b"\x00" + rectangle(20, 92, 150, 115) +
                                 b"\x03" + struct.pack(">H", 1) + b"\x01")
        self.add_result_string(handle, "O=%%f0.2<%d.Offset> N=%%f1.0<%d.Count>" % (line, counting))

        subscriptions = [(edge, 0), (edge, 1), (edge, 2), (edge, 9), (line, 0), (line, 1), (line, 2),
                         (counting, 0), (counting, 1), (counting, 2), (counting, 24), (counting, 17),
                         (fiducial, 0), (fiducial, 1)]
        m = self.monitor(handle, subscriptions)
        try:
            result = self.inspect(handle, 1)[0]
            # The image rendered last is the one just inspected: its step is where the line found it.
            words = dict(w.split("=") for w in result.split()[:2])
            step = round(float(words["O"])) + 10
            bands = {b[0]: b for b in BANDS}
            self.assertIn(step, bands, result)
            self.assertEqual(round(float(words["N"])), 1, result)
            got = self.series_of_next_image(m, len(subscriptions) - 2)
        finally:
            m.call(b"B-")
        band = bands[step]
        row = scene(band)[ROW, 10:151].astype(int).tolist()
        # The unknown kinds (9 of the edge tool, 0 of the fiducial) send nothing; every other
        # subscription one series.
        expected = [e for e in subscriptions if e not in ((edge, 9), (fiducial, 0))]
        self.assertEqual([(g.sensor, g.product) for g in got], [(t, handle) for t, _ in expected])
        by = {e: g for e, g in zip(expected, got)}
        for tool in (edge, line, counting):
            profile = by[(tool, 0)]
            self.assertEqual((profile.type, profile.count), (0, len(row)))
            self.assertEqual(list(profile.data()), row, tool)
            (level, spread, low, high), scale, last = profile.long_header()
            self.assertEqual((spread, low, high, scale, last), (160, 30, 190, 1.0, 0), tool)
            self.assertTrue(30 < level <= 190, level)
            histogram = by[(tool, 1)]
            self.assertEqual((histogram.type, histogram.count, histogram.marker()), (1, 256, level))
            bins = struct.unpack(">256I", histogram.data())
            self.assertEqual(bins, tuple(np.bincount(row, minlength=256).tolist()))
            slope = by[(tool, 2)]
            self.assertEqual((slope.type, slope.count), (2, len(row)))
            self.assertEqual(list(struct.unpack(">%dh" % len(row), slope.data())), gradient(row, EDGE_WIDTH))
            self.assertEqual(slope.long_header()[0], (level, 160, 30, 190))
        # Where the Position Line put the edge, the profile crosses its threshold level.
        level = by[(line, 0)].long_header()[0][0]
        found = step - 10
        self.assertTrue(row[found - 1] < level <= row[found], (found, level))
        # The Counting Line's blob series: the profile, then its one feature, the band.
        blob = by[(counting, 24)]
        self.assertEqual(blob.type, 24)
        records = blob.records
        data = b"".join(r[2:] for r in records if r[1] == 0)
        self.assertEqual(list(data), row)
        count_record = [r for r in records if r[1] == 1]
        self.assertEqual(struct.unpack(">i", count_record[0][2:6])[0], 1)
        point = [r for r in records if r[1] == 2][0]
        first, last, size = struct.unpack(">iid", point[2:18])  # floats travel as doubles
        self.assertLessEqual(abs(first - found), 1)
        self.assertLessEqual(abs(last - (band[1] + 1 - 10)), 1)
        self.assertAlmostEqual(size, last - first, delta=0.01)  # pixels under the identity calibration
        # The fiducial's histogram: the box's grey levels, the dark ground and the band, with the
        # threshold it found the mark by as marker.
        marks = by[(fiducial, 1)]
        self.assertEqual((marks.type, marks.count), (1, 256))
        bins = struct.unpack(">256I", marks.data())
        self.assertEqual({g for g, n in enumerate(bins) if n}, {30, 190})
        self.assertIn(sum(bins), [w * h for w in (130, 131) for h in (23, 24)])
        self.assertTrue(30 < marks.marker() <= 190, marks.marker())
        # The size limits: the sensor's own, not learnt.
        limits = by[(counting, 17)]
        self.assertEqual(struct.unpack(">bdd", limits.records[0][2:19]), (0, 5.0, 1000.0))


class AreaPlotDataTest(PlotClient, SharedEmulator, unittest.TestCase):
    home_type = DiscsHome

    def test_2d_position_sends_its_region_histogram_and_position_tallies(self):
        from test_position_tools import region_records
        self.s.call(b"Yp-")
        handle = self.s.add_product(b"Discs")
        self.ok(b"PS" + struct.pack(">h", handle))
        model = (5, 5, 154, 114)
        # Blob mode (the default), learning the blob of the next inspection.
        tool = self.add_tool(42, b"Disc", region_records(model, model))
        self.ok(b"SP" + struct.pack(">h", tool) + bytes([46]) + struct.pack(">H", 0xFFFF))
        # The time record (tag 253): two limits and the third value, 2 for this family.
        times = [r for r in self.ok(b"SQ" + struct.pack(">h", tool)) if r[:1] == b"\xfd"]
        self.assertEqual(struct.unpack(">III", times[0][1:13]), (2000, 5000, 2))
        self.add_result_string(handle, "X=%%f0.2<%d.Frame.X> Y=%%f0.2<%d.Frame.Y>" % (tool, tool))
        subscriptions = [(tool, 1), (tool, 19), (tool, 20), (tool, 21)]
        m = self.monitor(handle, subscriptions)
        try:
            lines = self.inspect(handle, 2 * len(DISCS))
            got = self.series_of_next_image(m, len(subscriptions))
        finally:
            m.call(b"B-")
        found = [tuple(float(w[2:]) for w in line.split()[:2]) for line in lines]
        for x, y in found:
            self.assertTrue(any(abs(x - a) < 0.5 and abs(y - b) < 0.5 for a, b in DISCS), lines)
        self.assertEqual([(g.sensor, g.product) for g in got], [(tool, handle)] * len(subscriptions))
        histogram, xs, ys, angles = got
        # The model region's grey levels on the image shown last, with the blob's threshold as marker.
        x, y = found[-1]
        centre = min(DISCS, key=lambda c: abs(c[0] - x) + abs(c[1] - y))
        pixels = disc_scene(centre)[model[1]:model[3] + 1, model[0]:model[2] + 1]
        self.assertEqual((histogram.type, histogram.count), (1, 256))
        self.assertEqual(struct.unpack(">256I", histogram.data()), tuple(np.bincount(pixels.ravel(), minlength=256)))
        self.assertTrue(40 < histogram.marker() <= 200, histogram.marker())
        # Where the disc was found is tallied (once per image slot change, display re-runs included):
        # the series spans the first to the last count.
        totals = []
        for series, kind, values in ((xs, 19, [round(p[0]) for p in found]), (ys, 20, [round(p[1]) for p in found])):
            (start, end, lo, hi), _, nominal = series.long_header()
            self.assertEqual((series.type, lo, hi, nominal), (kind, 0, 0, 0))
            counts = struct.unpack(">%dI" % (end - start + 1), series.data())
            tally = {start + i: c for i, c in enumerate(counts) if c}
            self.assertEqual(set(tally), set(values), kind)
            self.assertGreaterEqual(sum(counts), len(values))
            self.assertEqual((start, end), (min(values), max(values)))
            totals.append(sum(counts))
        (start, end, _, _), _, _ = angles.long_header()
        totals.append(sum(struct.unpack(">%dI" % (end - start + 1), angles.data())))
        self.assertEqual(len(set(totals)), 1, totals)


if __name__ == "__main__":
    unittest.main()

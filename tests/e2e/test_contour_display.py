"""What the display shows of a 2D Position tool in contour mode: with its display selection at 1 the
background terminal's rendered image is the live edge image of the search, labelled "EdgeImage";
asked to show the model's edges once, it is the model's contours drawn at the working level,
labelled "ModelEdgeImage". The client receives both as any rendered image (the grey plane with its
label record, the marks in a separate overlay) and finds their edge pixels on the rim of the disc."""
import os
import struct
import unittest

import numpy as np

from emulator_harness import SharedEmulator
from image_records import decode_image, next_rendered_images
from test_plot_data import DISC_RADIUS, DISCS, DiscsHome, PlotClient
from test_position_tools import rect_shape, region_records
from test_background import Monitor

TOOL_POSITION = 42
REGION = (5, 5, 154, 114)
W, H = 160, 120


def edge_points(image):
    """The edge pixels of an edge image shown over the camera image: inside the edge image's window
    (where every other pixel is 0; the camera image has no 0) the pixels above 0, as (x, y)."""
    zeros = np.argwhere(image == 0)
    (y0, x0), (y1, x1) = zeros.min(axis=0), zeros.max(axis=0)
    window = image[y0:y1 + 1, x0:x1 + 1]
    return np.argwhere(window > 0)[:, ::-1] + (x0, y0), window[window > 0]


def rim_distance(points, centre):
    """How far each (x, y) lies from the rim of the disc at centre."""
    xs, ys = points[:, 0], points[:, 1]
    return np.abs(np.hypot(xs - centre[0], ys - centre[1]) - DISC_RADIUS)


class ContourDisplayTest(PlotClient, SharedEmulator, unittest.TestCase):
    home_type = DiscsHome

    def rendered(self, m):
        """The grey image of the next rendered image: (the camera image's disc centre, label, values as
        H x W)."""
        _, images = next_rendered_images(m)
        grey = [i for i in images if decode_image(i)[0]["plane"] == 4][0]
        header, name, values, _ = decode_image(grey)
        label = grey[2][5:].rstrip(b"\0")
        x0, y0, x1, y1 = header["window"]
        disc = DISCS[int(os.path.basename(name.decode())[5:8]) - 1]
        return disc, label, np.array(values, dtype=np.uint8).reshape(y1 - y0 + 1, x1 - x0 + 1)

    def test_live_and_model_edge_images_reach_the_client(self):
        s = self.s
        s.call(b"Yp-")
        handle = s.add_product(b"Shown")
        self.ok(b"PS" + struct.pack(">h", handle))
        tool = self.add_tool(TOOL_POSITION, b"Disc", region_records(REGION, REGION) + b"\x02\xff\x00")
        tid = struct.pack(">h", tool)
        self.add_result_string(handle, "S=%%f1.0<%d.MatchScore>" % tool)
        # Display selection (the first value of the locator's first section) 1: the live edges.
        locator = [r for r in self.ok(b"SQ" + tid) if r[:1] == b"\x08"][0]
        self.assertEqual(struct.unpack(">i", locator[1:5])[0], 0)
        self.ok(b"SP" + tid + b"\x08" + struct.pack(">i", 1) + locator[5:])
        # A position tolerance (third value after the eight of the first field) outside 1..10 is
        # refused, and the tool keeps the settings it had.
        shown = [r for r in self.ok(b"SQ" + tid) if r[:1] == b"\x08"][0]
        self.s.call(b"SP" + tid + shown[:41] + struct.pack(">i", 573140848) + shown[45:], expect=1)
        self.assertEqual([r for r in self.ok(b"SQ" + tid) if r[:1] == b"\x08"][0], shown)

        # The first inspection trains the model on the first disc. Then the model is searched on its
        # working level alone, not coarse to fine: the search leaves the live edges of that level,
        # level 0, in the tool's result. The model trains again on the next image and finds it.
        self.inspect(handle, 1)
        params = [r for r in self.ok(b"SQ" + tid) if r[:1] == b"\x17"][0]
        self.assertEqual((params[1], params[14]), (0, 1), "working level 0, coarse to fine")
        self.assertEqual(params[-1:], b"\x00", "no shape of its own")
        self.ok(b"SP" + tid + params[:14] + b"\x00" + params[15:-1] + b"\x07" + rect_shape(*REGION))
        self.inspect(handle, 2)
        newest = struct.unpack(">I", s.call(b"IQ")[1][:4])[0]

        # A monitor that renders the newest kept image on request; every tool marks in detail, the grey
        # plane and the overlay go separately.
        m = Monitor(self)
        self.assertEqual(m.call(b"BP" + struct.pack(">h", handle))[0], 0)
        self.assertEqual(m.call(b"BY" + struct.pack(">h", -4))[0], 0)
        self.assertEqual(m.call(b"Bt\x01")[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, W - 1, H - 1, 0, 0, 1))[0], 0)

        self.assertEqual(m.call(b"BI" + struct.pack(">i", newest))[0], 0)
        disc, label, edges = self.rendered(m)
        self.assertEqual(label, b"EdgeImage")
        points, _ = edge_points(edges)
        self.assertGreater(len(points), 2 * np.pi * DISC_RADIUS * 0.8, "edge pixels around the rim")
        self.assertLessEqual(rim_distance(points, disc).max(), 2.0, "every live edge pixel on the disc's rim")

        # Shown once: the model's edges, then the live edges again.
        self.ok(b"SP" + tid + b"\x21")
        self.assertEqual(m.call(b"BI" + struct.pack(">i", newest))[0], 0)
        _, label, model = self.rendered(m)
        self.assertEqual(label, b"ModelEdgeImage")
        points, strengths = edge_points(model)
        self.assertTrue(len(strengths) > 0 and strengths.min() >= 50, "contour points painted 50..255")
        # The model's edges lie on the rim of the disc it was trained on.
        self.assertLessEqual(min(rim_distance(points, c).max() for c in DISCS), 2.0)
        self.assertEqual(m.call(b"BI" + struct.pack(">i", newest))[0], 0)
        self.assertEqual(self.rendered(m)[1], b"EdgeImage")

if __name__ == "__main__":
    unittest.main()

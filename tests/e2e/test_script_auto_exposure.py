"""A background script sets a product's automatic exposure (`Product.SetAutoExposureParams`): the
client reads the brightness-control record back with the product, unmarked as modified, and the next
inspection corrects the product's exposure by what the record's window of the image asks."""
import os
import shutil
import struct
import tempfile
import unittest

import numpy as np
from PIL import Image

from emulator_harness import EmulatorHome, Session, wait_for, write_sequence_profile
import test_background_scripts
from test_background_scripts import compile_script

W, H = 640, 480
# Left half dark, right half at 200: the script's window measures the right half.
LEFT, RIGHT = 50, 200
# mode, window, target, percentile, gain limits, exposure limits, as the record sends them
RECORD = (1, (320, 0, 639, 479), 82353, 50000, 3000, 9000, 100, 20000)


def auto_image(s, handle):
    """The product's brightness-control record and its modified flag, from 'P' 'Q'."""
    replies = s.call(b"PQ" + struct.pack(">h", handle))
    modified = replies[1][3]
    exposure = struct.unpack(">15I", replies[3][:60])[7]
    mode, x0, y0, x1, y1, *values = struct.unpack(">i4h6i", replies[4][:36])
    return (mode, (x0, y0, x1, y1), *values), modified, exposure


class ScriptAutoExposureTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvantis-autoexp-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.program = compile_script(self.work, "AutoExposure")
        self.env = EmulatorHome(prefix="morvantis-autoexp-")
        self.addCleanup(self.env.remove)
        folder = os.path.join(self.env.home, "images")
        os.makedirs(folder)
        grey = np.full((H, W), LEFT, dtype=np.uint8)
        grey[:, W // 2:] = RIGHT
        Image.fromarray(grey, "L").save(os.path.join(folder, "Image001.BMP"))
        write_sequence_profile(self.env.home, folder, 1)

    def test_script_sets_the_record_and_the_inspection_follows_it(self):
        self.env.start()
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Auto")
        before, modified, exposure = auto_image(s, handle)
        self.assertEqual(before[0], 0, "no automatic exposure yet")
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        test_background_scripts.BackgroundScriptsTest.upload(self, s, number, b"AutoExposure", self.program)
        s.call(b"ZR" + struct.pack(">i", number) + b"\x01")
        register = lambda: struct.unpack(">i", s.call(b"Rq" + struct.pack(">H", 296) + b"k" +
                                                      struct.pack(">H", 4))[0][:4])[0]
        wait_for(lambda: register() != 0, "the script")
        self.assertEqual(register(), 1)
        record, modified_after, same = auto_image(s, handle)
        self.assertEqual(record, RECORD)
        self.assertEqual((modified_after, same), (modified, exposure))

        # The right half's median 200 against the target level (82353 * 255 + 50000) // 100000 = 210:
        # the exposure grows by 210 / 200, within the step limits 0.9 .. 1.1.
        s.call(b"Y+\r")
        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) == 1, "the inspection")
        wait_for(lambda: auto_image(s, handle)[2] != exposure, "the corrected exposure")
        self.assertEqual(auto_image(s, handle)[2], int(exposure * (210 / 200)))
        s.call(b"Y-\r")
        s.c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()

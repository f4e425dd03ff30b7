"""The Script tool in the running emulator: a client builds a product with a 2D Position tool and a
Script tool over the terminal, compiles a Java script with the converter and uploads it in transfer
records (tag 100); on every trigger the script reads the position tool's result by name, writes its
own results and register memory, and passes or fails the product. The tool's parameters come back with 'S' 'Q', the
product survives a restart with its script, and a script that never returns is cut off by the
deadline while the camera keeps answering."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from PIL import Image

from emulator_harness import EmulatorHome, Session, wait_for, write_sequence_profile
from test_position_tools import DISCS, disc_image, region_records
from test_result_strings import ALWAYS, TAG_CONDITION, TAG_END, TAG_EXPRESSION, TAG_FLAG, TAG_ID, TAG_TEXT, \
    TAG_XML, DataLinkReader, quote

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")
SCRIPT_TYPE = 9
CHUNK = 250
# The script fails a disc on the right half of the image with this result code.
FAIL_X, FAIL_CODE = 400.0, -5
TIMEOUT_CODE = -14


def compile_source(folder, name, source):
    """The camera form of the Java class <name> given as text, compiled in folder with the README's
    command."""
    path = os.path.join(folder, name + ".java")
    with open(path, "w") as f:
        f.write(source)
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "script", "tools", "scriptc.py"), path],
                   check=True, capture_output=True, timeout=300)
    with open(os.path.join(folder, name + ".class"), "rb") as f:
        return f.read()


def compile_script(folder, name):
    """The camera form of scripts/<name>.java, compiled with the README's command."""
    with open(os.path.join(SCRIPTS, name + ".java")) as f:
        return compile_source(folder, name, f.read())


def transfer_records(program):
    """Tag-100 records: a header with the length, then data records of at most 250 bytes."""
    records = [bytes([100, 0]) + struct.pack(">IB", len(program), 0)]
    for i in range(0, len(program), CHUNK):
        chunk = program[i:i + CHUNK]
        records.append(bytes([100, 4]) + struct.pack(">H", len(chunk)) + chunk)
    return records


def result_string_record(string_id, script):
    """A result string sent after every inspection with the Script tool's results, printed also
    when the tool failed."""
    fmt = "%%f<%d.Distance> %%f<%d.Point.Y> %%i<%d.Intensity> %%s<%d.String> %%i<%d.Result>\r\n" % ((script,) * 5)
    return (bytes([TAG_ID]) + struct.pack(">H", string_id) + bytes([TAG_FLAG, 0, TAG_EXPRESSION]) + b"v\x00" +
            quote(fmt) + bytes([TAG_CONDITION, ALWAYS, TAG_TEXT]) + quote("") + bytes([TAG_XML, 0, TAG_END]))


class ScriptToolTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvantis-script-")
        self.addCleanup(shutil.rmtree, self.work, True)
        images = os.path.join(self.work, "images")
        os.mkdir(images)
        for n, (cx, cy) in enumerate(DISCS, start=1):
            Image.fromarray(disc_image(cx, cy), mode="L").save(os.path.join(images, "Image%03d.BMP" % n))
        self.env = EmulatorHome()
        self.addCleanup(self.env.remove)
        write_sequence_profile(self.env.home, images, len(DISCS))
        self.check = compile_script(self.work, "DiscCheck")
        self.spin = compile_script(self.work, "Spin")
        self.io = compile_script(self.work, "IoMasks")
        self.facts = compile_script(self.work, "ProductFacts")

    def stop_cleanly(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)

    def tool_status(self, s, tool):
        return struct.unpack(">bIIb", s.call(b"Sq" + struct.pack(">h", tool))[1][:10])[3]

    def upload(self, s, tool, program):
        for record in transfer_records(program):
            s.call(b"SP" + struct.pack(">h", tool) + record)

    def trigger(self, s, handle):
        before = sum(s.counts(handle)[:2])
        s.call(b"YI")
        wait_for(lambda: sum(s.counts(handle)[:2]) > before, "an inspection", timeout=60)

    def add_result_string(self, s, handle, script):
        h = struct.pack(">h", handle)
        string_id = struct.unpack(">H", s.call(b"Pd" + h + b"\x00\x00A")[0][1:3])[0]
        s.call(b"Pd" + h + struct.pack(">H", string_id) + b"s" + result_string_record(string_id, script))

    def check_registers(self, s, x, y, text):
        """What the script wrote to register memory, read over the terminal and compared with Python's
        packing of the same values in each byte order."""
        got = s.call(b"Rq" + struct.pack(">H", 100) + b"k" + struct.pack(">H", 60))[0]
        v32, v64 = 0x01020304, 0x0102030405060708
        # The result string prints x and y to six places; the registers hold the double of x and
        # the float of y, whose bytes in order are what the comparison below checks.
        stored_x = struct.unpack(">d", got[20:28])[0]
        self.assertAlmostEqual(stored_x, x, places=5)
        x = stored_x
        stored_y = struct.unpack("<f", got[28:32])[0]
        self.assertAlmostEqual(stored_y, y, places=3)
        y = stored_y
        expected = (struct.pack(">i", v32) + struct.pack("<i", v32) +
                    struct.pack(">HH", v32 & 0xFFFF, v32 >> 16) +
                    struct.pack(">II", v64 & 0xFFFFFFFF, v64 >> 32) +
                    struct.pack(">d", x) + struct.pack("<f", y) + struct.pack("<h", 0x0102) + b"\0\0" +
                    text + b"\0")
        self.assertEqual(got[:len(expected)], expected)
        self.assertEqual(got[52:60], struct.pack(">ii", -1, v32))

    def check_inspection(self, s, reader, handle, script, n):
        """One trigger: the result string carries what the script computed from the disc the position
        tool found, and the script's result code decides the tool and the product."""
        passes, fails, _ = s.counts(handle)
        reader.got = b""
        self.trigger(s, handle)
        reader.wait_for(lambda: reader.strings().endswith(b"\r\n"), "the result string of inspection %d" % n)
        fields = reader.strings().split()
        self.assertEqual(len(fields), 5, reader.strings())
        x, y, intensity, text, code = float(fields[0]), float(fields[1]), int(fields[2]), fields[3], int(fields[4])
        disc = min(DISCS, key=lambda d: abs(d[0] - x) + abs(d[1] - y))
        self.assertLess(abs(disc[0] - x) + abs(disc[1] - y), 0.1, "inspection %d: (%s, %s)" % (n, x, y))
        self.assertEqual(intensity, 0, "the position tool's own result code, read by name")
        self.assertEqual(text, b"x=%d" % int(x))
        failing = x > FAIL_X
        self.assertEqual(code, FAIL_CODE if failing else 0)
        self.check_registers(s, x, y, text)
        self.assertEqual(self.tool_status(s, script), FAIL_CODE if failing else 0, "inspection %d" % n)
        self.assertEqual(s.counts(handle)[:2], (passes + (not failing), fails + failing))
        return disc

    def test_script_reads_another_tool_and_passes_or_fails_the_product(self):
        self.env.start()
        s = Session(self)
        offered = {struct.unpack(">h", r[:2])[0]: r for r in s.call(b"SM")[1:]}
        self.assertIn(b"Script", offered.get(SCRIPT_TYPE, b""))

        s.call(b"Yp-")
        handle = s.add_product(b"Scripted")
        h = struct.pack(">h", handle)
        s.call(b"PS" + h)
        pos = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", 42))[0][:2])[0]
        s.call(b"SP" + struct.pack(">h", pos) + region_records((60, 60, 580, 420), (40, 40, 600, 440)))
        s.call(b"SP" + struct.pack(">h", pos) + bytes([46]) + struct.pack(">H", 0xFFFF))
        s.call(b"SP" + struct.pack(">h", pos) + bytes([240]) + b'"Pos"')
        script = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", SCRIPT_TYPE))[0][:2])[0]
        s.call(b"SP" + struct.pack(">h", script) + bytes([240]) + b'"Me"')
        s.call(b"SP" + struct.pack(">h", script) + bytes([3]) + struct.pack(">H", 4711) + bytes([5]) + b'"note"')
        self.upload(s, script, self.check)
        self.add_result_string(s, handle, script)
        reader = DataLinkReader()
        self.addCleanup(reader.close)
        s.call(b"Y+\r")

        # The tool's parameters: tags 3 and 5 as sent, and the program as transfer records.
        replies = s.call(b"SQ" + struct.pack(">h", script))
        self.assertIn(bytes([3]) + struct.pack(">H", 4711), replies)
        self.assertIn(bytes([5]) + b'"note"', replies)
        program = [r for r in replies if r[:1] == bytes([100])]
        self.assertEqual(program[0], bytes([100, 0]) + struct.pack(">IB", len(self.check), 0))
        self.assertEqual(b"".join(r[4:] for r in program[1:]), self.check)

        seen = {self.check_inspection(s, reader, handle, script, n) for n in range(1, 2 * len(DISCS) + 1)}
        self.assertEqual(seen, set(DISCS), "every disc of the sequence passed by")

        # After saving and a restart the script runs without a new upload.
        s.call(b"PFS")
        s.c.close()
        self.stop_cleanly()
        self.env.start()
        s = Session(self)
        s.call(b"Yp-")
        s.call(b"PI" + h)
        s.call(b"PS" + h)
        reader = DataLinkReader()
        self.addCleanup(reader.close)
        s.call(b"Y+\r")
        for n in range(1, len(DISCS) + 1):
            self.check_inspection(s, reader, handle, script, n)

        # A script that never returns ends at the deadline; the camera keeps inspecting.
        s.call(b"Y-\r")
        self.upload(s, script, self.spin)
        s.call(b"Y+\r")
        _, fails, _ = s.counts(handle)
        self.trigger(s, handle)
        self.assertEqual(self.tool_status(s, script), TIMEOUT_CODE)
        self.assertEqual(s.counts(handle)[1], fails + 1)
        self.trigger(s, handle)
        self.assertEqual(self.tool_status(s, script), TIMEOUT_CODE)
        s.c.close()
        self.stop_cleanly()

    def test_script_drives_output_functions_and_the_register_input_word(self):
        """A table of on/off masks through SetOutputs and SetInputs, checked against the bit rule
        through the terminal's I/O state and register memory."""
        self.env.start()
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Io")
        s.call(b"PS" + struct.pack(">h", handle))
        tool = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", SCRIPT_TYPE))[0][:2])[0]
        self.upload(s, tool, self.io)
        facts = struct.unpack(">h", s.call(b"SA" + struct.pack(">h", SCRIPT_TYPE))[0][:2])[0]
        s.call(b"SP" + struct.pack(">h", facts) + bytes([240]) + b'"Facts"')
        self.upload(s, facts, self.facts)
        s.call(b"Y+\r")
        # Functions no part of the camera drives by itself.
        mask = 0xF << 48
        outputs = struct.unpack(">Q", s.call(b"Dq")[0][44:52])[0] & mask
        word = struct.unpack(">Q", s.call(b"Rq" + struct.pack(">H", 16) + b"L")[0][:8])[0] & mask
        for on, off in ((1, 0), (2, 0), (1, 1), (0, 1), (4, 4), (8, 2), (0xF, 0xF), (0, 0xF), (3, 0)):
            on, off = on << 48, off << 48
            s.call(b"Rs" + struct.pack(">H", 200) + b"k" + struct.pack(">H", 32) +
                   struct.pack(">QQQQ", on, off, on, off))
            self.trigger(s, handle)
            self.assertEqual(self.tool_status(s, tool), 0)
            outputs = (outputs & ~off) | (on & ~(off & ~outputs))
            state = struct.unpack(">Q", s.call(b"Dq")[0][44:52])[0]
            self.assertEqual(state & mask, outputs, (hex(on), hex(off)))
            seen = struct.unpack(">Q", s.call(b"Rq" + struct.pack(">H", 232) + b"L")[0][:8])[0]
            self.assertEqual(seen & mask, outputs)
            word = (word | on) & ~off
            got = struct.unpack(">Q", s.call(b"Rq" + struct.pack(">H", 16) + b"L")[0][:8])[0]
            self.assertEqual(got & mask, word, (hex(on), hex(off)))
        # The product as the other script sees it: its name, gain clamping, statistics, tools,
        # lookups, trigger and output delays, time-out mode and transform.
        self.assertEqual(struct.unpack(">i", s.call(b"Rq" + struct.pack(">H", 240) + b"I")[0][:4])[0], 511)
        self.assertEqual(s.call(b"Rq" + struct.pack(">H", 250) + b"s")[0][:2], b"Io")
        s.c.close()
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()

"""The camera's fonts over the system terminal: the built-in fixed font is listed and kept, its
engine font image downloads whole and the recognition engine allocates a reader from it, an
omni font is created, uploaded in chunks, downloaded unchanged, renamed and deleted, names that
could leave the font folder are refused and names of escaped bytes arrive whole, and fonts come back from "/fonts" after a restart and
after kill -9."""
import os
import struct
import subprocess
import tempfile
import time
import unittest

from emulator_harness import BUILD, RestartedTerminalMixin
from test_background import Monitor, record_code


def quoted(text):
    return b'"' + text + b'"'


def omni_record(label, height, width, reference, seed):
    """One learned character in the omni chunk form: first label byte, multi-character flag,
    height, width, flags, label, second text, 50 packed-image words. The terminal's binary
    encoding carries a float as an 8-byte double."""
    flags = 0x8103 if reference else 0x8003
    words = [(seed * 2654435761 + i * 40503) & 0xFFFFFFFF for i in range(50)]
    return (label[:1] + struct.pack(">iddi", 1 if len(label) > 1 else 0, height, width, flags) +
            quoted(label) + quoted(b"") + struct.pack(">50I", *words))


class FontsTest(RestartedTerminalMixin, unittest.TestCase):
    home_prefix = "morvantis-fonts-"

    def call(self, payload, expect=0):
        replies, st = self.client.call(payload)
        self.assertEqual(st, expect, payload)
        return replies

    def omni_names(self):
        return [r for r in self.call(b"feQ")]

    def learn_counters(self, monitor):
        """Items 0 to 3 of the next record 22."""
        while True:
            r = monitor.next_record()
            if record_code(r) == (48, 22):
                tail = r[-21:]
                self.assertEqual(tail[-1], 0xFF)
                self.assertEqual([tail[i] for i in (0, 5, 10, 15)], [0, 1, 2, 3])
                return [struct.unpack(">I", tail[i + 1:i + 5])[0] for i in (0, 5, 10, 15)]

    def test_record_22_counts_font_changes(self):
        self.start()
        monitor = Monitor(self)
        before = self.learn_counters(monitor)
        self.call(b"fes" + quoted(b"LOT") + quoted(b""))
        self.call(b"ffs" + quoted(b"ENG") + quoted(b""))
        # The two changes may reach the records one at a time.
        deadline = time.monotonic() + 60
        after = self.learn_counters(monitor)
        while not (after[2] > before[2] and after[3] > before[3]) and time.monotonic() < deadline:
            after = self.learn_counters(monitor)
        self.assertEqual(after[0:2], [0, 0])
        self.assertGreater(after[2], before[2])
        self.assertGreater(after[3], before[3])

    def download_fixed(self, name):
        """The description and the engine font image of a fixed font, reassembled from its chunks:
        index (int32), then chunk 0 starts with the total length, and every chunk has a count and
        its bytes."""
        replies = self.call(b"ffq" + quoted(name))
        self.assertEqual(replies[0][:1], b"\x01")
        data = b""
        total = None
        for k, reply in enumerate(replies[1:]):
            index, = struct.unpack(">i", reply[:4])
            self.assertEqual(index, len(data), k)
            rest = reply[4:]
            if index == 0:
                total, = struct.unpack(">I", rest[:4])
                rest = rest[4:]
            count, = struct.unpack(">I", rest[:4])
            self.assertEqual(len(rest), 4 + count)
            data += rest[4:]
        self.assertEqual(len(data), total)
        return data

    def test_built_in_font_is_a_real_engine_font(self):
        self.start()
        image = self.download_fixed(b"SEMI")
        self.assertGreater(len(image), 1000)
        self.assertEqual(struct.unpack("<2i", image[:8]), (3, 1))
        checker = os.path.join(BUILD, "ocr", "ocr_font_builder")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "semi.eft")
            with open(path, "wb") as f:
                f.write(image)
            for scale in ("1", "1.5"):
                done = subprocess.run([checker, "check", path, "--scale", scale], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(done.stdout.strip(), "nodes 72 characters 38")
            # A damaged copy is refused, not read past its end.
            with open(path, "wb") as f:
                f.write(image[:len(image) // 2])
            done = subprocess.run([checker, "check", path], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout.strip(), "OCRAlloc failed: -13")

    def test_names_with_escaped_bytes_arrive_whole(self):
        # 80 bytes 0xFF and "OT": each escaped byte takes four characters of the quoted form.
        name = quoted(b"\\377" * 80 + b"OT")
        data = bytes((k * 13) & 0xFF for k in range(450))
        self.start()
        self.call(b"ffs" + name + quoted(b"lot codes"))
        for at in range(0, len(data), 200):
            head = struct.pack(">I", len(data)) if at == 0 else b""
            chunk = data[at:at + 200]
            self.call(b"ffS" + name + struct.pack(">i", at) + head + struct.pack(">I", len(chunk)) + chunk)
        self.stop()
        self.start()
        self.assertEqual(sorted(self.call(b"ffQ")), [b"\x00" + name, b"\x01" + quoted(b"SEMI")])
        replies = self.call(b"ffq" + name)
        self.assertEqual(replies[0], b"\x00" + quoted(b"lot codes"))
        back = b"".join(r[12:] if k == 0 else r[8:] for k, r in enumerate(replies[1:]))
        self.assertEqual(back, data)

    def test_fonts_travel_and_survive_restarts(self):
        self.start()
        self.assertEqual(self.call(b"ffQ"), [b"\x01" + quoted(b"SEMI")])
        self.call(b"ffd" + quoted(b"SEMI"), expect=6)
        self.assertEqual(self.omni_names(), [])

        records = [omni_record(b"A", 20.0, 12.0, True, 1), omni_record(b"7", 20.0, 11.0, False, 2),
                   omni_record(b"OK", 21.0, 25.0, False, 3)]
        self.call(b"fes" + quoted(b"LOT") + quoted(b"lot codes"))
        for k, record in enumerate(records):
            head = struct.pack(">I", len(records) * 344) if k == 0 else b""
            self.call(b"feS" + quoted(b"LOT") + struct.pack(">i", k) + head + record)
        self.call(b"feS" + quoted(b"LOT") + struct.pack(">i", 7) + records[0], expect=6)

        def download():
            replies = self.call(b"feq" + quoted(b"LOT"))
            self.assertEqual(replies[0], quoted(b"lot codes"))
            self.assertEqual(len(replies), 1 + len(records))
            self.assertEqual(replies[1][:8], struct.pack(">iI", 0, len(records) * 344))
            self.assertEqual(replies[1][8:], records[0])
            for k in range(1, len(records)):
                self.assertEqual(replies[1 + k], struct.pack(">i", k) + records[k])

        download()
        for bad in (b"../x", b"a/b", b""):
            self.call(b"fes" + quoted(bad) + quoted(b"d"), expect=6)
            self.call(b"fer" + quoted(b"LOT") + quoted(bad), expect=6)
        self.call(b"fes" + quoted(b"DATE") + quoted(b""))
        self.call(b"fer" + quoted(b"LOT") + quoted(b"DATE"), expect=6)
        self.assertEqual(sorted(self.omni_names()), [quoted(b"DATE"), quoted(b"LOT")])

        # A clean stop, then a power cut: the fonts come back from their files.
        self.stop()
        self.start()
        download()
        self.assertEqual(self.call(b"ffQ"), [b"\x01" + quoted(b"SEMI")])
        self.call(b"fer" + quoted(b"LOT") + quoted(b"BATCH"))
        self.stop(hard=True)
        self.start()
        self.assertEqual(sorted(self.omni_names()), [quoted(b"BATCH"), quoted(b"DATE")])
        self.call(b"fed" + quoted(b"BATCH"))
        self.call(b"fed" + quoted(b"BATCH"), expect=6)
        self.assertEqual(self.omni_names(), [quoted(b"DATE")])


if __name__ == "__main__":
    unittest.main()

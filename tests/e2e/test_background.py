"""The background terminal in the running emulator: a monitoring client starts it with 'B' 'S',
subscribes, and receives the system records every 500 ms, one rendered image per inspection with
its records and its pixels streamed, and the product's counts as the terminal reports them; a
subscriber that stops reading does not stall the inspections."""
import os
import socket
import struct
import sys
import time
import unittest

from PIL import Image

from emulator_harness import (FAIL, SequenceHome, Session, SharedEmulator, TerminalClient, connect, frame,
                              wait_for)
from image_records import FrameReader, decode_image


def file_grey(path):
    im = Image.open(path)
    if im.mode == "P":
        return [[im.getpixel((x, y)) for x in range(im.width)] for y in range(im.height)]
    rgb = im.convert("RGB")
    return [[int(0.299 * r + 0.587 * g + 0.114 * b + 0.5) for (r, g, b) in
             (rgb.getpixel((x, y)) for x in range(im.width))] for y in range(im.height)]


class Monitor:
    """A background-terminal client: its start answer, then requests and the stream of records."""

    def __init__(self, test, flag=0):
        self.sock = connect()
        test.addCleanup(self.sock.close)
        self.reader = FrameReader(self.sock)
        self.pending = []  # asynchronous records read while waiting for an answer
        self.skip_text()
        self.sock.sendall(frame(b"BS" + bytes([flag])))
        replies, self.early, _ = self.answer_reply()
        # The transfer buffers other terminals still hold; negative would be a failed start.
        test.assertLess(replies[0][0], 128)
        self.number = struct.unpack(">i", replies[0][1:5])[0]
        greeting = b""
        while not greeting.endswith(b"Background Terminal Driver\r\n?"):
            lead, payload = self.reader.next()
            if payload == b"" and lead not in (0xA8, 0xA9, 0xAA):
                greeting += bytes([lead])
            elif lead == 0xAA:
                self.pending.append(payload)

    def skip_text(self):
        text = b""
        while not text.endswith(b"?"):
            lead, _ = self.reader.next()
            text += bytes([lead])

    def answer_reply(self):
        replies, records = [], []
        while not replies:
            lead, payload = self.reader.next()
            if lead == 0xA8:
                replies.append(payload)
            elif lead == 0xAA:
                records.append(payload)
        return replies, records, None

    def call(self, payload):
        """Status of a request; records arriving meanwhile are kept for next_record."""
        self.sock.sendall(frame(payload))
        replies = []
        while True:
            lead, data = self.reader.next()
            if lead == 0xAA:
                self.pending.append(data)
            elif lead == 0xA8:
                replies.append(data)
            elif lead == 0xA9:
                return data[0], replies

    def next_record(self, timeout=30.0):
        if self.pending:
            return self.pending.pop(0)
        deadline = time.monotonic() + timeout
        while True:
            lead, data = self.reader.next(max(0.1, deadline - time.monotonic()))
            if lead == 0xAA:
                return data


def record_code(r):
    """(48, code) for result records, (None, control) for control records."""
    return (48, r[1]) if r[0] == 48 and len(r) > 1 else (None, r[0])


class BackgroundTerminalTest(SharedEmulator, unittest.TestCase):
    home_type = SequenceHome

    def test_commands_and_record_22_alone_without_subscriptions(self):
        s = Session(self)
        s.call(b"Y-\r")
        # The port buffer size: 4096..65536; asked without a value it answers the size.
        for size, expected in ((4095, 1), (65537, 1), (4096, 0), (32768, 0)):
            self.assertEqual(s.c.call(b"Bb" + struct.pack(">i", size))[1], expected, size)
        self.assertEqual(s.call(b"Bb"), [struct.pack(">i", 32768)])
        self.assertEqual(s.c.call(b"B+")[1], 1)  # no terminal on this session
        m = Monitor(self)
        self.assertEqual(m.call(b"BS")[0], 1)  # a second start on one session
        self.assertEqual(m.call(b"Bb")[0], 1)
        self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, 9, 16))[0], 1)  # space 9
        self.assertEqual(m.call(b"BDH" + struct.pack(">hhb", -1, -1, 4))[0], 1)  # counter already 0
        self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, -1, 3))[0], 1)  # no such record
        self.assertEqual(m.call(b"BAI" + struct.pack(">4h", -1, 0, 10, 10))[0], 1)
        # System commands still work on the terminal's session.
        self.assertEqual(m.call(b"YQ")[0], 0)
        # Results off, no subscription: record 22 alone, cycle after cycle.
        seen = []
        while seen.count((48, 22)) < 3:
            seen.append(record_code(m.next_record()))
        self.assertEqual(set(seen), {(48, 22)}, seen)

    def test_subscriber_receives_results_and_images_of_every_inspection(self):
        s = Session(self)
        s.call(b"Yp-")
        handle = s.add_product(b"Watched")
        s.call(b"Y+\r")
        m = Monitor(self)
        for code in (0, 6):
            self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", handle, -1, code))[0], 0)
        self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, -1, 5))[0], 0)
        self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, -1, 4))[0], 0)
        self.assertEqual(m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, 63, 47, 0, 0, 1))[0], 0)
        # Images kept from earlier inspections may be shown first: only newer ones count here.
        history = s.call(b"IQ")[1:]
        before = struct.unpack(">I", history[0][:4])[0] if history else -1
        self.assertEqual(m.call(b"B+")[0], 0)
        self.assertEqual(m.call(b"B+")[0], 1)

        shown = []
        ticks = []
        last_counts = None
        for n in range(1, 4):
            s.call(b"YI")
            wait_for(lambda: s.counts(handle)[1] >= n, "inspection %d" % n)
            # Records until the rendered image of this inspection has been streamed whole.
            image_records, rendered = [], None
            while True:
                r = m.next_record()
                kind = record_code(r)
                if kind == (None, 0):
                    rendered = struct.unpack(">iIh", r[1:11])
                    if rendered[0] <= before:
                        rendered = None
                        continue
                    self.assertEqual(rendered[2], handle)
                    image_records = []
                elif kind == (48, 5):
                    ticks.append(struct.unpack(">i", r[14:18])[0])
                elif kind == (48, 0):
                    h, fails, passes = struct.unpack(">hII", r[2:12])
                    self.assertEqual(h, handle)
                    last_counts = (passes, fails)
                elif kind == (48, 6) and rendered:
                    self.assertEqual(struct.unpack(">hB", r[2:5]), (handle, FAIL))  # display verdict
                elif rendered and kind[0] is None and r[0] in (16, 18, 20, 22, 23):
                    image_records.append(r)
                elif rendered and kind == (None, 19):
                    break
            self.assertNotIn(rendered[0], [x[0] for x in shown])
            shown.append(rendered)
            # The preview of the subscribed window, then the whole image in bands of full rows.
            images = []
            for r in image_records:
                if r[0] == 16:
                    images.append([])
                images[-1].append(r)
            header, name, values, _ = decode_image(images[0])
            self.assertEqual(header["id"], rendered[0])
            grey = file_grey(name.decode())
            self.assertEqual(values, [grey[y][x] for y in range(48) for x in range(64)])
            ix0, iy0, ix1, iy1 = header["image_window"]
            next_row = iy0
            for band in images[1:]:
                h, _, values, _ = decode_image(band)
                x0, y0, x1, y1 = h["window"]
                self.assertEqual((x0, x1, y0, h["encoding"]), (ix0, ix1, next_row, 0))
                self.assertTrue(y1 - y0 + 1 >= 200 or y1 == iy1, h["window"])
                width = x1 - x0 + 1
                for y in range(y0, min(y1 + 1, 48)):
                    self.assertEqual(values[(y - y0) * width:(y - y0) * width + 64], grey[y], y)
                next_row = y1 + 1
            self.assertEqual(next_row, iy1 + 1)
        # One rendered image per inspection, in order, each with a new image id.
        self.assertEqual([x[0] for x in shown], sorted(x[0] for x in shown))
        # The counts record catches up with what the terminal reports.
        expected = s.counts(handle)[:2]
        while last_counts != expected:
            r = m.next_record()
            if record_code(r) == (48, 0):
                last_counts = struct.unpack(">hII", r[2:12])[2], struct.unpack(">hII", r[2:12])[1]
            elif record_code(r) == (48, 5):
                ticks.append(struct.unpack(">i", r[14:18])[0])
        while len(ticks) < 4:
            r = m.next_record()
            if record_code(r) == (48, 5):
                ticks.append(struct.unpack(">i", r[14:18])[0])
        # The status record comes once every cycle of 500 ms (the camera's own clock). Cycles are
        # scheduled from their start and the record is stamped after the cycle's other records, so
        # a single gap carries the difference of two cycles' work: one record per cycle, and the
        # whole span holds the cycles.
        for a, b in zip(ticks, ticks[1:]):
            self.assertGreater(b - a, 250, ticks)
        self.assertGreaterEqual(ticks[-1] - ticks[0], 500 * (len(ticks) - 1) - 100, ticks)
        self.assertEqual(m.call(b"B-")[0], 0)
        s.call(b"Y-\r")

    def test_a_flash_file_is_loaded_and_shown_but_never_a_host_file(self):
        rgb = Image.new("RGB", (8, 8))
        rgb.putdata([(x * 30, y * 30, (x + y) * 15) for y in range(8) for x in range(8)])
        path = os.path.join(self.env.home, "shown.bmp")
        rgb.save(path)
        with open(path, "rb") as f:
            data = f.read()
        console = TerminalClient()
        self.addCleanup(console.close)
        self.assertTrue(console.greeted())
        console.line("$cmd")
        self.assertEqual(console.line("fopen -w shown.bmp"), b"\r\n\r\n?")
        for i in range(0, len(data), 24):
            chunk = data[i:i + 24]
            self.assertIn(b"Wrote %d bytes" % len(chunk),
                          console.line("fwrite shown.bmp 1 %d %s" % (len(chunk), chunk.hex().upper())))
        console.line("fclose shown.bmp")

        s = Session(self)
        m = Monitor(self)
        self.assertEqual(m.call(b"Bn" + struct.pack(">ii", 0, 0) + path.encode() + b"\r")[0], 1)
        self.assertEqual(m.call(b"Bn" + struct.pack(">ii", 0, 0) + b"/etc/hostname\r")[0], 1)
        self.assertEqual(m.call(b"Bn" + struct.pack(">ii", 0, 0) + b"nothing.bmp\r")[0], 1)
        self.assertEqual(m.call(b"Bn" + struct.pack(">ii", 0, 0) + b"shown.bmp\r")[0], 0)
        while True:
            r = m.next_record()
            if record_code(r) == (None, 0):
                image_id = struct.unpack(">i", r[1:5])[0]
                break
        reader = FrameReader(s.c.sock)
        s.c.sock.sendall(frame(b"IS" + struct.pack(">i4h5B", image_id, 0, 0, 7, 7, 0, 0, 0, 0, 0)))
        _, records, st = reader.answer()
        self.assertEqual(st, 0)
        header, name, values, _ = decode_image(records)
        self.assertEqual(name, b"shown.bmp")
        self.assertEqual(values, [v for row in file_grey(path) for v in row])

    def test_register_list_dumps_read_the_fieldbus_areas(self):
        # Global lists writing the fail count into the EtherNet/IP SINT area (byte offset 4) and
        # the QNT output block (byte 8) after every inspection; their dumps read it back there.
        EIP_SINTS, QNT_OUTPUT = 2, 7
        s = Session(self)
        s.call(b"Yp-")
        for kind, address in ((EIP_SINTS, 4), (QNT_OUTPUT, 8)):
            token = (bytes([30]) + b'"Fails"' + bytes([3, 1]) + struct.pack(">hhh", address, 0, 1) +
                     struct.pack(">hhhhh", -1, 201, -1, 0, -1))
            s.call(b"Pg" + struct.pack(">hb", -1, kind) + b"A" + token)
        handle = s.add_product(b"Dumped")
        s.call(b"Y+\r")
        m = Monitor(self)
        for kind in (EIP_SINTS, QNT_OUTPUT):
            self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, kind, 15))[0], 0)
        self.assertEqual(m.call(b"B+")[0], 0)
        for n in (1, 2):
            s.call(b"YI")
            fails = None
            wait_for(lambda: s.counts(handle)[1] >= n, "inspection %d" % n)
            fails = s.counts(handle)[1]
            seen = {}
            while len(seen) < 2:
                r = m.next_record()
                if record_code(r) == (48, 15):
                    owner, kind, count = struct.unpack(">hhh", r[2:8])
                    self.assertEqual((owner, count), (-1, 1))
                    value = struct.unpack(">i", r[8:12])[0]
                    if value == fails:
                        seen[kind] = value
            self.assertEqual(seen, {EIP_SINTS: fails, QNT_OUTPUT: fails})
        self.assertEqual(m.call(b"B-")[0], 0)
        s.call(b"Y-\r")
        for kind in (EIP_SINTS, QNT_OUTPUT):
            s.call(b"Pg" + struct.pack(">hb", -1, kind) + b"D" + struct.pack(">h", 0))

    def test_stalled_subscriber_does_not_stall_inspections(self):
        s = Session(self)
        handle = s.add_product(b"Stalled")
        s.call(b"YP" + struct.pack(">i", 20) + b"\r")
        s.call(b"Yp+")

        def inspections_in(n):
            """Seconds for n more inspections with internal triggers."""
            start_count = sum(s.counts(handle)[:2])
            start = time.monotonic()
            s.call(b"Y+\r")
            wait_for(lambda: sum(s.counts(handle)[:2]) >= start_count + n, "%d inspections" % n, timeout=120)
            took = time.monotonic() - start
            s.call(b"Y-\r")
            return took

        free = inspections_in(40)
        m = Monitor(self)
        m.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for code in (0, 4, 5, 8, 9, 13, 22):
            if code != 22:
                m.call(b"BAH" + struct.pack(">hhb", -1, -1, code))
        m.call(b"BAI" + struct.pack(">4hBBB", 0, 0, 639, 479, 0, 0, 1))
        m.call(b"B+")
        # From here the client reads nothing: wait until its receive buffer has filled up.
        unread = lambda: len(m.sock.recv(1 << 20, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        s.call(b"Y+\r")
        wait_for(lambda: unread() >= 4096, "the subscriber to fall behind")
        s.call(b"Y-\r")
        stalled = inspections_in(40)
        sys.stderr.write("inspection rate: %.1f/s free, %.1f/s with a stalled subscriber\n"
                         % (40 / free, 40 / stalled))
        s.call(b"Yp-")


if __name__ == "__main__":
    unittest.main()

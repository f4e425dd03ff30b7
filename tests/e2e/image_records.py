"""Reading the camera's asynchronous frames and decoding the image records that 'I' 'S' and the
background terminal send: a header (16), the name (20), the label (23), a palette (22) and the
pixels (18) in the encodings 0 to 6. The decoders are written from the codes' definitions, apart
from the camera's encoders."""
import socket
import struct


class FrameReader:
    """Frames of a binary session, one at a time: (type byte, payload)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _need(self, n, timeout):
        self.sock.settimeout(timeout)
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def next(self, timeout=10.0):
        """The next frame; bare bytes between frames (CR, LF, '?', '!') come as (byte, b"")."""
        self._need(1, timeout)
        lead = self.buf[0]
        if lead not in (0xA8, 0xA9, 0xAA):
            self.buf = self.buf[1:]
            return lead, b""
        self._need(3, timeout)
        length = struct.unpack(">H", self.buf[1:3])[0]
        self._need(3 + length, timeout)
        payload = self.buf[3:3 + length - 1]
        self.buf = self.buf[3 + length:]
        return lead, payload

    def answer(self, timeout=10.0):
        """Replies, asynchronous records and the status of one request."""
        replies, records = [], []
        while True:
            lead, payload = self.next(timeout)
            if lead == 0xA8:
                replies.append(payload)
            elif lead == 0xAA:
                records.append(payload)
            elif lead == 0xA9:
                return replies, records, payload[0]


def read_bits(data):
    for byte in data:
        for i in range(7, -1, -1):
            yield (byte >> i) & 1


class Bits:
    def __init__(self, data):
        self.it = read_bits(data)

    def get(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | next(self.it)
        return v


def signed(v, bits):
    return v - (1 << bits) if v & (1 << (bits - 1)) else v


def decode_encoding1(data, count, depth):
    shift, mask = 8 - depth, (0xFF << (8 - depth)) & 0xFF
    b, prev, out = Bits(data), 128, []
    while len(out) < count:
        marking = 1 <= prev <= 7
        code = ""
        while True:
            code += str(b.get(1))
            if code in ("0", "10", "110", "11100", "11101", "11110", "11111"):
                break
        if code == "0":
            v = prev
        elif code == "11111":
            v = b.get(3)
        elif code == "11110":
            v = b.get(depth) << shift
        else:
            assert not marking, code
            step = {"10": 1, "110": -1, "11100": 2, "11101": -2}[code]
            v = (prev + (step << shift)) & mask
        out.append(v)
        prev = v
    return out


def decode_encoding3(data, count):
    b, prev, out = Bits(data), 128, []
    while len(out) < count:
        if b.get(1) == 0:
            v = (prev + signed(b.get(3), 3)) & 0xFF
        elif b.get(1) == 0:
            v = (prev + signed(b.get(5), 5)) & 0xFF
        else:
            v = b.get(8)
        out.append(v)
        prev = v
    return out


def decode_encoding4(data, count, depth):
    shift, mask = 8 - depth, (0xFF << (8 - depth)) & 0xFF
    b, prev, out = Bits(data), 128, []
    while len(out) < count:
        code = ""
        while code not in ("0", "100", "101", "1100", "1101", "111"):
            code += str(b.get(1))
        if code == "0":
            out.append(prev)
            continue
        if code == "111":
            out.extend([prev] * (b.get(8) + 12))
            continue
        if code == "1101":
            v = b.get(3)
        elif code == "1100":
            v = b.get(depth) << shift
        else:
            v = (prev + ((1 if code == "100" else -1) << shift)) & mask
        out.append(v)
        prev = v
    return out[:count]


def decode_encoding2(data, count, depth):
    bits = 8 - depth
    b = Bits(data)
    return [b.get(bits) for _ in range(count)]


def decode_image(records):
    """The records of one image: (header fields, name, planes or overlay values, palette)."""
    assert records[0][0] == 16, records[0][:1]
    h = records[0]
    image_id, x0, y0, x1, y1, encoding, plane, _zero, rstep, cstep = struct.unpack(">i4hBHHBB", h[1:20])
    ix0, iy0, ix1, iy1 = struct.unpack(">4h", h[22:30])
    depth = h[30]
    marked = h[33]
    width = (x1 - x0) // (cstep + 1) + 1
    height = (y1 - y0) // (rstep + 1) + 1
    header = dict(id=image_id, window=(x0, y0, x1, y1), encoding=encoding, plane=plane,
                  image_window=(ix0, iy0, ix1, iy1), depth=depth, marked=marked, width=width, height=height,
                  steps=(rstep + 1, cstep + 1))
    assert records[1][0] == 20 and struct.unpack(">i", records[1][1:5])[0] == image_id
    name = records[1][5:]
    assert records[2][0] == 23
    palette, data = b"", b""
    for r in records[3:]:
        assert struct.unpack(">i", r[1:5])[0] == image_id
        if r[0] == 22:
            palette += r[6:]
        else:
            assert r[0] == 18, r[0]
            data += r[5:]
    n = width * height
    if encoding == 0:
        values = list(data[:n])
        assert len(data) == n
    elif encoding == 1:
        values = decode_encoding1(data, n, depth)
    elif encoding == 2:
        values = decode_encoding2(data, n, depth)
    elif encoding == 3:
        values = decode_encoding3(data, n)
    elif encoding == 4:
        values = decode_encoding4(data, n, depth)
    elif encoding == 5:
        values = []
        for i in range(0, len(data), 2):
            values.extend([data[i]] * data[i + 1])
        assert len(values) == n
    elif encoding == 6:
        assert len(data) == 3 * n
        values = [list(data[k * n:(k + 1) * n]) for k in range(3)]  # blue, green, red
    else:
        raise AssertionError("encoding %d" % encoding)
    return header, name, values, palette


def next_rendered_images(monitor, results=None):
    """The next image a background terminal renders: its opening control record (0) and, for each
    picture in it, its records (a header 16, then its parts 18, 20, 22 and 23); control 19 ends it.
    The result records (48) that come in between are added to results when it is given."""
    while True:
        start = monitor.next_record()
        if start[0] == 0:
            break
    images = []
    while True:
        r = monitor.next_record()
        if r[0] == 48 and results is not None:
            results.append(r)
        elif r[0] == 16:
            images.append([r])
        elif r[0] in (18, 20, 22, 23) and images:
            images[-1].append(r)
        elif r[0] == 19:
            return start, images

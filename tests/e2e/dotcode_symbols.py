"""Test-only SnowFlake and Ambrotex symbol writers for the end-to-end tests, written from the readers'
own tables (densities, reserved dots, reading order, interleave, block codes and checksum; the
Ambrotex block layout, nibble tiling, GF(16) check symbols and CRC-16). No independent generator
exists, so a read of these symbols is a self-consistency check; the unit tests hold the anchors."""
import numpy as np
from PIL import Image, ImageDraw, ImageFilter

# ---- SnowFlake ----

RECTANGLES = {1: (16, 7), 2: (24, 7), 3: (24, 11), 4: (24, 12), 5: (24, 16)}
RECT_CAPACITY = {1: (49, 88, 172, 194, 282), 2: (23, 46, 99, 110, 160), 3: (14, 30, 66, 71, 107),
                 4: (7, 14, 30, 32, 50)}
SQUARE_CAPACITY = {
    1: (13, 21, 37, 54, 69, 90, 113, 132, 158, 186, 216, 248, 282, 318, 356, 396, 438),
    2: (8, 12, 15, 28, 39, 52, 64, 73, 91, 110, 124, 142, 160, 184, 208, 232, 256),
    3: (0, 8, 12, 16, 21, 31, 39, 49, 58, 69, 82, 93, 107, 120, 134, 150, 166),
    4: (0, 0, 5, 8, 11, 13, 15, 21, 26, 31, 37, 43, 50, 58, 63, 71, 80)}
RECT_L = ((9, 7, 6, 4), (10, 8, 8, 5), (14, 9, 8, 7), (14, 10, 11, 9), (14, 14, 11, 9))
RECT_W = ((6, 4, 4, 3), (6, 4, 5, 3), (8, 4, 4, 3), (8, 5, 7, 6), (8, 8, 7, 6))
SQUARE_L = {1: (7, 9, 9, 8, 11, 10, 9) + (14,) * 10, 2: (4, 6, 9, 8, 9, 8, 8, 11, 11, 10) + (14,) * 7,
            3: (4, 4, 6, 8, 9, 9, 9, 9, 10, 11, 10, 11, 11, 12, 14, 14, 14),
            4: (0, 3, 4, 4, 5, 7, 9, 8, 8, 9, 9, 9, 9, 8, 11, 11, 10)}
SQUARE_W = {1: (6, 7, 6, 4, 7, 6, 4) + (8,) * 10, 2: (3, 4, 7, 5, 6, 4, 4, 7, 7, 5) + (8,) * 7,
            3: (3, 3, 4, 7, 7, 6, 6, 6, 7, 7, 6, 7, 7, 8, 8, 8, 8),
            4: (0, 3, 3, 3, 3, 6, 7, 5, 5, 6, 6, 6, 6, 4, 7, 7, 6)}
BLOCKS = {2: (10, 6, (519, 259, 141, 75, 44, 30)), 3: (5, 2, (21, 14)), 4: (5, 1, (31,))}
TEMPLATE = 3994


def snowflake_dims(density):
    return RECTANGLES.get(density, (density, density))


def snowflake_capacity(density, level):
    w, h = snowflake_dims(density)
    if level == 0:
        return w * (w - 5) - 4 if w == h else (w - 2) * (h - 2) - 12
    return (RECT_CAPACITY[level][density - 1] if density <= 5 else SQUARE_CAPACITY[level][density - 8])


def bits_of(value, width):
    return [(value >> i) & 1 for i in range(width - 1, -1, -1)]


def snowflake_text_bits(text, capacity):
    """Format 5 (six-bit characters) with the header of a reader that expects any format."""
    body = []
    for ch in text:
        code = 63 if ch == "_" else ord(ch) - 31
        assert 1 <= code <= 63
        body += bits_of(code, 6)
    header = bits_of(8 + 5 - 1, 4)
    pad = capacity - len(header) - len(body)
    assert pad >= 0, "text too long for the symbol"
    return header + [0] * pad + body


def snowflake_grid(text, density, level):
    """The dot grid (rows x columns of 0/1, corner dots included) of a text at a density and level."""
    w, h = snowflake_dims(density)
    raw = snowflake_capacity(density, 0)
    capacity = snowflake_capacity(density, level)
    logical = snowflake_text_bits(text, capacity)
    if level >= 1:
        if density <= 5:
            length, width = RECT_L[density - 1][level - 1], RECT_W[density - 1][level - 1]
        else:
            length, width = SQUARE_L[level][density - 8], SQUARE_W[level][density - 8]
        total = 0
        for at in range(0, capacity, width):
            word = 0
            for i in range(width):
                word = word << 1 | (logical[at + i] if at + i < capacity else 0)
            total += word
        total += ((1 << length) - 1) & 0xAAAA
        logical += [(total >> i) & 1 for i in range(length)]
    if level >= 2:
        n, k, generator = BLOCKS[level]
        coded = []
        for b in range(raw // n):
            value = 0
            for i in range(k):
                at = b * k + i
                value = value << 1 | (logical[at] if at < len(logical) else 0)
            word = 0
            for i in range(k):
                if value >> i & 1:
                    word ^= generator[i]
            coded += bits_of(word, n)
        logical = coded
    logical = (logical + [0] * raw)[:raw]
    stream = logical
    if level >= 1:
        stride = ((w - 2) * 16 if w > 14 else w * 12 - 24) // 10
        rows = -(-raw // stride)
        full = raw % stride or stride
        index = {}
        n = 0
        for r in range(rows):
            for j in range(stride):
                if r == rows - 1 and j >= full:
                    break
                index[(r, j)] = n
                n += 1
        stream = [logical[index[(r, j)]] for j in range(stride) for r in range(rows) if (r, j) in index]
    grid = np.zeros((h, w), np.uint8)
    for r, c in ((0, 0), (0, w - 1), (h - 1, 0), (h - 1, w - 1)):
        grid[r, c] = 1
    R, Q = h - 3, w - 3
    reserved = [(R - 1, 0), (R, 0), (R, 1), (R, Q - 1), (R, Q), (R - 1, Q), (1, Q), (0, Q), (0, Q - 1),
                (0, 1), (0, 0), (1, 0)]
    for i, (r, c) in enumerate(reserved):
        grid[r + 1, c + 1] = TEMPLATE >> i & 1
    n = 0
    for r in range(R + 1):
        for c in range(Q + 1):
            if (r, c) in reserved or (w == h and r == c):
                continue
            grid[r + 1, c + 1] = stream[n]
            n += 1
    return grid


def snowflake_image(grid, size=(640, 480), pitch=13, dot=8, degrees=0.0):
    """Dark dots on a light background at 4x, turned about the centre, blurred and noisy."""
    scale = 4
    big = Image.new("L", (size[0] * scale, size[1] * scale), 215)
    draw = ImageDraw.Draw(big)
    h, w = grid.shape
    a = np.radians(degrees)
    cx, cy = size[0] / 2, size[1] / 2
    for r in range(h):
        for c in range(w):
            if not grid[r, c]:
                continue
            ux, uy = (c - (w - 1) / 2) * pitch, (r - (h - 1) / 2) * pitch
            x = cx + ux * np.cos(a) - uy * np.sin(a)
            y = cy + ux * np.sin(a) + uy * np.cos(a)
            rad = dot / 2 * scale
            draw.ellipse((x * scale - rad, y * scale - rad, x * scale + rad, y * scale + rad), fill=35)
    return finish(big.resize(size, Image.BOX))


# ---- Ambrotex ----

EXP = (1, 2, 4, 8, 3, 6, 12, 11, 5, 10, 7, 14, 15, 13, 9)
LOG = {v: i for i, v in enumerate(EXP)}


def gf_mul(a, b):
    return 0 if a == 0 or b == 0 else EXP[(LOG[a] + LOG[b]) % 15]


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def encode_word(w, t):
    checks, k = 2 * t - 1, 16 - 2 * t
    g = [1]
    for i in range(1, checks + 1):
        nxt = g + [0]
        for j in range(len(g)):
            nxt[j + 1] ^= gf_mul(g[j], EXP[i % 15])
        g = nxt
    rem = list(w[:k]) + [0] * (15 - k)
    for m in range(k):
        c = rem[m]
        if c:
            for j in range(1, len(g)):
                rem[m + j] ^= gf_mul(c, g[j])
    word = list(w[:k]) + rem[k:15]
    ext = 0
    for m in range(15):
        ext ^= gf_mul(word[m], EXP[(2 * t * (14 - m)) % 15])
    return word + [ext]


def ambrotex_matrix(data, size, t=2):
    """A square symbol of side `size` (even, 10..48) holding data bytes, with a set border."""
    d = size - 2
    n = d * d
    full, rest, rest_bytes = n // 64, (n % 64) // 4, (n % 64) // 8
    short = rest_bytes - t if rest_bytes >= t else 0
    payload = full * (8 - t) + short - 2
    assert len(data) <= payload
    body = bytes(data) + bytes(payload - len(data))
    crc = crc16(body)
    body += bytes([crc >> 8, crc & 0xFF])
    blocks, at = [], 0
    for _ in range(full):
        nib = []
        for b in body[at:at + 8 - t]:
            nib += [b >> 4, b & 15]
        at += 8 - t
        blocks.append(encode_word(nib, t))
    short_nibbles = [0] * rest
    if short > 0:
        placed = 2 * short + 2 * t
        nib = [0] * (16 - placed)
        for b in body[at:at + short]:
            nib += [b >> 4, b & 15]
        word = encode_word(nib + [0] * (16 - len(nib)), t)
        short_nibbles[:placed] = word[16 - placed:]
    lst = []
    for j in range(16):
        lst += [blk[j] for blk in blocks]
        if j < rest:
            lst.append(short_nibbles[j])
    h, g = d // 2, (size + 5) // 8
    tiles = d // (2 * g)
    square = np.zeros((h, h), np.uint8)
    it = iter(lst)
    for tr in range(tiles):
        for tc in range(tiles):
            for r in range(g):
                for c in range(g):
                    square[tr * g + r, tc * g + c] = next(it)
    for k in range(tiles * g, h):
        for j in range(k):
            square[j, k] = next(it)
            square[k, j] = next(it)
        square[k, k] = next(it)
    m = np.ones((size, size), np.uint8)
    for r in range(h):
        for c in range(h):
            v = int(square[r, c])
            m[1 + 2 * r, 1 + 2 * c] = v >> 3 & 1
            m[1 + 2 * r, 2 + 2 * c] = v >> 2 & 1
            m[2 + 2 * r, 1 + 2 * c] = v >> 1 & 1
            m[2 + 2 * r, 2 + 2 * c] = v & 1
    return m


def ambrotex_image(matrix, size=(640, 480), cell=8, degrees=0.0):
    """Dark cells on a light background, turned about the centre, blurred and noisy."""
    tile = np.where(np.kron(matrix, np.ones((cell, cell), np.uint8)) > 0, 35, 215).astype(np.uint8)
    canvas = Image.new("L", size, 215)
    img = Image.fromarray(tile)
    canvas.paste(img, ((size[0] - img.width) // 2, (size[1] - img.height) // 2))
    return finish(canvas.rotate(degrees, resample=Image.BILINEAR, fillcolor=215))


def finish(image, seed=7):
    image = image.filter(ImageFilter.GaussianBlur(0.6))
    noise = np.random.default_rng(seed).normal(0, 3, (image.height, image.width))
    return Image.fromarray(np.clip(np.asarray(image, np.float64) + noise, 0, 255).astype(np.uint8))

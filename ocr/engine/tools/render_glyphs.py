#!/usr/bin/python3
"""Renders the characters of a TrueType font into one common cell and writes the glyph sheet that
ocr_font_builder reads: "cell ROWS COLS", then per glyph "glyph CODE" and ROWS lines of '#' (ink)
and '.' (ground). Every glyph keeps its place on the font's baseline and advance, so the characters
of a fixed-pitch font stand in the cell as they stand in printed text.

    render_glyphs.py FONT SIZE CHARS OUT
"""
import sys

from PIL import Image, ImageDraw, ImageFont


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    font_path, size, chars, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    font = ImageFont.truetype(font_path, size)
    ascent, descent = font.getmetrics()
    rows = ascent + descent
    cols = max(int(round(font.getlength(ch))) for ch in chars)
    # Drawn at 16 times the size and box-averaged down, as a printed line is seen: a glyph drawn at
    # its own size is hinted onto the pixel grid, which moves its edges by a pixel.
    big = ImageFont.truetype(font_path, size * 16)
    images = []
    for ch in chars:
        image = Image.new("L", (cols * 16, rows * 16), 0)
        ImageDraw.Draw(image).text((0, 0), ch, fill=255, font=big)
        image = image.resize((cols, rows), Image.BOX)
        images.append(image.point(lambda v: 255 if v >= 128 else 0))
    # The cell keeps the rows some glyph inks, and one ground row above and below them.
    boxes = [im.getbbox() for im in images if im.getbbox()]
    top = max(min(b[1] for b in boxes) - 1, 0)
    bottom = min(max(b[3] for b in boxes) + 1, rows)
    lines = [f"cell {bottom - top} {cols}"]
    for ch, image in zip(chars, images):
        pixels = image.load()
        lines.append(f"glyph {ord(ch)}")
        for y in range(top, bottom):
            lines.append("".join("#" if pixels[x, y] else "." for x in range(cols)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

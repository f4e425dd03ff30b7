#!/bin/sh
# Rebuilds the built-in "SEMI" engine font from OCR-A (fonts-ocr-a) with the font builder.
#   ocr/engine/tools/build_semi.sh BUILD_DIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: build_semi.sh BUILD_DIR}
sheet=$(mktemp)
trap 'rm -f "$sheet"' EXIT
/usr/bin/python3 "$here/render_glyphs.py" /usr/share/fonts/truetype/ocr-a/OCRA.ttf 24 \
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-." "$sheet"
"$build/ocr/ocr_font_builder" build "$sheet" "$here/../fonts/semi.eft"
"$build/ocr/ocr_font_builder" check "$here/../fonts/semi.eft"

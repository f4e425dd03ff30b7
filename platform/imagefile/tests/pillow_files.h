// Image files written by Pillow, with the pixels Pillow itself decodes from them,
// so the readers are checked against an independent implementation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pillow {

// Pattern shared with the script: a value per pixel and channel.
inline uint8_t Pattern(int x, int y, int channel) {
    // The cast keeps the low 8 bits, which is what "& 255" does in the script, so both sides agree
    // on every pixel. For x = 36, y = 22, channel 0 the sum is 252 + 286 + 0 = 538, stored as 26.
    return uint8_t(x * (7 + channel) + y * (13 - 2 * channel) + 40 * channel);
}

// Writes the files into a fresh folder once per process; empty when Python fails.
inline const std::string& Folder() {
    // The static runs the lambda on the first call and keeps its result, so a failure is
    // remembered as an empty string and not tried again.
    static std::string folder = [] {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/pillowXXXXXX";
        if (!mkdtemp(tmpl))
            return std::string();
        std::string dir = tmpl;
        const std::string script = dir + "/make.py";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before Python is started on it.
        std::ofstream(script) << R"PY(
import sys, struct
from PIL import Image
d = sys.argv[1]
W, H = 37, 23
def pat(x, y, c): return (x * (7 + c) + y * (13 - 2 * c) + 40 * c) & 255
rgb = Image.new('RGB', (W, H))
rgb.putdata([(pat(x, y, 0), pat(x, y, 1), pat(x, y, 2)) for y in range(H) for x in range(W)])
grey = Image.new('L', (W, H)); grey.putdata([pat(x, y, 0) for y in range(H) for x in range(W)])
pal = grey.convert('P'); pal.putpalette([255 - (i // 3) for i in range(768)])
def raw(img, name):
    # Expected bytes in the reader's layout: BGR per pixel, or the index byte.
    if img.mode == 'RGB':
        r, g, b = img.split(); img = Image.merge('RGB', (b, g, r))
    open(d + '/' + name + '.raw', 'wb').write(img.tobytes())
rgb.save(d + '/rgb24.bmp'); raw(rgb, 'rgb24.bmp')
rgb.convert('RGBA').save(d + '/rgb32.bmp'); raw(rgb, 'rgb32.bmp')
grey.save(d + '/grey8.bmp'); raw(grey, 'grey8.bmp')
pal.save(d + '/pal8.bmp'); raw(pal, 'pal8.bmp')
# Top-down: the same rows with a negative height, stored first row first.
b = bytearray(open(d + '/rgb24.bmp', 'rb').read())
off = struct.unpack('<I', b[10:14])[0]; stride = (W * 3 + 3) // 4 * 4
rows = [b[off + i * stride: off + (i + 1) * stride] for i in range(H)]
b[22:26] = struct.pack('<i', -H); b[off:] = b''.join(reversed(rows))
open(d + '/topdown24.bmp', 'wb').write(b); raw(rgb, 'topdown24.bmp')
rgb.save(d + '/rgb.png'); raw(rgb, 'rgb.png')
grey.save(d + '/grey.png'); raw(grey, 'grey.png')
pal.save(d + '/pal.png'); raw(pal, 'pal.png')
rgb.convert('RGBA').save(d + '/rgba.png')
rgb.convert('1').save(d + '/mono.bmp')
rgb.save(d + '/rgb.jpg', quality=95); raw(Image.open(d + '/rgb.jpg').convert('RGB'), 'rgb.jpg')
grey.save(d + '/grey.jpg', quality=95); raw(Image.open(d + '/grey.jpg'), 'grey.jpg')
rgb.convert('CMYK').save(d + '/cmyk.jpg')
)PY";
        const std::string command = "/usr/bin/python3 " + script + " " + dir;
        // An uncaught Python exception gives a non-zero exit status, so a partly written set of
        // files is reported as failure.
        return std::system(command.c_str()) == 0 ? dir : std::string();
    }();
    return folder;
}

inline std::string Path(const std::string& name) {
    // With an empty Folder() this yields "/" plus the name, so check the folder first.
    return Folder() + "/" + name;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace pillow

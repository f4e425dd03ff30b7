/*
 * Moves engine image records to and from image files. SaveImage opens the path and hands the
 * record to a writer chosen by the extension; the default branch writes BMP and falls back to the
 * raw record layout for records BMP writing is not used for. The .WIN and PostScript writers turn
 * a colour record grey in place first, so saving can change the caller's record. Reading goes
 * through one shared decoder that yields palette indexes or triples, from which a newly allocated
 * record is filled and handed over once complete.
 */
#include "ocr/engine/image_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Resetting the record clears the freed pointer, so a second call frees null and does nothing.
void FreeEngineImage(EngineImage* record) {
    std::free(record->data);
    *record = EngineImage{};
}

// The weights sum to 1 and the added 0.5 makes the cast round to nearest: pure red 255 gives
// 76.755 + 0.5, stored as 77.
uint8_t GreyOf(uint8_t blue, uint8_t green, uint8_t red) {
    const double grey = 0.301 * red + 0.586 * green + 0.113 * blue + 0.5;
    return uint8_t(grey > 255.0 ? 255.0 : grey);
}

namespace {

// Kind 1 with three bytes a pixel counts as colour too, so the pixel size has to be tested along
// with the kind.
bool IsColour(const EngineImage* record) {
    return record->pixelSize == 3 && (record->kind == 4 || record->kind == 1);
}

size_t PixelBytes(const EngineImage* record) {
    return size_t(record->width) * size_t(record->height) * size_t(record->pixelSize);
}

bool HasPixels(const EngineImage* record) {
    return record->data && record->width > 0 && record->height > 0 && record->pixelSize > 0;
}

} // namespace

int RecordToGrey(EngineImage* record) {
    if (record->pixelSize == 1)
        return 0;
    if (record->pixelSize != 3)
        return -1;
    const size_t pixels = size_t(record->width) * size_t(record->height);
    // Front to back order lets source and result share the buffer: pixel 5 is read from bytes 15
    // to 17 and written to byte 5, whose old content has been used already.
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* bgr = record->data + 3 * i;
        record->data[i] = GreyOf(bgr[0], bgr[1], bgr[2]);
    }
    // The grey pixels are already in place, so a failed shrink leaves data as it was and still
    // counts as success.
    if (pixels > 0) {
        void* shrunk = record->data;
        if (ReallocChecked(&shrunk, pixels) == 0)
            record->data = static_cast<uint8_t*>(shrunk);
    }
    record->pixelSize = 1;
    record->kind = 1;
    record->reserved = 0;
    return 0;
}

// Layout: width and height in 16 bits, a 32-bit zero, then the grey bytes, so a 100 x 50 image
// takes 8 + 5000 bytes.
int WriteWinFile(EngineImage* record, EngineFile* handle) {
    if (IsColour(record))
        RecordToGrey(record);
    if (record->pixelSize != 1 || record->width < 0 || record->height < 0 || record->width > 0xFFFF ||
        record->height > 0xFFFF)
        return kEngineFileFailed;
    if (EngineWriteU16(handle, uint16_t(record->width)) || EngineWriteU16(handle, uint16_t(record->height)) ||
        EngineWriteI32(handle, 0))
        return kEngineFileFailed;
    if (PixelBytes(record) && EngineFileWrite(record->data, 1, PixelBytes(record), handle))
        return kEngineFileFailed;
    return 0;
}

int WritePostScriptFile(EngineImage* record, EngineFile* handle, int32_t* status) {
    *status = 0;
    if (IsColour(record))
        RecordToGrey(record);
    if (record->pixelSize != 1) {
        *status = kEngineFileFailed;
        return -1;
    }
    const int32_t w = record->width, h = record->height;
    char line[128];
    std::string head = "%!\n/#copies 1 def\ninitmatrix\n 72 72 translate\n";
    // The matrix [w 0 0 -h 0 h] flips the vertical axis, since rows are stored from the top while
    // PostScript counts upwards. Seven numbers of up to 11 characters plus 29 fixed ones stay
    // within the 128 bytes.
    std::snprintf(line, sizeof line, " %d %d scale\n %d %d 8\n[%d 0 0 -%d 0 %d]\n{<\n", w, h, w, h, w, h, h);
    head += line;
    if (EngineFileWrite(head.data(), 1, head.size(), handle)) {
        *status = kEngineFileFailed;
        return -1;
    }
    const size_t count = PixelBytes(record);
    for (size_t i = 0; i < count; ++i) {
        char hex[4];
        const int n = std::snprintf(hex, sizeof hex, "%.2X", record->data[i]);
        // Lines break after 31 pixels and after the last one: 40 pixels make lines of 62 and 18
        // hex digits.
        if (EngineFileWrite(hex, 1, size_t(n), handle) ||
            ((i % 31 == 30 || i + 1 == count) && EngineWriteByte(handle, '\n'))) {
            *status = kEngineFileFailed;
            return -1;
        }
    }
    const char tail[] = ">} image\nshowpage\n";
    if (EngineFileWrite(tail, 1, sizeof tail - 1, handle)) {
        *status = kEngineFileFailed;
        return -1;
    }
    return 0;
}

// The header is the tag and five 32-bit numbers, 24 bytes with height ahead of width; a record
// without pixels ends there.
int WriteRawImage(const EngineImage* record, EngineFile* handle, int32_t* status) {
    *status = 0;
    if (EngineFileWrite("WQBM", 1, 4, handle) || EngineWriteI32(handle, record->height) ||
        EngineWriteI32(handle, record->width) || EngineWriteI32(handle, record->pixelSize) ||
        EngineWriteI32(handle, record->kind) || EngineWriteI32(handle, record->reserved)) {
        *status = kEngineFileFailed;
        return -1;
    }
    if (HasPixels(record) && EngineFileWrite(record->data, 1, PixelBytes(record), handle)) {
        *status = kEngineFileFailed;
        return -1;
    }
    return 0;
}

int SaveRawImage(const EngineImage* record, const char* path, int32_t* status) {
    EngineFile* handle = nullptr;
    if (EngineFileOpen(&handle, path, "wb") != 0) {
        *status = kEngineRefLogFailed;
        return -1;
    }
    const int rc = WriteRawImage(record, handle, status);
    EngineFileClose(handle);
    return rc;
}

int WriteBmpFromRecord(const EngineImage* record, EngineFile* handle, int32_t* status) {
    *status = 0;
    if (record->pixelSize != 1 && record->pixelSize != 3) {
        *status = 3;
        return -1;
    }
    const int32_t bits = record->pixelSize * 8;
    // Rows are padded to a multiple of four bytes: 5 colour pixels take 15 bytes and occupy 16.
    const int64_t rowBytes = ((int64_t(record->width) * record->pixelSize + 3) / 4) * 4;
    const int64_t dataSize = rowBytes * record->height;
    const int64_t paletteBytes = bits == 8 ? 1024 : 0;
    const int64_t offset = 14 + 40 + paletteBytes;
    // Keeping the whole file within INT32_MAX means the 32-bit header fields below lose nothing.
    if (record->width < 0 || record->height < 0 || offset + dataSize > INT32_MAX) {
        *status = 1;
        return -1;
    }
    std::vector<uint8_t> head;
    auto put16 = [&](uint32_t v) {
        head.push_back(uint8_t(v));
        head.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    head.push_back('B');
    head.push_back('M');
    put32(uint32_t(offset + dataSize));
    put16(0);
    put16(0);
    put32(uint32_t(offset));
    put32(40);
    put32(uint32_t(record->width));
    // A positive height declares rows stored from the bottom, which the row loop below has to
    // match.
    put32(uint32_t(record->height));
    put16(1);
    put16(uint32_t(bits));
    put32(0);
    put32(uint32_t(dataSize));
    put32(0);
    put32(0);
    put32(0);
    put32(0);
    // Grey ramp in which entry 128 is 0x00808080, so a pixel byte serves directly as its palette
    // index.
    if (bits == 8)
        for (uint32_t i = 0; i < 256; ++i)
            put32(i | i << 8 | i << 16);
    if (EngineFileWrite(head.data(), 1, head.size(), handle)) {
        *status = 1;
        return -1;
    }
    std::vector<uint8_t> row;
    // The padding is zeroed once here and stays so, because the copies below touch just the first
    // used bytes.
    row.resize(size_t(rowBytes), 0);
    const size_t used = size_t(record->width) * size_t(record->pixelSize);
    for (int32_t r = record->height - 1; r >= 0; --r) {
        if (used)
            std::memcpy(row.data(), record->data + size_t(r) * used, used);
        if (rowBytes && EngineFileWrite(row.data(), 1, row.size(), handle)) {
            *status = 1;
            return -1;
        }
    }
    return 0;
}

int WriteImageFile(EngineImage* record, EngineFile* handle, int32_t* status) {
    // A one-byte record of another kind goes to the raw layout, which stores the kind; the BMP
    // header written above has no field for it.
    if ((record->pixelSize == 1 && record->kind == 1) || IsColour(record))
        return WriteBmpFromRecord(record, handle, status);
    return WriteRawImage(record, handle, status);
}

int SaveImage(EngineImage* record, const char* path, int32_t* status) {
    EngineFile* handle = nullptr;
    if (!path || EngineFileOpen(&handle, path, "wb") != 0) {
        *status = kEngineFileFailed;
        return -1;
    }
    int rc;
    if (std::strstr(path, ".WIN") || std::strstr(path, ".win")) {
        // This writer has no status argument, so its result is stored as the status and then
        // reduced to -1 or 0 like the other branches.
        rc = WriteWinFile(record, handle);
        *status = rc;
        rc = rc ? -1 : 0;
    } else if (std::strstr(path, ".PS") || std::strstr(path, ".ps")) {
        rc = WritePostScriptFile(record, handle, status);
    } else {
        rc = WriteImageFile(record, handle, status);
    }
    EngineFileClose(handle);
    if (rc != 0)
        return -1;
    *status = 0;
    return 0;
}

// ---- BMP reading ----

namespace {

struct Bgr {
    uint8_t b, g, r;
};

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Reads the file into top-down rows of palette indexes (depths 1, 4, 8) or BGR triples (24).
int ReadBmpFile(EngineFile* handle, std::vector<uint8_t>& pixels, std::vector<Bgr>& palette, int32_t& width,
                int32_t& height, int32_t& bits, bool& colourPalette) {
    uint8_t fileHeader[14];
    if (EngineFileRead(fileHeader, 1, 14, handle) || fileHeader[0] != 'B' || fileHeader[1] != 'M')
        return 1;
    const uint32_t pixelOffset = Le32(fileHeader + 10);
    uint8_t sizeBytes[4];
    if (EngineFileRead(sizeBytes, 1, 4, handle))
        return 1;
    const uint32_t headerSize = Le32(sizeBytes);
    // The size field is already consumed, so info holds the rest of a 64-byte header and its
    // offsets are 4 lower than in the full header.
    uint8_t info[60] = {};
    int64_t w = 0, h = 0;
    uint32_t planes = 1, compression = 0, colours = 0;
    bool topDown = false;
    int entryBytes = 4;
    if (headerSize == 12) {
        if (EngineFileRead(info, 1, 8, handle))
            return 1;
        w = Le16(info);
        h = Le16(info + 2);
        planes = Le16(info + 4);
        bits = Le16(info + 6);
        entryBytes = 3;
    } else if (headerSize == 40 || headerSize == 64) {
        if (EngineFileRead(info, 1, headerSize - 4, handle))
            return 1;
        w = int32_t(Le32(info));
        const int32_t rawHeight = int32_t(Le32(info + 4));
        topDown = rawHeight < 0;
        // Widened before negation, since INT32_MIN has no positive counterpart in 32 bits.
        h = topDown ? -int64_t(rawHeight) : rawHeight;
        planes = Le16(info + 8);
        bits = Le16(info + 10);
        compression = Le32(info + 12);
        colours = Le32(info + 28);
    } else {
        return 3;
    }
    if (planes != 1 || compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24))
        return 3;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535)
        return 1;
    width = int32_t(w);
    height = int32_t(h);
    palette.clear();
    colourPalette = false;
    if (bits != 24) {
        const uint32_t most = 1u << bits;
        const uint32_t count = colours == 0 || colours > most ? most : colours;
        std::vector<uint8_t> raw(size_t(count) * size_t(entryBytes));
        if (EngineFileRead(raw.data(), 1, raw.size(), handle))
            return 1;
        // Sized for the depth rather than for the colours present: with 16 colours at depth 8,
        // index 200 finds black instead of running past the end.
        palette.resize(most, Bgr{0, 0, 0});
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = &raw[size_t(i) * size_t(entryBytes)];
            palette[i] = Bgr{e[0], e[1], e[2]};
            if (e[0] != e[1] || e[1] != e[2])
                colourPalette = true;
        }
    }
    const int64_t rowBytes = ((w * bits + 31) / 32) * 4;
    const int64_t dataBytes = rowBytes * h;
    // Comparing with the bytes left in the file comes before the allocation, so a short file
    // claiming a large image is refused cheaply.
    if (EngineFileSeek(handle, pixelOffset, SEEK_SET) != 0 || EngineFileRemaining(handle) < dataBytes)
        return 1;
    std::vector<uint8_t> data(static_cast<size_t>(dataBytes));
    if (EngineFileRead(data.data(), 1, data.size(), handle))
        return 1;
    const size_t per = bits == 24 ? 3 : 1;
    pixels.assign(size_t(w) * size_t(h) * per, 0);
    for (int64_t r = 0; r < h; ++r) {
        const uint8_t* in = &data[size_t((topDown ? r : h - 1 - r) * rowBytes)];
        uint8_t* out = &pixels[size_t(r * w) * per];
        if (bits == 24 || bits == 8) {
            std::memcpy(out, in, size_t(w) * per);
            continue;
        }
        for (int64_t k = 0; k < w; ++k) {
            const int64_t bit = k * bits;
            const uint8_t byte = in[bit / 8];
            // The leftmost pixel sits in the highest bits: at depth 4, pixel 3 starts at bit 12,
            // so byte 1 is shifted by 0 and masked with 15.
            out[k] = uint8_t((byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1));
        }
    }
    return 0;
}

// The record is overwritten on success without freeing what it held, so the caller releases old
// pixels first; on failure it stays untouched.
int ReadBmpInto(EngineImage* record, EngineFile* handle, int32_t* status, bool grey) {
    *status = 0;
    std::vector<uint8_t> pixels;
    std::vector<Bgr> palette;
    int32_t width = 0, height = 0, bits = 0;
    bool colourPalette = false;
    if (const int rc = ReadBmpFile(handle, pixels, palette, width, height, bits, colourPalette)) {
        *status = rc;
        return -1;
    }
    const size_t count = size_t(width) * size_t(height);
    const bool colourOut = !grey && (bits == 24 || colourPalette);
    EngineImage out;
    out.width = width;
    out.height = height;
    out.pixelSize = colourOut ? 3 : 1;
    out.kind = colourOut ? 4 : 1;
    void* block = nullptr;
    if (MallocChecked(&block, count * size_t(out.pixelSize))) {
        *status = 2;
        return -1;
    }
    out.data = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < count; ++i) {
        Bgr c = bits == 24 ? Bgr{pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]} : palette[pixels[i]];
        if (colourOut) {
            out.data[3 * i] = c.b;
            out.data[3 * i + 1] = c.g;
            out.data[3 * i + 2] = c.r;
        } else {
            // In a grey palette the three parts are equal, so red is the level itself.
            out.data[i] = (bits == 24 || colourPalette) ? GreyOf(c.b, c.g, c.r) : c.r;
        }
    }
    *record = out;
    return 0;
}

} // namespace

int ReadBmpAsGrey(EngineImage* record, EngineFile* handle, int32_t* status) {
    return ReadBmpInto(record, handle, status, true);
}

// Palette files whose read entries are all grey still give one byte a pixel.
int ReadBmp(EngineImage* record, EngineFile* handle, int32_t* status) {
    return ReadBmpInto(record, handle, status, false);
}

// Letters are applied in turn to the same buffer, so CR rotates by 180 degrees; an unknown letter
// stops the work but leaves earlier flips applied.
int FlipImage(EngineImage* record, const char* operations) {
    if (record->pixelSize < 1 || record->pixelSize > 4)
        return -1;
    const size_t px = size_t(record->pixelSize);
    const size_t rowBytes = size_t(record->width) * px;
    for (const char* op = operations; *op; ++op) {
        if (*op == 'C' || *op == 'c') {
            for (int32_t r = 0; r < record->height; ++r) {
                uint8_t* row = record->data + size_t(r) * rowBytes;
                for (int32_t a = 0, b = record->width - 1; a < b; ++a, --b)
                    for (size_t k = 0; k < px; ++k)
                        std::swap(row[size_t(a) * px + k], row[size_t(b) * px + k]);
            }
        } else if (*op == 'R' || *op == 'r') {
            // The middle row of an odd height stays put, and a < b keeps the two swapped ranges
            // apart.
            for (int32_t a = 0, b = record->height - 1; a < b; ++a, --b)
                std::swap_ranges(record->data + size_t(a) * rowBytes, record->data + size_t(a + 1) * rowBytes,
                                 record->data + size_t(b) * rowBytes);
        } else {
            return -1;
        }
    }
    return 0;
}

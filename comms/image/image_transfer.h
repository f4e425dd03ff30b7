#pragma once
// Images to and from a client as records on its message stream: a header (16), the name (20), the
// label (23), the palette of an overlay (22) and the pixels (18) in one of seven encodings that
// trade fidelity for bandwidth; and the download of a client's image into a free slot ('I' 'l').

#include <cstdint>
#include <vector>

class CImageDraw;
class CMsgStream;
class CPort;
struct TMState;

enum : uint8_t {
    IMAGE_RECORD_HEADER = 16,
    IMAGE_RECORD_END = 17,
    IMAGE_RECORD_DATA = 18,
    IMAGE_RECORD_CLOSE = 19,
    IMAGE_RECORD_NAME = 20,
    IMAGE_RECORD_PALETTE = 22,
    IMAGE_RECORD_LABEL = 23,
};

// Encoding, bit depth, row step - 1, column step - 1, and two bytes copied into the header.
struct ImageFormat {
    uint8_t bytes[6] = {};
};

// Reset at the start of each image; the background terminal's rate control reads them.
struct ImageTransferStats {
    uint32_t pixels = 0;
    uint32_t bytes = 0;
    uint32_t records[8] = {}; // by code - 16
};

// Sends the draw's image over the window (null: the whole image window), clamped to the image.
// 0; -7 when a send failed; -1 for an unknown encoding or no image; -2 without a packet buffer.
int SendImage(CMsgStream* stream, CPort* port, CImageDraw* draw, const ImageFormat& format, int16_t value,
              const int16_t* window, ImageTransferStats* stats = nullptr);

// The bits of the pixel encodings, most significant bit first; a final partial byte is
// left-aligned. Exposed for the tests of the codes.
class CBitSink {
public:
    void Put(uint32_t bits, int count);
    // Completed bytes, and the partial byte padded with zero bits.
    std::vector<uint8_t> Finish();
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_acc = 0;
    int m_count = 0;
};

// The codes of encodings 1 to 4 over a run of pixels: state carried from pixel to pixel.
class CPixelEncoder {
public:
    CPixelEncoder(int encoding, int bitDepth);
    void Add(uint8_t pixel, CBitSink& sink);
    // Sends a pending run (encoding 4).
    void Flush(CBitSink& sink);

private:
    void FlushRun(CBitSink& sink);
    int m_encoding;
    int m_bits;
    int m_shift;
    uint8_t m_mask;
    uint8_t m_previous = 128;
    int m_run = 0;
};

// (value, count) pairs of encoding 5 for a run of value; runs longer than 255 are split.
void AppendOverlayRun(std::vector<uint8_t>& out, uint8_t value, uint32_t count);

// 'I' 'l': one download record of the session; 0 or -8.
int ReceiveImageRecord(TMState* session);
// Gives back a download the session left open (its slot) at the end of the session.
void EndImageDownload(TMState* session);

// The emulated camera's memory image (the digitizer), set from a finished download.
using MemoryImageSetter = int (*)(int slot);
void SetMemoryImageSetter(MemoryImageSetter setter);

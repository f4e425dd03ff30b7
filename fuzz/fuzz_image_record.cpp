// Client image records fed to the receivers: byte 0 picks the receiving class, then records follow,
// each as a 2-byte big-endian length and its payload (code byte, then a header or chunk record).
// After the records the image is written out and filled, so any size that disagrees with the planes
// shows up under the sanitizers. The whole input is also read as a binary stream image.

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

std::unique_ptr<CZORImage> MakeImage(uint8_t kind) {
    switch (kind % 4) {
    case 0:
        return std::make_unique<CImageBuffer>();
    case 1:
        return std::make_unique<CColorImage3>();
    case 2:
        return std::make_unique<CColorImage>();
    default:
        return std::make_unique<CZORImage>();
    }
}

void Exercise(CZORImage& image) {
    CZorCountingStream count;
    image.Write(count);
    image.Fill(0x5A);
    image.FillOutsideRect(CPackedPoint(image.x0, image.y0), CPackedPoint(image.x0, image.y0), 1);
    CZORImage* copy = nullptr;
    if (image.Duplicate(&copy))
        delete copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::unique_ptr<CZORImage> image = MakeImage(data[0]);
    CMsgStream request;
    request.Allocate(CMsgStream::MAX_CAPACITY, 2);
    TMState session;
    session.request = &request;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        if (length > size_t(CMsgStream::MAX_CAPACITY))
            length = CMsgStream::MAX_CAPACITY;
        request.Reset();
        request.Write(data + at, int(length));
        at += length;
        unsigned char code = 0;
        if (request.ReadUChar(&code) == 0)
            image->ReceiveFromChannel(&session);
    }
    Exercise(*image);

    std::unique_ptr<CZORImage> streamed = MakeImage(data[0] >> 2);
    CZorRawInStream in(data + 1, int(size - 1));
    streamed->Read(in);
    Exercise(*streamed);
    return 0;
}

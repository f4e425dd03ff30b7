// Arbitrary bytes as a transform list from a host (a message in any of the three framings) or
// as the inflated content of "transformlist.trn": the read must end, with the list either
// replaced or as it was, and whatever was read must write back.
#include <cstddef>
#include <cstdint>

#include "foundation/msg/msg_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/calib/transform_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16))
        return 0;
    const int selector = data[0];
    ++data;
    --size;
    CTransformList list;
    list.AddNew();
    if (selector < 0x80) {
        CMsgStream msg;
        if (size > CMsgStream::MAX_CAPACITY || msg.Allocate(CMsgStream::MAX_CAPACITY, selector % 3) != 0)
            return 0;
        msg.Write(data, static_cast<int>(size));
        if (!list.ReadAll(msg) && (list.GetCount() != 1 || list.GetAt(0)->id != 1))
            __builtin_trap(); // a refused message must leave the list as it was
    } else {
        CZorRawInStream in(data, static_cast<int>(size));
        list.ReadContent(in);
    }
    for (int i = 0; i < list.GetCount(); ++i) {
        double x, y;
        list.GetAt(i)->PixelToWorld(12.5, -3.0, &x, &y);
        list.GetAt(i)->WorldToPixel(x, y, &x, &y);
    }
    CZorCountingStream out;
    list.WriteContent(out);
    return 0;
}

// Arbitrary bytes as a stored shape (its type byte, then its form) in any stream encoding: the
// read must end without claiming memory the record does not hold, and the shape read must write
// back, and turn into a region and a chain when it is small enough to be one.
#include <cstddef>
#include <cstdint>

#include "foundation/msg/msg_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/shape_holder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > CMsgStream::MAX_CAPACITY)
        return 0;
    const int mode = data[0] % 3;
    CMsgStream msg;
    if (msg.Allocate(CMsgStream::MAX_CAPACITY, mode) != 0)
        return 0;
    msg.Write(data + 1, static_cast<int>(size - 1));
    CShapeHolder holder;
    holder.Read(msg, -1);
    CZorCountingStream out;
    holder.Write(out);
    const CIntRect box = holder.BoundingBox();
    if (holder.GetShape() && box.Width() > 0 && box.Width() <= 512 && box.Height() > 0 &&
        box.Height() <= 512) {
        CRunRegion region;
        holder.BuildRegion(region, data[0] & 1, 0);
        CZorArray<int> steps;
        CPackedPoint first;
        holder.ToChainCode(steps, first, 1024);
    }
    return 0;
}

// A sensor's region-of-interest record from a product file: the full record through the holder,
// then the same bytes as a local record.
#include "foundation/stream/raw_stream.h"
#include "imaging/roi/polymorph.h"
#include "imaging/roi/roi_hooks.h"
#include "imaging/shape/shape_opp_points.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Reads the input as a region-of-interest record against a small product of two sensors with two
// outputs each. The record code reaches sensors, outputs, poses and region shapes through the
// installed hooks, so those must be set before the first read. If the holder ends up with a
// region, that region is written to a buffer and then reads the input again in local form.
class CSensorOutput {
public:
    CShapeOffset first, second;
    int32_t counter = 0;
    std::unique_ptr<CShapeOPPpoints> region;
};
class CSensor {
public:
    CSensorOutput outputs[2];
    CPolymorphHolder roi;
};
class CProduct {
public:
    CSensor sensors[2]; // ids 1 and 2
};

namespace {

class Hooks : public CRoiHooks {
public:
    // Ids count from 1, so id 2 gives sensors[1]; an id outside 1 and 2 taken from the input gives
    // null instead of an index out of range.
    CSensor* FindSensor(CProduct* p, int16_t id) override {
        return id == 1 || id == 2 ? &p->sensors[id - 1] : nullptr;
    }
    CSensorOutput* GetOutput(CSensor* s, int b, int n) override {
        return b >= 0 && b <= 1 && n == 0 ? &s->outputs[b] : nullptr;
    }
    int16_t GetTransformId(CProduct*) override { return -1; }
    CPolymorph* GetRoi(CSensor* s) override { return s->roi.Get(); }
    int GetStatus(CSensorOutput*) override { return 0; }
    CShapeOffset& FirstPose(CSensorOutput* o) override { return o->first; }
    CShapeOffset& SecondPose(CSensorOutput* o) override { return o->second; }
    int32_t& RoiCounter(CSensorOutput* o) override { return o->counter; }
    CShapeOPPpoints* GetRegionShape(CSensorOutput* o) override { return o->region.get(); }
    // The output takes ownership of the shape and deletes the one it held, so a pointer from an
    // earlier GetRegionShape call dangles.
    void SetRegionShape(CSensorOutput* o, CShapeOPPpoints* s) override { o->region.reset(s); }
    CShapeOffset GetFrame(CSensorOutput* o, int) override { return o->first; }
    CShapeOffset GetNearestFrame(CSensorOutput* o, double, double) override { return o->first; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Hooks hooks;
    SetRoiHooks(&hooks);
    CProduct product;
    CZorRawInStream in(data, static_cast<int>(size));
    CPolymorphHolder holder;
    holder.Read(in, &product, 1);
    if (holder.Get()) {
        char out[4096];
        CZorRawOutStream o(out, sizeof out);
        holder.Get()->Write(o, &product);
        CZorRawInStream local(data, static_cast<int>(size));
        unsigned char kind = 0;
        local.ReadUChar(&kind);
        // The kind byte is consumed here, so ReadLocal starts at the second byte.
        if (kind == holder.Get()->GetKind())
            holder.Get()->ReadLocal(local, &product);
    }
    return 0;
}

// What the region binding and the calibration below this layer need of sensors and products.
#include "imaging/calib/transform.h"
#include "imaging/roi/roi_hooks.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <mutex>

namespace {

// Adapts sensors, outputs and products to the CRoiHooks interface. The lookups that take a sensor
// or product accept null and answer null or -1, while the methods that take an output dereference
// it at once, so callers must check the result of GetOutput first.
class SensorRoiHooks final : public CRoiHooks {
public:
    CSensor* FindSensor(CProduct* product, int16_t id) override {
        // The cast keeps ids with the top bit set positive: -1 becomes 65535, the 0xFFFF that
        // marks an unset sensor id, instead of staying negative.
        return FindSensorById(product, static_cast<uint16_t>(id));
    }
    CSensorOutput* GetOutput(CSensor* sensor, int buffer, int number) override {
        return sensor ? sensor->GetOutput(buffer, number) : nullptr;
    }
    int16_t GetTransformId(CProduct* product) override { return product ? product->m_transformId : -1; }
    CPolymorph* GetRoi(CSensor* sensor) override { return sensor ? sensor->GetRegion() : nullptr; }

    int GetStatus(CSensorOutput* output) override { return output->m_status; }
    CShapeOffset& FirstPose(CSensorOutput* output) override { return output->m_frame; }
    CShapeOffset& SecondPose(CSensorOutput* output) override { return output->m_worldFrame; }
    int32_t& RoiCounter(CSensorOutput* output) override { return output->m_regionRevision; }
    CShapeOPPpoints* GetRegionShape(CSensorOutput* output) override {
        return output->m_regionShape.GetShape();
    }
    void SetRegionShape(CSensorOutput* output, CShapeOPPpoints* shape) override {
        // The output takes ownership: its previous shape is deleted, and the caller must not
        // delete the one it passed.
        output->m_regionShape.shape.reset(shape);
    }
    CShapeOffset GetFrame(CSensorOutput* output, int frame) override {
        const CShapeOffset* f = output->GetFrame(frame);
        // Returned by value, so a missing frame turns into a default pose and the caller keeps no
        // pointer into the output.
        return f ? *f : CShapeOffset();
    }
    CShapeOffset GetNearestFrame(CSensorOutput* output, double x, double y) override {
        const CShapeOffset* f =
            output->GetNearestFrame(CShapePoint(static_cast<float>(x), static_cast<float>(y)));
        return f ? *f : CShapeOffset();
    }
};

// A changed calibration moves the regions of every sensor of the products working in it.
void TellProductsTransformChanged(const CTransform& now, const CTransform& former) {
    LockProductList();
    for (CProduct* p = WalkProductList(nullptr); p; p = WalkProductList(p)) {
        // The list lock is held across the whole walk, so this loop must not return early without
        // unlocking.
        if (p->m_deleted || p->m_transformId != now.id)
            continue;
        for (CSensor* s = FirstSensor(p); s; s = NextSensor(p, s))
            s->OnTransformChanged(&now, &former);
    }
    UnlockProductList();
}

} // namespace

void InstallSensorHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static because the address is registered and has to outlive this call.
        static SensorRoiHooks hooks;
        SetRoiHooks(&hooks);
        RegisterTransformChangedHook(TellProductsTransformChanged);
    });
}

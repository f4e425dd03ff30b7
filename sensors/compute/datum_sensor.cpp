/*
 * Publishes a tool's placed region as a frame and draws it, without measuring anything. Inspect
 * derives origin and direction from the run's pixel region, while DrawResults works from the shape
 * kept in the output. DescribeResults instead looks at the kind of the configured region, so the
 * list of results is known without a run. Loading and saving add one tag after the base records.
 */
#include "sensors/compute/datum_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/base/zor_array.h"
#include "imaging/draw/image_draw.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/compute/compute_common.h"

#include <new>

namespace {

using namespace compute;

class CCDatumSensorModule125 : public CSensorModule {
public:
    CCDatumSensorModule125() : CSensorModule(62, 1, "Datum", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CDatumSensor(this); }
};

constexpr uint8_t kParamTags[] = {0};

enum { kKindPoint = 2, kKindSegment = 3, kKindArc = 4 };

// Answers 0 when there is no region, which makes DescribeResults list the base results alone.
int RegionKind(CSensor& sensor) {
    const CPolymorph* region = sensor.GetRegion();
    return region ? region->GetKind() : 0;
}

} // namespace

CSensorOutput* CDatumSensor::CreateOutput() {
    return new (std::nothrow) CDatumOutput;
}

int CDatumSensor::LoadAll(CZorIStream& s) {
    return LoadTagsAfterBase(*this, s, {0});
}

int CDatumSensor::SaveAll(CZorOStream& s) {
    return SaveTagsAfterBase(*this, s, {0});
}

int CDatumSensor::SendParams(TMState* session) {
    const int r = CSensor::SendParams(session);
    return r != 0 ? r : SendTags(session, kParamTags, 1);
}

// The base keeps the displacement of the region as the frame; a datum's frame is the placed
// region itself.
int CDatumSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    // A missing region is no error: the run answers 0 and leaves the output's frame as it was.
    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    if (!shape)
        return 0;
    CShapeOffset& frame = output->m_frame;
    switch (shape->GetType()) {
    case kShapePointDir: {
        const auto& p = static_cast<const CShapeOPPpointsPT&>(*shape);
        // Unit turns a zero direction into (1, 0), so the frame gets a usable direction in that
        // case too.
        const Vec d = Unit({p.direction.x, p.direction.y});
        frame = CShapeOffset(p.position, ToShapePoint(d));
        break;
    }
    case kShapeLine: {
        const auto& l = static_cast<const CShapeOPPpointsLS&>(*shape);
        const Vec a{l.point1.x, l.point1.y};
        const Vec b{l.point2.x, l.point2.y};
        // The frame sits at the middle of the segment and points from point1 to point2: (10, 20)
        // to (50, 20) gives origin (30, 20) and direction (1, 0). Swapping the end points reverses
        // the direction.
        frame = CShapeOffset(ToShapePoint((a + b) * 0.5), ToShapePoint(Unit(b - a)));
        break;
    }
    case kShapeArc:
        frame = CShapeOffset(shape->GetCenter(), shape->GetDirection());
        break;
    default:
        return 0;
    }
    // Reached by the three supported shapes only; other types return before it.
    output->m_frameValid = 1;
    return 0;
}

int CDatumSensor::SendData(CImageDraw*, CSensorOutput*, int, TMState*, CPort*) {
    return -71;
}

int CDatumSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* output) {
    CImageDraw* im = ctx.imageManager;
    const CShapeOPPpoints* shape = output ? output->m_regionShape.GetShape() : nullptr;
    if (!im || !shape || im->GetMarkingLevel() != 1)
        return 0;
    auto line = [&](const Vec& p, const Vec& q) {
        im->DrawLine(RoundHalfUp(p.x), RoundHalfUp(p.y), RoundHalfUp(q.x), RoundHalfUp(q.y), 0, kOverlayYellow);
    };
    switch (shape->GetType()) {
    case kShapePointDir: {
        const auto& pt = static_cast<const CShapeOPPpointsPT&>(*shape);
        const Vec p{pt.position.x, pt.position.y};
        const Vec d = Unit({pt.direction.x, pt.direction.y});
        const Vec n = Perpendicular(d);
        // The arms differ in length so that the direction can be read from the drawing. For point
        // (100, 100) and direction (1, 0) they run from (95, 100) to (115, 100) and from (100, 95)
        // to (100, 110).
        line(p - d * 5, p + d * 15);
        line(p - n * 5, p + n * 10);
        break;
    }
    case kShapeLine: {
        const auto& l = static_cast<const CShapeOPPpointsLS&>(*shape);
        line({l.point1.x, l.point1.y}, {l.point2.x, l.point2.y});
        break;
    }
    case kShapeArc: {
        CZorArray<int> steps;
        CPackedPoint first;
        // If the chain cannot be built or is empty, the arc is left out and the centre cross is
        // still drawn.
        if (shape->ToChainCode(steps, first, im->GetPitch()) == 0 && steps.GetSize() > 0)
            im->MarkChain(first.x, first.y, steps.GetData(), steps.GetSize(), kOverlayYellow);
        const CShapePoint c = shape->GetCenter();
        im->DrawCross(RoundHalfUp(c.x), RoundHalfUp(c.y), 5, 0, kOverlayYellow);
        break;
    }
    default:
        break;
    }
    return 0;
}

void CDatumSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    switch (RegionKind(*this)) {
    case kKindPoint:
        // Takes the first four entries of the shared table, so the frame entries must stay at its
        // front.
        list.AddTable(kFrameLineResults, 4); // the frame entries
        list.AddTable(kLineResults, kLineResultCount);
        list.AddTable(kPointResults, kPointResultCount);
        break;
    case kKindSegment:
        list.AddTable(kLineResults, kLineResultCount);
        break;
    case kKindArc:
        list.AddTable(kPointResults, kPointResultCount);
        break;
    default:
        break;
    }
}

void RegisterDatumSensorModule() {
    // The local static is built on the first call; later calls do not build a second module.
    static CCDatumSensorModule125 module;
}

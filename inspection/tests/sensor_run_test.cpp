// Running one sensor: statuses before and after Inspect, the time limits, regions placed by a
// reference sensor's result, tag 0 and the re-run on a held image.
#include "foundation/alarm/alarm.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr int kProbeType = 901;

// One sensor serves every test here: its public fields are set before a run to choose what Inspect
// and DrawResults answer, and read afterwards to see what the run called and with which values.
class ProbeSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override {
        ++inspectCalls;
        // Kept as a plain rectangle so that it can be compared after the run. A run without a
        // region leaves the default rectangle, which is what the region-less test expects.
        seenRegion = ctx.pixelRegion ? ctx.pixelRegion->GetBoundingBox() : CIntRect();
        if (spinOnList >= 0) {
            // Burns CPU until the list expires; the wall-clock cap only keeps a fault from hanging.
            const int32_t cap = KSGetTicks() + 10000;
            // The index picks the list: 0 is paired with m_timeLimit1 and 1 with m_timeLimit2, as
            // the time-limit test sets them.
            while (!output->m_deadlines[spinOnList]->IsExpired()) {
                // The 1 returned at the cap differs from the expected time-out status, so a list
                // that never expires shows up as a failed check.
                if (KSGetTicks() > cap)
                    return 1;
            }
            return SENSOR_ERR_TIMEOUT;
        }
        // The frame is published only on request. It is what a region placed relative to this
        // sensor is moved by.
        if (locate) {
            output->m_frame = frame;
            output->m_frameValid = 1;
        }
        return inspectResult;
    }
    // Keeps the status the run reports here. Runs that end before Inspect come through this hook,
    // while a failure returned by Inspect itself does not.
    void OnInspectFailed(CInspectionContext&, int status) override { failedWith = status; }
    int DrawResults(CInspectionContext&, CSensorOutput*) override { return drawResult; }
    bool NeedsRegion() override { return needsRegion; }

    // Kind 7 is the one whose shape is a CShapeOPPpointsRECT, so the cast depends on that number.
    // A failed assertion leaves only this helper, not the test that called it.
    void SetRect(const CIntRect& r) {
        ASSERT_EQ(0, m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*GetRegion()->shape).SetFromRect(r);
    }
    CSensorOutput* Out(int buffer = 0) { return GetOutput(buffer, 0); }

    int inspectCalls = 0;
    // A value no run in these tests returns, so "hook not called" can be told from a reported
    // status, 0 included.
    int failedWith = 999;
    // -1 means no spinning; 0 or 1 names the deadline list to wait for.
    int spinOnList = -1;
    bool locate = false;
    int inspectResult = 0;
    int drawResult = 0;
    bool needsRegion = true;
    CShapeOffset frame;
    CIntRect seenRegion;
};

class ProbeModule : public CSensorModule {
public:
    ProbeModule() : CSensorModule(kProbeType, 1, "Probe", 0) {}
    // Each Bench brings its own module under the same type number, so the old one has to leave the
    // registry before the next test builds another.
    ~ProbeModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new ProbeSensor(this); }
};

// Answers level 1 for whatever sensor is asked about, so that a run goes on to DrawResults and its
// status can reach the caller.
class AlwaysMark : public CImageDraw::CMarkingSelector {
public:
    using CMarkingSelector::CMarkingSelector;
    int GetMarkingLevel(CSensor*, int) override { return 1; }
};

struct Bench {
    Bench() {
        InstallFakeCamera(64, 48, false);
        // The corners are inclusive: 0 to 63 and 0 to 47 cover the whole 64 by 48 camera image.
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(63, 47), 1);
        draw.AttachImage(&image, false);
    }
    // The image services are global, so they are reset here for the next test. This body runs
    // before the members are destroyed.
    ~Bench() { RegisterImageServices(ImageServices{}); }

    // The cast holds because ProbeModule creates nothing but ProbeSensor objects for kProbeType.
    // The sensor gets its region after it has joined the product.
    ProbeSensor* Add(const CIntRect& r) {
        auto* s = static_cast<ProbeSensor*>(CreateSensor(kProbeType));
        EXPECT_NE(nullptr, s);
        AddSensorToProduct(&product, s);
        s->SetRect(r);
        return s;
    }
    // Runs a single sensor and returns its status. Run kind 0 is a live run; a non-zero initial
    // status, such as 100, holds the inspection back and becomes the result.
    int Run(ProbeSensor* s, int runKind = 0, int initial = 0, CProductAlarm* deadline = nullptr) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, runKind, bits, &product, deadline, initial);
    }

    // Members are destroyed in reverse order: draw goes before the image attached to it, and the
    // product goes while the module that created its sensors is still registered.
    ProbeModule module;
    CProduct product{false};
    CImage image;
    CImageDraw draw;
};

bool SameRect(const CIntRect& a, const CIntRect& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

TEST(SensorRun, StatusesOfARun) {
    struct Case {
        const char* what;
        // Called after the sensor has been added with a valid region, so a case may replace that
        // region or break a single setting.
        std::function<void(Bench&, ProbeSensor*)> setup;
        int runKind;
        int initial;
        int status;
        bool inspected;
        int passes;
        int fails;
    };
    // Status 100, from a disabled sensor or a held inspection, counts as a pass although nothing
    // was inspected. The negative statuses that stop a live run early count as failures. A
    // test-image run moves neither counter, even when Inspect fails.
    const Case cases[] = {
        {"passes", [](Bench&, ProbeSensor*) {}, 0, 0, 0, true, 1, 0},
        {"failure of Inspect", [](Bench&, ProbeSensor* s) { s->inspectResult = -12; }, 0, 0, -12, true, 0, 1},
        {"first limit 0", [](Bench&, ProbeSensor* s) { s->m_timeLimit1 = 0; }, 0, 0, -70, false, 0, 1},
        {"disabled", [](Bench&, ProbeSensor* s) { s->m_enabled = 0; }, 0, 0, 100, false, 1, 0},
        {"inspections held", [](Bench&, ProbeSensor*) {}, 0, 100, 100, false, 1, 0},
        {"missing image source", [](Bench&, ProbeSensor* s) { s->m_imageSource.id = 77; }, 0, 0, -73, false,
         0, 1},
        {"region outside the image", [](Bench&, ProbeSensor* s) { s->SetRect(CIntRect(50, 40, 80, 60)); }, 0,
         0, -65, false, 0, 1},
        {"grouping failed", [](Bench&, ProbeSensor* s) { s->m_groupingStatus = -3; }, 0, 0, -75, false, 0, 1},
        {"test run counts nothing", [](Bench&, ProbeSensor* s) { s->inspectResult = -12; }, kRunKindTestImage,
         0, -12, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bench for each row, so the counters and the hook's value start fresh.
        Bench b;
        ProbeSensor* s = b.Add(CIntRect(10, 10, 19, 19));
        c.setup(b, s);
        EXPECT_EQ(c.status, b.Run(s, c.runKind, c.initial));
        EXPECT_EQ(c.status, s->Out()->m_status);
        EXPECT_EQ(c.inspected ? 1 : 0, s->inspectCalls);
        // With -12 from Inspect the field stays at 999; with 100 or -70 decided beforehand it
        // holds that same status.
        EXPECT_EQ(c.inspected ? 999 : c.status, s->failedWith);
        EXPECT_EQ(c.passes, s->m_passCount);
        EXPECT_EQ(c.fails, s->m_failCount);
        // Only live runs feed the timing statistics.
        EXPECT_EQ(c.runKind == 0 ? 0 : 1, s->m_firstTimingSample);
        // The deadline belongs to the run alone: the output must not keep a pointer to it
        // afterwards.
        EXPECT_EQ(nullptr, s->Out()->m_deadlines[0]);
    }
}

TEST(SensorRun, NoRegionOrNoOutputChangesNothing) {
    Bench b;
    // Created without Add, so it has no region. The run then ends with -75 and leaves the counters
    // alone, whereas the failed grouping in the table above gives the same -75 but counts a
    // failure.
    auto* s = static_cast<ProbeSensor*>(CreateSensor(kProbeType));
    AddSensorToProduct(&b.product, s);
    EXPECT_EQ(-75, b.Run(s));
    EXPECT_EQ(0, s->inspectCalls);
    EXPECT_EQ(0, s->m_passCount + s->m_failCount);
    s->SetRect(CIntRect(10, 10, 19, 19));
    s->m_fillIndex[0] = 3; // not replicated: always output 0
    EXPECT_EQ(0, b.Run(s));
}

TEST(SensorRun, DrawingFailureFailsAPassingRun) {
    Bench b;
    // The selector is tied to the bench's draw object and must live through the run; without a
    // marking level DrawResults may not be reached.
    AlwaysMark selector(&b.draw);
    ProbeSensor* s = b.Add(CIntRect(10, 10, 19, 19));
    s->drawResult = -9;
    // Inspect returned 0, yet the status of the run is the one from drawing.
    EXPECT_EQ(-9, b.Run(s));
    EXPECT_EQ(1, s->inspectCalls);
    // The counters saw the pass before drawing.
    EXPECT_EQ(1, s->m_passCount);
}

TEST(SensorRun, TimeLimitsExpireOnThreadCpuTime) {
    struct Case {
        int limit1;
        int limit2;
        int list;
    };
    // The two rows swap the limits, so the list being waited for is the short one while the other,
    // at 5000, stays far from expiring. The limit of 30 corresponds to 30000 in m_runTime, which
    // counts in units a thousand times finer.
    for (const Case c : {Case{30, 5000, 0}, Case{5000, 30, 1}}) {
        SCOPED_TRACE(c.list);
        Bench b;
        ProbeSensor* s = b.Add(CIntRect(10, 10, 19, 19));
        s->m_timeLimit1 = c.limit1;
        s->m_timeLimit2 = c.limit2;
        s->spinOnList = c.list;
        EXPECT_EQ(-70, b.Run(s));
        EXPECT_EQ(1, s->inspectCalls);
        EXPECT_EQ(-70, s->Out()->m_status);
        EXPECT_EQ(1, s->m_failCount);
        // The run lasted at least the limit in CPU time.
        EXPECT_GE(s->Out()->m_runTime, 30000u);
        EXPECT_EQ(nullptr, s->Out()->m_deadlines[c.list]);
    }
}

TEST(SensorRun, ExpiredProductDeadlineSkipsInspect) {
    Bench b;
    ProbeSensor* s = b.Add(CIntRect(10, 10, 19, 19));
    CProductAlarm deadline;
    // Armed one tick in the past, so it has expired before the run starts and the outcome does not
    // depend on timing.
    deadline.Arm(CProductAlarm::kTicks, KSGetTicks() - 1);
    EXPECT_EQ(-70, b.Run(s, 0, 0, &deadline));
    EXPECT_EQ(0, s->inspectCalls);
    EXPECT_EQ(-70, s->failedWith);
}

TEST(SensorRun, RegionFollowsTheReferenceSensorsResult) {
    Bench b;
    ProbeSensor* ref = b.Add(CIntRect(0, 0, 3, 3));
    ref->locate = true;
    // Taught and found poses share the direction (1, 0), so the region is only shifted, by (5, 3):
    // x 10 to 19 becomes 15 to 24, and y 10 to 19 becomes 13 to 22.
    ref->frame = CShapeOffset(CShapePoint(5.0f, 3.0f), CShapePoint(1.0f, 0.0f));
    ProbeSensor* s = b.Add(CIntRect(10, 10, 19, 19));
    CPolymorph* region = s->GetRegion();
    region->referenceId = static_cast<int16_t>(ref->m_id);
    region->mode = CPolymorph::kModeRelative;
    region->taughtPose = CShapeOffset(CShapePoint(0.0f, 0.0f), CShapePoint(1.0f, 0.0f));

    CSensorIdList refs;
    // Only the region names the other sensor here, so the id found in the list comes from there.
    s->CollectReferences(refs);
    EXPECT_TRUE(refs.Contains(ref->m_id));

    // The reference has to run first, because placing the second region reads the result it left
    // in its output.
    ASSERT_EQ(0, b.Run(ref));
    ASSERT_EQ(0, b.Run(s));
    EXPECT_TRUE(SameRect(CIntRect(15, 13, 24, 22), s->seenRegion));
    CSensorOutput* out = s->Out();
    EXPECT_TRUE(SameRect(CIntRect(15, 13, 24, 22), out->m_regionShape.BoundingBox()));
    // This sensor sets no frame of its own, since locate is false; the origin is carried over from
    // the reference.
    EXPECT_FLOAT_EQ(5.0f, out->m_frame.origin.x);
    EXPECT_FLOAT_EQ(3.0f, out->m_frame.origin.y);
    EXPECT_EQ(7, out->m_regionKind);
    // The output records which state of the region it was placed from.
    EXPECT_EQ(region->changeCounter, out->m_regionRevision);

    // A failed reference leaves nothing to place the region on: the sensor is not inspected.
    ref->locate = false;
    ref->inspectResult = -1;
    EXPECT_EQ(-1, b.Run(ref));
    EXPECT_LT(b.Run(s), 0);
    // Still 1 from the first run, so the second run never reached Inspect, yet it did count as a
    // failure.
    EXPECT_EQ(1, s->inspectCalls);
    EXPECT_EQ(1, s->m_failCount);
}

TEST(SensorRun, RegionTagRoundTripsAndEmptyRegionIsRefused) {
    Bench b;
    ProbeSensor* a = b.Add(CIntRect(10, 12, 29, 31));
    CPieceTableStream s;
    ASSERT_EQ(0, a->Save(s, CSensor::TAG_REGION));

    CProduct other(false);
    auto* loaded = static_cast<ProbeSensor*>(CreateSensor(kProbeType));
    AddSensorToProduct(&other, loaded);
    // Both are the first sensor of their own product, so they received the same id.
    ASSERT_EQ(a->m_id, loaded->m_id);
    ASSERT_EQ(0, loaded->Load(s, CSensor::TAG_REGION));
    // Loading consumes what it reads; nothing left over means that Load and Save agree on the
    // record's length.
    EXPECT_EQ(0u, s.GetLength());
    ASSERT_NE(nullptr, loaded->GetRegion());
    EXPECT_EQ(7, loaded->GetRegion()->GetKind());
    EXPECT_TRUE(SameRect(CIntRect(10, 12, 29, 31), loaded->GetRegion()->shape->GetBoundingBox()));

    CPieceTableStream empty;
    // A region record of kind 0 is this single byte. It is refused here because needsRegion is
    // true by default.
    empty.WriteUChar(0);
    auto* none = static_cast<ProbeSensor*>(CreateSensor(kProbeType));
    AddSensorToProduct(&other, none);
    EXPECT_EQ(-75, none->Load(empty, CSensor::TAG_REGION));
}

// Tool types that work without a region (statistics, math) load and run without one; a region
// record of kind 0 leaves them without one rather than failing the product load.
TEST(SensorRun, RegionLessToolsLoadAndRunWithoutARegion) {
    Bench b;
    auto* s = static_cast<ProbeSensor*>(CreateSensor(kProbeType));
    AddSensorToProduct(&b.product, s);
    // Must be set before Load, which asks the sensor whether an empty region record is acceptable.
    s->needsRegion = false;
    CPieceTableStream empty;
    empty.WriteUChar(0);
    EXPECT_EQ(0, s->Load(empty, CSensor::TAG_REGION));
    EXPECT_EQ(nullptr, s->GetRegion());

    s->locate = true;
    s->frame = CShapeOffset(CShapePoint(5.0f, 6.0f), CShapePoint(0.0f, 1.0f));
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(1, s->inspectCalls);
    EXPECT_EQ(1, s->m_passCount);
    // No region was placed, so the inspection saw none.
    EXPECT_TRUE(SameRect(CIntRect(), s->seenRegion));
    CResultValue v;
    // The value's data points to a CShapeOffset. With no region placed, it matches the frame
    // Inspect wrote.
    ASSERT_EQ(0, s->GetResult(1710, -1, v, 0, 0));
    const auto* world = static_cast<const CShapeOffset*>(v.data);
    EXPECT_FLOAT_EQ(5.0f, world->origin.x);
    EXPECT_FLOAT_EQ(6.0f, world->origin.y);
}

// The output is readied after the region is placed; its failure stops the run before Inspect.
TEST(SensorRun, OutputPreparationFailureSkipsInspect) {
    class RefusingOutput : public CSensorOutput {
    public:
        int PrepareRun(CSensor&, CInspectionContext& ctx) override {
            // Noted before refusing, to prove that the region was already placed when the output
            // was asked to prepare.
            seenRegion = ctx.pixelRegion != nullptr;
            return -64;
        }
        bool seenRegion = false;
    };
    class RefusingSensor : public ProbeSensor {
    public:
        using ProbeSensor::ProbeSensor;
        CSensorOutput* CreateOutput() override { return new RefusingOutput; }
    };
    Bench b;
    RefusingSensor s(&b.module);
    // This sensor is built directly, not through CreateSensor, so its outputs are created by hand.
    // The call comes after construction, when CreateOutput resolves to the override.
    ASSERT_EQ(0, s.CreateInitialOutputs());
    AddSensorToProduct(&b.product, &s);
    s.SetRect(CIntRect(10, 10, 19, 19));
    EXPECT_EQ(-64, b.Run(&s));
    EXPECT_EQ(0, s.inspectCalls);
    EXPECT_EQ(-64, s.failedWith);
    EXPECT_TRUE(static_cast<RefusingOutput*>(s.Out())->seenRegion);
    // The sensor is a local declared after the bench and is destroyed first, so the product must
    // let go of it before that.
    UnlinkSensor(&b.product, &s);
}

TEST(SensorRun, RerunOnHeldImageWritesBufferOneAndCountsNothing) {
    Bench b;
    ProbeSensor* s = b.Add(CIntRect(10, 10, 19, 19));
    // With no hooks set there is no held image, and the re-run is refused.
    EXPECT_EQ(-1, RerunProductOnHeldImage(&b.product, nullptr));

    // Static, so that the lambdas below can use them without a capture.
    static CImage* held;
    static int releases;
    held = &b.image;
    releases = 0;
    SetHeldImageHooks({[](TMState*) { return held; }, [](TMState*, CImage*) { ++releases; }});
    EXPECT_EQ(0, RerunProductOnHeldImage(&b.product, nullptr));
    SetHeldImageHooks({});
    EXPECT_EQ(1, s->inspectCalls);
    // The image taken through the first hook is given back exactly once.
    EXPECT_EQ(1, releases);
    EXPECT_EQ(0, s->m_passCount + s->m_failCount);
    EXPECT_EQ(1, s->m_firstTimingSample);
    // Buffer 0 keeps what it had; the live output never saw the re-run.
    EXPECT_EQ(-2, s->Out(0)->m_regionRevision);

    // The re-run keeps to the product's time-out: one already spent ends it before Inspect.
    b.product.m_output.timeoutMode = CProductAlarm::kTicksFromNow;
    // Zero ticks from now: the deadline is already spent when the re-run arms it.
    b.product.m_output.timeoutTime = 0;
    SetHeldImageHooks({[](TMState*) { return held; }, [](TMState*, CImage*) { ++releases; }});
    // The 0 says that the re-run took place, not that the sensors passed; the time-out is seen
    // only in the sensor.
    EXPECT_EQ(0, RerunProductOnHeldImage(&b.product, nullptr));
    EXPECT_EQ(1, s->inspectCalls);
    EXPECT_EQ(SENSOR_ERR_TIMEOUT, s->failedWith);
    b.product.m_output.timeoutMode = 0; // no time-out: inspected again
    EXPECT_EQ(0, RerunProductOnHeldImage(&b.product, nullptr));
    // The held pointer refers to this bench's image, so the hooks must be cleared before the bench
    // is destroyed.
    SetHeldImageHooks({});
    EXPECT_EQ(2, s->inspectCalls);
}

} // namespace

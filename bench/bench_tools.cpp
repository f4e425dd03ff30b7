// One inspection of every tool type the program composes, each with its default settings and a
// region on the same 640 x 480 grey scene (a rectangle; a segment for the line tools, a path for
// the bead tool, a point for Replication; the whole scene as search region), run as a live run of
// the tool runs (region placement, threshold set-up, the tool's own work; no drawing), after an
// untimed re-inspection and live run in which tools that learn from the image learn it. The label
// gives the run's status: a tool that still lacks what it needs stops early, and its time is that
// of the early stop: the Script tool (a class), the OCR tool (a font), and the code readers, which
// search the whole region for a symbol the scene does not hold. bench_script_tool,
// bench_omnifont, bench_barcode and bench_dm_read run those with what they need.
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/shape_opp_points.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "sensors/compute/replication_sensor.h"
#include "sensors/ident/blob_ident_sensor.h"
#include "sensors/ident/color_ident_sensor.h"
#include "sensors/position/position_area_sensor.h"
#include "vision/tables/filter_tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int16_t kWidth = 640, kHeight = 480;

// The image classes size their buffers from the selected camera: one of the scene's size.
void InstallCamera() {
    ImageServices s;
    s.getImageSize = [](CCcdDriver*) { return kWidth * kHeight; };
    s.getSensorSize = [](const CCcdDriver*, int16_t* w, int16_t* h) {
        *w = kWidth;
        *h = kHeight;
        return true;
    };
    static int camera = 0;
    s.getCurrentDriver = []() { return reinterpret_cast<CCcdDriver*>(&camera); };
    s.getMaxImageBufferSize = []() { return kWidth * kHeight; };
    s.isColorCcdKind = [](const ModelIdentity&) { return false; };
    RegisterImageServices(s);
}

class NoMarks : public CImageDraw::CMarkingSelector {
public:
    using CMarkingSelector::CMarkingSelector;
    int GetMarkingLevel(CSensor*, int) override { return 0; }
};

// A dark field with a bright plate, a hole in it, a few bars and some noise: edges, blobs and
// texture for every kind of tool.
struct Scene {
    CImage image;
    std::vector<uint8_t> overlay;
    Scene() : overlay(size_t(kWidth) * kHeight, 0) {
        ComposeProgram();
        InitFilterTables();
        KSInit();
        SetFlashFileName(nullptr);
        InitFlashStore();
        InstallCamera();
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        std::mt19937 rng(5);
        uint8_t** rows = image.GetRows();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                int v = 40;
                if (x >= 200 && x < 440 && y >= 150 && y < 330)
                    v = 200;
                if (std::hypot(x - 320.0, y - 240.0) < 40)
                    v = 60;
                if (y >= 360 && y < 420 && x >= 180 && x < 460 && (x / 12) % 2)
                    v = 170;
                rows[y][x] = static_cast<uint8_t>(std::clamp(v + static_cast<int>(rng() % 9) - 4, 0, 255));
            }
        image.m_slotState = 1;
    }
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

void RunTool(benchmark::State& state, int type) {
    Scene& scene = TheScene();
    CProduct product(false);
    product.m_transformId = -1;
    CSensor* sensor = CreateSensor(type);
    if (!sensor) {
        state.SkipWithError("no tool of this type");
        return;
    }
    AddSensorToProduct(&product, sensor);
    // The line tools sample a segment and the bead tool follows a path: across the plate and its
    // hole.
    const bool segment = type == 40 || type == 50 || type == 63, path = type == 71;
    if ((segment && sensor->m_region.Create(3) == 0) || (path && sensor->m_region.Create(6) == 0)) {
        CPolymorph* region = sensor->GetRegion();
        region->ownerId = static_cast<int16_t>(sensor->m_id);
        region->transformId = -1;
        ++region->changeCounter;
        if (segment) {
            auto& line = static_cast<CShapeOPPpointsLS&>(*region->shape);
            line.point1 = CShapePoint(160, 240);
            line.point2 = CShapePoint(480, 240);
            line.UpdateBoundingBox();
        } else {
            auto& line = static_cast<CShapeOPPpointsPL&>(*region->shape);
            if (line.AllocatePoints(2)) {
                line.points[0] = CShapePoint(160, 240);
                line.points[1] = CShapePoint(480, 240);
            }
            line.UpdateBoundingBox();
        }
        region->param = 3.0f;
    } else if (!segment && !path && type != 83 && sensor->m_region.Create(7) == 0) {
        CPolymorph* region = sensor->GetRegion();
        region->ownerId = static_cast<int16_t>(sensor->m_id);
        region->transformId = -1;
        ++region->changeCounter;
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*region->shape);
        rect.corners[0] = CShapePoint(160, 120);
        rect.corners[1] = CShapePoint(480, 120);
        rect.corners[2] = CShapePoint(480, 440);
        rect.corners[3] = CShapePoint(160, 440);
        rect.UpdateBoundingBox();
        region->param = 1.0f;
        region->param2 = 10.0f;
    }
    // Tools with a search region search the whole scene; the area tools teach the plate.
    if (sensor->HasSecondRegion() && sensor->m_secondRegion.Create(kShapeRect))
        static_cast<CShapeOPPpointsRECT&>(*sensor->m_secondRegion.GetShape())
            .SetFromRect(CIntRect(5, 5, kWidth - 6, kHeight - 6));
    if (type == 42 || type == 51) {
        auto* area = static_cast<CPositionAreaSensor*>(sensor);
        area->m_blobParams.trainRequest = true;
        if (type == 42)
            area->m_mode = CPositionAreaSensor::kModeContour;
    }
    // The identification tools learn what they see on the re-inspection run: the first blob, the
    // colours of the region.
    if (type == 81) {
        auto* ident = static_cast<CIdentificationSensor*>(sensor);
        ident->Params.LearnRequest = true;
        ident->Params.LearnBlobIndex = 0;
        ident->Params.LearnName = "bench";
    } else if (type == 82) {
        auto* ident = static_cast<CColorIdentificationSensor*>(sensor);
        ident->Params.LearnRequest = true;
        ident->Params.LearnName = "bench";
    }
    CImageDraw draw;
    draw.AttachImage(&scene.image, false);
    draw.SetOverlayBuffer(scene.overlay.data());
    NoMarks selector(&draw);
    // Replication runs a Datum at every object a 2D Counting tool (taught the plate's hole) finds.
    std::vector<CSensor*> helpers;
    if (type == 83) {
        auto* counting = static_cast<CPositionAreaSensor*>(CreateSensor(51));
        CSensor* member = CreateSensor(62);
        if (!counting || !member) {
            delete counting;
            delete member;
            state.SkipWithError("no counting tool or datum");
            return;
        }
        helpers = {counting, member};
        AddSensorToProduct(&product, counting);
        if (counting->m_region.Create(7) == 0)
            static_cast<CShapeOPPpointsRECT&>(*counting->GetRegion()->shape)
                .SetFromRect(CIntRect(270, 190, 370, 290));
        if (counting->m_secondRegion.Create(kShapeRect))
            static_cast<CShapeOPPpointsRECT&>(*counting->m_secondRegion.GetShape())
                .SetFromRect(CIntRect(5, 5, kWidth - 6, kHeight - 6));
        counting->m_blobParams.trainRequest = true;
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, counting, RUN_LIVE, bits, &product, nullptr, 0);
        auto* replication = static_cast<CReplicationSensor*>(sensor);
        if (replication->m_region.Create(2) == 0) {
            auto& point = static_cast<CShapeOPPpointsPT&>(*replication->GetRegion()->shape);
            point.position = CShapePoint(320, 240);
            point.UpdateBoundingBox();
        }
        replication->m_referenceId = static_cast<int16_t>(counting->m_id);
        AddSensorToProduct(&product, member);
        member->m_replicationGroup = static_cast<int16_t>(replication->m_id);
        replication->AddMember(member);
    }
    // Untimed: a re-inspection run, where tools that learn from the image they see learn it, then
    // a live run that finishes any teaching asked for.
    {
        CInspectionContext ctx;
        ctx.imageManager = &draw;
        ctx.transformId = product.m_transformId;
        draw.m_sensorTiming = RUN_RERUN;
        ctx.runKind = RUN_RERUN;
        ctx.outputBuffer = 1;
        sensor->RunInspection(ctx, 0);
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, sensor, RUN_LIVE, bits, &product, nullptr, 0);
    }
    int status = 0;
    for (auto _ : state) {
        uint32_t bits[2] = {0, 0};
        status = RunSensor(&draw, sensor, RUN_LIVE, bits, &product, nullptr, 0);
        benchmark::DoNotOptimize(status);
    }
    state.SetLabel("status " + std::to_string(status));
    if (type == 83) {
        CResultValue positions;
        if (CSensorOutput* out = sensor->GetOutput(0, 0); out && out->GetResult(positions, 1940, -1))
            state.counters["positions"] = positions.number.i32;
    }
    UnlinkSensor(&product, sensor);
    delete sensor;
    for (CSensor* helper : helpers) {
        UnlinkSensor(&product, helper);
        delete helper;
    }
}

// Registered at run time: the tool types are known once the program is composed.
int RegisterToolBenchmarks() {
    TheScene();
    std::vector<CSensorModule*> modules;
    for (int i = 0; i < GetSensorModuleCount(); ++i)
        if (CSensorModule* m = GetSensorModuleAt(i))
            modules.push_back(m);
    std::sort(modules.begin(), modules.end(),
              [](const CSensorModule* a, const CSensorModule* b) { return a->GetType() < b->GetType(); });
    for (CSensorModule* m : modules) {
        std::string name = "BM_Tool/" + std::to_string(m->GetType()) + "/" + m->GetDisplayName();
        std::replace(name.begin(), name.end(), ' ', '_');
        const int type = m->GetType();
        benchmark::RegisterBenchmark(name.c_str(), [type](benchmark::State& s) {
            RunTool(s, type);
        })->Unit(benchmark::kMicrosecond);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    RegisterToolBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Feeds arbitrary bytes to the Bead Inspection tool: a product's tool list as the product file holds
// it (first byte even), or tagged records (parameters, relearn, the taught path in its short form,
// the region and the base's records) into a new tool (first byte odd). Every tool read is written
// back and run twice on a small image of a bead, the second run teaching when the first byte's bit 1
// is set, so that paths, widths and limits no client should send still end in a status.
#include <cstddef>
#include <cstdint>

#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "sensors/bead/bead_sensor.h"
#include "vision/tables/filter_tables.h"

namespace {

constexpr int kW = 96, kH = 64;

// A bright bead 7 pixels wide along y = 30 on a dark field.
struct Scene {
    Scene() {
        InstallFakeCamera(kW, kH, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                image.GetRows()[y][x] = static_cast<uint8_t>(y >= 27 && y <= 33 ? 200 : 40);
        draw.AttachImage(&image, false);
    }
    CImage image;
    CImageDraw draw;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    InitFilterTables();
    ComposeProgram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static Scene* scene = new Scene();
    InstallFakeCamera(kW, kH, false);
    CZorRawInStream in(data + 1, static_cast<int>(size - 1));
    CPieceTableStream out;
    CProduct product(false);
    if ((data[0] & 1) == 0) {
        LoadProductSensors(in, product.m_sensorRing, &product);
    } else {
        CSensor* tool = CreateSensor(CBeadTrackingSensor::kType);
        if (!tool)
            __builtin_trap(); // the type must be registered, or this tests nothing
        AddSensorToProduct(&product, tool);
        while (in.GetRemaining() > 0) {
            unsigned char tag = 0;
            if (in.ReadUChar(&tag) != 0 || tool->Load(in, tag) < 0)
                break;
        }
    }
    SaveProductSensors(product.m_sensorRing, &out);
    for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s)) {
        // A record may ask for any time limit; the run must end at one, so it is held short.
        s->m_timeLimit1 = s->m_timeLimit1 < 0 || s->m_timeLimit1 > 1000 ? 1000 : s->m_timeLimit1;
        s->m_timeLimit2 = s->m_timeLimit2 < 0 || s->m_timeLimit2 > 1000 ? 1000 : s->m_timeLimit2;
        uint32_t bits[2] = {0, 0};
        RunSensor(&scene->draw, s, 0, bits, &product, nullptr, 0);
        if (s->GetModuleId() == CBeadTrackingSensor::kType && (data[0] & 2) != 0) {
            static_cast<CBeadTrackingSensor*>(s)->params.RelearnRequest = true;
            RunSensor(&scene->draw, s, 0, bits, &product, nullptr, 0);
        }
    }
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
    return 0;
}

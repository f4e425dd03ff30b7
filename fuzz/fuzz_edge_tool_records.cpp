// Feeds arbitrary bytes to the edge line tools' records: a product's tool list (first byte even),
// or one tagged record into a new tool of the type the second byte picks (first byte odd). Every
// tool read is written back and run once on a small image, so that region and spoke settings no
// client should send still end in a status, not in a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "sensors/edge/edge_line_find_sensor.h"
#include "vision/tables/filter_tables.h"

namespace {

struct Scene {
    Scene() {
        InitFilterTables();
        InstallFakeCamera(64, 48, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(63, 47), 1);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                image.GetRows()[y][x] =
                    static_cast<uint8_t>((x - 32) * (x - 32) + (y - 24) * (y - 24) < 200 ? 200 : 40);
        draw.AttachImage(&image, false);
    }
    CImage image;
    CImageDraw draw;
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

void RunAll(CProduct& product) {
    for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s)) {
        // A record may ask for any time limit; the run must end at one, so it is held short.
        s->m_timeLimit1 = std::min<int32_t>(s->m_timeLimit1 < 0 ? 1000 : s->m_timeLimit1, 1000);
        uint32_t bits[2] = {0, 0};
        RunSensor(&TheScene().draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ComposeProgram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    TheScene();
    // A run without the tools would test nothing.
    if (!FindSensorModule(kEdgeLineFindType))
        __builtin_trap();
    CZorRawInStream in(data + 2, static_cast<int>(size - 2));
    CPieceTableStream out;
    CProduct product(false);
    if ((data[0] & 1) == 0) {
        LoadProductSensors(in, product.m_sensorRing, &product);
    } else {
        static const int kTypes[] = {kEdgeLineFindType, kEdgeLineCaliperType, kReaderLineFitType};
        CSensor* tool = CreateSensor(kTypes[data[1] % 3]);
        if (!tool)
            return 0;
        AddSensorToProduct(&product, tool);
        while (in.GetRemaining() > 0) {
            unsigned char tag = 0;
            if (in.ReadUChar(&tag) != 0 || tool->Load(in, tag) != 0)
                break;
        }
    }
    SaveProductSensors(product.m_sensorRing, &out);
    RunAll(product);
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
    return 0;
}

// Feeds arbitrary bytes to the records and edit commands of the Color Tool, Color Monitoring and
// Filter tools: a product's tool list (first byte even), or tagged records and edit letters into a
// new tool of the type the second byte picks (first byte odd). Bit 1 of the first byte picks a
// colour or a grey camera. Every tool read is written back and run once on a small image, so that
// colour lists, lookup-table runs, RGB boxes, merge lists and filter chains no client should send
// still end in a status, not in a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "vision/tables/filter_tables.h"

namespace {

constexpr int kW = 64, kH = 48;

// A colour and a grey camera image of the same scene: coloured squares on a grey field.
struct Scene {
    explicit Scene(bool colour) {
        image.imageType = colour ? IMAGE_TYPE_CAMERA_COLOR : IMAGE_TYPE_CAMERA_GREY;
        InstallFakeCamera(kW, kH, colour);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const uint8_t r = x < 20   ? 200
                                  : x < 40 ? 40
                                           : 90,
                              g = y < 24 ? 60 : 180, b = (x * 4 + y) & 255;
                if (colour) {
                    image.GetRedRows()[y][x] = r;
                    image.GetGreenRows()[y][x] = g;
                    image.GetBlueRows()[y][x] = b;
                }
                image.GetRows()[y][x] = static_cast<uint8_t>((r + 2 * g + b) / 4);
            }
        draw.AttachImage(&image, false);
    }
    CImage image;
    CImageDraw draw;
};

Scene& TheScene(bool colour) {
    static Scene* scenes[2] = {nullptr, nullptr};
    Scene*& s = scenes[colour ? 1 : 0];
    if (!s)
        s = new Scene(colour);
    // The camera kind follows the scene: the tools teach by it.
    InstallFakeCamera(kW, kH, colour);
    GetModelIdentity().imagerType = colour ? 6 : 0;
    return *s;
}

void RunAll(CProduct& product, Scene& scene) {
    for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s)) {
        // A record may ask for any time limit; the run must end at one, so it is held short.
        s->m_timeLimit1 = std::min<int32_t>(s->m_timeLimit1 < 0 ? 1000 : s->m_timeLimit1, 1000);
        s->m_timeLimit2 = std::min<int32_t>(s->m_timeLimit2 < 0 ? 1000 : s->m_timeLimit2, 1000);
        uint32_t bits[2] = {0, 0};
        RunSensor(&scene.draw, s, 0, bits, &product, nullptr, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    InitFilterTables();
    ComposeProgram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    Scene& scene = TheScene((data[0] & 2) != 0);
    CZorRawInStream in(data + 2, static_cast<int>(size - 2));
    CPieceTableStream out;
    CProduct product(false);
    if ((data[0] & 1) == 0) {
        LoadProductSensors(in, product.m_sensorRing, &product);
    } else {
        static const int kTypes[] = {17, 21, 22};
        CSensor* tool = CreateSensor(kTypes[data[1] % 3]);
        if (!tool)
            __builtin_trap(); // the types must be registered, or this tests nothing
        AddSensorToProduct(&product, tool);
        while (in.GetRemaining() > 0) {
            unsigned char tag = 0;
            if (in.ReadUChar(&tag) != 0 || tool->Load(in, tag) < 0)
                break;
        }
    }
    SaveProductSensors(product.m_sensorRing, &out);
    RunAll(product, scene);
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
    return 0;
}

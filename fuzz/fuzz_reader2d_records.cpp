// Feeds arbitrary bytes to the 2D Reader's records: a product's tool list (first byte even), or
// tagged records into a new 2D Reader (first byte odd). Every tool read is written back and run once
// on a small image holding a DataMatrix symbol, so that any reader type, region, finder setting
// (sizes, steps, tolerances) or match setting ends in a status, not a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codes/matrix/reader2d_sensor.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "vision/tables/filter_tables.h"

namespace {

struct Scene {
    Scene() {
        InitFilterTables();
        InstallFakeCamera(120, 100, false);
        RegisterReader2DSensorModule();
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(119, 99), 1);
        // "123456" as dmtx-utils writes it (10 x 10 modules), at 4 pixels a module, with room around
        // it for the finder's probes.
        static const char* const kSymbol[10] = {"1010101010", "1100101101", "1100000100", "1100011101",
                                                "1100001000", "1000001111", "1110110000", "1111011001",
                                                "1001110100", "1111111111"};
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 120; ++x) {
                const int r = (y - 30) / 4, c = (x - 40) / 4;
                const bool dark = y >= 30 && x >= 40 && r < 10 && c < 10 && kSymbol[r][c] == '1';
                image.GetRows()[y][x] = static_cast<uint8_t>(dark ? 30 : 220);
            }
        draw.AttachImage(&image, false);
    }
    CImage image;
    CImageDraw draw;
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    TheScene();
    if (!FindSensorModule(kReader2DType))
        __builtin_trap();
    CZorRawInStream in(data + 1, static_cast<int>(size - 1));
    CPieceTableStream out;
    CProduct product(false);
    if ((data[0] & 1) == 0) {
        LoadProductSensors(in, product.m_sensorRing, &product);
    } else {
        CSensor* tool = CreateSensor(kReader2DType);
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
    for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s)) {
        s->m_timeLimit1 = std::min<int32_t>(s->m_timeLimit1 < 0 ? 1000 : s->m_timeLimit1, 1000);
        uint32_t bits[2] = {0, 0};
        RunSensor(&TheScene().draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
    return 0;
}

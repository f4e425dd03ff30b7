// The Script tool's records. Byte 0 picks the path:
//   0: the rest is a class file, sent to a new Script tool in transfer records as a client sends
//      it; the tool's product-file form is written, read into a fresh product and written again
//      (both writes must agree), and both tools run once;
//   1: the rest is a product's tool list as a product file holds it, read and run once;
//   2: the rest is the text of a parameter record a script hands to Sensor.SetParams, checked as
//      it is before it is applied.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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
#include "script/lib/sensor_natives.h"
#include "script/sensor/script_sensor.h"
#include "vision/tables/filter_tables.h"

namespace {

constexpr int kScriptType = 9;
constexpr uint16_t kChunk = 250;
// A run of a script that never returns ends at this CPU-time limit.
constexpr int32_t kRunLimitMs = 50;

struct Scene {
    Scene() {
        InitFilterTables();
        InstallFakeCamera(32, 24, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(31, 23), 1);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x)
                image.GetRows()[y][x] = static_cast<uint8_t>(x * 8);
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
        s->m_timeLimit1 = kRunLimitMs;
        uint32_t bits[2] = {0, 0};
        RunSensor(&TheScene().draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
}

void Empty(CProduct& product) {
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
}

std::string Saved(CProduct& product) {
    CPieceTableStream out;
    SaveProductSensors(product.m_sensorRing, &out);
    std::string bytes(out.GetLength(), '\0');
    if (!bytes.empty())
        out.ReadBlock(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

void Transfer(CScriptSensor* tool, const uint8_t* program, size_t size) {
    CPieceTableStream records;
    records.WriteUChar(0);
    records.WriteUInt(static_cast<uint32_t>(size));
    records.WriteUChar(0);
    tool->Load(records, CScriptSensor::TAG_PROGRAM);
    for (size_t i = 0; i < size; i += kChunk) {
        const uint16_t n = static_cast<uint16_t>(size - i < kChunk ? size - i : kChunk);
        CPieceTableStream data;
        data.WriteUChar(4);
        data.WriteUShort(n);
        data.Write(program + i, n);
        tool->Load(data, CScriptSensor::TAG_PROGRAM);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    ComposeProgram();
    TheScene();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const int path = data[0] % 3;
    ++data;
    --size;
    if (path == 2) {
        CheckRegionRecord(std::string(reinterpret_cast<const char*>(data), size).c_str());
        return 0;
    }
    CProduct product(false);
    if (path == 0) {
        auto* tool = static_cast<CScriptSensor*>(CreateSensor(kScriptType));
        if (!tool)
            __builtin_trap(); // the type must be registered
        AddSensorToProduct(&product, tool);
        Transfer(tool, data, size);
        const std::string first = Saved(product);
        CProduct copy(false);
        CZorRawInStream in(first.data(), static_cast<int>(first.size()));
        LoadProductSensors(in, copy.m_sensorRing, &copy);
        if (Saved(copy) != first)
            __builtin_trap(); // the product-file form must read back as written
        RunAll(copy);
        Empty(copy);
    } else {
        CZorRawInStream in(data, static_cast<int>(size));
        LoadProductSensors(in, product.m_sensorRing, &product);
        Saved(product);
    }
    RunAll(product);
    Empty(product);
    return 0;
}

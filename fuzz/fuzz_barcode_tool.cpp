// Feeds arbitrary bytes to the One-D Barcode tool and its readers. First byte mod 4: 0 a product's
// tool list, 1 tagged records into one new tool (each tool read is written back and run once on a
// small image holding a Code 128 symbol), 2 and 3 a crossing list (signed positions with 0 or 4
// fraction bits, a profile length, reading direction and symbology from the second byte) decoded
// by the auto-discriminating reader over every code it has (seeds for each symbology it reads, the
// DataBar forms and composites' linear symbols among them); the stacked readers and a composite's
// component search sample the scene's image along the crossings' line (its middle row), and the
// stacked reader traces corners and re-centres that line from the same list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codes/linear/bc_sensor.h"
#include "codes/linear/code128.h"
#include "codes/linear/composite_1d.h"
#include "codes/linear/one_d_auto.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/image/image.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"

namespace {

constexpr int kWidth = 160, kHeight = 40;

// "AB" in code set B, 2 pixels a module, from x = 20.
std::vector<int> SymbolModules() {
    const int values[] = {104, 33, 34, (104 + 33 + 2 * 34) % 103, 106};
    std::vector<int> bars;
    for (int v : values) {
        int widths[7] = {0, 0, 0, 0, 0, 0, 0};
        int p = Code128Patterns()[v];
        for (int i = 5; i >= 0; --i, p /= 10)
            widths[i] = p % 10;
        if (v == 106)
            widths[6] = 2; // the stop's final bar
        for (int i = 0; i < 7; ++i)
            for (int k = 0; k < widths[i]; ++k)
                bars.push_back(i % 2 == 0 ? 1 : 0);
    }
    return bars;
}

struct Scene {
    Scene() {
        ComposeProgram();
        InstallFakeCamera(kWidth, kHeight, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        const std::vector<int> bars = SymbolModules();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const int k = (x - 20) / 2;
                const bool bar = x >= 20 && k < static_cast<int>(bars.size()) && bars[k] && y > 4 && y < 36;
                image.GetRows()[y][x] = static_cast<uint8_t>(bar ? 30 : 210);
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

void RunAll(CProduct& product) {
    for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s)) {
        // A record may ask for any time limit; the run must end at one, so it is held short.
        s->m_timeLimit1 = std::min<int32_t>(s->m_timeLimit1 < 0 ? 1000 : s->m_timeLimit1, 1000);
        uint32_t bits[2] = {0, 0};
        RunSensor(&TheScene().draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
}

void DecodeCrossings(const std::uint8_t* data, std::size_t size) {
    CZorRawInStream in(data + 2, static_cast<int>(size - 2));
    int32_t length = 0;
    if (in.ReadInt(&length) != 0)
        return;
    CCrossPtList list;
    if (list.Reserve(1000) != 0)
        return;
    list.Reset(data[1] & 1 ? 4 : 0, length);
    int32_t c = 0;
    while (list.m_count < 1000 && in.ReadInt(&c) == 0)
        list.Add(c);
    COneDAuto reader;
    reader.Setup(data[0] & 4 ? "AB" : "", 0, (data[1] >> 1) % 3, data[1] & 8, data[1] >> 4,
                 list.m_fractionBits);
    reader.m_symbology = data[0] & 8 ? BC_AUTO : (data[1] & 16 ? BC_CODE93 : BC_CODE128);
    reader.m_enabled = 0x1FFFFFF;
    reader.m_useDefaults = (data[0] >> 4) & 1;
    CAntialiasLine profile;
    CPdfScan scan;
    scan.image = MakeSampleImage(TheScene().image);
    scan.view = scan.image.window;
    scan.profile = &profile;
    if (profile.SampleLine(CLine(CPackedPoint(1, kHeight / 2), CPackedPoint(kWidth - 2, kHeight / 2)),
                           scan.image))
        reader.m_pdfScan = &scan;
    CZORString text;
    // A composite's linear symbol: its component is sought along the same line, as the tool does.
    if (reader.Decode(list, text) == 0 && reader.GetResult().compositeSeen && reader.m_pdfScan) {
        CZORString component;
        reader.ReadComponent(scan, reader.GetResult().compositeModule, component);
    }
    // The list as a reader leaves it is still one a second reader can take.
    reader.Decode(list, text);
    // The stacked reader on the same list and line: the corners of any part a reader might report
    // (type and edge indices from the input), the line re-centred across it and sampled again.
    CComposite1D stacked;
    stacked.SetImage(scan.image);
    stacked.m_polarity = (data[1] >> 1) % 3;
    stacked.Reset(nullptr);
    stacked.m_typeCode = data[0] >> 3;
    stacked.m_firstIndex = stacked.m_secondFirst = data[1] >> 5;
    stacked.m_lastIndex = stacked.m_secondLast = list.m_count - 1 - (data[0] >> 6);
    stacked.m_moduleWidth = static_cast<float>(data[1] & 7) / 2;
    _POINTPAIR line{CPackedPoint(1, kHeight / 2), CPackedPoint(kWidth - 2, kHeight / 2)};
    stacked.m_scanLine = line;
    if (stacked.CentreLine(line, list) == 0 && stacked.m_recentred)
        stacked.SampleLine(line.first, line.second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    TheScene();
    if (!FindSensorModule(kBarcodeSensorType))
        __builtin_trap();
    const int mode = data[0] % 4;
    if (mode >= 2) {
        DecodeCrossings(data, size);
        return 0;
    }
    CZorRawInStream in(data + 2, static_cast<int>(size - 2));
    CPieceTableStream out;
    CProduct product(false);
    if (mode == 0) {
        LoadProductSensors(in, product.m_sensorRing, &product);
    } else {
        CSensor* tool = CreateSensor(kBarcodeSensorType);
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

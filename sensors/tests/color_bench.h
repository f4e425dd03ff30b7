#pragma once
// A colour camera image under a product for the colour tools and the filter tool, with the colour
// and filter sensor types registered as the program registers them.

#include "foundation/version/model_identity.h"
#include "imaging/shape/straight_shapes.h"
#include "sensors/tests/sensor_modules_test_util.h"
#include "sensors/tests/tool_bench.h"

#include <functional>
#include <string>
#include <vector>

struct Rgb {
    int r, g, b;
};

struct ColorBench : ToolBench {
    ColorBench(int w, int h, bool scaled, bool colour = true)
        : ToolBench(w, h, scaled), savedImager(GetModelIdentity().imagerType) {
        RegisterSensorsLayerModules();
        // Imager 6 is a colour imager, 0 a grey one.
        GetModelIdentity().imagerType = colour ? 6 : 0;
        InstallFakeCamera(static_cast<int16_t>(w), static_cast<int16_t>(h), colour);
        image.imageType = colour ? IMAGE_TYPE_CAMERA_COLOR : IMAGE_TYPE_CAMERA_GREY;
        image.SetWindow(CPackedPoint(0, 0),
                        CPackedPoint(static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)), 1);
        draw.AttachImage(&image, false);
        PaintRgb([](int, int) { return Rgb{0, 0, 0}; });
    }

    ~ColorBench() { GetModelIdentity().imagerType = savedImager; }

    // The grey plane follows the colour planes as the camera makes it.
    void PaintRgb(const std::function<Rgb(int, int)>& f) {
        uint8_t** planes[3] = {image.GetRedRows(), image.GetGreenRows(), image.GetBlueRows()};
        uint8_t** grey = image.GetRows();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const Rgb c = f(x, y);
                if (planes[0]) {
                    planes[0][y][x] = static_cast<uint8_t>(c.r);
                    planes[1][y][x] = static_cast<uint8_t>(c.g);
                    planes[2][y][x] = static_cast<uint8_t>(c.b);
                }
                if (grey && grey != planes[1])
                    grey[y][x] = static_cast<uint8_t>(planes[0] ? (2 * (c.r + 2 * c.g + c.b) + 3) >> 3 : c.r);
            }
    }
    // Raw bytes of a plane (1 red, 2 green, 3 blue, 4 grey), row by row.
    std::vector<uint8_t> Plane(int plane) {
        std::vector<uint8_t> v;
        uint8_t** rows = plane == 4 ? image.GetRows() : image.GetPlaneRows(plane);
        for (int y = 0; y < height; ++y)
            v.insert(v.end(), rows[y], rows[y] + width);
        return v;
    }

    int32_t savedImager;

    static void SetRect(CSensor* s, const CIntRect& r) {
        s->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(r);
    }
    static void SetSecondRect(CSensor* s, const CIntRect& r) {
        s->m_secondRegion.Create(kShapeRect);
        static_cast<CShapeOPPpointsRECT&>(*s->m_secondRegion.GetShape()).SetFromRect(r);
    }
    static std::string String(CSensor* s, int id, int index = -1) {
        CResultValue v;
        if (!s->GetOutput(0, 0)->GetResult(v, id, index))
            return "<none>";
        return std::string(static_cast<const char*>(v.string));
    }
    static bool Has(CSensor* s, int id, int index = -1) {
        CResultValue v;
        return s->GetOutput(0, 0)->GetResult(v, id, index);
    }
};

// The sensor's SaveAll record; colour tables take 64 KiB each.
inline std::string SavedColourRecord(CSensor& s) {
    std::vector<char> block(1 << 20);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    if (s.SaveAll(out) != 0)
        return {};
    return std::string(block.data(), static_cast<size_t>(out.GetLength()));
}

// A record of letters or tags, as the terminal hands it to Load: the answer of Load.
template <class F> int SendLetter(CSensor* s, int letter, F&& write) {
    std::vector<char> block(1 << 16);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    write(out);
    CZorRawInStream in(block.data(), out.GetLength());
    return s->Load(in, letter);
}
inline int SendLetter(CSensor* s, int letter) {
    return SendLetter(s, letter, [](CZorOStream&) {});
}

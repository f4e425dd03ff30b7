// The retry on the kept attempt and the marking of the sampled matrix: what is drawn lies on the
// symbol's modules in their own colours, and marks no error on a clean symbol.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm_scene_util.h"

#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using dm_scene::Render;
using dm_scene::Scene;
using dm_scene::Symbol;

constexpr int kSize = 360;

struct Overlay {
    Overlay() {
        InstallFakeCamera(kSize, kSize, false);
        image.imageType = IMAGE_TYPE_CAMERA_GREY;
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kSize - 1, kSize - 1), 1);
        draw.AttachImage(&image, false);
        draw.SetColorOverlay(true);
        marks.assign(static_cast<size_t>(kSize) * kSize, 0);
        draw.SetOverlayBuffer(marks.data());
        draw.SetMarkingLevel(1);
    }
    CImage image;
    CImageDraw draw;
    std::vector<uint8_t> marks;
};

// A finder that traced the symbol but could not decode it (mirrored only on a normal symbol).
void FailOn(CDataMatrixFind& f, Scene& s, void* target) {
    f.SetImage(s.image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, target, 0);
    ASSERT_EQ(0, f.Init());
    f.SetSymbolPolarity(1);
    f.moduleSize = 6;
    f.expectedSides[0] = f.expectedSides[1] = 96;
    f.maxAxialNonuniformity = 25;
    f.binarizeMethod = 4;
    f.mirrorMode = 2;
    ASSERT_EQ(0, f.FindMatrix(false));
    ASSERT_GT(f.GetResult(false).score, 0);
    f.mirrorMode = 0;
}

TEST(DataMatrixRetry, RetriesTheKeptCornersAndDrawsTheSampledModules) {
    Scene s = Render(Symbol("RETRY 16", 16, 16), 16, 16, 6, 12, false, kSize);
    {
        // Without the retry flag nothing is tried again.
        CDataMatrixFind f;
        FailOn(f, s, nullptr);
        EXPECT_FALSE(f.RetryWithSavedCorners());
    }
    for (const uint8_t flags : {uint8_t{0x60}, uint8_t{0x64}}) {
        SCOPED_TRACE(int(flags));
        Overlay o;
        CDataMatrixFind f;
        FailOn(f, s, &o.draw);
        f.drawFlags = flags;
        ASSERT_TRUE(f.RetryWithSavedCorners());
        EXPECT_EQ("RETRY 16", std::string(f.GetResult(true).text));
        std::map<int, int> agree, disagree;
        for (int i = 0; i < kSize * kSize; ++i) {
            const int m = o.marks[static_cast<size_t>(i)];
            if (!m)
                continue;
            const bool dark = s.image[static_cast<size_t>(i)] < 125;
            const bool drawnDark = flags & 0x04 ? false : m == 5;
            (dark == drawnDark || (flags & 0x04) ? agree : disagree)[m]++;
        }
        const int samples = 14 * 14 * f.GetResult(true).samplingStep * f.GetResult(true).samplingStep;
        if (flags & 0x04) {
            // Every module matches the decoded symbol: all green, none marked wrong.
            EXPECT_GT(agree[4], samples * 9 / 10);
            EXPECT_EQ(0, agree[2]);
            EXPECT_EQ(0, agree[3] + agree[5]);
        } else {
            EXPECT_GT(agree[3], samples / 4);
            EXPECT_GT(agree[5], samples / 4);
            EXPECT_GT(agree[3] + agree[5], samples * 9 / 10);
            EXPECT_LT(disagree[3] + disagree[5], (agree[3] + agree[5]) / 50);
        }
    }
}

TEST(DataMatrixRetry, RegionGapsGoBackForDrawing) {
    // A 32 x 32 symbol of 2 x 2 regions: every compacted module returns to its place, the ring and
    // the bands between regions stay empty (255).
    std::vector<uint8_t> full(32 * 32);
    for (int i = 0; i < 32 * 32; ++i)
        full[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + i / 32) % 3 == 0);
    std::vector<uint8_t> stripped = full;
    StripBorderModules(stripped.data(), 32, 32);
    RemoveRegionGaps(stripped.data(), 32, 32, 2, 2);
    std::vector<uint8_t> back(32 * 32);
    InsertRegionGaps(back.data(), stripped.data(), 32, 32, 2, 2);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) {
            const bool data = r % 16 != 0 && r % 16 != 15 && c % 16 != 0 && c % 16 != 15;
            ASSERT_EQ(data ? full[static_cast<size_t>(r * 32 + c)] : 255,
                      back[static_cast<size_t>(r * 32 + c)])
                << r << "," << c;
        }
}

} // namespace

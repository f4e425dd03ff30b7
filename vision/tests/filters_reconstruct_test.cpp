// Grey-level reconstruction from the rectangle's border against a numpy/scipy reconstruction.

#include "blob_test_util.h"
#include "vision/filters/reconstruct_plane.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// A grey plane with the row pointers that the filters take. rows points into px, so px has to keep
// its size and storage. Moving a plane carries the buffer along, but a copy's rows would still
// point at the original's pixels.
struct CPlane {
    CPlane(int width, int height, uint8_t fill = 0) : w(width), h(height), px(size_t(width) * height, fill) {
        for (int y = 0; y < h; ++y)
            rows.push_back(&px[size_t(y) * w]);
    }
    uint8_t& At(int x, int y) { return px[size_t(y) * w + x]; }
    int w, h;
    std::vector<uint8_t> px;
    std::vector<uint8_t*> rows;
};

// The pit scene: background 50 touching the border, a ring of 100, a pit of 10 inside.
CPlane PitScene() {
    // The ring spans 5 to 14 and the pit 8 to 11, so the ring is three pixels wide and closed on
    // all sides.
    CPlane p(20, 20, 50);
    for (int y = 5; y <= 14; ++y)
        for (int x = 5; x <= 14; ++x)
            p.At(x, y) = (x >= 8 && x <= 11 && y >= 8 && y <= 11) ? 10 : 100;
    return p;
}

// The rectangle's right and bottom bounds are inclusive, hence the -1.
CIntRect Whole(const CPlane& p) { return CIntRect(0, 0, p.w - 1, p.h - 1); }

} // namespace

TEST(Reconstruct, PitIsFilledToItsRing) {
    CPlane src = PitScene(), dst(20, 20);
    ASSERT_EQ(ReconstructPlane(src.rows.data(), dst.rows.data(), Whole(src), false, 4, nullptr), 0);
    // A path from the pit to the border has to cross the ring, so the pit rises from 10 to the
    // ring's 100. The ring and the background have nothing higher around them and keep their
    // values.
    EXPECT_EQ(dst.At(9, 9), 100);
    EXPECT_EQ(dst.At(5, 5), 100);
    EXPECT_EQ(dst.At(2, 2), 50);
    // The inverted scene through the descending form gives the inverted result.
    CPlane inv(20, 20), back(20, 20);
    for (size_t i = 0; i < src.px.size(); ++i)
        inv.px[i] = uint8_t(255 - src.px[i]);
    ASSERT_EQ(ReconstructPlane(inv.rows.data(), back.rows.data(), Whole(inv), true, 4, nullptr), 0);
    for (size_t i = 0; i < src.px.size(); ++i)
        EXPECT_EQ(back.px[i], 255 - dst.px[i]) << i;
    // The iterative form agrees.
    CPlane it(20, 20);
    // This form is expected to return 1, where ReconstructPlane returns 0.
    ASSERT_EQ(FillHolesIterativePlane(src.rows.data(), it.rows.data(), Whole(src), 4), 1);
    EXPECT_EQ(it.px, dst.px);
}

TEST(Reconstruct, FlatBorderAndConnectivityCases) {
    CPlane flat(9, 7, 80), out(9, 7);
    // The output starts at 0, so equality shows that the whole plane is written, border included.
    ASSERT_EQ(ReconstructPlane(flat.rows.data(), out.rows.data(), Whole(flat), false, 4, nullptr), 0);
    EXPECT_EQ(out.px, flat.px);
    CPlane bright(9, 7, 40);
    bright.At(0, 3) = 255;
    for (bool descending : {false, true}) {
        ASSERT_EQ(ReconstructPlane(bright.rows.data(), out.rows.data(), Whole(bright), descending, 4, nullptr), 0);
        EXPECT_EQ(out.At(0, 3), 255);
        // Connectivity 8 does not propagate: the inside stays 255, the border is the source.
        ASSERT_EQ(ReconstructPlane(bright.rows.data(), out.rows.data(), Whole(bright), descending, 8, nullptr), 0);
        // These are the starting values of the inside: 255 for the ascending form, which lowers
        // them towards the source, and 0 for the descending one, which raises them.
        EXPECT_EQ(out.At(4, 3), descending ? 0 : 255);
        EXPECT_EQ(out.At(8, 6), 40);
    }
    CExpiringAlarm expired;
    EXPECT_EQ(ReconstructPlane(flat.rows.data(), out.rows.data(), Whole(flat), false, 4, &expired), -70);
}

TEST(Reconstruct, AgreesWithScipyReconstruction) {
    REQUIRE_PEER(HavePythonModule("scipy.ndimage"), "python3-scipy missing");
    // The seed is fixed, but the distributions may give other numbers under another standard
    // library. That is harmless, since the reference is computed from the same scene.
    std::mt19937 rng(146);
    std::uniform_int_distribution<int> level(0, 255), blobs(0, 59), size(1, 6);
    // Blocky random images: plateaus, pits and ridges of every level.
    CBinaryScene scene(60, 45);
    for (int i = 0; i < 300; ++i) {
        // Scaling by 45 / 60 maps 0..59 to rows 0..44; blocks that reach over the right or bottom
        // edge are cut off in the loops.
        const int x = blobs(rng), y = blobs(rng) * 45 / 60, s = size(rng), v = level(rng);
        for (int yy = y; yy < std::min(45, y + s); ++yy)
            for (int xx = x; xx < std::min(60, x + s); ++xx)
                scene.px[size_t(yy) * 60 + xx] = uint8_t(v);
    }
    // The seed keeps the image on the border and is 255 inside. Repeated erosion with the
    // 4-neighbour cross, held at or above the image, lowers it until nothing changes. The
    // descending result comes from the complemented image.
    const char* body = R"(
from scipy import ndimage
cross = ndimage.generate_binary_structure(2, 1)
def fill(im):
    seed = im.copy(); seed[1:-1, 1:-1] = 255
    while True:
        nxt = np.maximum(im, ndimage.grey_erosion(seed, footprint=cross, mode='nearest'))
        if (nxt == seed).all(): return seed
        seed = nxt
a = fill(img)
d = 255 - fill(255 - img)
print(' '.join(str(v) for v in a.ravel()))
print(' '.join(str(v) for v in d.ravel()))
)";
    const std::vector<double> ref = RunPythonOnScene(scene, body);
    // Both results arrive in one list, ascending first: 2 × 60 × 45 = 5400 values. The descending
    // half is therefore read at an offset of one plane.
    ASSERT_EQ(ref.size(), scene.px.size() * 2);
    CPlane src(60, 45), asc(60, 45), desc(60, 45);
    // Both vectors have the same size, so the pixels are copied into the existing storage and the
    // row pointers remain usable.
    src.px = scene.px;
    ASSERT_EQ(ReconstructPlane(src.rows.data(), asc.rows.data(), Whole(src), false, 4, nullptr), 0);
    ASSERT_EQ(ReconstructPlane(src.rows.data(), desc.rows.data(), Whole(src), true, 4, nullptr), 0);
    // Differences are counted so that a failure prints one number instead of a message per pixel.
    int differ = 0;
    for (size_t i = 0; i < src.px.size(); ++i) {
        differ += asc.px[i] != ref[i];
        differ += desc.px[i] != ref[src.px.size() + i];
    }
    EXPECT_EQ(differ, 0);
    // On a sub-rectangle only the rectangle is reconstructed, from its own border.
    CPlane part(60, 45, 9);
    const CIntRect r(10, 5, 40, 30);
    ASSERT_EQ(ReconstructPlane(src.rows.data(), part.rows.data(), r, false, 4, nullptr), 0);
    // Column 5 lies left of the rectangle and keeps the fill value 9. Column 10 is its left edge,
    // where the result equals the source.
    EXPECT_EQ(part.At(5, 5), 9);
    EXPECT_EQ(part.At(10, 20), src.At(10, 20));
}

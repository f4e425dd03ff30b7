/*
 * Checks the lookup tables and the filters against values worked out by hand, and then against
 * numpy and OpenCV results for one random image. Small images come from a helper struct, and a
 * window is flattened to plain bytes both for comparing and for handing over to Python. A filter
 * gets its source, and optionally a target, before it runs; without a target the result is read
 * from the filter itself. In the last test the order in which arrays are collected, the file
 * numbers in the script and the list of case names belong together and must change together.
 */
#include "foundation/alarm/alarm.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/point_filters.h"
#include "vision/filters/scale_filters.h"
#include "vision/tables/filter_tables.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

namespace {

// Holds an image whose window starts at (0, 0), so x and y are plain offsets. The constructor
// reports failure with EXPECT_TRUE because ASSERT macros cannot be used in constructors.
struct Grey {
    CImageBuffer image;
    Grey(int w, int h, uint8_t fill = 0) {
        EXPECT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
        image.Fill(fill);
    }
    uint8_t& at(int x, int y) { return image.GetRows()[y][x]; }
    // The standard fixes the sequence of mt19937, so a seed gives the same pixels on every
    // platform, and two images of equal size and seed are identical.
    void Randomise(uint32_t seed) {
        std::mt19937 rng(seed);
        for (int y = image.y0; y <= image.y1; ++y)
            for (int x = image.x0; x <= image.x1; ++x)
                at(x, y) = static_cast<uint8_t>(rng());
    }
    // Writes from the top left corner and leaves pixels that are not listed at their old value.
    // Nothing checks the lists against the window, so they must not be longer than the image.
    void Set(std::initializer_list<std::initializer_list<int>> rows) {
        int y = 0;
        for (auto row : rows) {
            int x = 0;
            for (int v : row)
                at(x++, y) = static_cast<uint8_t>(v);
            ++y;
        }
    }
};

// The pixels of an image's window, row by row.
std::vector<uint8_t> Pixels(CZORImage& image, int plane = 4) {
    std::vector<uint8_t> v;
    // Plane 4 stands for the grey plane and is read through GetRows(); other numbers go to
    // GetPlaneRows().
    uint8_t** rows = plane == 4 ? image.GetRows() : image.GetPlaneRows(plane);
    // x1 is inclusive, hence the + 1 for the end pointer. The rows are joined without padding, so
    // the vector has exactly width times height bytes, which the Python script relies on when it
    // reshapes them.
    for (int y = image.y0; y <= image.y1; ++y)
        v.insert(v.end(), rows[y] + image.x0, rows[y] + image.x1 + 1);
    return v;
}

const CPackedPoint P(int x, int y) {
    return CPackedPoint(x, y);
}

TEST(FilterTables, Vectors) {
    // The tables are filled here, so this call has to come before any entry is read.
    InitFilterTables();
    const FilterTables& t = GetFilterTables();
    // The roots are rounded down: 199 * 199 = 39601 and 200 * 200 = 40000, so 39999 gives 199. In
    // the same way 40 lies between 36 and 49 and gives 6.
    EXPECT_EQ(t.squareRoot[39999], 199);
    EXPECT_EQ(t.squareRoot[40], 6);
    // The pairs 11/12, 34/35 and 169/170 sit on both sides of a sector boundary. From 170 on the
    // sector is 0 again, because the angle wraps round at 180.
    const int sectors[][2] = {{11, 0}, {12, 1}, {34, 1}, {35, 2}, {169, 7}, {170, 0}, {179, 0}};
    for (auto [a, s] : sectors)
        EXPECT_EQ(t.sector[a], s) << a;
    // The samples follow 240 - 100 * log10(v): 10 gives 140 and 100 gives 40. Zero has no
    // logarithm and shares the 240 of 1, while 255 would come out just below 0 and is held at 0.
    const int logs[][2] = {{0, 240}, {1, 240}, {2, 210}, {10, 140}, {100, 40}, {255, 0}};
    for (auto [v, l] : logs)
        EXPECT_EQ(t.inverseLog[v], l) << v;
    // One index step is about a hundredth of a degree, so index 100 is about one degree. The
    // factor is written out because it differs from pi / 18000 in the eighth significant digit,
    // more than EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(t.sine[100], std::sin(100 * 0.00017453292777777776));
    EXPECT_DOUBLE_EQ(t.sine[-100], -t.sine[100]);
    EXPECT_DOUBLE_EQ(t.cosine[-100], t.cosine[100]);
    EXPECT_EQ(t.sine[0], 0.0);
    // Negative indices are valid here, as they are for the sine and cosine, so these members must
    // point into the middle of their storage and not at its start.
    EXPECT_EQ(t.absolute[-200], 200);
    EXPECT_EQ(t.clip[-200], 0);
    EXPECT_EQ(t.clip[200], 200);
}

TEST(Filters, WorkedVectors) {
    // Median: a corner 2 x 2 block 10, 20, 30, 40 gives 25; a top-row 3 x 2 block 1..6 gives 3.
    Grey m(6, 5, 0);
    m.Set({{10, 20, 1, 2, 3, 9}, {30, 40, 4, 5, 6, 9}});
    CMedianFilter median;
    median.SetSource(&m.image);
    ASSERT_EQ(0, median.Apply(P(0, 0), P(5, 4), nullptr));
    // The window is cut to four pixels in the corner. With an even count the two middle values are
    // averaged: (20 + 30) / 2 = 25.
    EXPECT_EQ(median.GetTarget()->GetRows()[0][0], 25);
    // Top row at x = 3 sees 1, 2, 3 above 4, 5, 6.
    EXPECT_EQ(median.GetTarget()->GetRows()[0][3], 3);

    // Stretch 50..150, and low = high = 80.
    Grey ramp(256, 1);
    for (int v = 0; v < 256; ++v)
        ramp.at(v, 0) = static_cast<uint8_t>(v);
    CLinearStretchFilter stretch;
    stretch.SetSource(&ramp.image);
    const uint8_t ranges[6] = {50, 150, 0, 0, 0, 0};
    ASSERT_EQ(0, stretch.Apply(P(0, 0), P(255, 0), ranges, nullptr, false));
    uint8_t* s = stretch.GetTarget()->GetRows()[0];
    // Values map by (v - 50) * 255 / 100 rounded down: 100 gives 127.5, stored as 127, and 149
    // gives 252.45, stored as 252. Values below the low end are held at 0.
    EXPECT_EQ(std::vector<int>({s[49], s[50], s[100], s[149], s[150]}),
              std::vector<int>({0, 0, 127, 252, 255}));
    const uint8_t flat[6] = {80, 80, 0, 0, 0, 0};
    // Equal ends leave no range to divide by, so the stretch has to act as a threshold: 79 goes to
    // 0 and 80 to 255.
    ASSERT_EQ(0, stretch.Apply(P(0, 0), P(255, 0), flat, nullptr, false));
    // The row pointer is fetched again after the second run, so the check does not depend on the
    // target having kept its rows.
    s = stretch.GetTarget()->GetRows()[0];
    EXPECT_EQ(std::vector<int>({s[79], s[80]}), std::vector<int>({0, 255}));

    // Intensity weights 77/150/29: white gives 255, (100, 0, 0) gives 30.
    CColorImage colour;
    ASSERT_TRUE(colour.SetWindow(P(0, 0), P(4, 0), 1));
    colour.Fill(0);
    for (int p = 1; p <= 3; ++p)
        colour.GetPlaneRows(p)[0][0] = 255;
    colour.GetRedRows()[0][1] = 100;
    CImageBuffer grey;
    CIntensityFilter intensity;
    intensity.SetImages(&colour, &grey);
    // The weights add up to 256, so white stays at 255. For (100, 0, 0) the sum is 7700, and 7700
    // / 256 is rounded down to 30.
    ASSERT_EQ(0, intensity.Apply(P(0, 0), P(4, 0), nullptr, 77, 150, 29));
    EXPECT_EQ(grey.GetRows()[0][0], 255);
    EXPECT_EQ(grey.GetRows()[0][1], 30);
    // Only the rectangle differs from the call before: 3 pixels wide instead of 5, which is
    // refused with -64.
    EXPECT_EQ(-64, intensity.Apply(P(0, 0), P(2, 0), nullptr, 77, 150, 29));
    CImageBuffer gained;
    intensity.SetImages(&ramp.image, &gained);
    // On a grey source the first weight acts as a gain over 256, so 512 doubles: 100 becomes 200,
    // and 200 would become 400 and is capped at 255.
    ASSERT_EQ(0, intensity.Apply(P(0, 0), P(255, 0), nullptr, 512, 0, 0));
    EXPECT_EQ(gained.GetRows()[0][100], 200);
    EXPECT_EQ(gained.GetRows()[0][200], 255);

    // Equalisation of two values 0 and 100 in equal numbers maps 100 to 255 and keeps 0.
    Grey two(4, 1);
    two.Set({{0, 100, 0, 100}});
    CHistEqualizeFilter equalise;
    equalise.SetSource(&two.image);
    // A plain cumulative share would send the 0s, half of the pixels, to 127. The expected 0 shows
    // that the lowest value present is the zero point of the mapping.
    ASSERT_EQ(0, equalise.Apply(P(0, 0), P(3, 0), nullptr));
    EXPECT_EQ(Pixels(*equalise.GetTarget()), std::vector<uint8_t>({0, 255, 0, 255}));

    // Multiply by 3 with shift 1.
    Grey mul(2, 1);
    mul.Set({{100, 200}});
    CMultiplyFilter multiply;
    multiply.SetSource(&mul.image);
    const int factor[1] = {3};
    // 100 * 3 >> 1 is 150. 200 * 3 >> 1 is 300, which is capped at 255 instead of wrapping round
    // in the byte.
    ASSERT_TRUE(multiply.MultiplyRect(P(0, 0), P(1, 0), factor, 1, nullptr));
    EXPECT_EQ(Pixels(*multiply.GetTarget()), std::vector<uint8_t>({150, 255}));

    // Convolution: a kernel summing to -5 with divisor 4 gives 2 (shift), with divisor 3 gives 1.
    Grey one(3, 3, 1);
    CConvolveFilter::Kernel k;
    k.SetSize(3, true);
    const int8_t coefficients[3][3] = {{-1, -1, -1}, {-1, 0, -1}, {0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        // The kernel is an array of arrays, so each row needs its own size before its elements can
        // be written.
        k[i].SetSize(3, true);
        for (int j = 0; j < 3; ++j)
            k[i][j] = coefficients[i][j];
    }
    CConvolveFilter convolve;
    convolve.SetSource(&one.image);
    // On an image of ones the sum is -5. Divisor 4 is done as a shift, which rounds down: -5 >> 2
    // = -2, stored as the absolute value 2. Divisor 3 is a true division, which cuts towards zero
    // and gives -1, stored as 1.
    convolve.SetKernel(k, 4, 0);
    ASSERT_EQ(0, convolve.Apply(P(0, 0), P(2, 2), nullptr));
    EXPECT_EQ(convolve.GetTarget()->GetRows()[1][1], 2);
    convolve.SetKernel(k, 3, 0);
    ASSERT_EQ(0, convolve.Apply(P(0, 0), P(2, 2), nullptr));
    EXPECT_EQ(convolve.GetTarget()->GetRows()[1][1], 1);
    // With 1 as the last argument a negative result becomes 0 instead of its absolute value.
    convolve.SetKernel(k, 4, 1);
    ASSERT_EQ(0, convolve.Apply(P(0, 0), P(2, 2), nullptr));
    EXPECT_EQ(convolve.GetTarget()->GetRows()[1][1], 0);

    // Row shuffle of rows 0..9 at split 7: 7, 8, 9, 0, ..., 6; split at y0 copies.
    Grey rows(3, 10);
    // Every row is filled with its own number, so one column of the result is enough to read off
    // the row order.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 3; ++x)
            rows.at(x, y) = static_cast<uint8_t>(y);
    CReshuffleFilter shuffle;
    shuffle.SetSource(&rows.image);
    ASSERT_EQ(0, shuffle.Apply(P(0, 0), P(2, 9), nullptr, 7));
    std::vector<int> order;
    for (int y = 0; y < 10; ++y)
        order.push_back(shuffle.GetTarget()->GetRows()[y][1]);
    EXPECT_EQ(order, std::vector<int>({7, 8, 9, 0, 1, 2, 3, 4, 5, 6}));
    // With the split at the first row nothing moves to the top, so row 0 stays where it is.
    ASSERT_EQ(0, shuffle.Apply(P(0, 0), P(2, 9), nullptr, 0));
    EXPECT_EQ(shuffle.GetTarget()->GetRows()[0][1], 0);

    // Pyramid: a 2 x 2 block 1, 2, 3, 4 gives 3; GetLevel(n) is null.
    Grey block(2, 2);
    block.Set({{1, 2}, {3, 4}});
    CScaleFilter pyramid;
    pyramid.SetSource(&block.image);
    ASSERT_TRUE(pyramid.BuildPyramid(P(0, 0), P(1, 1), nullptr, 1, 0));
    // The mean 2.5 is rounded up by adding 2 before the shift: (10 + 2) >> 2 = 3.
    EXPECT_EQ(pyramid.GetLevel(0)->GetRows()[0][0], 3);
    EXPECT_EQ(pyramid.GetLevel(1), nullptr);

    // Erosion: kx = ky = 0 copies; a dark dot disappears under erosion and grows under dilation.
    Grey dot(7, 7, 200);
    dot.at(3, 3) = 10;
    CErodeFilter erode;
    erode.SetSource(&dot.image);
    ASSERT_EQ(0, erode.Apply(P(0, 0), P(6, 6), 0, 0, nullptr));
    EXPECT_EQ(Pixels(*erode.GetTarget()), Pixels(dot.image));
    // Erosion takes the largest value of the window here, so the dark dot vanishes; dilation takes
    // the smallest, so the dot spreads.
    ASSERT_EQ(0, erode.Erode(P(0, 0), P(6, 6), 1, nullptr));
    EXPECT_EQ(erode.GetTarget()->GetRows()[3][3], 200);
    CDilateFilter dilate;
    dilate.SetSource(&dot.image);
    ASSERT_EQ(0, dilate.Dilate(P(0, 0), P(6, 6), 1, nullptr));
    int dark = 0;
    for (uint8_t v : Pixels(*dilate.GetTarget()))
        dark += v == 10;
    // Size 1 reaches one pixel to each side, a 3 x 3 window, so the single dot becomes 9 dark
    // pixels.
    EXPECT_EQ(dark, 9);
    // A size past the rectangle, up to the largest a record can hold, is cut to the rectangle:
    // the dark dot fills it under dilation and is gone under erosion.
    for (int size : {3, 4, 1077739520, INT32_MAX}) {
        // The dot is in the middle of the 7 x 7 image, so a reach of 3 already lets every pixel
        // see it and larger sizes change nothing. Doubling either of the two largest sizes
        // overflows an int, so a size has to be cut before it is used in such arithmetic.
        ASSERT_EQ(0, erode.Apply(P(0, 0), P(6, 6), size, size, nullptr)) << size;
        EXPECT_EQ(Pixels(*erode.GetTarget()), std::vector<uint8_t>(49, 200)) << size;
        ASSERT_EQ(0, dilate.Apply(P(0, 0), P(6, 6), size, size, nullptr)) << size;
        EXPECT_EQ(Pixels(*dilate.GetTarget()), std::vector<uint8_t>(49, 10)) << size;
    }

    // A distance of 25 acts as 10 and is written back.
    Grey g(40, 40);
    CGradientFilter gradient;
    gradient.SetSource(&g.image);
    int distance = 25;
    // Setup takes the distance by reference and limits it to 1..10 in the caller's variable, so 25
    // comes back as 10 and -3 as 1.
    ASSERT_TRUE(gradient.Setup(P(5, 5), P(30, 30), distance));
    EXPECT_EQ(distance, 10);
    distance = -3;
    ASSERT_TRUE(gradient.Setup(P(5, 5), P(30, 30), distance));
    EXPECT_EQ(distance, 1);
}

TEST(Filters, BaseChoosesPlanesAndTargets) {
    // In place over the whole window equals a separate target.
    Grey a(20, 15), b(20, 15);
    // The same seed makes both images equal, so any difference between the two results comes from
    // the choice of target.
    a.Randomise(5);
    b.Randomise(5);
    CImageBuffer separate;
    CMedianFilter m1, m2;
    m1.SetImages(&a.image, &separate);
    ASSERT_EQ(0, m1.Apply(P(0, 0), P(19, 14), nullptr));
    // A median reads neighbours that have already been passed. Working in place, the filter must
    // not feed its new values back into later windows.
    m2.SetImages(&b.image, &b.image);
    ASSERT_EQ(0, m2.Apply(P(0, 0), P(19, 14), nullptr));
    EXPECT_EQ(Pixels(separate), Pixels(b.image));

    // A colour source with plane 2 writes its green result into the grey plane of the target.
    CColorImage colour;
    ASSERT_TRUE(colour.SetWindow(P(0, 0), P(9, 9), 1));
    colour.Fill(0);
    // Only green is set. If red or blue were read instead, the pixel would give 240, the value for
    // 0, like the rest of the image.
    colour.GetGreenRows()[4][4] = 77;
    CInverseLogFilter inverse;
    CImageBuffer target;
    inverse.SetImages(&colour, &target);
    inverse.SetPlane(2);
    ASSERT_EQ(0, inverse.Apply(P(0, 0), P(9, 9), nullptr));
    EXPECT_EQ(target.GetRows()[4][4], GetFilterTables().inverseLog[77]);
    EXPECT_EQ(target.GetRows()[0][0], 240);

    // The target carries the source's binary flag and level; a rectangle reaching beyond the
    // source is cut to it.
    a.image.bilevel = 1;
    // The source is `a`, which still holds its noise because its median went to a separate image.
    // Its flag and level are set to values that the target has to take over.
    a.image.level = 2;
    CImageBuffer carried;
    CInverseLogFilter log2;
    log2.SetImages(&a.image, &carried);
    // The rectangle overlaps the source on all sides, so the target's window must come out as the
    // source's own, 0..19 by 0..14.
    ASSERT_EQ(0, log2.Apply(P(-5, -5), P(100, 100), nullptr));
    EXPECT_EQ(std::make_tuple(carried.x0, carried.y0, carried.x1, carried.y1), std::make_tuple(0, 0, 19, 14));
    EXPECT_EQ(carried.bilevel, 1);
    EXPECT_EQ(carried.level, 2);

    // Medians of rectangles under 3 x 3 stay inside them.
    for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {5, 1}, {2, 2}, {2, 7}}) {
        CMedianFilter small;
        small.SetSource(&a.image);
        // The corners are inclusive, hence the - 1. Only the return value is checked, to show that
        // windows cut down to as little as one pixel are handled.
        ASSERT_EQ(0, small.Apply(P(3, 3), P(3 + w - 1, 3 + h - 1), nullptr)) << w << "x" << h;
    }
}

// Our outputs and numpy's references for the same random image; prints mismatches per case.
const char* kFilterReferences = R"(
import cv2
W, H = 97, 73
img = np.fromfile(files[0], dtype=np.uint8).reshape(H, W)
x0, y0, x1, y1 = 7, 5, 88, 66
R = img[y0:y1+1, x0:x1+1].astype(np.int64)
def got(i, shape):
    return np.fromfile(files[i], dtype=np.uint8).reshape(shape).astype(np.int64)
shape = R.shape
out = []
# Erosion is the local maximum (cv2.dilate), dilation the local minimum, window cut to the rectangle.
k = np.ones((5, 7), np.uint8)
out.append(np.count_nonzero(got(1, shape) != cv2.dilate(R.astype(np.uint8), k, borderType=cv2.BORDER_REPLICATE)))
out.append(np.count_nonzero(got(2, shape) != cv2.erode(R.astype(np.uint8), np.ones((3, 3), np.uint8), borderType=cv2.BORDER_REPLICATE)))
# Median: cv2's 3 x 3 median inside; at the frame the median of the cut window, even counts averaged down.
med = got(3, shape)
inner = cv2.medianBlur(R.astype(np.uint8), 3)[1:-1, 1:-1]
bad = np.count_nonzero(med[1:-1, 1:-1] != inner)
for y in range(shape[0]):
    for x in range(shape[1]):
        if 0 < y < shape[0]-1 and 0 < x < shape[1]-1:
            continue
        v = np.sort(R[max(y-1,0):y+2, max(x-1,0):x+2].ravel())
        n = v.size
        e = v[n//2] if n % 2 else (v[n//2-1] + v[n//2]) // 2
        bad += med[y, x] != e
out.append(bad)
# Convolution: correlation with the kernel, sum >> 2 (divisor 4), absolute value, capped, frame 0.
K = np.array([[1, 2, 1], [0, 0, 0], [-1, -2, -1]])
conv = np.zeros(shape, np.int64)
for r in range(3):
    for c in range(3):
        conv[1:-1, 1:-1] += K[r, c] * R[r:r+shape[0]-2, c:c+shape[1]-2]
conv = np.minimum(np.abs(conv >> 2), 255)
conv[0, :] = conv[-1, :] = conv[:, 0] = conv[:, -1] = 0
out.append(np.count_nonzero(got(4, shape) != conv))
# Gradient at distance 2 in the interior: max of |s(x-2)-s(x+2)| and |s(y-2)-s(y+2)|.
S = img.astype(np.int64)
gx = np.abs(S[:, :-4] - S[:, 4:])[2:-2, :]
gy = np.abs(S[:-4, :] - S[4:, :])[:, 2:-2]
grad = np.maximum(gx, gy)[y0-2:y1-1, x0-2:x1-1]
out.append(np.count_nonzero(got(5, shape) != grad))
# Flips.
out.append(np.count_nonzero(got(6, shape) != R[::-1, :]))
out.append(np.count_nonzero(got(7, shape) != R[:, ::-1]))
out.append(np.count_nonzero(got(8, shape) != R[::-1, ::-1]))
# Pyramid level 1 and 2 cores: rounded 2 x 2 means. The rectangle (8, 8)-(71, 55) aligned to
# multiples of 4 starts outwards at (4, 4) and ends inwards at (72, 56), exclusive.
B = S[4:56, 4:72]
L1 = (B[0::2, 0::2] + B[0::2, 1::2] + B[1::2, 0::2] + B[1::2, 1::2] + 2) >> 2
L2 = (L1[0::2, 0::2] + L1[0::2, 1::2] + L1[1::2, 0::2] + L1[1::2, 1::2] + 2) >> 2
out.append(np.count_nonzero(got(9, L1.shape) != L1))
out.append(np.count_nonzero(got(10, L2.shape) != L2))
# Edge magnitudes (central differences, distance 1): floor(sqrt(min(q, 39999))) where q >= 100.
gxe = S[:, 2:] - S[:, :-2]
gye = S[2:, :] - S[:-2, :]
q = gxe[1:-1, :]**2 + gye[:, 1:-1]**2
mag = np.where(q >= 100, np.floor(np.sqrt(np.minimum(q, 39999))), 0).astype(np.int64)
mag = mag[y0-1:y1, x0-1:x1]
out.append(np.count_nonzero(got(11, shape) != mag))
# Gaussian 3 x 3: OpenCV's correlation sums (whole numbers, exact in single precision) over 16
# rounded down, frame 0.
G = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.float32)
gauss = np.floor(cv2.filter2D(R.astype(np.float32), -1, G) / 16).astype(np.int64)
gauss[0, :] = gauss[-1, :] = gauss[:, 0] = gauss[:, -1] = 0
out.append(np.count_nonzero(got(12, shape) != gauss))
print(*out)
)";

TEST(Filters, MatchIndependentReferences) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    // The image size and the corners c0 and c1 are repeated as constants in the script and must be
    // changed in both places.
    const int w = 97, h = 73;
    Grey src(w, h);
    src.Randomise(28);
    const CPackedPoint c0(7, 5), c1(88, 66);
    // The source is entry 0. Each result that follows is read by the script under its position
    // here, 1 to 12.
    std::vector<std::vector<uint8_t>> arrays = {Pixels(src.image)};

    CErodeFilter erode;
    erode.SetSource(&src.image);
    // Sizes are reaches to each side: 3 and 2 give a window 7 wide and 5 high, which the script
    // writes as np.ones((5, 7)), rows first.
    ASSERT_EQ(0, erode.Apply(c0, c1, 3, 2, nullptr));
    arrays.push_back(Pixels(*erode.GetTarget()));
    CDilateFilter dilate;
    dilate.SetSource(&src.image);
    ASSERT_EQ(0, dilate.Dilate(c0, c1, 1, nullptr));
    arrays.push_back(Pixels(*dilate.GetTarget()));
    CMedianFilter median;
    median.SetSource(&src.image);
    ASSERT_EQ(0, median.Apply(c0, c1, nullptr));
    arrays.push_back(Pixels(*median.GetTarget()));
    CConvolveFilter convolve;
    CConvolveFilter::Kernel k;
    const int8_t sobel[3][3] = {{1, 2, 1}, {0, 0, 0}, {-1, -2, -1}};
    k.SetSize(3, true);
    for (int i = 0; i < 3; ++i) {
        k[i].SetSize(3, true);
        for (int j = 0; j < 3; ++j)
            k[i][j] = sobel[i][j];
    }
    convolve.SetSource(&src.image);
    // The last argument 0 keeps absolute values, matching the np.abs in the script. The script
    // shifts before it takes the absolute value, because negative sums are rounded down.
    convolve.SetKernel(k, 4, 0);
    ASSERT_EQ(0, convolve.Apply(c0, c1, nullptr));
    arrays.push_back(Pixels(*convolve.GetTarget()));
    CGradientFilter gradient;
    gradient.SetSource(&src.image);
    // The rectangle keeps more than 2 pixels of distance from the image border, so every
    // difference has both of its source pixels and the script needs no border rule.
    ASSERT_EQ(0, gradient.Apply(c0, c1, nullptr, 2));
    arrays.push_back(Pixels(*gradient.GetTarget()));
    // Type 1 reverses the rows, type 2 the columns and type 3 both.
    for (int type : {1, 2, 3}) {
        CFlipFilter flip;
        flip.SetSource(&src.image);
        ASSERT_EQ(0, flip.Apply(c0, c1, nullptr, type));
        arrays.push_back(Pixels(*flip.GetTarget()));
    }
    CScaleFilter pyramid;
    pyramid.SetSource(&src.image);
    // The corners are moved to multiples of 4 because two halvings need sides divisible by 4. The
    // aligned area is 68 x 52, so the cores are 34 x 26 and 17 x 13.
    ASSERT_TRUE(pyramid.BuildPyramid(CPackedPoint(8, 8), CPackedPoint(71, 55), nullptr, 2, 3));
    for (int i = 0; i < 2; ++i) {
        CZORImage* level = pyramid.GetLevel(i);
        std::vector<uint8_t> core;
        // Strips the border of 3 on every side, since the script knows only the cores. The end
        // pointer is x1 - 2 because the last core column, x1 - 3, is included.
        for (int y = level->y0 + 3; y <= level->y1 - 3; ++y)
            core.insert(core.end(), level->GetRows()[y] + level->x0 + 3, level->GetRows()[y] + level->x1 - 2);
        arrays.push_back(core);
    }
    CEdgeDetection edges;
    CImageBuffer direction;
    edges.SetSource(&src.image);
    ASSERT_TRUE(edges.Detect(&direction, c0, c1, nullptr, 1, 10, 0, false));
    // The magnitude image is taken and not the target, because the script does no thinning. The
    // threshold of 10 appears there squared, as q >= 100.
    arrays.push_back(Pixels(*edges.GetMagnitudeImage()));

    // The 3 x 3 Gaussian (binomial weights over 16).
    const int8_t binomial[3] = {1, 2, 1};
    // The kernel already has its 3 x 3 size from the Sobel case and is only overwritten. The
    // products are 1, 2 and 4 and add up to 16, the divisor, so the result cannot exceed 255.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            k[i][j] = static_cast<int8_t>(binomial[i] * binomial[j]);
    CConvolveFilter gauss;
    gauss.SetSource(&src.image);
    gauss.SetKernel(k, 16, 1);
    ASSERT_EQ(0, gauss.Apply(c0, c1, nullptr));
    arrays.push_back(Pixels(*gauss.GetTarget()));

    // The script prints one number of differing pixels per case, in the order of the names below,
    // so every entry has to be 0.
    const std::vector<double> bad = RunPython(kFilterReferences, arrays);
    const char* names[] = {"erode",  "dilate", "median",    "convolve",  "gradient",       "flip 1",
                           "flip 2", "flip 3", "pyramid 1", "pyramid 2", "edge magnitude", "gauss"};
    // This has to stop the test before the loop, which uses the same index for the results and the
    // names.
    ASSERT_EQ(bad.size(), std::size(names));
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(bad[i], 0) << names[i];
}

} // namespace

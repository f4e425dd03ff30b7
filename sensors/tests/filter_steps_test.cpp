// The filter steps against numpy and OpenCV on the same box, their records, and the steps'
// refusals.
#include "foundation/stream/raw_stream.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"
#include "sensors/filter/filter_steps.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/subtract_filter.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The box keeps a margin on every side because the gradient references read one pixel beyond it,
// for example column 4 for box column 5. The Python scripts repeat these sizes and corners as
// literals, so both must change together.
constexpr int kW = 48, kH = 320;
// Corners are inclusive, so the box is 38 columns by 111 rows, or 4218 bytes as Box returns it.
// Its rows lie on both sides of row 200, where the Reshuffle reference cuts the box: rows 200 to
// 260 come first, then 150 to 199.
constexpr int kX0 = 5, kY0 = 150, kX1 = 42, kY1 = 260;

uint32_t Corner(int x, int y) {
    return CPackedPoint(x, y).ToWord();
}

// Reads the box row by row, the layout the scripts reshape to. If the target has no rows, or its
// window misses part of the box, those pixels read as 0, so a step that writes nothing still
// yields an array of full size.
std::vector<uint8_t> Box(CZORImage& image, int plane = 4) {
    std::vector<uint8_t> v;
    uint8_t** rows = plane == 4 ? image.GetRows() : image.GetPlaneRows(plane);
    for (int y = kY0; y <= kY1; ++y)
        for (int x = kX0; x <= kX1; ++x)
            v.push_back(rows && y >= image.y0 && y <= image.y1 && x >= image.x0 && x <= image.x1 ? rows[y][x]
                                                                                                 : 0);
    return v;
}

// Returns the whole window tightly packed, whatever its corners: the background of 19 by 64 pixels
// taught further down gives 1216 bytes. Null rows are not caught as they are in Box, so the window
// must be set first.
std::vector<uint8_t> Whole(CZORImage& image, int plane = 4) {
    std::vector<uint8_t> v;
    uint8_t** rows = plane == 4 ? image.GetRows() : image.GetPlaneRows(plane);
    // Rows and columns are indexed with the window's own coordinates, not from zero, so a row's
    // bytes start at rows[y] + x0 and the end pointer lies one past x1.
    for (int y = image.y0; y <= image.y1; ++y)
        v.insert(v.end(), rows[y] + image.x0, rows[y] + image.x1 + 1);
    return v;
}

// The C++ standard fixes the sequence std::mt19937 gives for a seed, so each run sees the same
// pixels. The cast keeps the low eight bits of a draw, which covers the range 0 to 255.
void Randomise(CZORImage& image, int plane, uint32_t seed) {
    std::mt19937 rng(seed);
    uint8_t** rows = plane == 4 ? image.GetRows() : image.GetPlaneRows(plane);
    for (int y = image.y0; y <= image.y1; ++y)
        for (int x = image.x0; x <= image.x1; ++x)
            rows[y][x] = static_cast<uint8_t>(rng());
}

// Runs one step over the fixed box and returns ProcessFilter's code, 0 for success. With null for
// the other pointers a step has no tool to look up, which is why STEP_COLOR_FILTER answers -2
// through this helper.
int Step(CZORImage& source, CZORImage& target, const CFilterItem& item) {
    return ProcessFilter(nullptr, nullptr, &source, &target, Corner(kX0, kY0), Corner(kX1, kY1), item,
                         nullptr);
}

// Each case's script line compares `got` (the box the step wrote) with the reference and prints
// the number of differing pixels.
const char* kPrelude = R"(
import cv2
W, H = 48, 320
x0, y0, x1, y1 = 5, 150, 42, 260
S = np.fromfile(files[0], dtype=np.uint8).reshape(H, W).astype(np.int64)
R = S[y0:y1+1, x0:x1+1]
shape = R.shape
def got(i):
    return np.fromfile(files[i], dtype=np.uint8).reshape(shape).astype(np.int64)
def corr(K, shift, clip):
    K = np.array(K)
    kr, kc = K.shape
    out = np.zeros(shape, np.int64)
    acc = np.zeros((shape[0]-kr+1, shape[1]-kc+1), np.int64)
    for r in range(kr):
        for c in range(kc):
            acc += K[r, c] * R[r:r+acc.shape[0], c:c+acc.shape[1]]
    acc = acc >> shift
    acc = np.maximum(acc, 0) if clip else np.abs(acc)
    out[kr//2:kr//2+acc.shape[0], kc//2:kc//2+acc.shape[1]] = np.minimum(acc, 255)
    return out
def kirsch():
    border = [(0,0),(0,1),(0,2),(1,2),(2,2),(2,1),(2,0),(1,0)]
    best = np.zeros(shape, np.int64)
    for n in range(8):
        K = -3 * np.ones((3,3), np.int64); K[1,1] = 0
        for i in range(3):
            r, c = border[(n+i) % 8]; K[r, c] = 5
        best = np.maximum(best, corr(K, 4, False))
    return best
def stretch(lo, hi):
    v = np.arange(256)
    t = np.where(v < lo, 0, np.where(v >= hi, 255, ((v - lo) * (25500 // (hi - lo))) // 100))
    return t[R]
U8 = R.astype(np.uint8)
def rep(op, ky, kx):
    return op(U8, np.ones((ky, kx), np.uint8), borderType=cv2.BORDER_REPLICATE).astype(np.int64)
def med():
    inner = cv2.medianBlur(U8, 3).astype(np.int64)
    return inner[1:-1, 1:-1]
def reconstruct(M):
    # Grey reconstruction from the box's border, 4-connected, iterated until nothing changes: each
    # inner pixel rises to the lowest level at which a path of pixels no higher reaches the border.
    out = np.full(M.shape, 255, np.int64)
    out[0, :], out[-1, :], out[:, 0], out[:, -1] = M[0, :], M[-1, :], M[:, 0], M[:, -1]
    while True:
        around = np.minimum.reduce([out[1:-1, :-2], out[1:-1, 2:], out[:-2, 1:-1], out[2:, 1:-1], out[1:-1, 1:-1]])
        nxt = out.copy()
        nxt[1:-1, 1:-1] = np.maximum(M[1:-1, 1:-1], around)
        if np.array_equal(nxt, out):
            return out
        out = nxt
def descending():
    out = 255 - reconstruct(255 - R)
    out[0, :], out[-1, :], out[:, 0], out[:, -1] = R[0, :], R[-1, :], R[:, 0], R[:, -1]
    return out
def equalize():
    h = np.bincount(R.ravel(), minlength=256)
    d = (R.size - h[0]) or 1
    return np.concatenate([[0], np.cumsum(h[1:]) * 255 // d])[R]
def inverse_log():
    return np.where(R < 2, 240, 240 - np.floor(100 * np.log10(np.maximum(R, 1))).astype(np.int64))
)";

struct StepCase {
    const char* name;
    uint8_t type;
    // A plain function pointer, so only lambdas without captures fit. Null leaves the item at its
    // defaults, which then become part of what the case checks.
    void (*configure)(CFilterItem&);
    // The script sets i to the index of this case's file before it evaluates the expression. A
    // result of 0 means that the compared pixels all agree.
    const char* reference; // an expression over got(i), R and the helpers; printed as a count
};

// The corr references leave 0 wherever the kernel would reach outside the box, so a 3x3 kernel
// blanks a frame one pixel wide. The Smooth weights add up to 64, so the shift by 6 keeps a flat
// area at its level. Median is compared without that outer frame.
const StepCase kGreyCases[] = {
    {"Copy", STEP_COPY, nullptr, "np.count_nonzero(got(i) != R)"},
    {"Smooth", STEP_SMOOTH, nullptr, "np.count_nonzero(got(i) != corr([[7,7,7],[7,8,7],[7,7,7]], 6, False))"},
    {"Laplace", STEP_LAPLACE, nullptr,
     "np.count_nonzero(got(i) != corr([[-1,-1,-1],[-1,8,-1],[-1,-1,-1]], 0, False))"},
    {"Kirsch", STEP_KIRSCH, nullptr, "np.count_nonzero(got(i) != kirsch())"},
    {"Convolve 3x3, stored 255 is -1, clip", STEP_CONVOLVE,
     [](CFilterItem& f) {
         f.convolve.Rows = f.convolve.Columns = 3;
         const int32_t k[3][3] = {{0, 255, 0}, {255, 4, 255}, {0, 255, 0}};
         // The kernel is stored with five entries per row whatever Columns says, so the second row
         // starts at index 5 and the middle weight 4 lands in Kernel[6].
         for (int i = 0; i < 3; ++i)
             for (int j = 0; j < 3; ++j)
                 f.convolve.Kernel[i * 5 + j] = k[i][j];
         // The reference halves with one right shift. With 100 in the middle and four neighbours
         // of 10, the sum is 400 - 40 = 360 and 180 is written. Negative sums end as 0 in this
         // case, so the way they round does not matter.
         f.convolve.Divisor = 2;
         f.convolve.ClipNegative = true;
     },
     "np.count_nonzero(got(i) != corr([[0,-1,0],[-1,4,-1],[0,-1,0]], 1, True))"},
    {"Convolve 3x5, divisor 0 is 1, magnitude", STEP_CONVOLVE,
     [](CFilterItem& f) {
         // A kernel wider than it is high shows up swapped rows and columns: the reference blanks
         // one row at the top and bottom but two columns at each side. ClipNegative keeps its
         // default and the reference takes the magnitude, so a sum of -40 gives 40.
         f.convolve.Rows = 3;
         f.convolve.Columns = 5;
         const int32_t k[3][5] = {{1, 0, 0, 0, -1}, {2, 0, 0, 0, -2}, {1, 0, 0, 0, -1}};
         for (int i = 0; i < 3; ++i)
             for (int j = 0; j < 5; ++j)
                 f.convolve.Kernel[i * 5 + j] = k[i][j];
         // The reference uses the undivided sum here. It can reach 4 * 255 = 1020 and is limited
         // to 255.
         f.convolve.Divisor = 0;
     },
     "np.count_nonzero(got(i) != corr([[1,0,0,0,-1],[2,0,0,0,-2],[1,0,0,0,-1]], 0, False))"},
    {"Median", STEP_MEDIAN, nullptr, "np.count_nonzero(got(i)[1:-1, 1:-1] != med())"},
    // Erode spreads bright areas (OpenCV's dilate), Dilate dark ones (OpenCV's erode).
    {"Erode 2x1", STEP_ERODE,
     [](CFilterItem& f) {
         // A radius r covers 2r + 1 pixels, so the reference kernel is 5 wide and 3 high. OpenCV
         // sees only the box and repeats its edge pixels outward, so image pixels beyond the box
         // must not influence the result.
         f.morphology.RadiusX = 2;
         f.morphology.RadiusY = 1;
     },
     "np.count_nonzero(got(i) != rep(cv2.dilate, 3, 5))"},
    {"Dilate 1x2", STEP_DILATE,
     [](CFilterItem& f) {
         // The radii are exchanged against the Erode case, which makes the kernel 3 wide and 5
         // high, so a mix-up of X and Y cannot pass.
         f.morphology.RadiusX = 1;
         f.morphology.RadiusY = 2;
     },
     "np.count_nonzero(got(i) != rep(cv2.erode, 5, 3))"},
    {"ErodeDilate", STEP_ERODE_DILATE, nullptr,
     "np.count_nonzero(got(i) != cv2.erode(rep(cv2.dilate, 3, 3).astype(np.uint8), np.ones((3,3), np.uint8), "
     "borderType=cv2.BORDER_REPLICATE))"},
    {"DilateErode", STEP_DILATE_ERODE, nullptr,
     "np.count_nonzero(got(i) != cv2.dilate(rep(cv2.erode, 3, 3).astype(np.uint8), np.ones((3,3), np.uint8), "
     "borderType=cv2.BORDER_REPLICATE))"},
    {"Morphology radii 0 copy", STEP_ERODE,
     [](CFilterItem& f) { f.morphology.RadiusX = f.morphology.RadiusY = 0; },
     "np.count_nonzero(got(i) != R)"},
    {"Gradient", STEP_GRADIENT, nullptr,
     "np.count_nonzero(got(i) != np.maximum(np.abs(S[y0:y1+1, x0-1:x1] - S[y0:y1+1, x0+1:x1+2]), "
     "np.abs(S[y0-1:y1, x0:x1+1] - S[y0+1:y1+2, x0:x1+1])))"},
    {"GradientSubtract", STEP_GRADIENT_SUBTRACT, nullptr,
     "np.count_nonzero(got(i) != np.maximum(R - np.maximum(np.abs(S[y0:y1+1, x0-1:x1] - S[y0:y1+1, "
     "x0+1:x1+2]), "
     "np.abs(S[y0-1:y1, x0:x1+1] - S[y0+1:y1+2, x0:x1+1])), 0))"},
    {"GradientX", STEP_GRADIENT_X, nullptr,
     "np.count_nonzero(got(i) != np.abs(S[y0:y1+1, x0-1:x1] - S[y0:y1+1, x0+1:x1+2]))"},
    {"GradientY", STEP_GRADIENT_Y, nullptr,
     "np.count_nonzero(got(i) != np.abs(S[y0-1:y1, x0:x1+1] - S[y0+1:y1+2, x0:x1+1]))"},
    {"ReconstructAscending", STEP_RECONSTRUCT_ASCENDING, nullptr,
     "np.count_nonzero(got(i) != reconstruct(R))"},
    {"ReconstructDescending", STEP_RECONSTRUCT_DESCENDING, nullptr,
     "np.count_nonzero(got(i) != descending())"},
    {"Aggregation alone writes nothing", STEP_AGGREGATION, nullptr, "np.count_nonzero(got(i))"},
    {"InverseLog", STEP_INVERSE_LOG, nullptr, "np.count_nonzero(got(i) != inverse_log())"},
    {"HistogramEqualize", STEP_HISTOGRAM_EQUALIZE, nullptr, "np.count_nonzero(got(i) != equalize())"},
    {"Flip both", STEP_FLIP, [](CFilterItem& f) { f.flip.FlipMode = 3; },
     "np.count_nonzero(got(i) != R[::-1, ::-1])"},
    {"Flip left-right", STEP_FLIP, [](CFilterItem& f) { f.flip.FlipMode = 2; },
     "np.count_nonzero(got(i) != R[:, ::-1])"},
    {"Reshuffle", STEP_RESHUFFLE, nullptr,
     "np.count_nonzero(got(i) != np.concatenate([R[200-y0:], R[:200-y0]]))"},
    {"LinearStretch 50..180", STEP_LINEAR_STRETCH,
     [](CFilterItem& f) {
         // On a grey source the red limits are the ones that count. With 50 and 180 the integer
         // scale is 25500 / 130 = 196, so 100 becomes 50 * 196 / 100 = 98. Values below 50 give 0,
         // values from 180 up give 255.
         f.stretch.LowRed = 50;
         f.stretch.HighRed = 180;
     },
     "np.count_nonzero(got(i) != stretch(50, 180))"},
    {"LinearStretch 0..255 is identity", STEP_LINEAR_STRETCH, nullptr, "np.count_nonzero(got(i) != R)"},
    {"Type above 28 does nothing", 29, nullptr, "0"},
};

// The steps all run first, then one script compares every target, so RunPython is called once for
// the whole table. Results come back in table order, which lets the last loop name the failing
// case.
TEST(FilterSteps, GreyStepsMatchNumpyAndOpenCV) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    Randomise(source, 4, 41);
    // files[0] has to be the whole source and not just the box, since the gradient references also
    // read the pixels around it.
    std::vector<std::vector<uint8_t>> arrays = {Whole(source)};
    std::string script = kPrelude;
    script += "out = []\n";
    int i = 1;
    for (const StepCase& c : kGreyCases) {
        // A fresh item and a fresh target for each case keep the settings and pixels of one step
        // from reaching the next.
        CFilterItem item;
        item.type = c.type;
        if (c.configure)
            c.configure(item);
        CImageBuffer target;
        ASSERT_EQ(0, Step(source, target, item)) << c.name;
        // Type 29 gets an empty array that only holds its place, so that i and the file numbers
        // stay in step. Its expression is the constant 0 and never opens the file.
        arrays.push_back(c.type > 28 ? std::vector<uint8_t>() : Box(target));
        script += "i = " + std::to_string(i++) + "\nout.append(" + c.reference + ")\n";
    }
    script += "for v in out: print(int(v))\n";
    const std::vector<double> bad = RunPython(script, arrays);
    // The count must match before the results are indexed: a shorter list would leave cases
    // unchecked, a longer one would run past the end of kGreyCases.
    ASSERT_EQ(bad.size(), std::size(kGreyCases));
    for (size_t k = 0; k < bad.size(); ++k)
        EXPECT_EQ(bad[k], 0) << kGreyCases[k].name;
}

// The field-of-view steps against numpy with a taught gain reference (zeros in it count as 1) and
// a taught background whose window covers only part of the box (outside it the step writes 0).
TEST(FilterSteps, FieldOfViewStepsMatchNumpy) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    RegisterFOVBackgroundSubtractor(SubtractFovBackground);
    // Step is not given the taught images; the field-of-view steps reach them through this shared
    // object, so what is taught here would also be seen by other tests in the same process.
    CFOVBalance& balance = GetFOVBalance();
    CImageBuffer source, reference, background;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    ASSERT_TRUE(reference.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    // The window of 19 by 64 pixels lies fully inside the box, so the box has pixels with and
    // without a background, for example column 12 and column 5 of row 170.
    ASSERT_TRUE(background.SetWindow(CPackedPoint(12, 170), CPackedPoint(30, 233), 1));
    Randomise(source, 4, 81);
    Randomise(reference, 4, 82);
    Randomise(background, 4, 83);
    // Both zeros lie inside the box, so the result depends on them. Counted as 1 they give a gain
    // of at most 255 * 256 = 65280, below the reference's limit of 0xFFFF. An entry of 128 under a
    // maximum of 255 gives 510, and a pixel of 100 then becomes 510 * 100 >> 8 = 199.
    reference.GetRows()[160][20] = reference.GetRows()[222][7] = 0;
    // Teaching has to come before the steps, which answer -1 while nothing is taught. The teach
    // calls report success with 1, unlike Step with 0.
    ASSERT_EQ(1, balance.TeachReference(&reference));
    ASSERT_EQ(1, balance.TeachBackground(&background));

    struct Case {
        const char* name;
        uint8_t type;
        bool clip;
        const char* reference;
    };
    // The two background cases differ where the source is darker than the background: 50 against
    // 80 gives 0 when clipped and 30 as a magnitude. The gain formula does not depend on the clip
    // flag.
    const Case cases[] = {
        {"FovReference", STEP_FOV_REFERENCE, true, "np.minimum(255, (gain * R) >> 8)"},
        {"FovBackground clipped", STEP_FOV_BACKGROUND, true, "inside(np.maximum(R - Bb, 0))"},
        {"FovBackground magnitude", STEP_FOV_BACKGROUND, false, "inside(np.abs(R - Bb))"},
    };
    std::vector<std::vector<uint8_t>> arrays = {Whole(source), Whole(reference), Whole(background)};
    std::string script = R"(
W, H = 48, 320
x0, y0, x1, y1 = 5, 150, 42, 260
bx0, by0, bx1, by1 = 12, 170, 30, 233
S = np.fromfile(files[0], dtype=np.uint8).reshape(H, W).astype(np.int64)
T = np.fromfile(files[1], dtype=np.uint8).reshape(H, W).astype(np.int64)
B = np.fromfile(files[2], dtype=np.uint8).reshape(by1 - by0 + 1, bx1 - bx0 + 1).astype(np.int64)
R = S[y0:y1+1, x0:x1+1]
T = np.maximum(T, 1)
gain = np.minimum(T.max() * 256 // T, 0xFFFF)[y0:y1+1, x0:x1+1]
Bb = np.zeros(R.shape, np.int64)
Bb[by0-y0:by1-y0+1, bx0-x0:bx1-x0+1] = B
def inside(v):
    out = np.zeros(R.shape, np.int64)
    out[by0-y0:by1-y0+1, bx0-x0:bx1-x0+1] = v[by0-y0:by1-y0+1, bx0-x0:bx1-x0+1]
    return out
def got(i):
    return np.fromfile(files[i], dtype=np.uint8).reshape(R.shape).astype(np.int64)
out = []
)";
    // Source, reference and background take files[0] to files[2], so the first target is files[3].
    int i = 3;
    for (const Case& c : cases) {
        CFilterItem item;
        item.type = c.type;
        item.fov.BackgroundClipNegative = c.clip;
        CImageBuffer target;
        // EXPECT instead of ASSERT lets the test go on after a wrong code, so that FreeImages
        // below is still reached.
        EXPECT_EQ(0, Step(source, target, item)) << c.name;
        arrays.push_back(Box(target));
        script += "out.append(np.count_nonzero(got(" + std::to_string(i++) + ") != " + c.reference + "))\n";
    }
    script += "for v in out: print(int(v))\n";
    // Takes the taught images out of the shared balance again. EveryTypeRunsOnGreyAndColourSources
    // expects -1 from both field-of-view steps, which holds only while nothing is taught.
    balance.FreeImages();
    const std::vector<double> bad = RunPython(script, arrays);
    ASSERT_EQ(bad.size(), std::size(cases));
    for (size_t k = 0; k < bad.size(); ++k)
        EXPECT_EQ(bad[k], 0) << cases[k].name;
}

// Segmentation on a scene of flat, noisy regions: the regions between the edges of the edge step
// (threshold and distance as stored, both flags clear) are 4-connected components as OpenCV labels
// them; each of at least ten pixels is painted with its rounded mean, the rest is 0.
TEST(FilterSteps, SegmentationPaintsTheRegionsOpenCVFinds) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    std::mt19937 rng(91);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Inside the box this gives four regions: a band above row 190, two blocks side by
            // side down to row 229, and a band below. Noise within a region differs by at most 12,
            // while neighbouring regions differ by at least 130 - 72 = 58, so the threshold of 20
            // lies between the two.
            const int level = y < 190 ? 30 : y < 230 ? (x < 22 ? 130 : 220) : 60;
            source.GetRows()[y][x] = static_cast<uint8_t>(level + static_cast<int>(rng() % 13));
        }
    CFilterItem item;
    item.type = STEP_SEGMENTATION;
    // Threshold and distance must equal the 20 and 1 given to RunEdgeDetection below, or the
    // script would label regions from other edges than the step used.
    item.segmentation.EdgeThreshold = 20;
    item.segmentation.EdgeDistance = 1;
    CImageBuffer target, edges;
    ASSERT_EQ(0, Step(source, target, item));
    ASSERT_EQ(0, RunEdgeDetection(&source, &edges, CPackedPoint(kX0, kY0), CPackedPoint(kX1, kY1), 1, 20,
                                  false, false, nullptr));
    // Nonzero pixels of the edge image count as region, zero pixels as the separation between
    // regions. Adding half the area before dividing rounds the mean: 11 pixels with a sum of 391
    // give (391 + 5) // 11 = 36.
    const char* script = R"(
import cv2
W, H = 48, 320
x0, y0, x1, y1 = 5, 150, 42, 260
R = np.fromfile(files[0], dtype=np.uint8).reshape(H, W)[y0:y1+1, x0:x1+1].astype(np.int64)
E = np.fromfile(files[1], dtype=np.uint8).reshape(R.shape)
got = np.fromfile(files[2], dtype=np.uint8).reshape(R.shape).astype(np.int64)
n, labels, stats, _ = cv2.connectedComponentsWithStats((E != 0).astype(np.uint8), connectivity=4)
want = np.zeros(R.shape, np.int64)
kept = 0
for k in range(1, n):
    a = stats[k, cv2.CC_STAT_AREA]
    if a >= 10:
        m = labels == k
        want[m] = (R[m].sum() + a // 2) // a
        kept += 1
print(np.count_nonzero(got != want), kept)
)";
    const std::vector<double> r = RunPython(script, {Whole(source), Box(edges), Box(target)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], 0);
    // The exact count shows that the scene really was divided. Without it, two images that are
    // both entirely 0 would also agree.
    EXPECT_EQ(r[1], 4) << "the scene's four regions";
    EXPECT_EQ(item.segmentation.Blob.stepKind[0], 1) << "the stored record stays as it was";
}

// Only the type is set, so the default blob settings are under test. The background is 20 and the
// darkest mark 200, so the reference's threshold of 127 separates them with a wide margin on both
// sides.
TEST(FilterSteps, BlobFilterKeepsTheBlobsOpenCVKeeps) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    source.Fill(20);
    // Squares of 2x2, 3x3, 4x4 and 6x6 and an L of 11 pixels: the area limit of 10 splits them.
    const auto square = [&](int x, int y, int n, uint8_t v) {
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                source.GetRows()[y + j][x + k] = v;
    };
    square(8, 160, 2, 200);
    square(16, 160, 3, 210);
    square(24, 160, 4, 220);
    square(10, 200, 6, 230);
    // The two strokes of six pixels share the corner at column 20, row 230, hence 11 pixels. Its
    // bounding box alone would be 36, so the case also shows that pixels are counted and not the
    // box.
    for (int k = 0; k < 6; ++k)
        source.GetRows()[230][20 + k] = source.GetRows()[225 + k][20] = 240;
    CFilterItem item;
    item.type = STEP_BLOB_FILTER;
    CImageBuffer target;
    ASSERT_EQ(0, Step(source, target, item));
    // Kept blobs are expected with their original grey values and not as a mask; the rest of the
    // box is 0.
    const char* script = R"(
import cv2
W, H = 48, 320
x0, y0, x1, y1 = 5, 150, 42, 260
S = np.fromfile(files[0], dtype=np.uint8).reshape(H, W)
R = S[y0:y1+1, x0:x1+1]
got = np.fromfile(files[1], dtype=np.uint8).reshape(R.shape)
n, labels, stats, _ = cv2.connectedComponentsWithStats((R > 127).astype(np.uint8), connectivity=4)
keep = np.zeros(R.shape, bool)
for k in range(1, n):
    if stats[k, cv2.CC_STAT_AREA] >= 10:
        keep |= labels == k
print(np.count_nonzero(got != np.where(keep, R, 0)), n - 1)
)";
    const std::vector<double> r = RunPython(script, {Whole(source), Box(target)});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], 0);
    // Counts the blobs before the area limit: 4, 9, 11, 16 and 36 pixels. It confirms that the
    // marks do not touch each other; only the last three pass the limit.
    EXPECT_EQ(r[1], 5);
}

TEST(FilterSteps, ColourIntensityPlanesAndWeights) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    CColorImage source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    // Each plane has its own seed, so reading the wrong plane shows. Plane 4 is filled
    // independently of the colours, so a grey value computed from them would not match it.
    for (int p = 1; p <= 4; ++p)
        Randomise(source, p, 60 + p);
    std::vector<std::vector<uint8_t>> arrays;
    for (int p = 1; p <= 4; ++p)
        arrays.push_back(Whole(source, p));
    // The order fixes the script's numbering: got(0) to got(2) are compared with planes 1 to 3,
    // got(3) and got(4), for modes 0 and 4, with plane 4, and got(5) with the weighted sum.
    for (int mode : {1, 2, 3, 0, 4, 5}) {
        CFilterItem item;
        item.type = STEP_INTENSITY;
        item.intensity.Mode = static_cast<int16_t>(mode);
        CImageBuffer target;
        ASSERT_EQ(0, Step(source, target, item)) << mode;
        EXPECT_FALSE(target.IsColor());
        arrays.push_back(Box(target));
    }
    const char* script = R"(
W, H = 48, 320
x0, y0, x1, y1 = 5, 150, 42, 260
P = [np.fromfile(files[k], dtype=np.uint8).reshape(H, W)[y0:y1+1, x0:x1+1].astype(np.int64) for k in range(4)]
def got(k):
    return np.fromfile(files[4 + k], dtype=np.uint8).reshape(P[0].shape).astype(np.int64)
print(np.count_nonzero(got(0) != P[0]), np.count_nonzero(got(1) != P[1]), np.count_nonzero(got(2) != P[2]))
print(np.count_nonzero(got(3) != P[3]), np.count_nonzero(got(4) != P[3]))
w = (0.25 * P[0] + 0.5 * P[1] + 0.25 * P[2])
print(np.abs(got(5) - w).max())
)";
    const std::vector<double> r = RunPython(script, arrays);
    ASSERT_EQ(r.size(), 6u);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(r[k], 0) << "mode case " << k;
    // The weights are the item's defaults. A difference of 1 is allowed because the sum is seldom
    // whole: 101, 50 and 30 give 25.25 + 25 + 7.5 = 57.75, for which both 57 and 58 pass.
    EXPECT_LE(r[5], 1.0) << "weighted sum";
}

TEST(FilterSteps, EdgeDetectionOnUniformBoxMarksOnlyTheFrame) {
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    source.Fill(90);
    CFilterItem item;
    item.type = STEP_EDGE_DETECTION;
    item.edge.Binary = true;
    CImageBuffer target;
    ASSERT_EQ(0, Step(source, target, item));
    for (int y = kY0; y <= kY1; ++y)
        for (int x = kX0; x <= kX1; ++x) {
            // A flat box has no edges of its own, yet its outermost pixels are expected to be
            // marked. Code that reads the edge image has to allow for this frame.
            const bool frame = x == kX0 || x == kX1 || y == kY0 || y == kY1;
            ASSERT_EQ(target.GetRows()[y][x], frame ? 255 : 0) << x << "," << y;
        }
}

// A vertical step between columns 23 and 24: the thinned edge is one column at the step, on
// every row inside the frame, and nothing else inside is marked.
TEST(FilterSteps, EdgeDetectionMarksARealStepOnceInEveryRow) {
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            source.GetRows()[y][x] = x >= 24 ? 200 : 40;
    CFilterItem item;
    item.type = STEP_EDGE_DETECTION;
    item.edge.Binary = true;
    CImageBuffer target;
    ASSERT_EQ(0, Step(source, target, item));
    int column = -1;
    // Starting two pixels inside the box leaves out the marked frame, which would otherwise add
    // columns to every row.
    for (int y = kY0 + 2; y <= kY1 - 2; ++y) {
        std::vector<int> marked;
        for (int x = kX0 + 2; x <= kX1 - 2; ++x)
            if (target.GetRows()[y][x] != 0)
                marked.push_back(x);
        ASSERT_EQ(1u, marked.size()) << "row " << y;
        ASSERT_TRUE(marked[0] == 23 || marked[0] == 24) << marked[0];
        // Column 23 or 24 is accepted, but the first row decides: an edge that jumps between the
        // two from row to row fails. The value -1 means that no row has been seen yet.
        ASSERT_TRUE(column == -1 || column == marked[0]);
        column = marked[0];
        EXPECT_EQ(255, target.GetRows()[y][column]);
    }
}

TEST(FilterSteps, RefusalsAndStepsWithoutTheirData) {
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    source.Fill(7);
    CImageBuffer target;
    CFilterItem item;
    item.type = STEP_CONVOLVE;
    item.convolve.Rows = 6;
    EXPECT_EQ(-75, Step(source, target, item)) << "kernel rows beyond the stored five";
    // Zero rows are refused with the same code as too many, so an empty kernel is an error and not
    // a copy.
    item.convolve.Rows = 0;
    EXPECT_EQ(-75, Step(source, target, item));
    item.type = STEP_COLOR_FILTER;
    EXPECT_EQ(-2, Step(source, target, item)) << "no colour tool";
    // A chain is run by the tool and not by ProcessFilter, so this type succeeds here without
    // doing any work.
    item.type = STEP_AGGREGATION;
    EXPECT_EQ(0, Step(source, target, item));
    item.type = STEP_COPY;
    // A missing source is refused with -78 both for a plain copy and, below, for a step that reads
    // neighbours.
    EXPECT_EQ(-78, ProcessFilter(nullptr, nullptr, nullptr, &target, Corner(kX0, kY0), Corner(kX1, kY1), item,
                                 nullptr));
    item.type = STEP_MEDIAN;
    EXPECT_EQ(-78, ProcessFilter(nullptr, nullptr, nullptr, &target, Corner(kX0, kY0), Corner(kX1, kY1), item,
                                 nullptr));
}

// Every step type on a grey and on a colour source: each runs, or answers the code of the data it
// lacks, and makes the kind of image the tool expects of it.
TEST(FilterSteps, EveryTypeRunsOnGreyAndColourSources) {
    CImageBuffer grey;
    CColorImage colour;
    ASSERT_TRUE(grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1));
    // Checks of 8 x 8 pixels with a ramp: structure for every step, not too many blobs.
    const auto fill = [](CZORImage& image, int plane, int shift) {
        uint8_t** rows = plane == 4 ? image.GetRows() : image.GetPlaneRows(plane);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                rows[y][x] = static_cast<uint8_t>(((x / 8 + y / 8) % 2 ? 180 : 40) + (x + shift) % 30);
    };
    fill(grey, 4, 0);
    for (int p = 1; p <= 4; ++p)
        fill(colour, p, 7 * p);
    for (CZORImage* source : {static_cast<CZORImage*>(&grey), static_cast<CZORImage*>(&colour)}) {
        // Running to 30 includes two types past the last known one, 28, which must return 0 and do
        // nothing.
        for (int type = 0; type <= 30; ++type) {
            CFilterItem item;
            item.type = static_cast<uint8_t>(type);
            item.fov.ReferenceTeachBit = item.fov.BackgroundTeachBit =
                static_cast<int8_t>(200); // never teaches
            const bool greyTarget = StepMakesGrey(type) || !source->IsColor();
            CImageBuffer greyOut;
            CColorImage colourOut;
            // The caller has to supply the right kind of target: grey if the step makes grey or
            // the source is grey, otherwise colour. Just one of the two images is used in a pass.
            CZORImage& target = greyTarget ? static_cast<CZORImage&>(greyOut) : colourOut;
            // Step supplies no colour tool, hence -2, and no gain or background image is taught at
            // this point, hence -1.
            const int expected = type == STEP_FOV_REFERENCE || type == STEP_FOV_BACKGROUND ? -1
                                 : type == STEP_COLOR_FILTER                               ? -2
                                                                                           : 0;
            EXPECT_EQ(expected, Step(*source, target, item))
                << "type " << type << " colour " << source->IsColor();
        }
    }
}

TEST(FilterSteps, RecordsRoundTripInEveryStepsForm) {
    // Fields of many records are set whatever the type, so the records a type streams carry values
    // other than their defaults. Comparing written bytes and not fields means the test need not
    // know which records belong to which type.
    for (int type = 0; type <= 28; ++type) {
        CFilterItem item;
        item.type = static_cast<uint8_t>(type);
        item.convolve.Rows = 9; // kept as read, though refused when run
        item.convolve.Kernel[24] = -7;
        item.morphology.RadiusX = 4;
        item.intensity.Mode = 5;
        item.intensity.WeightBlue = 0.125;
        item.fov.ReferenceTeachBit = 3;
        item.colorFilter.ColorToolId = 12;
        item.colorFilter.ColorIndex = 2;
        item.edge.ThresholdPercent = 33;
        item.blob.LevelPercent = 61;
        item.flip.FlipMode = -2;
        item.segmentation.EdgeThreshold = 44;
        item.stretch.HighBlue = 99;
        std::vector<char> block(4096);
        CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
        ASSERT_TRUE(item.Write(out));
        // The reader gets just the written length and not the whole block, so reading more than
        // was written makes the stream fail.
        CZorRawInStream in(block.data(), out.GetLength());
        CFilterItem back;
        ASSERT_TRUE(back.Read(in));
        ASSERT_FALSE(in.HasFailed()) << type;
        std::vector<char> again(4096);
        CZorRawOutStream out2(again.data(), static_cast<int>(again.size()));
        back.Write(out2);
        // Equal lengths come first, since memcmp looks at the first length only and would miss
        // extra bytes at the end of the second record.
        ASSERT_EQ(out.GetLength(), out2.GetLength()) << type;
        EXPECT_EQ(0, std::memcmp(block.data(), again.data(), static_cast<size_t>(out.GetLength()))) << type;
    }
    // Defaults of the records as the tool streams them.
    CFilterItem d;
    EXPECT_EQ(d.convolve.Divisor, 9);
    EXPECT_EQ(d.blob.Blob.polarity, 1);
    EXPECT_EQ(d.segmentation.Blob.stepKind[0], 1);
    // The field is a signed byte, so 255 is held as -1 and the expected value needs the same cast.
    EXPECT_EQ(d.fov.ReferenceTeachBit, static_cast<int8_t>(255));
}

} // namespace

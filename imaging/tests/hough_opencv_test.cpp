// The line and circle transforms against OpenCV's HoughLines and HoughCircles on synthetic
// images: the peaks agree within one accumulator cell.

#include "imaging/hough/hough_transform_circle.h"
#include "imaging/hough/hough_transform_line.h"
#include "imaging/tests/python_oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace {

// argv[2] number of cases. Per case: a line image (one random line and 30 stray points) with
// cv2's strongest line (rho, theta), then a circle image with cv2's circle (x, y, r) found on a
// blurred thicker drawing of the same circle.
const char* kScript = R"(
import sys
import numpy as np
import cv2
out, count = sys.argv[1], int(sys.argv[2])
W, H = 160, 120
for case in range(count):
    rng = np.random.default_rng(500 + case)
    img = np.zeros((H, W), np.uint8)
    while True:
        p = rng.integers([0, 0], [W, H], size=(2, 2))
        if np.hypot(*(p[0] - p[1])) > 90:
            break
    cv2.line(img, tuple(int(v) for v in p[0]), tuple(int(v) for v in p[1]), 255, 1)
    for _ in range(30):
        img[rng.integers(0, H), rng.integers(0, W)] = 255
    lines = cv2.HoughLines(img, 1, np.pi / 180, 20)
    rho, theta = lines[0][0]
    img.tofile(out + '/line%d.raw' % case)
    r = int(rng.integers(15, 40))
    cx, cy = int(rng.integers(r + 2, W - r - 2)), int(rng.integers(r + 2, H - r - 2))
    thin = np.zeros((H, W), np.uint8)
    cv2.circle(thin, (cx, cy), r, 255, 1)
    thick = np.zeros((H, W), np.uint8)
    cv2.circle(thick, (cx, cy), r, 255, 2)
    found = cv2.HoughCircles(cv2.GaussianBlur(thick, (5, 5), 1.5), cv2.HOUGH_GRADIENT_ALT, dp=1.5, minDist=200,
                             param1=100, param2=0.8, minRadius=10, maxRadius=60)
    x, y, rr = found[0][0]
    thin.tofile(out + '/circle%d.raw' % case)
    print(repr(float(rho)), repr(float(theta)), repr(float(x)), repr(float(y)), repr(float(rr)))
)";

constexpr int kCases = 16;
constexpr int kWidth = 160, kHeight = 120;

struct Case {
    double rho, theta, x, y, r;
    std::vector<FPOINT> linePoints, circlePoints;
};

std::vector<FPOINT> NonZero(const std::string& pixels) {
    std::vector<FPOINT> v;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (pixels.size() == size_t(kWidth) * kHeight && pixels[size_t(y) * kWidth + x])
                v.push_back({double(x), double(y)});
    return v;
}

std::vector<Case> Generate() {
    std::vector<Case> cases;
    CScratchFolder folder;
    std::istringstream in(RunPythonScript(folder, kScript, std::to_string(kCases)));
    for (int i = 0; i < kCases; ++i) {
        Case c;
        if (!(in >> c.rho >> c.theta >> c.x >> c.y >> c.r))
            break;
        c.linePoints = NonZero(ReadWholeFile(folder.File(("line" + std::to_string(i) + ".raw").c_str())));
        c.circlePoints = NonZero(ReadWholeFile(folder.File(("circle" + std::to_string(i) + ".raw").c_str())));
        cases.push_back(std::move(c));
    }
    return cases;
}

CZorArray<FPOINT> ToArray(const std::vector<FPOINT>& v) {
    CZorArray<FPOINT> a;
    EXPECT_TRUE(a.SetSize(int(v.size()), true));
    for (size_t i = 0; i < v.size(); ++i)
        a[int(i)] = v[i];
    return a;
}

// The cell a distance from the region centre falls into (positive cells one up, as voted).
int DistanceCell(double rho, int step) {
    int k = static_cast<int>(rho / step);
    return k > 0 ? k + 1 : k;
}

} // namespace

TEST(HoughOpenCv, LinesAndCirclesAgreeWithinACell) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    const std::vector<Case> cases = Generate();
    ASSERT_EQ(cases.size(), size_t(kCases));
    const double ox = (kWidth - 1) * 0.5, oy = (kHeight - 1) * 0.5;
    for (int n = 0; n < kCases; ++n) {
        const Case& c = cases[n];
        CHoughTransformLine<FPOINT, float> lines({0, 0}, {kWidth - 1, kHeight - 1}, false, 1, 1);
        ASSERT_TRUE(lines.SetPoints(ToArray(c.linePoints)) && lines.Vote()) << n;
        int row, column;
        lines.FindAccumulatorPeak(row, column);
        const int k = column - lines.GetHalfDistanceCells();
        // cv2's line in our frame, also as its twin at θ + 180° with the distance negated.
        const double degrees = c.theta * 180 / M_PI;
        const double rho = c.rho - ox * std::cos(c.theta) - oy * std::sin(c.theta);
        bool agrees = false;
        for (int twin = 0; twin < 2; ++twin) {
            const double t = degrees + 180 * twin, r = twin ? -rho : rho;
            agrees = agrees || (std::labs(row - std::lround(t)) <= 1 && std::abs(k - DistanceCell(r, 1)) <= 1);
        }
        EXPECT_TRUE(agrees) << n << ": ours " << row << "/" << k << ", cv2 " << degrees << "/" << rho;

        CHoughTransformCircle circles({0, 0}, {kWidth - 1, kHeight - 1}, false, 2, 2);
        ASSERT_TRUE(circles.SetPoints(ToArray(c.circlePoints)) && circles.Vote()) << n;
        int i, j, r;
        circles.FindPeak(i, j, r);
        const int nx = circles.GetCentreCellsX(), ny = circles.GetCentreCellsY();
        // cv2's circle in cell units; cell i covers [i, i + 1), so one cell either way is [i - 1, i + 2).
        const double u = (c.x - ox) / 2 + nx / 2, v = (c.y - oy) / 2 + ny / 2, w = c.r / 2;
        auto near = [](double at, int cell) { return at - cell >= -1 && at - cell < 2; };
        EXPECT_TRUE(near(u, i) && near(v, j) && near(w, r))
            << n << ": ours " << i << "," << j << "," << r << ", cv2 " << u << "," << v << "," << w;
    }
}

// The searches against OpenCV's matchTemplate (TM_CCOEFF_NORMED): the same best placement, and
// its score r² agreeing within single-precision rounding of trunc(r² × 30000).

#include "imaging/tests/python_oracle.h"
#include "vision/search/integral_image_correlation.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

// argv[2] number of cases; even cases paste a noise template, odd ones a smooth pattern. Prints
// per case the sizes, the pasted placement, cv2's best placement and its score; writes
// image<i>.raw and template<i>.raw.
const char* kScript = R"(
import sys
import numpy as np
import cv2
out, count = sys.argv[1], int(sys.argv[2])
for case in range(count):
  rng = np.random.default_rng(1000 + case)
  kind = 'noise' if case % 2 == 0 else 'pattern'
  W, H = int(rng.integers(90, 180)), int(rng.integers(70, 140))
  tw, th = int(rng.integers(16, 36)), int(rng.integers(16, 36))
  img = rng.integers(0, 256, size=(H, W), dtype=np.uint8)
  if kind == 'noise':
      tpl = rng.integers(0, 256, size=(th, tw), dtype=np.uint8)
  else:
      y, x = np.mgrid[0:th, 0:tw]
      f = rng.uniform(0.1, 0.3, 2)
      v = 128 + 80 * np.sin(f[0] * x + rng.uniform(0, 6)) * np.cos(f[1] * y) + 40 * x / tw - 30 * y / th
      tpl = np.clip(v + rng.normal(0, 6, v.shape), 0, 255).astype(np.uint8)
  px, py = int(rng.integers(0, W - tw + 1)), int(rng.integers(0, H - th + 1))
  img[py:py + th, px:px + tw] = tpl
  r = cv2.matchTemplate(img, tpl, cv2.TM_CCOEFF_NORMED)
  _, best, _, loc = cv2.minMaxLoc(r)
  img.tofile(out + '/image%d.raw' % case)
  tpl.tofile(out + '/template%d.raw' % case)
  print(W, H, tw, th, px, py, loc[0], loc[1], repr(float(best)))
)";

struct Case {
    int w, h, tw, th, px, py, cx, cy;
    double best;
    std::string image, templ;
};

// Templates from 16 pixels a side: the approximate search cannot tell tiny noise templates from the
// surrounding noise by their low-order moments (the exact search can).
constexpr int kCases = 24;

// All cases from one run of the reference (starting python with cv2 takes seconds).
const std::vector<Case>& Cases() {
    static std::vector<Case> cases = [] {
        std::vector<Case> v;
        CScratchFolder folder;
        std::istringstream in(RunPythonScript(folder, kScript, std::to_string(kCases)));
        for (int i = 0; i < kCases; ++i) {
            Case c;
            if (!(in >> c.w >> c.h >> c.tw >> c.th >> c.px >> c.py >> c.cx >> c.cy >> c.best))
                break;
            c.image = ReadWholeFile(folder.File(("image" + std::to_string(i) + ".raw").c_str()));
            c.templ = ReadWholeFile(folder.File(("template" + std::to_string(i) + ".raw").c_str()));
            if (c.image.size() != size_t(c.w) * c.h || c.templ.size() != size_t(c.tw) * c.th)
                break;
            v.push_back(std::move(c));
        }
        return v;
    }();
    return cases;
}

void Check(CCorrelationAlgorithm& search, const Case& c, int seed) {
    CRowSet image, templ;
    ASSERT_TRUE(MakeRowSetView(reinterpret_cast<const uint8_t*>(c.image.data()), c.w, c.h, c.w, image));
    ASSERT_TRUE(MakeRowSetView(reinterpret_cast<const uint8_t*>(c.templ.data()), c.tw, c.th, c.tw, templ));
    ASSERT_EQ(search.SetTemplate(templ, 1), 0) << seed;
    CZorArray<_IPOINT> p;
    CZorArray<int> s;
    ASSERT_EQ(search.ComputeCandidates(image, p, s, 0.5f, 5, 10), 0) << seed;
    ASSERT_GE(p.GetSize(), 1) << seed;
    EXPECT_EQ(c.cx, c.px) << seed; // the reference finds the pasted copy too
    EXPECT_EQ(p[0].x, c.cx) << seed;
    EXPECT_EQ(p[0].y, c.cy) << seed;
    const int expected = static_cast<int>(c.best * c.best * 30000.0);
    EXPECT_NEAR(s[0], expected, 3) << seed;
}

} // namespace

TEST(CorrelationOpenCv, ExactSearchMatchesMatchTemplate) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    ASSERT_EQ(Cases().size(), size_t(kCases));
    for (int i = 0; i < kCases; ++i) {
        CRectangleAreaCorrelationAlgorithm search(1);
        Check(search, Cases()[i], i);
    }
}

TEST(CorrelationOpenCv, IntegralImageSearchMatchesMatchTemplate) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    ASSERT_EQ(Cases().size(), size_t(kCases));
    for (int i = 0; i < kCases; ++i) {
        CIntegralImageCorrelationAlgorithm search(1, 1, 2);
        Check(search, Cases()[i], i);
    }
}

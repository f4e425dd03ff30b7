// Radix-2 transforms: the packed layout, fixed and floating point against numpy.fft.

#include "vision/transform/fast_transform.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Succeeds only if the interpreter starts and the import works, since either failure gives a
// nonzero status. The output is discarded to keep the test log readable.
bool HaveNumpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// numpy.fft.rfft of each signal, in the packed layout, one line per signal.
std::vector<std::vector<double>> NumpySpectra(const std::vector<std::vector<double>>& signals) {
    // A writable array, because mkstemp replaces the X characters in place with the name it has
    // created.
    char path[] = "/tmp/fft_in_XXXXXX";
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    for (const auto& s : signals) {
        // Seventeen significant digits are enough for a double to survive the trip through text
        // unchanged, so the reference is computed from exactly the same signal.
        for (double v : s)
            std::fprintf(f, "%.17g ", v);
        std::fprintf(f, "\n");
    }
    // Closing flushes the buffered text; Python opens the file by name and would otherwise see
    // only part of it.
    std::fclose(f);
    // The packed layout puts the real parts of elements 0 to N / 2 first, then the negated
    // imaginary parts of 1 to N / 2 - 1. For N = 8 that is 5 + 3 = 8 numbers; the imaginary parts
    // left out are zero for a real signal.
    const std::string cmd = std::string("/usr/bin/python3 -c \"\n"
                                        "import sys, numpy as np\n"
                                        "for line in open(sys.argv[1]):\n"
                                        "    x = np.array([float(v) for v in line.split()])\n"
                                        "    N = len(x); X = np.fft.rfft(x)\n"
                                        "    out = [X[0].real] + [X[k].real for k in range(1, N // 2 + 1)] + "
                                        "[-X[k].imag for k in range(1, N // 2)]\n"
                                        "    print(' '.join(repr(float(v)) for v in out[:N]))\n"
                                        "\" ") +
                            path;
    std::vector<std::vector<double>> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        // The longest line has 4096 numbers of at most about 25 characters with the space, some
        // 100 KB, and fits in 128 KB. A line that did not fit would be split into two rows.
        char line[1 << 17];
        while (std::fgets(line, sizeof line, p)) {
            std::vector<double> row;
            char* s = line;
            char* end = nullptr;
            // strtod leaves end at s when it finds no further number, which ends the loop at the
            // line break.
            for (double v = std::strtod(s, &end); end != s; v = std::strtod(s, &end)) {
                row.push_back(v);
                s = end;
            }
            out.push_back(row);
        }
        pclose(p);
    }
    unlink(path);
    return out;
}

} // namespace

// For 1, 2, 3, 4 the sum is 10, element 1 is -2 + 2i and element 2 is 1 - 2 + 3 - 4 = -2. Packed,
// with the imaginary part negated, this is 10, -2, -2, -2.
TEST(FastTransform, DirectFormulasAndLayout) {
    CFastTransform<int> t4(4);
    const int x[4] = {1, 2, 3, 4};
    int y[4], back[4];
    t4.Forward(y, x);
    EXPECT_EQ(y[0], 10);
    EXPECT_EQ(y[1], -2);
    EXPECT_EQ(y[2], -2);
    EXPECT_EQ(y[3], -2);
    // Inverse and Scale belong together: the signal is compared only after both have run.
    t4.Inverse(back, y);
    t4.Scale(back);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back[i], x[i]);

    // A constant gives element 0 only, exactly, also in fixed point.
    CFastTransform<int> t(128);
    std::vector<int> c(128, 37), s(128);
    t.Forward(s.data(), c.data());
    EXPECT_EQ(s[0], 128 * 37);
    for (int k = 1; k < 128; ++k)
        EXPECT_EQ(s[k], 0) << k;
    // A cosine of period 16 puts its energy in element 8.
    std::vector<int> cosine(128);
    for (int i = 0; i < 128; ++i)
        cosine[i] = static_cast<int>(std::lround(100 * std::cos(2 * M_PI * i / 16)));
    GetSharedFastTransform().Forward(s.data(), cosine.data());
    // Period 16 in 128 samples makes 8 cycles, and an amplitude of 100 gives 100 * 128 / 2 = 6400.
    // The margin of 64 is 1 percent, for the rounded samples and the fixed-point products.
    EXPECT_NEAR(s[8], 6400, 64);
    for (int k = 0; k < 128; ++k) {
        if (k != 8) {
            EXPECT_LE(std::abs(s[k]), 64) << k;
        }
    }
}

// Runs 13 lengths from 1 to 4096 through the double, float and integer versions. The samples are
// whole numbers from 0 to 255, so the three types start from identical values.
TEST(FastTransform, AgreesWithNumpyForEveryPowerOfTwo) {
    REQUIRE_PEER(HaveNumpy(), "python3-numpy missing");
    std::mt19937 rng(30);
    std::uniform_int_distribution<int> level(0, 255);
    std::vector<std::vector<double>> signals;
    for (int N = 1; N <= 4096; N *= 2) {
        std::vector<double> s(N);
        for (double& v : s)
            v = level(rng);
        signals.push_back(s);
    }
    const auto ref = NumpySpectra(signals);
    ASSERT_EQ(ref.size(), signals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        const int N = static_cast<int>(signals[i].size());
        ASSERT_EQ(static_cast<int>(ref[i].size()), N);
        int order = 0;
        // Finds log2(N), the number of radix-2 stages, which the fixed-point bound depends on.
        while ((1 << order) < N)
            ++order;
        CFastTransform<double> td(N);
        CFastTransform<float> tf(N);
        CFastTransform<int> ti(N);
        std::vector<double> xd = signals[i], yd(N), bd(N);
        std::vector<float> xf(xd.begin(), xd.end()), yf(N);
        std::vector<int> xi(xd.begin(), xd.end()), yi(N);
        td.Forward(yd.data(), xd.data());
        tf.Forward(yf.data(), xf.data());
        ti.Forward(yi.data(), xi.data());
        // The floating-point tolerances are relative to the largest reference value, because
        // rounding errors grow with the spectrum; the 1 added below keeps them above zero for a
        // signal of zeros.
        double scale = 0;
        for (double v : ref[i])
            scale = std::max(scale, std::fabs(v));
        // Fixed point: every product is truncated (a unit per stage) and the cosines are
        // truncated to 1/256, an error that grows about linearly with the length for 8-bit
        // signals (N / 16 measured); the bound is well below the spectrum's non-DC magnitudes.
        const double fixedTolerance = 2 * order + N / 8.0 + 2;
        for (int k = 0; k < N; ++k) {
            EXPECT_NEAR(yd[k], ref[i][k], 1e-9 * (scale + 1)) << "N " << N << " k " << k;
            EXPECT_NEAR(yf[k], ref[i][k], 1e-5 * (scale + 1)) << "N " << N << " k " << k;
            // For N = 4096 the bound is 2 * 12 + 512 + 2 = 538, for N = 1 it is 2.125.
            EXPECT_NEAR(yi[k], ref[i][k], fixedTolerance) << "N " << N << " k " << k;
        }
        td.Inverse(bd.data(), yd.data());
        td.Scale(bd.data());
        for (int k = 0; k < N; ++k)
            EXPECT_NEAR(bd[k], xd[k], 1e-9) << "N " << N;
    }
}

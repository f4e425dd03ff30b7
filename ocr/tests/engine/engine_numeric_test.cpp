/*
 * Checks the engine's candidate filters, small numeric routines and minimisers, each against an
 * independent answer. The filters are held to a brute-force pair count, the small routines to
 * values worked by hand, and the normal distribution and minimisers to numbers printed by a scipy
 * script. RandomJob owns the buffers that a FilterJob only points into, so it must outlive each
 * filter call, and a copy needs its pointers set again. The generators have fixed seeds, so a
 * failing round can be repeated. The scipy tests parse printed numbers by position, so script and
 * parsing must change together.
 */
#include "ocr/engine/engine_minimise.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/tests/engine/engine_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace {

// A random filter job over `candidates` positions: per side a table of bytes per offset.
struct RandomJob {
    // Indexed as tests[l][c] and refs[j][c], where c is the candidate's offset. The pointer lists
    // below hold the data() of these inner vectors, so the tables must not grow once the pointers
    // are taken.
    std::vector<std::vector<uint8_t>> tests, refs;
    std::vector<const uint8_t*> testPointers, refPointers;
    std::vector<intptr_t> candidates;
    std::vector<int32_t> counts, histogram;
    std::vector<uint8_t> gather;
    // Holds raw pointers into the vectors above. Copying a RandomJob copies these addresses as
    // they are, so the copy's job still works on the source's buffers until they are reassigned.
    FilterJob job;

    RandomJob(std::mt19937& random, int32_t L, int32_t R, int32_t n, int32_t threshold) {
        // Tests mostly darker than references, so that thresholds cut somewhere in the middle.
        for (int32_t l = 0; l < L; ++l) {
            // Test bytes fall in 0 to 159 and reference bytes in 80 to 255, so only values from 80
            // to 159 can give a pair with test >= reference.
            tests.emplace_back();
            for (int32_t c = 0; c < n; ++c)
                tests.back().push_back(uint8_t(random() % 160));
        }
        for (int32_t j = 0; j < R; ++j) {
            refs.emplace_back();
            for (int32_t c = 0; c < n; ++c)
                refs.back().push_back(uint8_t(80 + random() % 176));
        }
        for (auto& t : tests)
            testPointers.push_back(t.data());
        for (auto& r : refs)
            refPointers.push_back(r.data());
        for (int32_t c = 0; c < n; ++c)
            candidates.push_back(c);
        // A pair count is never negative, so -1 marks an entry that no filter has written.
        counts.assign(size_t(n), -1);
        histogram.assign(256, 0);
        // At least one byte is reserved, so the pointer leads to real storage even for a job with
        // no tests.
        gather.assign(size_t(std::max(L, 1)), 0);
        job.testCount = L;
        job.testTables = testPointers.data();
        job.refCount = R;
        job.refTables = refPointers.data();
        job.candidates = candidates.data();
        job.candidateCount = n;
        job.threshold = threshold;
        job.counts = counts.data();
        job.histogram = histogram.data();
        job.gather = gather.data();
    }
    // The filters compact the candidate list in place and lower candidateCount, so the survivors
    // are the first candidateCount entries and the rest is leftover.
    std::vector<intptr_t> Kept() const {
        return {candidates.begin(), candidates.begin() + job.candidateCount};
    }
    // Runs parallel to Kept(): entry k is the pair count of the k-th survivor, not of offset k.
    std::vector<int32_t> Counts() const { return {counts.begin(), counts.begin() + job.candidateCount}; }
    // The number of pairs with test >= reference, straight from the definition.
    int32_t PairCount(int32_t c) const {
        // Here c is an offset into the tables, not an index into the candidate list, so the answer
        // stays the same after a filter has shortened that list. Ties count: tests 100 and 80
        // against reference 80 give 2.
        int32_t count = 0;
        for (const auto& r : refs)
            for (const auto& t : tests)
                count += t[size_t(c)] >= r[size_t(c)];
        return count;
    }
};

// Despite its name this is a shifted cosh with a slope. Its minimum is where sinh(x - 1.3) = -0.2,
// at x of about 1.1013. The script in the minimiser test repeats the same formula, and both must
// stay equal. Returning 1 means the evaluation succeeded.
int Quadratic1D(double x, double* value, void*) {
    *value = std::cosh(x - 1.3) + 0.2 * x;
    return 1;
}
// The exact derivative of Quadratic1D; a change to one needs the same change in the other.
int Quadratic1DSlope(double x, double* value, void*) {
    *value = std::sinh(x - 1.3) + 0.2;
    return 1;
}
// The minimum is 0 at (1, 1), at the end of a narrow curved valley along x1 = x0 * x0, which makes
// it a hard case for a minimiser.
int Rosenbrock(const double* x, int32_t, double* value, void*) {
    *value = 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2);
    return 1;
}
// The partial derivatives of Rosenbrock. At the start point (-1.2, 1) the inner term is 1 - 1.44 =
// -0.44, giving g = (-215.6, -88).
int RosenbrockGradient(const double* x, int32_t, double* g, void*) {
    g[0] = -400.0 * x[0] * (x[1] - x[0] * x[0]) - 2.0 * (1.0 - x[0]);
    g[1] = 200.0 * (x[1] - x[0] * x[0]);
    return 1;
}
// Reports failure and leaves the value unwritten, to show that the minimisers pass a failed
// evaluation on to their caller.
int Failing(double, double*, void*) {
    return 0;
}

} // namespace

TEST(EngineFilters, AllFormsKeepTheSameCandidatesAndCounts) {
    std::mt19937 random(21);
    for (int round = 0; round < 60; ++round) {
        const int32_t L = 1 + int32_t(random() % 20), R = 1 + int32_t(random() % 20), n = 200;
        // The threshold runs from 0 to half the number of pairs: 20 by 20 tables allow 0 to 200,
        // and 1 by 1 allows only 0.
        const int32_t threshold = int32_t(random() % (L * R / 2 + 1));
        RandomJob a(random, L, R, n, threshold);
        RandomJob b = a, c = a, d = a;
        // Without this step b, c and d would filter a's candidate list again and write into a's
        // buffers. The test and reference tables stay shared, which works because a lives as long
        // as the copies.
        for (RandomJob* job : {&a, &b, &c, &d}) {
            job->job.candidates = job->candidates.data();
            job->job.counts = job->counts.data();
            job->job.histogram = job->histogram.data();
            job->job.gather = job->gather.data();
        }
        FilterCandidates(&a.job);
        FilterCandidatesCounted(&b.job);
        FilterCandidatesHistogram(&c.job);
        FilterCandidatesHistogramCounted(&d.job);
        std::vector<intptr_t> expected;
        std::vector<int32_t> expectedCounts;
        // PairCount reads the tables only, so it can be asked after a's list was compacted. The
        // expected list ascends, so the filters must also keep the candidates' order.
        for (int32_t k = 0; k < n; ++k)
            if (a.PairCount(k) <= threshold) {
                expected.push_back(k);
                expectedCounts.push_back(a.PairCount(k));
            }
        ASSERT_EQ(a.Kept(), expected) << round;
        ASSERT_EQ(b.Kept(), expected) << round;
        ASSERT_EQ(c.Kept(), expected) << round;
        ASSERT_EQ(d.Kept(), expected) << round;
        // Just the two counted forms are held to exact counts; for the other two only the
        // surviving list is compared.
        ASSERT_EQ(b.Counts(), expectedCounts) << round;
        ASSERT_EQ(d.Counts(), expectedCounts) << round;
    }
}

TEST(EngineFilters, DispatchByProbeCountAndKind) {
    std::mt19937 random(4);
    RandomJob job(random, 6, 4, 50, 0);
    // Threshold 0 keeps exactly the origins where every test value is below every reference.
    ASSERT_EQ(RunCountedFilter(&job.job, 10, 1, nullptr), 0);
    for (intptr_t c : job.Kept())
        for (const auto& t : job.tests)
            for (const auto& r : job.refs)
                ASSERT_LT(t[size_t(c)], r[size_t(c)]);
    // A zero here also shows that the filter wrote the entry, since the fill value was -1.
    for (int32_t count : job.Counts())
        EXPECT_EQ(count, 0);

    // With no tests the dispatcher answers -1 and leaves the list at its full 50 entries instead
    // of treating each candidate as a match.
    RandomJob empty(random, 0, 4, 50, 3);
    EXPECT_EQ(RunFilter(&empty.job, 10, 1, nullptr), -1);
    EXPECT_EQ(empty.job.candidateCount, 50);
    // Twelve tests exceed the 10 passed as second argument. The refused kinds come first because
    // kind 2 really filters and would shorten the list that the check for 50 relies on.
    RandomJob large(random, 12, 4, 50, 3);
    EXPECT_EQ(RunFilter(&large.job, 10, 4, nullptr), -1) << "method 4 has no histogram form";
    EXPECT_EQ(large.job.candidateCount, 50);
    EXPECT_EQ(RunFilter(&large.job, 10, 5, nullptr), -1);
    EXPECT_EQ(RunFilter(&large.job, 10, 2, nullptr), 0);

    // Kind 3 uses the caller's routine for small tests, else the pairwise form with the same result.
    static int customCalls;
    // The variable is static so that the lambda below can use it without a capture and still
    // convert to a plain function pointer. It is reset because a static keeps its value when the
    // test is repeated in one process.
    customCalls = 0;
    RandomJob small(random, 5, 5, 40, 6);
    RandomJob same = small;
    // Gives the copy its own candidate list, so the two runs do not shorten the same one.
    same.job.candidates = same.candidates.data();
    same.job.gather = same.gather.data();
    // The routine returns 1 on its first call while RunFilter answers 0, so the routine's result
    // is not handed through.
    EXPECT_EQ(RunFilter(&small.job, 10, 3, [](FilterJob*) { return ++customCalls; }), 0);
    EXPECT_EQ(customCalls, 1);
    EXPECT_EQ(RunFilter(&same.job, 10, 3, nullptr), 0);
    // There are 25 pairs per offset and at most 6 may count, so a list still at 40 would mean that
    // nothing was filtered.
    EXPECT_LT(same.job.candidateCount, 40);
    for (intptr_t c : same.Kept())
        EXPECT_LE(same.PairCount(int32_t(c)), 6);
}

TEST(EngineNumeric, SmallRoutines) {
    const int32_t odd[] = {3, 1, 2}, even[] = {1, 2, 3, 4};
    EXPECT_EQ(MedianInt(odd, 3), 2);
    // With an even count the lower of the two middle values is returned, not their mean: 2 for {1,
    // 2, 3, 4}.
    EXPECT_EQ(MedianInt(even, 4), 2);
    const float floats[] = {5.5f, -1.0f, 2.5f, 2.5f, 9.0f};
    EXPECT_EQ(MedianFloat(floats, 5), 2.5f);
    EXPECT_EQ(MeanFloat(floats, 0), 0.0f);
    // Zero gives the same answer as 1, so a caller that must tell them apart has to test for zero
    // itself.
    EXPECT_EQ(HighestSetBit(0), 0);
    EXPECT_EQ(HighestSetBit(1), 0);
    EXPECT_EQ(HighestSetBit(0x80000000u), 31);
    EXPECT_EQ(HighestSetBit(0x00012345u), 16);
    // Halves round away from zero, on both sides.
    EXPECT_EQ(RoundToInt(2.5), 3);
    EXPECT_EQ(RoundToInt(-2.5), -3);
    EXPECT_EQ(FloorToInt(-0.5), -1);
    // A value beyond the int32 range is clamped to the limit.
    EXPECT_EQ(CeilToInt(1e30), INT32_MAX);

    float slope = 0, intercept = 0;
    // All x are equal, so the line is vertical and has no finite slope; the routine answers with
    // the fixed value 1000.
    const float x[] = {2, 2, 2}, y[] = {1, 5, 9};
    FitLineFloat(x, y, 3, &slope, &intercept);
    EXPECT_EQ(slope, 1000.0f);
    const int32_t xi[] = {0, 1, 2, 3}, yi[] = {1, 3, 5, 7};
    FitLineInt(xi, yi, 4, &slope, &intercept);
    EXPECT_FLOAT_EQ(slope, 2.0f);
    EXPECT_FLOAT_EQ(intercept, 1.0f);

    // cy is exactly 2 * cx + 1, so a real correlation must be 1. The 0 answers for a last argument
    // of 0 or 4 therefore come from the argument and not from the data.
    const float cx[] = {1, 2, 3, 4}, cy[] = {3, 5, 7, 9};
    float work[4];
    EXPECT_NEAR(CorrelateSeries(4, cx, cy, work, 2), 1.0f, 1e-6);
    EXPECT_EQ(CorrelateSeries(4, cx, cy, work, 0), 0.0f);
    EXPECT_EQ(CorrelateSeries(4, cx, cy, work, 4), 0.0f);

    // Labelled 1 all above labelled 0: 1.0, with few values (pairwise) and with many (histogram).
    for (const int32_t n : {10, 300}) {
        std::vector<uint8_t> values(static_cast<size_t>(n));
        std::vector<int32_t> labels(static_cast<size_t>(n));
        // Odd positions get label 1 and values of 151 to 249, even ones label 0 and values of 0 to
        // 98. The groups never overlap, and 249 still fits a byte.
        for (int32_t i = 0; i < n; ++i) {
            labels[size_t(i)] = i % 2;
            values[size_t(i)] = uint8_t(i % 2 ? 150 + i % 100 : i % 100);
        }
        EXPECT_FLOAT_EQ(RankSeparation(n, values.data(), labels.data()), 1.0f) << n;
        // Swapping the labels puts each labelled 1 below each labelled 0, which must turn the
        // sign.
        for (auto& l : labels)
            l = 1 - l;
        EXPECT_FLOAT_EQ(RankSeparation(n, values.data(), labels.data()), -1.0f) << n;
    }

    // One step from seed 1 stores 15625 and returns it divided by 2 to the power 26, about
    // 0.000233.
    int32_t seed = 1;
    EXPECT_FLOAT_EQ(NextRandom(&seed), float(15625.0 / 67108864.0));
    EXPECT_EQ(seed, 15625);

    std::mt19937 random(8);
    std::vector<int32_t> data(101);
    for (auto& v : data)
        v = int32_t(random() % 1000);
    std::vector<int32_t> sorted = data;
    std::sort(sorted.begin(), sorted.end());
    // SelectKth sees only indices and an opaque context, so ordering and moving go through these
    // two callbacks.
    auto compare = [](void* c, int32_t i, int32_t j) {
        auto& d = *static_cast<std::vector<int32_t>*>(c);
        return d[size_t(i)] < d[size_t(j)] ? -1 : d[size_t(i)] > d[size_t(j)] ? 1 : 0;
    };
    auto swap = [](void* c, int32_t i, int32_t j) {
        auto& d = *static_cast<std::vector<int32_t>*>(c);
        std::swap(d[size_t(i)], d[size_t(j)]);
    };
    // k counts from 1 but the returned index from 0. Each call reorders data without changing its
    // contents, so the sorted copy stays valid, and comparing values rather than positions allows
    // for duplicates.
    for (const int32_t k : {1, 17, 51, 101}) {
        const int32_t at = SelectKth(&data, k, 101, compare, swap);
        EXPECT_EQ(at, k - 1);
        EXPECT_EQ(data[size_t(at)], sorted[size_t(k - 1)]);
    }
    // A k outside 1 to 101 answers 0, which is also the answer for k = 1, so the range has to be
    // checked by the caller.
    EXPECT_EQ(SelectKth(&data, 0, 101, compare, swap), 0);
    EXPECT_EQ(SelectKth(&data, 102, 101, compare, swap), 0);
}

TEST(EngineNumeric, NormalCdfAgreesWithScipy) {
    EXPECT_NEAR(NormalCdf(0), 0.5, 1e-5);
    // Far out in the tails the result is exactly 1 or 0, so these compare without a tolerance.
    EXPECT_EQ(NormalCdf(12), 1.0);
    EXPECT_EQ(NormalCdf(-10), 0.0);
    REQUIRE_PEER(HavePython("scipy.stats"), "python3-scipy missing");
    EngineScratch scratch;
    // The points are -10 to 10 in steps of one eighth. Eighths are exact in binary, so the x read
    // back from the text is the x that scipy used.
    const std::string out = RunPython(scratch, R"(
from scipy.stats import norm
for k in range(-80, 81):
    print(k / 8.0, repr(float(norm.cdf(k / 8.0))))
)");
    std::istringstream in(out);
    double x, reference;
    int lines = 0;
    while (in >> x >> reference) {
        // The three-term approximation is good to about 1e-5 (its published bound, rounded).
        EXPECT_NEAR(NormalCdf(x), reference, 1.2e-5) << x;
        ++lines;
    }
    // The loop ends quietly at the first text it cannot parse, so only this count reveals a failed
    // or cut-off script.
    EXPECT_EQ(lines, 161) << out;
}

TEST(EngineMinimise, MinimaAgreeWithScipy) {
    REQUIRE_PEER(HavePython("scipy.optimize"), "python3-scipy missing");
    EngineScratch scratch;
    const std::string out = RunPython(scratch, R"(
import numpy as np
from scipy import optimize
f = lambda x: np.cosh(x - 1.3) + 0.2 * x
print(repr(float(optimize.brent(f, brack=(0, 1), tol=1e-8))))
print(repr(float(optimize.golden(f, brack=(0, 1), tol=1e-8))))
rosen = optimize.rosen
for method in ('Powell', 'CG', 'Nelder-Mead'):
    options = {'xatol': 1e-8, 'fatol': 1e-12, 'maxiter': 20000} if method == 'Nelder-Mead' else None
    r = optimize.minimize(rosen, [-1.2, 1.0], method=method, options=options)
    print(repr(float(r.x[0])), repr(float(r.x[1])))
)");
    std::istringstream in(out);
    double brent = 0, golden = 0;
    ASSERT_TRUE(in >> brent >> golden) << out;
    // Rows follow the script's method loop: 0 is Powell, 1 is CG and 2 is Nelder-Mead.
    double scipyPoints[3][2];
    for (auto& p : scipyPoints)
        ASSERT_TRUE(in >> p[0] >> p[1]) << out;

    MinBracket bracket;
    // The minimum near 1.1 lies outside the starting interval from 0 to 1, so the search has to
    // step beyond b before fb is below both ends.
    bracket.a = 0;
    bracket.b = 1;
    ASSERT_EQ(BracketMinimum(Quadratic1D, nullptr, &bracket), 1);
    EXPECT_LT(bracket.fb, bracket.fa);
    EXPECT_LT(bracket.fb, bracket.fc);
    double xmin = 0, fmin = 0;
    ASSERT_EQ(BrentsMethod(Quadratic1D, nullptr, bracket, 1e-8, &xmin, &fmin), 1);
    EXPECT_NEAR(xmin, brent, 1e-6);
    ASSERT_EQ(GoldenSection(Quadratic1D, nullptr, bracket, 1e-8, &xmin, &fmin), 1);
    EXPECT_NEAR(xmin, golden, 1e-6);
    ASSERT_EQ(
        BrentMinimiseWithDerivative(Quadratic1D, Quadratic1DSlope, nullptr, bracket, 1e-8, &xmin, &fmin), 1);
    EXPECT_NEAR(xmin, brent, 1e-6);
    // The bracket is a good one, so the 0 can only come from the failing function.
    EXPECT_EQ(BrentsMethod(Failing, nullptr, bracket, 1e-8, &xmin, &fmin), 0);
    MinBracket failing;
    EXPECT_EQ(BracketMinimum(Failing, nullptr, &failing), 0);

    // Rosenbrock from (-1.2, 1): each multi-dimensional minimiser lands where scipy's do.
    int32_t count = 0;
    // The minimisers move p to the minimum in place, so the start point is restored before each
    // next one. Otherwise it would begin at the solution and prove nothing.
    double p[2] = {-1.2, 1.0};
    ASSERT_EQ(ConjugateGradient(Rosenbrock, RosenbrockGradient, nullptr, 2, p, 1e-12, &count, &fmin), 1);
    EXPECT_NEAR(p[0], scipyPoints[1][0], 1e-3);
    EXPECT_NEAR(p[1], scipyPoints[1][1], 1e-3);
    // The starting directions are the two unit vectors, so the first searches run along the axes.
    double directions[4] = {1, 0, 0, 1};
    p[0] = -1.2;
    p[1] = 1.0;
    ASSERT_EQ(DirectionSet(Rosenbrock, nullptr, 2, p, directions, 1e-12, &count, &fmin), 1);
    EXPECT_NEAR(p[0], scipyPoints[0][0], 1e-3);
    EXPECT_NEAR(p[1], scipyPoints[0][1], 1e-3);
    p[0] = -1.2;
    p[1] = 1.0;
    ASSERT_EQ(DownhillSimplex(Rosenbrock, nullptr, 2, p, 0.1, 1e-14, &count, &fmin), 1);
    EXPECT_NEAR(p[0], scipyPoints[2][0], 1e-3);
    EXPECT_NEAR(p[1], scipyPoints[2][1], 1e-3);
    EXPECT_LE(count, 5000);
    p[0] = -1.2;
    p[1] = 1.0;
    // Pattern search has no scipy twin in the script and is held to the Nelder-Mead point with
    // wider tolerances. Near (1, 1) the valley follows x1 = x0 * x0, so an error in x0 shows up
    // about twice as large in x1.
    ASSERT_EQ(PatternSearch(Rosenbrock, nullptr, 2, p, 0.5, 0.5, 1e-7, &count, &fmin), 1);
    EXPECT_NEAR(p[0], scipyPoints[2][0], 2e-3);
    EXPECT_NEAR(p[1], scipyPoints[2][1], 4e-3);
}

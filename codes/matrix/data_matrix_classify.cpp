// Module classification, orientation and learning: the module threshold and the print figures,
// the border ring's score in each rotation, the neighbourhood classification of module values,
// the choice of warp resolution, and the warp-binarise-decode attempt over the trials.
#include "codes/matrix/data_matrix_find.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "imaging/pixel/histogram.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Sizes the pixel block read at a module's centre. Callers start it at (step - side) / 2, so step
// 5 gives side 3 at offset 1 and step 4 gives side 2 at offset 1, both exactly centred.
int BlockSideOf(int step) {
    return step == 1 || step == 3 ? 1 : step == 5 || step == 7 ? 3 : 2;
}

float Distance(const ProbePoint& a, const ProbePoint& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The ring of a columns x rows matrix, clockwise from (0, 0).
template <class F> void ForRing(int columns, int rows, F&& f) {
    // Each side stops one module short and leaves its last corner to the next side, so no corner
    // is visited twice. A 10 x 10 matrix makes 4 * 9 = 36 calls, and n is the clockwise index that
    // ScoreBorderRotations relies on.
    int n = 0;
    for (int c = 0; c < columns - 1; ++c)
        f(n++, 0, c);
    for (int r = 0; r < rows - 1; ++r)
        f(n++, r, columns - 1);
    for (int c = columns - 1; c > 0; --c)
        f(n++, rows - 1, c);
    for (int r = rows - 1; r > 0; --r)
        f(n++, r, 0);
}

} // namespace

// Takes the rounded mean of the darkest tenth and of the brightest tenth of the pixels, and
// returns their difference as a percentage of 255. Fewer than ten pixels leave the dark tenth
// empty and give 0.
float ComputeSymbolContrast(const int32_t h[256]) {
    long long N = 0;
    for (int v = 0; v < 256; ++v)
        N += h[v];
    const long long tenth = N / 10, brightCount = N - 9 * N / 10;
    long long darkSum = 0, darkCount = 0;
    for (int v = 0; v < 256 && darkCount < tenth; ++v) {
        // The last bin is taken only in part, so that exactly a tenth of the pixels enters the
        // mean however full that bin is.
        const long long take = std::min<long long>(h[v], tenth - darkCount);
        darkSum += take * v;
        darkCount += take;
    }
    long long brightSum = 0, got = 0;
    for (int v = 255; v >= 0 && got < brightCount; --v) {
        const long long take = std::min<long long>(h[v], brightCount - got);
        brightSum += take * v;
        got += take;
    }
    if (darkCount == 0 || got == 0)
        return 0.0f;
    const long long dark = (darkSum + darkCount / 2) / darkCount, bright = (brightSum + got / 2) / got;
    return static_cast<float>((bright - dark) * 100.0 / 255.0);
}

// Finds the threshold from the share of dark pixels a symbol should have, not from histogram
// peaks. It also overwrites classContrast and m_current.symbolContrast, so both describe the
// latest call.
int CDataMatrixFind::ComputeModuleThreshold(bool dol, int c, int r, int e) {
    int32_t h[256];
    HistogramOfRect(h, WorkImage(), c * e, r * e, c * e);
    const int N = c * r * e * e;
    // The border holds more foreground than background, which moves the expected split off the
    // middle. For 10 x 10 modules with e = 2, N is 400 and E is 68, so 234 pixels should be dark
    // when dol is set and 166 when it is not.
    const int E = e * e * (c + r - 3);
    const int half = dol ? (N + E) / 2 : (N - E) / 2;
    // A tenth of the pixels is left out on each side of the split, since blurred edges blend
    // there. In the 400 pixel example with dol set, the targets are 194 from the dark end and 126
    // from the bright end.
    const int lowTarget = half - N / 10, highTarget = N - half - N / 10;
    int i = 0, j = 255, running = 0;
    for (int v = 0; v < 256; ++v) {
        running += h[v];
        if (running >= lowTarget) {
            i = v + 1;
            break;
        }
    }
    running = 0;
    for (int v = 255; v >= 0; --v) {
        running += h[v];
        if (running >= highTarget) {
            j = v - 1;
            break;
        }
    }
    // A flat image of value v gives i = v + 1 and j = v - 1, so the threshold is v itself.
    const int threshold = (i + j) / 2;
    int l = 0, o = threshold < 256 ? threshold : 255;
    for (int v = 0; v < threshold && v < 256; ++v)
        if (h[v] > h[l])
            l = v;
    for (int v = std::max(threshold, 0); v < 256; ++v)
        if (h[v] > h[o])
            o = v;
    // The contrast is the distance between the fullest bin below the threshold and the fullest one
    // from it upwards, as a percentage of 256.
    classContrast = (o - l) * 100 / 256;
    m_current.symbolContrast = ComputeSymbolContrast(h);
    return threshold;
}

// Rotation f means that the alternating half of the ring starts at corner f and the solid half at
// the opposite corner. On entry rotation is only a flag: zero scores orientation 0 alone, anything
// else scores all four. On return it holds 0 to 3, and the result is a percentage.
int CDataMatrixFind::ScoreBorderRotations(int a, int b, int& rotation, const uint8_t* ring) const {
    const int H = a + b - 2;
    if (H <= 0)
        return 0;
    // The ring twice over, so that every side's pairs read on past its end.
    std::vector<uint8_t> doubled(static_cast<size_t>(4 * H + 2), 0);
    for (int i = 0; i < 2 * H; ++i)
        doubled[i] = doubled[i + 2 * H] = ring[i];
    const int starts[4] = {0, a - 1, a + b - 2, 2 * a + b - 3};
    long long score[4] = {0, 0, 0, 0};
    const bool all = rotation != 0;
    // Corners 0 and 2 come first because together they complete the score of orientation 0, which
    // lets the short search stop after two passes.
    const int order[4] = {0, 2, 1, 3};
    for (int n = 0; n < (all ? 4 : 2); ++n) {
        const int f = order[n];
        long long E = 0, O = 0;
        for (int p = 0; p < (H + 1) / 2; ++p) {
            E += doubled[starts[f] + 2 * p];
            O += doubled[starts[f] + 2 * p + 1];
        }
        // The H modules from this corner are judged twice: as the alternating half for f, and as
        // the solid half for the opposite orientation. A perfect 10 x 10 ring has H = 18 and gets
        // 9 + 9 + 18 = 36, which is 100 percent. A blank ring still gets 9, or 25 percent, and a
        // fully set one 75, so minBorderScore has to be read against those floors.
        score[f] += H / 2 + E - O;
        score[(f + 2) % 4] += E + O;
    }
    int best = 0;
    for (int f = 1; f < (all ? 4 : 1); ++f)
        if (score[f] > score[best])
            best = f;
    rotation = score[best] > 0 ? best : 0;
    const long long s = score[rotation];
    return static_cast<int>((s * 100 + H) / (2 * H));
}

int CDataMatrixFind::FindRotationUsingBorderPixels(const uint8_t* bits, int columns, int rows,
                                                   int& rotation) const {
    const int L = 2 * (columns + rows) - 4;
    std::vector<uint8_t> ring(static_cast<size_t>(L > 0 ? L : 1));
    ForRing(columns, rows, [&](int n, int r, int c) { ring[n] = bits[r * columns + c] ? 1 : 0; });
    // Here the score is simply the share of set modules. Such a ring says nothing about direction,
    // so the rotation is fixed at 2 whatever the caller passed in.
    if (symbology == 2) {
        rotation = 2;
        int set = 0;
        for (uint8_t v : ring)
            set += v;
        return L > 0 ? (set * 100 + L / 2) / L : 0;
    }
    return ScoreBorderRotations(columns, rows, rotation, ring.data());
}

// Writes only the ring cells of the bit matrix, at their full c x r positions, and scores them.
// EncodeMatrix later reuses the same buffer for the packed interior, so the border must be scored
// first.
int CDataMatrixFind::EncodeMatrixBorder(bool dol, int T, int s, int& rotation) {
    const int c = m_current.columns, r = m_current.rows, k = BlockSideOf(s), o = (s - k) / 2;
    // The number of bright pixels that makes a block bright: 1 of 1, 2 of 4 or 5 of 9. A tied
    // block of four therefore counts as bright in either polarity. EncodeMatrix must use the same
    // rule, or border and interior would be read differently.
    const int level = dol ? T + 1 : T, half = k * k > 2 ? (k * k + 1) / 2 : 1, pitch = c * s;
    uint8_t* bits = BitMatrix();
    ForRing(c, r, [&](int, int row, int col) {
        const int n = CountBrightPixels(
            WorkImage() + static_cast<ptrdiff_t>(row * s + o) * pitch + col * s + o, k, pitch, level);
        bits[row * c + col] = dol ? n < half : n >= half;
    });
    return FindRotationUsingBorderPixels(bits, c, r, rotation);
}

// Reads the modules inside the one-module border and packs them without gaps, turned so that the
// orientation found by the border score becomes upright. The scratch copy keeps the unturned
// layout that the four orders below read from.
void CDataMatrixFind::EncodeMatrix(int t, int T, int s, bool dol) {
    const int c = m_current.columns, r = m_current.rows, k = BlockSideOf(s), o = (s - k) / 2;
    const int level = dol ? T + 1 : T, half = k * k > 2 ? (k * k + 1) / 2 : 1, pitch = c * s;
    const int W = c - 2, Hh = r - 2;
    std::vector<uint8_t> scratch(static_cast<size_t>(std::max(W * Hh, 1)));
    for (int row = 1; row <= Hh; ++row)
        for (int col = 1; col <= W; ++col) {
            const int n = CountBrightPixels(
                WorkImage() + static_cast<ptrdiff_t>(row * s + o) * pitch + col * s + o, k, pitch, level);
            scratch[(row - 1) * W + (col - 1)] = dol ? n < half : n >= half;
        }
    uint8_t* bits = BitMatrix();
    int out = 0;
    switch (t & 3) {
    case 0:
        for (int i = 0; i < W * Hh; ++i)
            bits[out++] = scratch[i];
        break;
    case 1:
        // The right-hand column, read downwards, becomes the first output row. With an 8 x 8
        // interior the output starts with scratch[7] and scratch[15].
        for (int col = W - 1; col >= 0; --col)
            for (int row = 0; row < Hh; ++row)
                bits[out++] = scratch[row * W + col];
        break;
    case 2:
        for (int i = W * Hh - 1; i >= 0; --i)
            bits[out++] = scratch[i];
        break;
    default:
        // The left-hand column, read upwards, becomes the first output row. With an 8 x 8 interior
        // the output starts with scratch[56] and scratch[48].
        for (int col = 0; col < W; ++col)
            for (int row = Hh - 1; row >= 0; --row)
                bits[out++] = scratch[row * W + col];
        break;
    }
}

// Decides each module by comparing it with its neighbours, which copes with uneven lighting better
// than one threshold. With w above 0 only the outer w modules are classified and the other bits
// keep their old values. A negative T turns off the threshold shortcut. The bits come out unturned
// and with the border included.
void CDataMatrixFind::ClassifyModules(int w, int T, bool dol) {
    const int c = m_current.columns, r = m_current.rows;
    const uint8_t* v = ModuleValues();
    uint8_t* bits = BitMatrix();
    // In these names background is the bit for a bright module and foreground the bit for a dark
    // one. They swap with the polarity, so a printed module is 1 either way.
    const uint8_t background = dol ? 0 : 1, foreground = dol ? 1 : 0;
    int hi = 256, lo = -1;
    if (T >= 0) {
        // Modules a sixth or more away from T are decided outright: T = 120 gives 140 and 100. The
        // caps at 245 and 10 keep both shortcuts within reach of very bright or very dark modules.
        hi = T + T / 6;
        if (hi >= 256)
            hi = 245;
        lo = std::max(T - T / 6, 10);
    }
    long long modulation = 0;
    int tested = 0;
    for (int row = 0; row < r; ++row)
        for (int col = 0; col < c; ++col) {
            const bool inRing = w > 0;
            if (w > 0 && row >= w && row < r - w && col >= w && col < c - w)
                continue;
            const int d = v[row * c + col];
            if (w == 0 && T >= 0) {
                if (d >= hi) {
                    bits[row * c + col] = background;
                    continue;
                }
                if (d <= lo) {
                    bits[row * c + col] = foreground;
                    continue;
                }
            }
            // h is the most by which a neighbour is brighter, l the most by which one is darker
            // (zero or negative), and g the sum of the differences. Neighbours outside the matrix
            // are skipped.
            int h = 0, l = 0, g = 0;
            auto add = [&](int dr, int dc) {
                const int rr = row + dr, cc = col + dc;
                if (rr < 0 || rr >= r || cc < 0 || cc >= c)
                    return;
                const int diff = v[rr * c + cc] - d;
                h = std::max(h, diff);
                l = std::min(l, diff);
                g += diff;
            };
            add(-1, 0), add(1, 0), add(0, -1), add(0, 1);
            // The search widens only while the surroundings look flat. A value of 100 allows a
            // difference of 25 among the four direct neighbours, then 12 once the diagonals are
            // in, before the outer 5 x 5 ring is added. Border modules always use the full 5 x 5
            // area.
            const int e = std::max(25 * d / 100, 10);
            if (inRing || (h <= e && l >= -e)) {
                add(-1, -1), add(-1, 1), add(1, -1), add(1, 1);
                const int u = e < 20 ? 10 : e / 2;
                if (inRing || (h <= u && l >= -u))
                    for (int dr = -2; dr <= 2; ++dr)
                        for (int dc = -2; dc <= 2; ++dc)
                            if (std::abs(dr) == 2 || std::abs(dc) == 2)
                                add(dr, dc);
            }
            // A module whose strongest contrast is against a darker neighbour is bright. With
            // differences of +80 and -10 it is dark. On a tie the sum decides, and a wholly flat
            // area counts as bright.
            bits[row * c + col] = (-l > h || (-l == h && g <= 0)) ? background : foreground;
            modulation += std::max(h, -l);
            ++tested;
        }
    // The mean strongest difference, scaled so that 64 grey levels make 100. Modules settled by
    // the threshold shortcut do not count, and if none is left the result is 0.
    classContrast = tested > 0 ? static_cast<int32_t>(modulation / tested * 100 / 64) : 0;
}

bool CDataMatrixFind::ScoreBorder(CDMQuad& inset, CDMQuad& found, int32_t& score, int32_t& rotation,
                                  int step) {
    const int c = m_current.columns, r = m_current.rows;
    // Classifying the outermost modules looks two modules further in, so values are needed three
    // modules deep; the rest of the interior plays no part in this score.
    if (!Warp(WarpKindFor(), WorkImage(), inset, c, r, step, 3))
        return false;
    SampleModulesMean(ModuleValues(), WorkImage(), c, r, 3, step);
    ClassifyModules(1, -1, darkOnLight != 0);
    int rot = rotation;
    score = FindRotationUsingBorderPixels(BitMatrix(), c, r, rot);
    rotation = rot;
    m_current.level = level;
    m_current.windowStart = windowStart;
    m_current.windowEnd = windowEnd;
    // The score and rotation are already stored here, so the caller can still compare a failed
    // trial. The quads are turned only on success, and always together so that their corners keep
    // matching.
    if (score < minBorderScore)
        return false;
    inset.Rotate(rotation);
    found.Rotate(rotation);
    // In a rectangle the side between corners 0 and 1 should be the longer one, so both quads get
    // one more turn when it is not.
    if (c != r &&
        Distance(inset.corners[1], inset.corners[2]) > Distance(inset.corners[0], inset.corners[1]) &&
        mirrorMode != 1) {
        inset.Rotate(1);
        found.Rotate(1);
    }
    return true;
}

// Scores the border at each candidate step and sets count to how many leading trials are worth
// decoding. The trials keep their order, so the best one is not necessarily tried first.
bool CDataMatrixFind::LearnMatrixParams(Trial trials[3], int& count) {
    const int fixed[1] = {samplingStep};
    const int defaults[3] = {3, 1, 5};
    const int* steps = samplingStep >= 1 ? fixed : defaults;
    const int n = samplingStep >= 1 ? 1 : 3;
    int best = -1, bestModulation = -1;
    for (int i = 0; i < n; ++i) {
        Trial& t = trials[i];
        t.step = steps[i];
        m_current.quad.Inset(t.inset, t.step, m_current.rows, m_current.columns);
        t.found = m_current.quad;
        t.rotation = 0;
        t.score = -1;
        ScoreBorder(t.inset, t.found, t.score, t.rotation, t.step);
        // Better contrast may outweigh a slightly lower score: after a trial with score 90 and
        // contrast 50, one with 87 and 60 takes the lead, but one with 85 and 60 does not.
        if (best < 0 || t.score > trials[best].score ||
            (classContrast > bestModulation && t.score >= trials[best].score - 4)) {
            best = i;
            bestModulation = classContrast;
        }
    }
    if (best < 0 || trials[best].score < minBorderScore) {
        count = 0;
        return false;
    }
    // Step 5 is costlier to warp and is decoded only if it scored best; otherwise steps 3 and 1
    // are tried.
    count = n == 1 ? 1 : best == 2 ? 3 : 2;
    return true;
}

// Counts bright pixels in the top row and the last column, which alternate in an upright symbol
// and should be half bright. Whole modules are counted, not centre blocks, because growth shows at
// the edges. With c = 10 and s = 5, 125 bright pixels of 250 give 0 and 150 give about 0.67. The
// figure with the larger magnitude is returned, sign included.
float CDataMatrixFind::ComputePrintGrowth(bool dol, int T, int s) {
    const int c = m_current.columns, r = m_current.rows, pitch = c * s, level = dol ? T + 1 : T;
    long long A = 0, B = 0;
    for (int col = 0; col < c; ++col)
        A += CountBrightPixels(WorkImage() + col * s, s, pitch, level);
    for (int row = 0; row < r; ++row)
        B += CountBrightPixels(WorkImage() + static_cast<ptrdiff_t>(row * s) * pitch + (c - 1) * s, s, pitch,
                               level);
    const long long s2 = static_cast<long long>(s) * s;
    const float x = static_cast<float>((2 * A - s2 * c) * 10) / static_cast<float>(3 * s2 * c);
    const float y = static_cast<float>((2 * B - s2 * r) * 10) / static_cast<float>(3 * s2 * r);
    return std::fabs(y) >= std::fabs(x) ? y : x;
}

bool CDataMatrixFind::WarpAndDecode(bool retry) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CDataMatrixFind::WarpAndDecode");
    CTimingScope timing(statistic);
    decoded = 0;
    if (!CheckCorners() || !SquareGridCanPass() || !RectangleGridCanPass() || !GetMatrixSize())
        return false;
    Trial trials[3];
    int count = 0;
    if (!LearnMatrixParams(trials, count))
        return false;
    const int c = m_current.columns, r = m_current.rows;
    const bool dol = darkOnLight != 0;
    int lastBlock = 0, threshold = 0, successStep = 0;
    for (int t = 0; t < count && !decoded; ++t) {
        Trial& trial = trials[t];
        if (!Warp(WarpKindFor(), WorkImage(), trial.inset, c, r, trial.step))
            continue;
        lastBlock = BlockSideOf(trial.step);
        threshold = ComputeModuleThreshold(dol, c, r, lastBlock);
        // Settings 0 and 4 run methods 1 to 3 on each trial. With 0 all three run and the success
        // with the lowest figures[1] is remembered; 4 stops at the first success. Another value
        // runs that method alone.
        const int first = binarizeMethod == 0 || binarizeMethod == 4 ? 1 : binarizeMethod;
        const int last = binarizeMethod == 0 || binarizeMethod == 4 ? 3 : binarizeMethod;
        int lowest = INT_MAX;
        bool means = false;
        for (int method = first; method <= last; ++method) {
            bool haveMatrix = true;
            if (method == 1) {
                // Zero accepts only the orientation the trial's quad already has, while 10 merely
                // asks for a search of all four. The call replaces it with the rotation found.
                int rotation = learning ? 0 : 10;
                const int score = EncodeMatrixBorder(dol, threshold, trial.step, rotation);
                haveMatrix = score >= minBorderScore;
                if (haveMatrix)
                    EncodeMatrix(rotation, threshold, trial.step, dol);
            } else {
                // Methods 2 and 3 classify the same module means, so these are sampled once per
                // trial.
                if (!means) {
                    SampleModulesMean(ModuleValues(), WorkImage(), c, r, 0, trial.step);
                    means = true;
                }
                ClassifyModules(0, method == 3 ? threshold : -1, dol);
                StripBorderModules(BitMatrix(), r, c);
            }
            if (!haveMatrix)
                continue;
            const int result = DecodeMatrix(c, r, BitMatrix());
            m_current.quad = trial.found;
            m_current.score = trial.score;
            m_current.samplingStep = trial.step;
            if (result == 0) {
                decoded = 1;
                successStep = trial.step;
                if (m_current.figures[1] < lowest) {
                    lowest = m_current.figures[1];
                    bestMethod = method;
                }
            }
            if (!retry && result != 0)
                continue;
            if (drawFlags & 0x20)
                DrawSampledMatrix(BitMatrix(), trial.inset, c, r, trial.step);
            if (decoded && binarizeMethod == 4)
                break;
        }
    }
    if (decoded) {
        // Print growth is measured over whole modules, so the threshold is taken again at the full
        // step unless the block already filled the module, as at steps 1 and 2. The loop ends with
        // the trial that decoded, so the work image is still the one for successStep.
        if (lastBlock != successStep)
            threshold = ComputeModuleThreshold(dol, c, r, successStep);
        m_current.printGrowth = ComputePrintGrowth(dol, threshold, successStep);
    }
    // Every attempt records its polarity, so that a retry on the kept corners reads the same way.
    m_current.darkOnLight = darkOnLight;
    KeepResult();
    if (decoded) {
        // The first success fixes an open setting to the winning method, so later calls run that
        // one alone. Clearing learning makes their border check in method 1 search all four
        // orientations.
        if (binarizeMethod == 0)
            binarizeMethod = static_cast<uint8_t>(bestMethod);
        learning = 0;
    }
    return decoded != 0;
}

// Ambrotex location and sampling in a grey image: a sub-sampled map of strong relative-contrast
// edges, its connected components as candidates (largest first), the four sides of a candidate by a
// Hough transform of its outermost edge points, the corners where they meet, the cells sampled by a
// 3 x 3 median on a grid that follows the outline's perspective, and light/dark classes from the
// contrast between neighbouring cells. Work is done in image rows from the top; the corners handed
// out count rows upwards from the last row, as the decoder's callers expect.
#include "codes/matrix/ambrotex_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The 128 angle steps span half a turn, 180 / 128 = 1.40625 degrees each. A line seen half a turn
// on is the same line with its radius negated, so no further angles are needed.
constexpr int kAngles = 128;
// Radii are stored with an offset of at most this value added, which keeps the index of a line
// left of or above the centre from going negative.
constexpr int kMaxRadius = 400;
constexpr int kRadii = 2 * kMaxRadius + 1;
// Final labels live in the byte map of the context with 0 as background, so the limit must stay
// below 256 and match the component slots 1 to 99.
constexpr int kMaxLabels = 99;
constexpr int kMaxPoints = 2048;

// Sines and cosines in fixed point with 20 fraction bits, so that voting runs on integers. Entry
// 64 is the quarter turn: sine 1048576, cosine 0.
struct HoughTables {
    int32_t sine[kAngles];
    int32_t cosine[kAngles];
    HoughTables() {
        for (int k = 0; k < kAngles; ++k) {
            const double a = k * 3.14159265358979323846 / kAngles;
            sine[k] = static_cast<int32_t>(std::lround(std::sin(a) * (1 << 20)));
            cosine[k] = static_cast<int32_t>(std::lround(std::cos(a) * (1 << 20)));
        }
    }
};

const HoughTables& Tables() {
    // Built on the first call and shared read-only afterwards; the language makes this
    // initialisation happen once even with several threads.
    static const HoughTables tables;
    return tables;
}

// Takes a product with a table entry back to whole pixels.
int RoundShift20(int64_t v) {
    // Nearest integer, halves away from zero.
    const int64_t half = int64_t(1) << 19;
    // The negative branch negates before shifting because a plain right shift would round towards
    // minus infinity. 1.5 (1572864) gives 2 and -1.5 gives -2, so points mirrored about the centre
    // vote for mirrored radii.
    return static_cast<int>(v >= 0 ? (v + half) >> 20 : -((-v + half) >> 20));
}

// Difference relative to the brighter value, scaled to 0..255, which makes it independent of the
// overall lighting: 200 against 100 gives 100 * 256 / 200 = 128. Any positive value against 0
// would give 256 and is capped at 255. Inputs must not be negative.
int Contrast(int a, int b) {
    const int hi = std::max(a, b);
    if (hi == 0)
        return 0;
    return std::min(255, std::abs(a - b) * 256 / hi);
}

// Iterative mean threshold over a 256-bin histogram.
int IsoThreshold(const int32_t* histogram) {
    // Starts from the overall mean and moves to the midpoint between the means below and above
    // until it stands still, for at most nine rounds. An empty histogram gives 0. The 64-bit sums
    // keep count times value from overflowing.
    int64_t n = 0, sum = 0;
    int lowest = -1, highest = -1;
    for (int i = 0; i < 256; ++i) {
        n += histogram[i];
        sum += int64_t(histogram[i]) * i;
        if (histogram[i]) {
            if (lowest < 0)
                lowest = i;
            highest = i;
        }
    }
    if (n == 0)
        return 0;
    int t = static_cast<int>(sum / n);
    for (int round = 0; round < 9; ++round) {
        int64_t n0 = 0, s0 = 0, n1 = 0, s1 = 0;
        for (int i = 0; i < 256; ++i) {
            if (i < t) {
                n0 += histogram[i];
                s0 += int64_t(histogram[i]) * i;
            } else {
                n1 += histogram[i];
                s1 += int64_t(histogram[i]) * i;
            }
        }
        // When a class is empty its mean is replaced by the outermost occupied bin, which avoids a
        // division by zero. With all entries at 40, both means become 40 and the loop stops at
        // once.
        const int m0 = n0 ? static_cast<int>(s0 / n0) : lowest;
        const int m1 = n1 ? static_cast<int>(s1 / n1) : highest;
        const int next = (m0 + m1) / 2;
        if (next == t)
            break;
        t = next;
    }
    // The result is raised to the next occupied bin. Ten entries at 0 and ten at 100 settle at 50,
    // and 100 is returned; a caller's choice between > and >= therefore matters. Bin 255 is not
    // looked at, and with no hit the settled value stands.
    for (int i = t; i < 255; ++i)
        if (histogram[i])
            return i;
    return t;
}

// Edge points gathered from one end of the scan lines. Points past the capacity are dropped
// silently, so a side can lose its last points but never overruns the array.
struct Side {
    AxPoint points[kMaxPoints];
    int count = 0;
    void Add(int x, int y) {
        if (count < kMaxPoints)
            points[count++] = {x, y};
    }
};

// Working state for one image. Preprocess must run first, then Label; after that NextCandidate
// picks a component, FindOutline stores its corners in the context, and SampleMatrix reads the
// cells between those corners. The label map in the context changes meaning on the way: edge
// strengths, then 0 or 1, then component labels. A grid cell covers step x step pixels, with step
// equal to 1 << shift.
struct Locator {
    AxContext* ctx;
    int width, height;
    const uint8_t* image;
    int step, shift, gw, gh;
    int sampleWidth;
    int locateMode;
    // Labels before merging, in 32 bits because there can be far more of them than the byte map
    // could number.
    std::vector<int32_t> provisional;

    // No bounds check: callers keep x and y inside the image through the window margins or the
    // clamping in SampleMatrix.
    uint8_t Pixel(int x, int y) const { return image[y * width + x]; }

    // The mark primitive: only over image values of 5 or more; a mark over a mark clears the pixel.
    void Mark(int x, int y, uint8_t value) {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return;
        uint8_t& p = ctx->image[y * width + x];
        // Values 1 to 4 count as marks already drawn. Marking a pixel of 200 with 3 gives 3, a
        // second mark gives 0, and a third leaves it at 0.
        if (p >= 5) {
            p = value;
            ++ctx->marks;
        } else if (p != 0) {
            p = 0;
            ++ctx->collisions;
        }
    }
    void MarkLine(int x0, int y0, int x1, int y1, uint8_t value) {
        // One step per pixel of the longer axis leaves no gaps. From (0,0) to (4,2) the rows are
        // 0, 0, 1, 1, 2. Equal end points give n = 0 and a single mark, and the test on n avoids
        // the division.
        const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int i = 0; i <= n; ++i)
            Mark(x0 + (n ? (x1 - x0) * i / n : 0), y0 + (n ? (y1 - y0) * i / n : 0), value);
    }

    // Edge strength at x of a profile, window w: sums of w values on each side.
    void Preprocess();
    void Label();
    // Takes the best waiting component and sets the candidate label and pixel box in the context;
    // false when none is left.
    bool NextCandidate(bool decodedBefore);
    // The flag selects the denser scan spacing used with the Data Matrix size list.
    bool FindOutline(bool dataMatrixList);
    // Accepts an outline and stores its corners and perspective weights.
    bool ValidateOutline(const AxPoint* corners);
    // Changes the corners in place and returns the same pointer, so that the call can be nested in
    // ValidateOutline.
    const AxPoint* Refine(AxPoint* corners, const Side* sides) const;
    void SampleMatrix(int columns, int rows);
    void ClassifyCells(int columns, int rows);
};

// Turns the image into a 0/1 edge map on the coarse grid. Rows and columns are scanned one per
// grid line but at full resolution along the line, and a grid cell keeps the strongest edge found
// in it from either direction.
void Locator::Preprocess() {
    AxHookPreprocessBegin();
    // The map must start at zero because store only ever raises a cell.
    std::memset(ctx->labels, 0, sizeof ctx->labels);
    const int w = sampleWidth;
    const int* win = ctx->window;
    const bool smooth = ctx->options.w[AX_OPTION_D] != 0;
    std::vector<int> line(static_cast<size_t>(std::max(width, height)));
    auto store = [&](int x, int y, int strength, int polarity) {
        uint8_t& e = ctx->labels[(y >> shift) * gw + (x >> shift)];
        // Strength and polarity share a byte: the lowest bit of the strength gives way to the
        // polarity.
        const int value = (strength & 0xFE) | polarity;
        // The comparison leaves the polarity bit out, so among equal strengths the first one
        // stored keeps its polarity.
        if ((value & 0xFE) > (e & 0xFE))
            e = static_cast<uint8_t>(value);
    };
    // Slides two windows of w pixels along the line, one before position i and one after it, the
    // pixel at i belonging to neither. It reads from - w up to to + w, which the margins set in
    // AxDecodeImageCore keep inside the line.
    auto scan = [&](int n, int from, int to, auto put) {
        // The 1-2-1 filter works in place, so the left neighbour is already smoothed when it is
        // used: 0, 100, 0, 0, 0 becomes 0, 50, 12, 3, 0. The two end pixels stay as they are.
        if (smooth)
            for (int i = 1; i + 1 < n; ++i)
                line[static_cast<size_t>(i)] =
                    (line[static_cast<size_t>(i - 1)] + 2 * line[static_cast<size_t>(i)] +
                     line[static_cast<size_t>(i + 1)]) /
                    4;
        int left = 0, right = 0;
        for (int k = 0; k < w; ++k) {
            left += line[static_cast<size_t>(from - w + k)];
            right += line[static_cast<size_t>(from + 1 + k)];
        }
        for (int i = from; i <= to; ++i) {
            // Two black windows give hi = 0; nothing is stored and the division is avoided.
            const int hi = std::max(left, right);
            if (hi > 0) {
                const int strength = std::min(255, std::abs(left - right) * 256 / hi);
                // Bit 0: the far side is the darker; its sense turns with the polarity setting.
                put(i, strength, (right < left ? 1 : 0) ^ (locateMode == 1 ? 1 : 0));
            }
            // Leaves before the windows move again, since the next update would read one pixel
            // beyond to + w.
            if (i + 1 > to)
                break;
            // Position i enters the left window as i - w leaves it, while the right window drops i
            // + 1 and gains i + 1 + w. The cost per pixel is thus the same for any w.
            left += line[static_cast<size_t>(i)] - line[static_cast<size_t>(i - w)];
            right += line[static_cast<size_t>(i + 1 + w)] - line[static_cast<size_t>(i + 1)];
        }
    };
    for (int y = win[2]; y <= win[3]; y += step) {
        for (int x = 0; x < width; ++x)
            line[static_cast<size_t>(x)] = Pixel(x, y);
        scan(width, win[0], win[1], [&](int x, int s, int p) { store(x, y, s, p); });
    }
    for (int x = win[0]; x <= win[1]; x += step) {
        for (int y = 0; y < height; ++y)
            line[static_cast<size_t>(y)] = Pixel(x, y);
        scan(height, win[2], win[3], [&](int y, int s, int p) { store(x, y, s, p); });
    }
    const int contrast = ctx->symbol.w[AX_INDEX_CONTRAST];
    int threshold = 0;
    const int gx0 = win[0] >> shift, gx1 = win[1] >> shift, gy0 = win[2] >> shift, gy1 = win[3] >> shift;
    if (contrast != 0) {
        // A contrast setting fixes the threshold at 12.8 per unit, taken modulo 256: 5 gives 64,
        // 10 gives 128 and 20 gives 0.
        threshold = ((contrast * 5120 / 100) / 4) % 256;
    } else {
        // Without a setting the threshold comes from the strengths inside the window; cells with
        // no edge count too, in bin 0.
        int32_t histogram[256] = {};
        for (int gy = gy0; gy <= gy1; ++gy)
            for (int gx = gx0; gx <= gx1; ++gx)
                ++histogram[ctx->labels[gy * gw + gx]];
        threshold = IsoThreshold(histogram);
    }
    // Kept because FindOutline applies the same threshold to its full-resolution profiles.
    ctx->edgeThreshold = threshold;
    for (int gy = 0; gy < gh; ++gy)
        for (int gx = 0; gx < gw; ++gx) {
            uint8_t& e = ctx->labels[gy * gw + gx];
            const bool inside = gx >= gx0 && gx <= gx1 && gy >= gy0 && gy <= gy1;
            // The comparison is strict and includes the polarity bit: against a threshold of 50, a
            // stored 50 fails and 51 passes. From here on the map holds just 0 or 1, as Label
            // expects.
            e = inside && e > threshold ? 1 : 0;
        }
    if (ctx->draw.w[1] != 0)
        for (int gy = gy0; gy <= gy1; ++gy)
            for (int gx = gx0; gx <= gx1; ++gx)
                if (ctx->labels[gy * gw + gx])
                    Mark(gx << shift, gy << shift, 1);
    if (ctx->draw.w[5] != 0) {
        MarkLine(win[0], win[2], win[1], win[2], 3);
        MarkLine(win[1], win[2], win[1], win[3], 3);
        MarkLine(win[1], win[3], win[0], win[3], 3);
        MarkLine(win[0], win[3], win[0], win[2], 3);
    }
    AxHookPreprocessEnd();
}

// 8-connected components of the edge cells; the 99 with the largest boxes keep labels 1..99.
void Locator::Label() {
    // Two passes with a union-find: the first gives provisional labels and notes which ones touch,
    // the second replaces them by their root and collects the boxes.
    provisional.assign(static_cast<size_t>(gw * gh), 0);
    // Entry 0 stands for background, so real labels start at 1 and zero can mean unlabelled.
    std::vector<int32_t> parent(1, 0);
    auto find = [&](int32_t a) {
        // Path halving: each step also points the label at its grandparent, which keeps the chains
        // short on large components.
        while (parent[static_cast<size_t>(a)] != a)
            a = parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(parent[static_cast<size_t>(a)])];
        return a;
    };
    for (int gy = 0; gy < gh; ++gy)
        for (int gx = 0; gx < gw; ++gx) {
            if (!ctx->labels[gy * gw + gx])
                continue;
            int32_t label = 0;
            // The four neighbours a row-by-row scan has already labelled: left, upper left, above
            // and upper right. The other four will look back at this cell when their turn comes.
            const int nx[4] = {gx - 1, gx - 1, gx, gx + 1}, ny[4] = {gy, gy - 1, gy - 1, gy - 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || ny[k] < 0 || nx[k] >= gw)
                    continue;
                const int32_t other = provisional[static_cast<size_t>(ny[k] * gw + nx[k])];
                if (!other)
                    continue;
                if (!label) {
                    label = find(other);
                } else {
                    const int32_t a = find(label), b = find(other);
                    // The smaller root wins, so a parent is never larger than its child and no
                    // cycle can form. Where a U shape closes, its two arms with labels 2 and 5
                    // both end under 2.
                    if (a != b)
                        parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
                    label = std::min(a, b);
                }
            }
            if (!label) {
                label = static_cast<int32_t>(parent.size());
                parent.push_back(label);
            }
            provisional[static_cast<size_t>(gy * gw + gx)] = label;
        }
    struct Box {
        int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    };
    std::vector<Box> boxes(parent.size());
    for (int gy = 0; gy < gh; ++gy)
        for (int gx = 0; gx < gw; ++gx) {
            int32_t& p = provisional[static_cast<size_t>(gy * gw + gx)];
            if (!p)
                continue;
            // Storing the root here is needed further down: finalLabel is filled for roots alone
            // and is looked up with this value.
            p = find(p);
            Box& b = boxes[static_cast<size_t>(p)];
            b.left = std::min(b.left, gx);
            b.right = std::max(b.right, gx);
            b.top = std::min(b.top, gy);
            b.bottom = std::max(b.bottom, gy);
        }
    std::vector<int32_t> roots;
    for (size_t i = 1; i < parent.size(); ++i)
        if (parent[i] == static_cast<int32_t>(i))
            roots.push_back(static_cast<int32_t>(i));
    // Squared diagonal of the box in grid cells, not its area: 10 x 10 scores 200 while a thin 30
    // x 1 scores 901.
    auto score = [&](int32_t r) {
        const Box& b = boxes[static_cast<size_t>(r)];
        const int w = b.right - b.left + 1, h = b.bottom - b.top + 1;
        return w * w + h * h;
    };
    // The sort is stable, so equal scores keep the order in which the components were first met
    // from the top.
    std::stable_sort(roots.begin(), roots.end(), [&](int32_t a, int32_t b) { return score(a) > score(b); });
    // Roots beyond the first 99 keep 0 here, so their cells turn into background.
    std::vector<uint8_t> finalLabel(parent.size(), 0);
    // Clears the slots left from an earlier image, which NextCandidate would otherwise still
    // offer.
    for (auto& c : ctx->components)
        c = AxComponent{};
    for (size_t i = 0; i < roots.size() && i < kMaxLabels; ++i) {
        const Box& b = boxes[static_cast<size_t>(roots[i])];
        finalLabel[static_cast<size_t>(roots[i])] = static_cast<uint8_t>(i + 1);
        AxComponent& c = ctx->components[i + 1];
        // State 1 means waiting. NextCandidate sets 0 for a component it has handed out and -1 for
        // one it has rejected.
        c.state = 1;
        c.left = static_cast<int16_t>(b.left);
        c.right = static_cast<int16_t>(b.right);
        c.top = static_cast<int16_t>(b.top);
        c.bottom = static_cast<int16_t>(b.bottom);
        c.score = score(roots[i]);
    }
    for (int i = 0; i < gw * gh; ++i)
        ctx->labels[i] = finalLabel[static_cast<size_t>(provisional[static_cast<size_t>(i)])];
}

bool Locator::NextCandidate(bool decodedBefore) {
    // A fixed even size means a square symbol, which allows a stricter test of the box.
    const bool fixedSquare = ctx->symbol.w[AX_FIXED_SIZE] != 0 && ctx->symbol.w[AX_MATRIX_SIZE] % 2 == 0;
    int best = 0, bestScore = -1;
    for (int i = 1; i <= kMaxLabels; ++i) {
        AxComponent& c = ctx->components[i];
        if (c.state != 1)
            continue;
        // Box sides in pixels, both end cells included.
        const int w = (c.right - c.left + 1) << shift, h = (c.bottom - c.top + 1) << shift;
        // Under 24 pixels a side is too small to try. For a fixed square the sides may differ by
        // an eighth of their sum: 100 x 80 passes (160 against 180), 100 x 70 does not (240
        // against 170).
        if (w < 24 || h < 24 || (fixedSquare && std::abs(w - h) * 8 > w + h)) {
            c.state = -1;
            continue;
        }
        // After a first success, later symbols must be of similar size. The score is a squared
        // length, so half the score means about 0.71 of the diagonal.
        if (decodedBefore && 2 * c.score < ctx->bestScore) {
            c.state = -1;
            continue;
        }
        if (c.score > bestScore) {
            bestScore = c.score;
            best = i;
        }
    }
    if (!best)
        return false;
    // The reference score is fixed by the candidates handed out before the first success and does
    // not move afterwards.
    if (!decodedBefore)
        ctx->bestScore = std::max(ctx->bestScore, bestScore);
    AxComponent& c = ctx->components[best];
    // Marks the component as handed out, so the next call goes on to another one; the second round
    // in AxDecodeImageCore puts exactly these back.
    c.state = 0;
    ctx->candidateLabel = best;
    // Grid cells back to pixels, with inclusive right and bottom edges: at shift 2, cells 3 to 5
    // become pixels 12 to 23.
    ctx->boxLeft = c.left << shift;
    ctx->boxRight = ((c.right + 1) << shift) - 1;
    ctx->boxTop = c.top << shift;
    ctx->boxBottom = ((c.bottom + 1) << shift) - 1;
    return true;
}

// One accumulator cell. An angle of -1 means no line was found; the radius is an index that still
// contains the offset half.
struct Line {
    int angle = -1;
    int radius = 0;
};

// Votes by angle, then radius, about 100 KB in single bytes; hence a static per thread in
// FindOutline rather than a stack variable.
struct Accumulator {
    uint8_t counts[kAngles * kRadii];
};

// Finds the four sides of the current candidate. It first fits one line per scan side, which suits
// a symbol roughly upright; if that gives no valid outline, all edge points vote together. True
// means that ValidateOutline has stored corners and weights in the context.
bool Locator::FindOutline(bool dataMatrixList) {
    AxHookStepABegin();
    const HoughTables& tables = Tables();
    const int* win = ctx->window;
    const int left = std::max(ctx->boxLeft, win[0]), right = std::min(ctx->boxRight, win[1]);
    const int top = std::max(ctx->boxTop, win[2]), bottom = std::min(ctx->boxBottom, win[3]);
    if (right - left < 8 || bottom - top < 8)
        return false;
    // Votes are taken relative to the centre of the box, which keeps the radii small and signed
    // evenly around zero.
    const int cx = (left + right) / 2, cy = (top + bottom) / 2;
    // Half the diagonal plus a margin of 2 covers all radii in the box: 300 x 400 gives 250 + 2 =
    // 252. The cap keeps the offset within the accumulator.
    const int half =
        std::min(kMaxRadius, static_cast<int>(std::ceil(std::hypot(right - left, bottom - top) / 2.0)) + 2);
    AxHookStepAEnd();

    AxHookStepBBegin();
    const int label = ctx->candidateLabel;
    auto carries = [&](int x, int y) { return ctx->labels[(y >> shift) * gw + (x >> shift)] == label; };
    // Kept per thread to save stack space. The contents survive between calls, so the counts must
    // be reset before use.
    static thread_local Side sides[4]; // left, right, top, bottom scans
    for (Side& s : sides)
        s.count = 0;
    const int every = dataMatrixList ? 4 : 8;
    const int w = sampleWidth, threshold = ctx->edgeThreshold;
    const bool smooth = ctx->options.w[AX_OPTION_D] != 0;
    std::vector<int> profile(static_cast<size_t>(std::max(width, height)));
    std::vector<int> strength(profile.size()), polarity(profile.size());
    // One line: the edge points nearest its two ends whose dark side fits the end.
    auto scanLine = [&](bool row, int fixed, int lo, int hi, Side& atLow, Side& atHigh) {
        // The coarse map first narrows the line to the stretch between the first and last cell of
        // this component, so that neighbouring objects beyond it are mostly left out.
        int first = -1, last = -1;
        for (int p = lo; p <= hi; p += step)
            if (row ? carries(p, fixed) : carries(fixed, p)) {
                first = p;
                break;
            }
        if (first < 0)
            return;
        for (int p = hi; p >= lo; p -= step)
            if (row ? carries(p, fixed) : carries(fixed, p)) {
                last = p;
                break;
            }
        const int n = row ? width : height;
        // Widened by two grid cells, since the true edge may lie just outside the labelled ones,
        // but kept w pixels from the image border so that both windows fit.
        const int from = std::max(w, first - 2 * step), to = std::min(n - 1 - w, last + 2 * step);
        if (to - from < 2)
            return;
        for (int i = from - w; i <= to + w; ++i)
            profile[static_cast<size_t>(i)] = row ? Pixel(i, fixed) : Pixel(fixed, i);
        // The same in-place filter as in Preprocess, here on the loaded stretch alone.
        if (smooth)
            for (int i = from - w + 1; i < to + w; ++i)
                profile[static_cast<size_t>(i)] =
                    (profile[static_cast<size_t>(i - 1)] + 2 * profile[static_cast<size_t>(i)] +
                     profile[static_cast<size_t>(i + 1)]) /
                    4;
        int strongest = 0;
        for (int i = from; i <= to; ++i) {
            int a = 0, b = 0;
            for (int k = 1; k <= w; ++k) {
                a += profile[static_cast<size_t>(i - k)];
                b += profile[static_cast<size_t>(i + k)];
            }
            strength[static_cast<size_t>(i)] = Contrast(a, b);
            polarity[static_cast<size_t>(i)] = b < a ? 1 : b > a ? -1 : 0; // 1: the far side is darker
            strongest = std::max(strongest, strength[static_cast<size_t>(i)]);
        }
        // Skips a line whose best edge is clearly weak: at a threshold of 90, a strongest value of
        // 119 gives 89 and is dropped, 120 gives 90 and stays.
        if (strongest * 3 / 4 < threshold)
            return;
        // Set cells are dark for polarity setting 1, light for 0; the border is set.
        const int inward = locateMode == 1 ? 1 : locateMode == 0 ? -1 : 0;
        // Direction is 1 at the low end and -1 at the high end, where the symbol lies on the other
        // side of the edge. With polarity setting 1 the low edge needs polarity 1 and the high
        // edge -1. Other settings than 0 and 1 accept both.
        auto fits = [&](int i, int direction) {
            return inward == 0 || polarity[static_cast<size_t>(i)] == inward * direction;
        };
        // A local maximum above the threshold; plateaus count. At the ends of the stretch the
        // missing neighbour is not asked, because its strength would be left from another line.
        auto peak = [&](int i) {
            const int s = strength[static_cast<size_t>(i)];
            return s > threshold && (i == from || s >= strength[static_cast<size_t>(i - 1)]) &&
                   (i == to || s >= strength[static_cast<size_t>(i + 1)]);
        };
        // Walks inwards from each end and stops at the first peak that fits, so the outermost edge
        // wins even when a stronger one lies further in.
        for (int i = from; i <= to; ++i)
            if (peak(i) && fits(i, 1)) {
                row ? atLow.Add(i, fixed) : atLow.Add(fixed, i);
                break;
            }
        for (int i = to; i >= from; --i)
            if (peak(i) && fits(i, -1)) {
                row ? atHigh.Add(i, fixed) : atHigh.Add(fixed, i);
                break;
            }
    };
    for (int y = top; y <= bottom; y += every)
        scanLine(true, y, left, right, sides[0], sides[1]);
    for (int x = left; x <= right; x += every)
        scanLine(false, x, top, bottom, sides[2], sides[3]);
    if (ctx->draw.w[2] != 0)
        for (int s = 0; s < 4; ++s)
            for (int i = 0; i < sides[s].count; ++i)
                Mark(sides[s].points[i].x, sides[s].points[i].y, s < 2 ? 3 : 2);
    AxHookStepBEnd();

    AxHookStepCBegin();
    static thread_local Accumulator acc;
    // Each point votes, for all 128 directions, for the line through it with that normal. A point
    // 10 pixels right of the centre votes for radius 10 at angle 0 and radius 0 at angle 64.
    // Points on a common line pile up in one cell.
    auto vote = [&](const Side& side) {
        for (int i = 0; i < side.count; ++i) {
            // 64 bits are needed: an offset of 2048 times 2^20 already exceeds a signed 32-bit
            // integer.
            const int64_t dx = side.points[i].x - cx, dy = side.points[i].y - cy;
            for (int k = 0; k < kAngles; ++k) {
                const int r = RoundShift20(dy * tables.sine[k] + dx * tables.cosine[k]) + half;
                if (r < 0 || r >= kRadii)
                    continue;
                uint8_t& c = acc.counts[k * kRadii + r];
                // Saturates at 255, as a wrapped count would make the strongest line look weak.
                if (c < 255)
                    ++c;
            }
        }
    };
    // The strongest cell above 2 votes among the angles the filter admits (angles rising, radii
    // falling, the first maximum wins).
    auto peakLine = [&](auto admit) {
        // Starting the count at 2 demands at least three votes; if no admitted cell has them, the
        // angle stays -1.
        Line best;
        int count = 2;
        for (int k = 0; k < kAngles; ++k)
            for (int r = kRadii - 1; r >= 0; --r)
                if (acc.counts[k * kRadii + r] > count && admit(k, r)) {
                    count = acc.counts[k * kRadii + r];
                    best.angle = k;
                    best.radius = r;
                }
        return best;
    };
    auto anyAngle = [](int, int) { return true; };
    Line primary[4], secondary[4];
    bool perSide = true;
    for (int s = 0; s < 4 && perSide; ++s) {
        // Fewer than three points can never reach the three votes a line needs.
        if (sides[s].count < 3) {
            perSide = false;
            break;
        }
        // One accumulator serves the sides in turn, so the votes of the previous side have to go
        // first.
        std::memset(acc.counts, 0, sizeof acc.counts);
        vote(sides[s]);
        primary[s] = peakLine(anyAngle);
        const int a = primary[s].angle;
        // A second line from the same points, 54 to 73 steps (about 76 to 103 degrees) away from
        // the first. When the scan from one end has met two sides of a tilted symbol, this is the
        // other one.
        secondary[s] = peakLine([a](int k, int) {
            const int d = std::abs(k - a);
            return d >= 54 && d <= 73;
        });
        perSide = primary[s].angle >= 0;
    }
    AxHookStepCEnd();

    AxHookStepDBegin();
    // Angles wrap after 128 steps: 2 and 126 are 4 apart, not 124. The result is at most 64, a
    // right angle.
    auto circular = [](int a, int b) {
        const int d = std::abs(a - b) % kAngles;
        return std::min(d, kAngles - d);
    };
    // At least 54 steps apart means within about 14 degrees of a right angle, which leaves room
    // for perspective.
    auto perpendicular = [&](const Line& a, const Line& b) {
        const int d = circular(a.angle, b.angle);
        return a.angle >= 0 && b.angle >= 0 && d >= 54 && d <= 74;
    };
    // Solves x cos + y sin = radius for both lines by Cramer's rule, relative to the centre. The
    // radii carry the same 2^20 scale as the tables, so it cancels against the determinant. Nearly
    // parallel lines and crossings outside the image are refused.
    auto intersect = [&](const Line& a, const Line& b, AxPoint& out) {
        if (a.angle < 0 || b.angle < 0)
            return false;
        const double ca = tables.cosine[a.angle], sa = tables.sine[a.angle];
        const double cb = tables.cosine[b.angle], sb = tables.sine[b.angle];
        const double ra = (a.radius - half) * double(1 << 20), rb = (b.radius - half) * double(1 << 20);
        const double det = ca * sb - sa * cb;
        if (std::fabs(det) < 1e-6 * (1 << 20) * double(1 << 20))
            return false;
        const double x = (ra * sb - rb * sa) / det + cx, y = (ca * rb - cb * ra) / det + cy;
        out = {static_cast<int>(std::floor(x + 0.5)), static_cast<int>(std::floor(y + 0.5))};
        return out.x >= 0 && out.y >= 0 && out.x < width && out.y < height;
    };
    AxPoint corners[4];
    if (perSide) {
        // Corners: left with top, top with right, right with bottom, bottom with left.
        const int pairs[4][2] = {{0, 2}, {2, 1}, {1, 3}, {3, 0}};
        for (int i = 0; i < 4 && perSide; ++i) {
            const int a = pairs[i][0], b = pairs[i][1];
            // The two strongest lines are tried first, then either one with the secondary of the
            // other side; two secondaries are never combined.
            const Line choices[3][2] = {
                {primary[a], primary[b]}, {primary[a], secondary[b]}, {secondary[a], primary[b]}};
            bool made = false;
            for (const auto& c : choices)
                if (perpendicular(c[0], c[1]) && intersect(c[0], c[1], corners[i])) {
                    made = true;
                    break;
                }
            perSide = made;
        }
    }
    AxHookStepDEnd();
    // A failed refinement or validation does not end the search; control goes on to the joint
    // vote.
    if (perSide && ValidateOutline(Refine(corners, sides)))
        return true;

    // A symbol turned near 45 degrees shows two sides to each scan: all points vote together, and
    // the outline is the strongest line, the strongest one parallel to it well apart, and the two
    // strongest nearly perpendicular to them.
    std::memset(acc.counts, 0, sizeof acc.counts);
    for (const Side& side : sides)
        vote(side);
    // Keeps the parallel search from finding the same side again: a quarter of half, at least 8
    // pixels. With half = 252 the lines must be 63 apart.
    const int apart = std::max(8, half / 4);
    // The radius of (k, r) seen from angle a: a line past the angle range flips its sign.
    auto radiusFrom = [&](int a, int k, int r) { return std::abs(k - a) > kAngles / 2 ? 2 * half - r : r; };
    // Within 3 steps, about 4 degrees, of the given line, and far enough from it to be the
    // opposite side.
    auto parallelTo = [&](const Line& l) {
        return peakLine([&](int k, int r) {
            return circular(k, l.angle) <= 3 && std::abs(radiusFrom(l.angle, k, r) - l.radius) >= apart;
        });
    };
    const Line first = peakLine(anyAngle);
    if (first.angle < 0)
        return false;
    const Line third = parallelTo(first);
    const int across = (first.angle + kAngles / 2) % kAngles;
    // Looked for within 8 steps, 11.25 degrees, of the perpendicular to the first line.
    const Line second = peakLine([&](int k, int) { return circular(k, across) <= 8; });
    if (third.angle < 0 || second.angle < 0)
        return false;
    const Line fourth = parallelTo(second);
    // Neighbours in the ring cross and opposite entries are parallel; the loop below relies on
    // this order to meet just the four corners.
    const Line ring[4] = {first, second, third, fourth};
    for (int i = 0; i < 4; ++i)
        if (!intersect(ring[i], ring[(i + 1) % 4], corners[i]))
            return false;
    // Clockwise on the image (rows down), the top-left-most corner first.
    double area = 0;
    // Twice the signed area. With rows counted downwards a positive value is clockwise: (0,0),
    // (10,0), (10,10), (0,10) gives 200. For a negative one, swapping corners 1 and 3 reverses the
    // direction and leaves corner 0 in place.
    for (int i = 0; i < 4; ++i)
        area += double(corners[i].x) * corners[(i + 1) % 4].y - double(corners[(i + 1) % 4].x) * corners[i].y;
    if (area < 0)
        std::swap(corners[1], corners[3]);
    int lead = 0;
    for (int i = 1; i < 4; ++i)
        if (corners[i].x + corners[i].y < corners[lead].x + corners[lead].y)
            lead = i;
    // A rotation rather than a sort, so the clockwise order just established is kept.
    std::rotate(corners, corners + lead, corners + 4);
    return ValidateOutline(Refine(corners, sides));
}

// The Hough lines are 1.4 degrees apart: each side is refitted (total least squares) to the edge
// points within 3 pixels of it, and the corners are where the refitted sides meet.
const AxPoint* Locator::Refine(AxPoint* corners, const Side* sides) const {
    // A side as a point on it and a unit direction, which describes vertical sides as well as any
    // other.
    struct Fit {
        double px, py, dx, dy;
    } fits[4];
    for (int i = 0; i < 4; ++i) {
        const AxPoint a = corners[i], b = corners[(i + 1) % 4];
        const double ex = b.x - a.x, ey = b.y - a.y, length = std::hypot(ex, ey);
        // The straight line between the two corners is the fallback for a side that is too short
        // or has too few points to fit. The lower bound avoids dividing by zero for coinciding
        // corners.
        fits[i] = {double(a.x), double(a.y), ex / std::max(length, 1e-9), ey / std::max(length, 1e-9)};
        if (length < 8)
            continue;
        double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        // Points of all four scans are tried, because on a turned symbol a scan side does not
        // correspond to one side of the outline.
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < sides[s].count; ++k) {
                const double x = sides[s].points[k].x, y = sides[s].points[k].y;
                // Position along the side and signed distance from it, both in pixels.
                const double along = ((x - a.x) * ex + (y - a.y) * ey) / length;
                const double off = ((x - a.x) * ey - (y - a.y) * ex) / length;
                if (std::fabs(off) > 3 || along < 0 || along > length)
                    continue;
                n += 1;
                sx += x;
                sy += y;
                sxx += x * x;
                syy += y * y;
                sxy += x * y;
            }
        if (n < 5)
            continue;
        const double mx = sx / n, my = sy / n;
        const double cxx = sxx / n - mx * mx, cyy = syy / n - my * my, cxy = sxy / n - mx * my;
        // Angle of the principal axis of the points, which measures errors at right angles to the
        // line. Points on a vertical side give atan2(0, negative) = pi, so theta is a quarter turn
        // and the direction (0, 1).
        const double theta = 0.5 * std::atan2(2 * cxy, cxx - cyy);
        fits[i] = {mx, my, std::cos(theta), std::sin(theta)};
    }
    // Runs after all four fits are complete, since it overwrites the corners they are measured
    // from. Corner i is where side i - 1 ends and side i begins.
    for (int i = 0; i < 4; ++i) {
        const Fit& f = fits[(i + 3) % 4];
        const Fit& g = fits[i];
        const double det = f.dx * g.dy - f.dy * g.dx;
        if (std::fabs(det) < 1e-6)
            continue;
        const double t = ((g.px - f.px) * g.dy - (g.py - f.py) * g.dx) / det;
        const double x = f.px + t * f.dx, y = f.py + t * f.dy;
        // A crossing more than 8 pixels from the old corner is taken as a bad fit, and the old
        // corner stays.
        if (std::hypot(x - corners[i].x, y - corners[i].y) <= 8)
            corners[i] = {static_cast<int>(std::floor(x + 0.5)), static_cast<int>(std::floor(y + 0.5))};
    }
    return corners;
}

// Writes to the context after the last check has passed, so a refused outline leaves the earlier
// corners and weights untouched.
bool Locator::ValidateOutline(const AxPoint* corners) {
    // Inside the image, diagonals crossing, sides of comparable length.
    for (int i = 0; i < 4; ++i)
        if (corners[i].x <= 0 || corners[i].y <= 0 || corners[i].x > width - 3 || corners[i].y > height - 3)
            return false;
    const double x0 = corners[0].x, y0 = corners[0].y, x1 = corners[1].x, y1 = corners[1].y;
    const double x2 = corners[2].x, y2 = corners[2].y, x3 = corners[3].x, y3 = corners[3].y;
    // Cross product of the diagonals; close to zero they are parallel and have no meeting point.
    const double den = (x2 - x0) * (y3 - y1) - (y2 - y0) * (x3 - x1);
    if (std::fabs(den) < 1e-9)
        return false;
    // The diagonals meet at fraction t from corner 0 to corner 2 and at fraction u from corner 1
    // to corner 3. Both strictly between 0 and 1 means the outline is convex and does not cross
    // itself.
    const double t = ((x1 - x0) * (y3 - y1) - (y1 - y0) * (x3 - x1)) / den;
    const double u = ((x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0)) / den;
    if (t <= 0 || t >= 1 || u <= 0 || u >= 1)
        return false;
    double shortest = 1e30, longest = 0;
    for (int i = 0; i < 4; ++i) {
        const double dx = corners[(i + 1) % 4].x - corners[i].x, dy = corners[(i + 1) % 4].y - corners[i].y;
        shortest = std::min(shortest, dx * dx + dy * dy);
        longest = std::max(longest, dx * dx + dy * dy);
    }
    const bool fixedSquare = ctx->symbol.w[AX_FIXED_SIZE] != 0 && ctx->symbol.w[AX_MATRIX_SIZE] % 2 == 0;
    // The lengths are squared, so 16 allows sides in a ratio of 4 to 1 and 128 about 11 to 1; the
    // wider limit leaves room for rectangles.
    if (shortest <= 0 || longest > (fixedSquare ? 16 : 128) * shortest)
        return false;
    // Homogeneous weights from where the diagonals meet: all 1024 for a parallelogram.
    const double d0 = t, d2 = 1 - t, d1 = u, d3 = 1 - u;
    // Since d0 + d2 is 1, this is 512 / (1 - t). At t = 0.4 corner 0 gets 853 and corner 2 gets
    // 1280. The strict bounds on t and u checked above rule out a division by zero.
    ctx->weights[0] = static_cast<int32_t>(std::lround(512 * (d0 + d2) / d2));
    ctx->weights[2] = static_cast<int32_t>(std::lround(512 * (d0 + d2) / d0));
    ctx->weights[1] = static_cast<int32_t>(std::lround(512 * (d1 + d3) / d3));
    ctx->weights[3] = static_cast<int32_t>(std::lround(512 * (d1 + d3) / d1));
    for (int i = 0; i < 4; ++i)
        ctx->corners[i] = corners[i];
    if (ctx->draw.w[2] != 0)
        for (int i = 0; i < 4; ++i)
            MarkLine(corners[i].x, corners[i].y, corners[(i + 1) % 4].x, corners[(i + 1) % 4].y, 3);
    return true;
}

// Reads a columns x rows grid from the stored outline into the cells of the context as 0, 1 or 2,
// where 2 means undecided. It can be called again with another size for the same outline.
void Locator::SampleMatrix(int columns, int rows) {
    AxHookSampleBegin();
    const AxPoint* k = ctx->corners;
    // Columns along the longer direction of the outline.
    const double across = std::hypot(k[1].x - k[0].x, k[1].y - k[0].y),
                 down = std::hypot(k[3].x - k[0].x, k[3].y - k[0].y);
    // True when the long side of the matrix would fall on the short side of the outline: a 26 x 12
    // matrix on an outline 100 across and 200 down is read with u and v exchanged.
    const bool turned = (columns > rows) != (across >= down) && columns != rows;
    const bool square = columns == rows;
    // The perspective weights are applied to square matrices; others use plain bilinear
    // interpolation, with all weights 1.
    const double w[4] = {square ? ctx->weights[0] / 1024.0 : 1.0, square ? ctx->weights[1] / 1024.0 : 1.0,
                         square ? ctx->weights[2] / 1024.0 : 1.0, square ? ctx->weights[3] / 1024.0 : 1.0};
    // The pixel at grid position (u, v) of the outline, 0..1 along each direction.
    auto at = [&](double u, double v, int& px, int& py) {
        if (turned)
            std::swap(u, v);
        // Bilinear shares of the four corners times their weights; dividing by the sum s
        // normalises them. With these weights the grid centre (0.5, 0.5) lands where the diagonals
        // meet.
        const double f[4] = {(1 - u) * (1 - v) * w[0], u * (1 - v) * w[1], u * v * w[2], (1 - u) * v * w[3]};
        double x = 0, y = 0, s = 0;
        for (int i = 0; i < 4; ++i) {
            x += f[i] * k[i].x;
            y += f[i] * k[i].y;
            s += f[i];
        }
        px = static_cast<int>(x / s);
        py = static_cast<int>(y / s);
        // Too close to the edge for a 3 x 3 neighbourhood: moved to 1.
        if (px < 1 || px >= width - 1)
            px = 1;
        if (py < 1 || py >= height - 1)
            py = 1;
    };
    // This buffer has a row stride of kAxMaxCells while the cells in the context use
    // kAxMatrixStride; the two indices must not be mixed.
    uint8_t grey[kAxMaxCells * kAxMaxCells];
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            int px = 0, py = 0;
            // Half a cell is added to aim at the middle: column 0 of 10 is read at 0.05.
            at((c + 0.5) / columns, (r + 0.5) / rows, px, py);
            uint8_t window[9];
            int n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    window[n++] = Pixel(px + dx, py + dy);
            // The fifth smallest of nine is the median, so up to four stray pixels cannot pull the
            // cell to an extreme.
            std::nth_element(window, window + 4, window + 9);
            grey[r * kAxMaxCells + c] = window[4];
            if (ctx->draw.w[0] != 0 || ctx->draw.w[3] != 0)
                Mark(px, py, 4);
        }
    if (locateMode == 2) {
        // Mixed polarity: four samples inside each cell (a quarter cell from its centre each way),
        // dark against the matrix's mid grey, through the majority table (at most one dark: 0; two:
        // undecided; three or four: 1).
        int lo = 255, hi = 0;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                lo = std::min<int>(lo, grey[r * kAxMaxCells + c]);
                hi = std::max<int>(hi, grey[r * kAxMaxCells + c]);
            }
        const int mid = (lo + hi) / 2;
        // Indexed by four bits, one per sample: index 3 has two dark samples and gives 2, index 7
        // has three and gives 1.
        static const uint8_t kMajority[16] = {0, 0, 0, 2, 0, 2, 2, 1, 0, 2, 2, 1, 2, 1, 1, 1};
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                int index = 0;
                // Bit 0 of q moves the sample right, bit 1 moves it down. These cells skip
                // ClassifyCells, so undecided ones are passed on to the decoder.
                for (int q = 0; q < 4; ++q) {
                    int px = 0, py = 0;
                    at((c + 0.5 + (q & 1 ? 0.25 : -0.25)) / columns,
                       (r + 0.5 + (q & 2 ? 0.25 : -0.25)) / rows, px, py);
                    index |= (Pixel(px, py) < mid ? 1 : 0) << q;
                }
                ctx->cells[r * kAxMatrixStride + c] = kMajority[index];
            }
    } else {
        // Grey values go into the cells as input for ClassifyCells, which replaces them by
        // classes.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                ctx->cells[r * kAxMatrixStride + c] = grey[r * kAxMaxCells + c];
        ClassifyCells(columns, rows);
    }
    AxHookSampleEnd();
}

// Classifies by comparing neighbours rather than by one grey level, so uneven lighting across the
// symbol matters less. Cells without enough contrast are settled afterwards from decided
// neighbours.
void Locator::ClassifyCells(int columns, int rows) {
    // A copy is needed because the cells are overwritten with classes while the second pass still
    // compares grey values.
    uint8_t grey[kAxMaxCells * kAxMaxCells];
    // -1 marks a cell that has not been compared yet.
    int kept[kAxMaxCells * kAxMaxCells];
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            grey[r * kAxMaxCells + c] = ctx->cells[r * kAxMatrixStride + c];
            kept[r * kAxMaxCells + c] = -1;
        }
    int32_t histogram[256] = {};
    // Each cell keeps the largest contrast it took part in; bit 0 set when it was the brighter one.
    auto pair = [&](int a, int b) {
        // Bit 0 is cleared to make room for the brighter flag. Grey 200 next to 100 gives 128,
        // kept as 129 for the brighter cell and 128 for the darker.
        const int contrast = Contrast(grey[a], grey[b]) & 0xFE;
        ++histogram[contrast];
        const int brighter = grey[a] >= grey[b] ? a : b, darker = brighter == a ? b : a;
        if (kept[brighter] < 0 || contrast > (kept[brighter] & 0xFE))
            kept[brighter] = contrast | 1;
        if (kept[darker] < 0 || contrast > (kept[darker] & 0xFE))
            kept[darker] = contrast;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int at = r * kAxMaxCells + c;
            // Looking right and to the three cells below covers all eight neighbours while
            // counting a pair once in the histogram.
            if (c + 1 < columns)
                pair(at, at + 1);
            if (r + 1 < rows)
                for (int dc = -1; dc <= 1; ++dc)
                    if (c + dc >= 0 && c + dc < columns)
                        pair(at, at + kAxMaxCells + dc);
        }
    const int limit = IsoThreshold(histogram);
    // With polarity setting 0 light cells are the set ones; otherwise dark cells are.
    const int bright = locateMode == 0 ? 1 : 0, dark = 1 - bright;
    uint8_t* cells = ctx->cells;
    int undecided = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int k = kept[r * kAxMaxCells + c];
            uint8_t& cell = cells[r * kAxMatrixStride + c];
            if (k < 0 || (k & 0xFE) < limit) {
                cell = 2;
                ++undecided;
            } else {
                cell = static_cast<uint8_t>(k & 1 ? bright : dark);
            }
        }
    // A single pass in scan order: a cell settled here serves as evidence for those after it. One
    // without a decided neighbour at its turn stays 2.
    for (int r = 0; r < rows && undecided > 0; ++r)
        for (int c = 0; c < columns && undecided > 0; ++c) {
            uint8_t& cell = cells[r * kAxMatrixStride + c];
            if (cell != 2)
                continue;
            int darkest = -1, brightest = -1;
            bool seen[2] = {false, false};
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    if ((!dr && !dc) || rr < 0 || cc < 0 || rr >= rows || cc >= columns)
                        continue;
                    const int v = cells[rr * kAxMatrixStride + cc];
                    if (v > 1)
                        continue;
                    seen[v] = true;
                    const int at = rr * kAxMaxCells + cc;
                    if (darkest < 0 || grey[at] < grey[darkest])
                        darkest = at;
                    if (brightest < 0 || grey[at] > grey[brightest])
                        brightest = at;
                }
            if (!seen[0] && !seen[1])
                continue;
            const int g = grey[r * kAxMaxCells + c];
            if (seen[0] && seen[1]) {
                // Joins the side it differs from less. Grey 120 between 200 and 60 has contrast
                // 102 to the bright neighbour and 128 to the dark one, so it becomes bright; a tie
                // goes to dark.
                const int toBright = Contrast(g, grey[brightest]), toDark = Contrast(g, grey[darkest]);
                cell = static_cast<uint8_t>(toBright < toDark ? bright : dark);
            } else {
                // With one class around it there is nothing to compare, and the cell takes that
                // class.
                cell = static_cast<uint8_t>(seen[0] ? 0 : 1);
            }
            --undecided;
        }
}

// The rectangle of an Ambrotex odd size (2s x (s + 3) / 2) folded into the square of side s + 1.
void FoldRectangle(AxContext* ctx, int columns, int rows) {
    // For 26 x 8: s = 13, side = 14, d = 12 and half = 6. The left 12 x 6 data cells go to rows 1
    // to 6 of the square, the right ones to rows 7 to 12, giving 12 x 12 data cells inside a
    // border.
    const int s = columns / 2, side = s + 1, d = s - 1, half = rows - 2;
    // Built apart because source and target overlap in the cells; the fill with 1 also supplies
    // the border.
    uint8_t square[kAxMaxCells * kAxMatrixStride];
    std::memset(square, 1, sizeof square);
    for (int r = 0; r < half; ++r)
        for (int c = 0; c < d; ++c) {
            square[(1 + r) * kAxMatrixStride + 1 + c] = ctx->cells[(1 + r) * kAxMatrixStride + 1 + c];
            square[(1 + half + r) * kAxMatrixStride + 1 + c] =
                ctx->cells[(1 + r) * kAxMatrixStride + 1 + d + c];
        }
    for (int r = 0; r < side; ++r)
        std::memcpy(ctx->cells + r * kAxMatrixStride, square + r * kAxMatrixStride,
                    static_cast<size_t>(side));
}

} // namespace

// Translates a size code into columns and rows. Returns 0 for a usable shape, 1 for one to pass
// over, and AX_ERR_SIZE for one that ends the decoding. Even codes are squares; odd codes stand
// for rectangles that depend on the chosen list.
int AxSizeShape(int size, int choice, bool bothLists, int remembered, int& columns, int& rows) {
    columns = rows = 0;
    if (size % 2 == 0) {
        columns = rows = size;
    } else if (choice == 1) {
        static const int odd[6][3] = {{9, 18, 8},   {11, 32, 8},  {13, 26, 12},
                                      {15, 36, 12}, {17, 36, 16}, {19, 48, 16}};
        for (const auto& o : odd)
            if (o[0] == size) {
                columns = o[1];
                rows = o[2];
            }
        if (columns == 0) {
            if (!(bothLists && remembered == 1))
                return AX_ERR_SIZE;
            // An odd code foreign to this list is an error by itself, but not while both lists are
            // in play: 49 exceeds the largest side and makes the function return 1.
            columns = 49;
        }
    } else {
        if (size == 13 || size == 17 || size == 21) {
            // 13 gives 26 x 8, 17 gives 34 x 10 and 21 gives 42 x 12, the shapes FoldRectangle
            // turns into squares.
            columns = 2 * size;
            rows = (size + 3) / 2;
        } else {
            if (!(bothLists && remembered == 4))
                return AX_ERR_SIZE;
            columns = 49;
        }
    }
    if (columns >= 49 || rows >= 49)
        return 1;
    if (std::min(columns, rows) < 8 || (columns == rows && columns < 10))
        return AX_ERR_SIZE;
    return 0;
}

int16_t AxDecodeImage(int width, int height, uint8_t* image, char* text, const AxSymbolRecord* symbol,
                      const AxOptionsRecord* options, const AxDrawRecord* draw, const AxExtraRecord* extra,
                      AxContext* ctx) {
    if (!ctx)
        return -1;
    // The records are copied, so the corrections made later touch the context and not the caller's
    // data. A null record counts as all zeros.
    ctx->draw = draw ? *draw : AxDrawRecord{};
    ctx->symbol = symbol ? *symbol : AxSymbolRecord{};
    ctx->options = options ? *options : AxOptionsRecord{};
    ctx->extra = extra ? *extra : AxExtraRecord{};
    return AxDecodeImageCore(width, height, image, text, ctx);
}

// Works on the records already in the context: checks and corrects the settings, builds the
// component map, then tries candidates against the size list until enough symbols are read.
// Returns the number of symbols, or a negative code.
int16_t AxDecodeImageCore(int width, int height, uint8_t* image, char* text, AxContext* ctx) {
    if (!ctx)
        return -1;
    int16_t* o = ctx->options.w;
    // Halves the setting in place. AxDecodeImage loads the options afresh, but a direct caller has
    // to set the value again before another call on the same context.
    o[AX_BITS_PER_CELL] = static_cast<int16_t>(o[AX_BITS_PER_CELL] >> 1);
    if (width >= kAxMaxWidth + 1 || height >= kAxMaxHeight + 1)
        return AX_ERR_SIZE;
    if (!image || !text || width < 16 || height < 16)
        return AX_ERR_NOT_ATTEMPTED;
    ctx->image = image;
    ctx->width = width;
    ctx->height = height;
    ctx->text = text;
    text[0] = 0;
    // The window width also sets the margins below, so it is clamped before they are worked out.
    const int sw = std::clamp<int>(o[AX_SAMPLE_WIDTH], 1, 8);
    // References, so the corrected window is written back to the options in the context.
    int16_t& wl = o[AX_WINDOW_LEFT];
    int16_t& wr = o[AX_WINDOW_RIGHT];
    int16_t& wt = o[AX_WINDOW_TOP];
    int16_t& wb = o[AX_WINDOW_BOTTOM];
    // Limits that would bring the windows of a profile past the image edge are replaced by the
    // outermost allowed ones: at width 100 and sample width 3, left is at least 4 and right at
    // most 95.
    if (wl < sw + 1 || wl >= width)
        wl = static_cast<int16_t>(sw + 1);
    if (wr > width - sw - 2 || wr < wl)
        wr = static_cast<int16_t>(width - sw - 2);
    if (wt < sw + 1 || wt >= height)
        wt = static_cast<int16_t>(sw + 1);
    if (wb > height - sw - 2 || wb < wt)
        wb = static_cast<int16_t>(height - sw - 2);
    if (wr - wl < 8 || wb - wt < 8)
        return AX_ERR_NOT_ATTEMPTED;
    ctx->window[0] = wl;
    ctx->window[1] = wr;
    ctx->window[2] = wt;
    ctx->window[3] = wb;
    ctx->errorCount = 0.0;
    ctx->previousCount = -4.0;
    ctx->outputFigure = -4.0;
    ctx->symbolsDecoded = 0;
    ctx->bestScore = 0;
    ctx->marks = ctx->collisions = 0;

    // The shift is the base-2 logarithm of the halved setting; a value not listed leaves the shift
    // of the context as it is.
    switch (o[AX_BITS_PER_CELL]) {
    case 1:
        ctx->shift = 0;
        break;
    case 2:
        ctx->shift = 1;
        break;
    case 4:
        ctx->shift = 2;
        break;
    case 8:
        ctx->shift = 3;
        break;
    case 16:
        ctx->shift = 4;
        break;
    default:
        break;
    }
    Locator loc{
        ctx, width, height, image, 1 << ctx->shift, ctx->shift, 0, 0, sw, ctx->symbol.w[AX_LOCATE_MODE], {}};
    // Rounds up, so a partial cell at the right or bottom edge is counted: width 17 at shift 2
    // gives 5 cells.
    loc.gw = ((width - 1) >> ctx->shift) + 1;
    loc.gh = ((height - 1) >> ctx->shift) + 1;
    loc.Preprocess();
    loc.Label();

    const int symbolType = o[AX_SYMBOL_TYPE];
    // Bits 0 and 2 of the symbol type stand for the Data Matrix and the Ambrotex list; with both
    // set, a second round is possible.
    const bool both = (symbolType & 1) && (symbolType & 4);
    int16_t remembered = 0;
    // Copied byte by byte because a 16-bit value inside a byte array need not be aligned.
    std::memcpy(&remembered, ctx->extra.b + 6, 2);
    int choice = both ? (remembered == 0 ? 4 : remembered) : symbolType;
    ctx->rememberedChoice = choice;
    const int count = std::max<int>(1, ctx->symbol.w[AX_SYMBOL_COUNT]);
    const bool fixed = ctx->symbol.w[AX_FIXED_SIZE] != 0;
    const int fixedSize = ctx->symbol.w[AX_MATRIX_SIZE];
    bool attempted = false;
    std::string joined;
    AxPoint firstCorners[4] = {};
    int firstRotation = 0;
    // The second round runs only if both lists are allowed, the first used the Ambrotex list, and
    // nothing was read.
    for (int round = 0; round < 2; ++round) {
        const bool dmList = choice == 1;
        const int16_t* list = dmList ? kAxDataMatrixSizes : kAxAmbrotexSizes;
        const int listSize = dmList ? 30 : 25;
        AxHookSearchBegin();
        while (ctx->symbolsDecoded < count) {
            AxHookFindBegin();
            const bool candidate = loc.NextCandidate(ctx->symbolsDecoded > 0);
            AxHookFindEnd();
            if (!candidate)
                break;
            // The candidate is already marked as handed out, so the loop moves on to the next one
            // and cannot hang here.
            if (!loc.FindOutline(dmList))
                continue;
            const int boxW = ctx->boxRight - ctx->boxLeft + 1, boxH = ctx->boxBottom - ctx->boxTop + 1;
            bool decoded = false;
            for (int i = 0; i < (fixed ? 1 : listSize) && !decoded; ++i) {
                const int size = fixed ? fixedSize : list[i];
                int columns = 0, rows = 0;
                const int shape = AxSizeShape(size, choice, both, ctx->rememberedChoice, columns, rows);
                if (shape < 0) {
                    std::strcpy(text, "No Data Decoded");
                    return AX_ERR_SIZE;
                }
                if (shape > 0)
                    continue;
                // Requires at least 3 pixels per cell in both directions: a 60 x 60 box is tried
                // with up to 20 x 20 cells.
                if (std::max(boxW, boxH) < 3 * std::max(columns, rows) ||
                    std::min(boxW, boxH) < 3 * std::min(columns, rows))
                    continue;
                // The cells are sampled anew for each size, as the previous attempt has filled
                // them for another grid.
                loc.SampleMatrix(columns, rows);
                int decodeColumns = columns, decodeRows = rows;
                if (!dmList && columns != rows) {
                    FoldRectangle(ctx, columns, rows);
                    decodeColumns = decodeRows = columns / 2 + 1;
                }
                ctx->triedColumns = decodeColumns;
                ctx->triedRows = decodeRows;
                AxHookDecodeBegin();
                attempted = true;
                decoded = AxDecodeMatrixCore(ctx->cells, decodeColumns, decodeRows, ctx) == 0;
                AxHookDecodeEnd();
            }
            if (!decoded)
                continue;
            // The corners in the context are overwritten by later candidates, so those of the
            // first symbol are saved for the caller.
            if (ctx->symbolsDecoded == 0) {
                std::memcpy(firstCorners, ctx->corners, sizeof firstCorners);
                firstRotation = ctx->rotation;
            }
            ++ctx->symbolsDecoded;
            if (count > 1) {
                // Texts are joined without a separator and cut at 2048 bytes.
                joined += text;
                if (joined.size() > 2048)
                    joined.resize(2048);
            }
        }
        AxHookSearchEnd();
        if (ctx->symbolsDecoded > 0 || !both || choice != 4)
            break;
        // Nothing read with the Ambrotex list: once more with the other one.
        choice = 1;
        ctx->rememberedChoice = 1;
        // Puts back the components handed out in the first round; those rejected with -1 stay out.
        for (int i = 1; i <= kMaxLabels; ++i)
            if (ctx->components[i].state == 0)
                ctx->components[i].state = 1;
    }
    if (ctx->symbolsDecoded > 0) {
        if (count > 1) {
            // For more than one requested symbol the text buffer must hold 2049 bytes, the
            // terminator included.
            std::memcpy(text, joined.data(), joined.size());
            text[joined.size()] = 0;
        }
        // Corner 0 is the symbol's own first corner; rows count upwards from the last image row.
        for (int i = 0; i < 4; ++i) {
            // With a rotation of 1, the symbol's first corner is entry 1 of the outline. In an
            // image 100 rows high, row 10 is handed out as 89.
            const AxPoint& p = firstCorners[(i + firstRotation) % 4];
            ctx->corners[i] = {p.x, height - 1 - p.y};
        }
        return static_cast<int16_t>(ctx->symbolsDecoded);
    }
    if (ctx->draw.w[3] != 0)
        for (int i = 0; i < 4; ++i)
            loc.Mark(ctx->corners[i].x, ctx->corners[i].y, 4);
    std::strcpy(text, "No Data Decoded");
    if (ctx->errorCount >= 0)
        ctx->errorCount = AX_ERR_EMPTY;
    // Keeps apart an image in which no candidate reached the decoder from one where decoding was
    // tried and failed; the latter returns the decoder's last negative code if there is one.
    if (!attempted)
        return AX_ERR_NOT_ATTEMPTED;
    return static_cast<int16_t>(ctx->lastCode < 0 ? ctx->lastCode : AX_ERR_EMPTY);
}

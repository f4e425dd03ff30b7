// Classification, training and scan search of the omni-font reader. A box is trimmed to its
// ink, stretched to a 40 x 40 binary square and described by 200 mass features: for each of
// 8 directional weight ramps, the weighted ink in 5 x 5 zones whose bounds split that ink
// into fifths. Boxes match learned characters by the L1 distance of their features.

#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/omnifont/ofo_timing.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// ComputeMassFeatures returns this for a size outside 16 to 63, and ScanSearch takes it from
// ComputeThreshold as a reason to give up on the current corner, not on the whole search.
constexpr int kDegenerate = -1;
constexpr int kBadArgument = -75;
constexpr int kNoMemory = -64;
constexpr int kCancelled = -70;
constexpr int kNoPool = -78;

// The cast needs the link to be the first member of OfoLearnedCharacter, so that both share one
// address.
OfoLearnedCharacter* Learned(OfoLink* link) {
    return reinterpret_cast<OfoLearnedCharacter*>(link);
}

// Each difference is widened to 64 bits and taken larger minus smaller, so neither the subtraction
// nor the sum over all features can overflow.
int64_t L1Distance(const int32_t* a, const int32_t* b) {
    int64_t d = 0;
    for (int i = 0; i < kOfoFeatureCount; ++i)
        d += a[i] > b[i] ? int64_t(a[i]) - b[i] : int64_t(b[i]) - a[i];
    return d;
}

// The ranges form one flat list read in groups of width nodes, one node per label position, and a
// label passes when it fits every range of some group. With width 2 and four ranges, nodes 0 and 1
// are the first alternative and nodes 2 and 3 the second. A null constraint or a width of 0 or
// less lets every character through, while an empty range list lets none through.
bool Accepts(const OfoCharacterConstraint* constraint, const OfoLearnedCharacter& c) {
    if (!constraint || constraint->width <= 0)
        return true;
    if (c.labelLength != constraint->width)
        return false;
    const OfoLink* node = constraint->ranges.head;
    while (node) {
        bool all = true;
        // A mismatch only clears the flag and does not break out, because the loop must step over
        // the rest of the group for the next alternative to start at its own first node.
        for (int32_t i = 0; i < constraint->width && node; ++i, node = node->next) {
            const OfoRangeNode* range = reinterpret_cast<const OfoRangeNode*>(node);
            // Going through uint8_t keeps codes above 127 positive where char is signed.
            const int32_t code = uint8_t(c.label[i]);
            if (code < range->low || code > range->high)
                all = false;
        }
        if (all)
            return true;
    }
    return false;
}

// The score of 0 also makes ClassifyObject leave out the reference score, and the index of -1 says
// that no learned character stands behind the label.
void SetSubstitute(OfoCharResult* result, uint8_t substitute) {
    std::memset(result->label, 0, sizeof result->label);
    result->label[0] = char(substitute);
    result->labelLength = 1;
    result->score = 0;
    result->referenceScore = 0;
    result->index = -1;
}

} // namespace

// The leading colons pick the free function; without them the method would call itself without
// end.
int COfoReaderIntensityThresholdingPrivate::PackNormalisedImage(uint8_t* image, uint32_t* packed, bool pack) {
    ::PackNormalisedImage(image, packed, pack);
    return 0;
}

// Learns or recognises one box. Both ways share trimming, resizing and feature computation.
// Training writes the packed image and features straight into a new node and appends it to the
// learned list, whereas recognition fills the member features, which MatchLearnedCharacters then
// compares with each stored character. A box without a match is not an error: it returns 0 with
// the substitute character.
int COfoReaderIntensityThresholdingPrivate::ClassifyObject(OfoCharResult* result, const uint8_t* bin,
                                                           int32_t binaryWidth,
                                                           const OfoCharacterConstraint* constraint,
                                                           int32_t onlyIndex, int32_t train) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::ClassifyObject");
    const int32_t size = normalisedSize;
    if (AllocateGrowOnlyMemory(workImage, kOfoNormalisedBytes) != 0)
        return kNoMemory;
    if (learnedCount == 0 && !train) {
        SetSubstitute(result, substituteCharacter);
        return 0;
    }
    const OfoRect box{result->left, result->top, result->right, result->bottom};
    OfoRect trimmed{};
    const int trim = TrimBoundingBox(box, bin, binaryWidth, &trimmed);
    if (Cancelled())
        return kCancelled;
    if (trim != 0) {
        // A box without ink: nothing to learn, and nothing it could match.
        if (train)
            return kBadArgument;
        SetSubstitute(result, substituteCharacter);
        return 0;
    }
    if (AllocateGrowOnlyMemory(normalised, int64_t(size) * size) != 0)
        return kNoMemory;
    // The node is taken only after the trim has succeeded, so the earlier returns have nothing to
    // give back. From here until it is linked, every failure must pass through the release below.
    OfoLearnedCharacter* node = nullptr;
    if (train && !(node = TakeLearnedNode()))
        return kNoMemory;
    int status = ResizeAndSquareObject(bin, binaryWidth, trimmed, size);
    if (status == 0 && node)
        ::PackNormalisedImage(normalised.As<uint8_t>(), node->packed, true);
    if (status == 0)
        status = ComputeMassFeatures(size, node ? node->features : features);
    if (status == 0 && Cancelled())
        status = kCancelled;
    if (status != 0) {
        if (node)
            ReleaseLearnedNode(node);
        return status;
    }
    int64_t best = 0;
    if (node) {
        // The untrimmed box size is stored, since matching also compares it with the untrimmed box
        // of the object.
        node->height = box.bottom - box.top;
        node->width = box.right - box.left;
        // The clamp leaves the terminating zero a place, so label must hold kOfoMaxLabelLength + 1
        // bytes.
        node->labelLength = std::clamp(result->labelLength, 0, kOfoMaxLabelLength);
        std::memcpy(node->label, result->label, size_t(node->labelLength));
        node->label[node->labelLength] = 0;
        node->reference = result->reference;
        ListPushTail(&node->link, &learned);
        ++learnedCount;
        // 1000 is what the match formula gives for distance 0, and the index is the node's
        // position because it was pushed at the tail.
        result->score = 1000;
        result->index = learnedCount - 1;
    } else if ((status = MatchLearnedCharacters(result, constraint, onlyIndex, &best)) != 0) {
        return status;
    }
    if (Cancelled())
        return kCancelled;
    if (result->score > 0) {
        // A character just learned as a reference is its own reference. Any other training sample
        // is looked up with best still 0, so only a reference with identical features takes over
        // its score.
        if (node && node->reference)
            result->referenceScore = result->score;
        else
            ComputeReferenceScore(result, node ? node->features : features, best);
    }
    return 0;
}

// Moves each side inwards while the pixel sum passed over stays within the allowance. If ink
// pixels hold 255, a character of 100 pixels has a total of 25500 and an allowance of 510, so
// outer columns holding up to two pixels together are dropped and the column with the third stays.
// A box whose sum is 0 is refused and trimmed stays untouched.
int COfoReaderIntensityThresholdingPrivate::TrimBoundingBox(const OfoRect& box, const uint8_t* bin,
                                                            int32_t binaryWidth, OfoRect* trimmed) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::TrimBoundingBox");
    auto pixel = [&](int32_t x, int32_t y) {
        return int64_t(bin[size_t(y) * size_t(binaryWidth) + size_t(x)]);
    };
    auto column = [&](int32_t x) {
        int64_t s = 0;
        for (int32_t y = box.top; y < box.bottom; ++y)
            s += pixel(x, y);
        return s;
    };
    // Rows are summed over the full box width, not the trimmed one, so that they add up to the
    // same total and the one allowance fits all four sides.
    auto row = [&](int32_t y) {
        int64_t s = 0;
        for (int32_t x = box.left; x < box.right; ++x)
            s += pixel(x, y);
        return s;
    };
    int64_t total = 0;
    for (int32_t x = box.left; x < box.right; ++x)
        total += column(x);
    if (total == 0)
        return kBadArgument;
    // Two percent of the ink may lie outside the trimmed box on each side.
    const int64_t allowed = total * 2 / 100;
    // The walks need no bounds check: the allowance is less than the positive total, so the
    // running sum passes it before the box ends.
    int64_t sum = 0;
    int32_t x = box.left;
    while ((sum += column(x)) <= allowed)
        ++x;
    trimmed->left = x;
    sum = 0;
    x = box.right - 1;
    while ((sum += column(x)) <= allowed)
        --x;
    // Right and bottom are exclusive bounds, hence the step past the last column kept.
    trimmed->right = x + 1;
    sum = 0;
    int32_t y = box.top;
    while ((sum += row(y)) <= allowed)
        ++y;
    trimmed->top = y;
    sum = 0;
    y = box.bottom - 1;
    while ((sum += row(y)) <= allowed)
        --y;
    trimmed->bottom = y + 1;
    return 0;
}

// Samples the box bilinearly in fixed point with 11 fraction bits and cuts the result to 0 or 255.
// Height and width are scaled apart, so the square no longer shows the object's proportions;
// matching has to check those on the box sizes.
int COfoReaderIntensityThresholdingPrivate::ResizeAndSquareObject(const uint8_t* bin, int32_t binaryWidth,
                                                                  const OfoRect& box, int32_t size) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::ResizeAndSquareObject");
    uint8_t* out = normalised.As<uint8_t>();
    const int64_t sy = (int64_t(box.bottom - box.top) * 2048) / size;
    // A box 20 wide at size 40 gives a step of 1024, half a pixel, so output column 3 reads one
    // and a half pixels right of the left edge.
    const int64_t sx = (int64_t(box.right - box.left) * 2048) / size;
    // The right and lower neighbours can fall just outside the box; they count as background,
    // which keeps ink beyond the trimmed edge out of the result.
    auto sample = [&](int64_t y, int64_t x) -> int64_t {
        if (y >= box.bottom || x >= box.right)
            return 0;
        return bin[size_t(y) * size_t(binaryWidth) + size_t(x)];
    };
    for (int32_t r = 0; r < size; ++r) {
        if (r == size / 2 && Cancelled())
            return kCancelled;
        const int64_t y = int64_t(box.top) * 2048 + r * sy;
        const int64_t yi = y >> 11, fy = y & 2047;
        for (int32_t c = 0; c < size; ++c) {
            const int64_t x = int64_t(box.left) * 2048 + c * sx;
            const int64_t xi = x >> 11, fx = x & 2047;
            // The four weights add up to 2048 * 2048, so v is the pixel value times 4194304 and
            // kOfoInkCutOff has to be on that same scale.
            const int64_t v = fy * ((2048 - fx) * sample(yi + 1, xi) + fx * sample(yi + 1, xi + 1)) +
                              (2048 - fy) * ((2048 - fx) * sample(yi, xi) + fx * sample(yi, xi + 1));
            out[r * size + c] = v >= kOfoInkCutOff ? 255 : 0;
        }
    }
    return 0;
}

// Fills eight weight planes, one after another, for the current normalisedSize. They are kept
// between calls, so ComputeMassFeatures can ask for them with every box.
int COfoReaderIntensityThresholdingPrivate::BuildMassMasks() {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::BuildMassMasks");
    const int32_t s = normalisedSize;
    const int64_t bytes = int64_t(8) * s * s;
    if (masks.data && masks.size >= bytes)
        return 0;
    if (AllocateGrowOnlyMemory(masks, bytes) != 0)
        return kNoMemory;
    uint8_t* m = masks.As<uint8_t>();
    for (int32_t i = 0; i < s; ++i) {
        for (int32_t j = 0; j < s; ++j) {
            // The ramps come in opposite pairs that add up to 2 * (s - 1) at every pixel, 78 for
            // size 40: left and right, up and down, and the two diagonals. At the largest size
            // ComputeMassFeatures takes, 63, a weight reaches 124 and still fits a byte.
            const int32_t weights[8] = {2 * j, 2 * (s - 1 - j),           2 * i,           2 * (s - 1 - i),
                                        i + j, (s - 1 - i) + (s - 1 - j), i + (s - 1 - j), (s - 1 - i) + j};
            for (int k = 0; k < 8; ++k)
                m[size_t(k) * s * s + size_t(i) * s + j] = uint8_t(weights[k]);
        }
    }
    return 0;
}

// Turns the normalised image into 25 numbers for each weight plane. ResizeAndSquareObject must
// have run before with the same size, and size must equal normalisedSize, because the planes are
// laid out for that.
int COfoReaderIntensityThresholdingPrivate::ComputeMassFeatures(int32_t size, int32_t* out) {
    if (size < 16 || size > 63)
        return kDegenerate;
    if (BuildMassMasks() != 0)
        return kNoMemory;
    const int32_t s = size, stride = s + 1;
    const uint8_t* img = normalised.As<uint8_t>();
    int64_t* integral_ = integral;
    auto I = [&](int32_t y, int32_t x) -> int64_t& { return integral_[y * stride + x]; };
    for (int mask = 0; mask < 8; ++mask) {
        if (Cancelled())
            return kCancelled;
        const uint8_t* weight = masks.As<uint8_t>() + size_t(mask) * s * s;
        auto masked = [&](int32_t y, int32_t x) -> int64_t { return img[y * s + x] ? weight[y * s + x] : 0; };
        for (int32_t x = 0; x <= s; ++x)
            I(0, x) = 0;
        // I(y, x) holds the weighted ink of all rows above y and all columns left of x. The extra
        // row and column of zeros spare the sums a special case at the edges.
        for (int32_t y = 0; y < s; ++y) {
            I(y + 1, 0) = 0;
            for (int32_t x = 0; x < s; ++x)
                I(y + 1, x + 1) = I(y, x + 1) + I(y + 1, x) - I(y, x) + masked(y, x);
        }
        const int64_t total = I(s, s);
        int32_t rowBound[6] = {}, colBound[6] = {};
        int64_t rowFraction[6] = {}, colFraction[6] = {};
        // Bound m is the first row, or column, at which the running ink reaches m fifths of the
        // total. The fraction is the part of that row lying past the cut, in 1/1024. With a total
        // of 100 and m = 1 the target is 20; if the ink goes from 15 to 25 across the row, the
        // fraction is 25 * 1024 / 50 = 512, so half of the row is left out.
        for (int32_t m = 1; m <= 5; ++m) {
            int32_t k = 0;
            while (k < s - 1 && I(k + 1, s) * 5 < m * total)
                ++k;
            rowBound[m] = k;
            // A row without ink would mean a division by zero; this happens with a blank plane,
            // where both sums are 0.
            rowFraction[m] = I(k, s) == I(k + 1, s)
                                 ? 0
                                 : ((I(k + 1, s) * 5 - m * total) * 1024) / ((I(k + 1, s) - I(k, s)) * 5);
            int32_t l = 0;
            while (l < s - 1 && I(s, l + 1) * 5 < m * total)
                ++l;
            colBound[m] = l;
            colFraction[m] = I(s, l) == I(s, l + 1)
                                 ? 0
                                 : ((I(s, l + 1) * 5 - m * total) * 1024) / ((I(s, l + 1) - I(s, l)) * 5);
        }
        // Cumulative mass up to the fractional zone bounds, in 1/1024.
        int64_t z[6][6] = {};
        for (int32_t k = 1; k <= 5; ++k) {
            for (int32_t l = 1; l <= 5; ++l) {
                const int32_t r = rowBound[k], c = colBound[l];
                const int64_t fr = rowFraction[k], fc = colFraction[l];
                // Takes the full sum through row r and column c, then removes the excess share of
                // the last column and of the last row. The corner pixel lies in both strips and is
                // removed twice, so its share is added back first.
                const int64_t upTo = I(r + 1, c + 1), left = I(r + 1, c), above = I(r, c + 1);
                z[k][l] =
                    masked(r, c) * (fc * fr / 1024) + upTo * 1024 - (upTo - left) * fc - (upTo - above) * fr;
            }
        }
        int64_t zone[5][5];
        int64_t q = 0;
        for (int32_t k = 0; k < 5; ++k)
            for (int32_t l = 0; l < 5; ++l) {
                // Row 0 and column 0 of z stay zero, so the usual four-corner difference also
                // works for the first zones.
                zone[k][l] = z[k + 1][l + 1] + z[k][l] - z[k][l + 1] - z[k + 1][l];
                q += zone[k][l] / 1024;
            }
        // Dividing by the plane's own ink makes the values independent of how heavy it is: they
        // add up to about 8192, and evenly spread ink gives 327 in each zone. A plane with no mass
        // gives zeros.
        for (int32_t k = 0; k < 5; ++k)
            for (int32_t l = 0; l < 5; ++l)
                out[mask * 25 + k * 5 + l] = q == 0 ? 0 : int32_t(zone[k][l] * 8 / q);
    }
    return 0;
}

// Compares the member features with the learned characters and keeps the nearest two that bear
// different labels. The second serves only the score: the further it lies behind the first, the
// less the first one's distance costs. A negative onlyIndex searches the whole list, otherwise
// just that position is tried.
int COfoReaderIntensityThresholdingPrivate::MatchLearnedCharacters(OfoCharResult* result,
                                                                   const OfoCharacterConstraint* constraint,
                                                                   int32_t onlyIndex, int64_t* bestDistance) {
    struct Candidate {
        int32_t index = -1;
        const OfoLearnedCharacter* node = nullptr;
        int64_t distance = INT64_MAX;
    };
    // Slot 0 is the nearest. An empty slot has the largest possible distance, so any real
    // candidate beats it.
    Candidate kept[2];
    const int64_t boxWidth = result->right - result->left, boxHeight = result->bottom - result->top;
    const int64_t sizeTolerance = params->sizeTolerance + 100,
                  aspectTolerance = params->aspectTolerance + 100;
    int32_t index = 0;
    for (OfoLink* link = learned.head; link; link = link->next, ++index) {
        if (Cancelled())
            return kCancelled;
        const OfoLearnedCharacter& n = *Learned(link);
        if (onlyIndex >= 0 && index != onlyIndex)
            continue;
        if (!Accepts(constraint, n))
            continue;
        const int64_t lw = n.width, lh = n.height;
        // With sizeTolerance 50 the factor is 150, so a character learned at 20 x 30, area 600,
        // accepts boxes with areas from 400 to 900. Cross-multiplying avoids a division by an
        // empty area.
        const int64_t area = boxWidth * boxHeight, learnedArea = lw * lh;
        if (area * 100 > sizeTolerance * learnedArea || learnedArea * 100 > sizeTolerance * area)
            continue;
        // A learned width of 0 (possible in imported data) has no aspect to compare with.
        if (lw <= 0)
            continue;
        // This is the height the box would have with the learned proportions. A box is refused
        // only when it misses that by more than the percentage and also by more than 3 pixels,
        // which spares small characters. With aspectTolerance 20, a box of 10 x 13 passes against
        // a learned 10 x 10 although it is 30 percent too tall.
        const int64_t expectedHeight = boxWidth * lh / lw;
        if ((aspectTolerance * boxWidth * lh < boxHeight * lw * 100 && expectedHeight + 3 < boxHeight) ||
            (aspectTolerance * boxHeight * lw < boxWidth * lh * 100 && expectedHeight - 3 > boxHeight))
            continue;
        const int64_t d = L1Distance(features, n.features);
        if (d >= kept[1].distance)
            continue;
        // Keeps the two labels distinct, since a second sample of the same character must not
        // count as a rival. With A at 100 and B at 300 kept, a new A at 50 first leaves B alone in
        // slot 0 and then goes in ahead of it; a new A at 200 is skipped.
        bool skip = false;
        for (int i = 0; i < 2 && !skip; ++i) {
            const OfoLearnedCharacter* k = kept[i].node;
            if (!k || std::memcmp(k->label, n.label, size_t(k->labelLength)) != 0)
                continue;
            if (d < kept[i].distance) {
                // The same label closer: the older entry goes, the other moves up.
                if (i == 0)
                    kept[0] = kept[1];
                kept[1] = Candidate{};
                // Slot 0 may now hold the entry moved down from slot 1, so the same position is
                // looked at again.
                --i;
            } else {
                skip = true;
            }
        }
        if (skip)
            continue;
        const Candidate entry{index, &n, d};
        if (kept[0].distance >= d) {
            kept[1] = kept[0];
            kept[0] = entry;
        } else if (kept[1].distance >= d) {
            kept[1] = entry;
        }
    }
    *bestDistance = kept[0].distance;
    // Stays negative only when no learned character got through the filters, which leads to the
    // substitute character.
    int64_t score = -1;
    if (kept[0].node) {
        const int64_t d1 = kept[0].distance;
        if (!kept[1].node) {
            // Without a rival only the distance counts: 0 gives 1000, and 32 * 1024 gives 1000000
            // / 2024 = 494.
            score = 1000000 / ((d1 / 1024) * (d1 / 1024) + 1000);
        } else {
            // The gap to the rival enlarges the divisor y and so softens the distance. For d1 =
            // 10240, x is 119466; a gap of 0 leaves y at 1024 and gives 1000000 / 1116 = 896,
            // while a gap of 20480 raises y to 2024 and gives 944.
            const int64_t gap = kept[1].distance - d1;
            const int64_t x = ((((d1 / 1024) * d1) * 35) / 10) / 3;
            const int64_t y = ((((gap / 1024) * gap) * 25) / 1024) / 10 + 1024;
            score = 1000000 / (x / y + 1000);
        }
    }
    if (score < 0) {
        SetSubstitute(result, substituteCharacter);
        return 0;
    }
    std::memcpy(result->label, kept[0].node->label, sizeof result->label);
    result->labelLength = kept[0].node->labelLength;
    result->score = int32_t(score);
    result->index = kept[0].index;
    return 0;
}

// Scores the object against the first learned character in list order that is marked as reference
// and bears the result's label. Without such a character the plain score is used.
void COfoReaderIntensityThresholdingPrivate::ComputeReferenceScore(OfoCharResult* result, const int32_t* f,
                                                                   int64_t bestDistance) {
    for (OfoLink* link = learned.head; link; link = link->next) {
        const OfoLearnedCharacter& n = *Learned(link);
        if (!n.reference || n.labelLength != result->labelLength ||
            std::memcmp(n.label, result->label, size_t(n.labelLength)) != 0)
            continue;
        const int64_t d = L1Distance(f, n.features);
        // An equal distance is taken to mean that the reference was itself the best match, so both
        // scores agree, including the part the rival played.
        if (d == bestDistance) {
            result->referenceScore = result->score;
        } else {
            // Same penalty as in the match score with a gap of 0, because no rival is considered
            // here.
            const int64_t x = ((((d / 1024) * d) * 35) / 10) / 3;
            result->referenceScore = int32_t(1000000 / (x / 1024 + 1000));
        }
        return;
    }
    result->referenceScore = result->score;
}

// With an empty list the four outputs are left unset, so callers must check the result or, as
// ScanSearch does, rule out that case first.
int COfoReaderIntensityThresholdingPrivate::GetLearnedSizeRange(int32_t* minHeight, int32_t* maxHeight,
                                                                int32_t* minWidth, int32_t* maxWidth) const {
    if (!learned.head)
        return kNoPool;
    *minHeight = *minWidth = INT32_MAX;
    *maxHeight = *maxWidth = INT32_MIN;
    for (OfoLink* link = learned.head; link; link = link->next) {
        const OfoLearnedCharacter& n = *Learned(link);
        *minHeight = std::min(*minHeight, n.height);
        *maxHeight = std::max(*maxHeight, n.height);
        *minWidth = std::min(*minWidth, n.width);
        *maxWidth = std::max(*maxWidth, n.width);
    }
    return 0;
}

// Finds characters without segmentation: it tries every pixel, column by column from the left, as
// the top left corner of each learned character's box. Corners without contrast on their left and
// top edges are dropped before the costly classification. Result positions are relative to region,
// not to the image.
int COfoReaderIntensityThresholdingPrivate::ScanSearch(const uint8_t* image, int32_t stride,
                                                       const OfoRect& region, int32_t* count,
                                                       OfoCharResult* results, int32_t capacity) {
    *count = 0;
    if (learnedCount == 0)
        return 0;
    const int32_t width = region.right - region.left, height = region.bottom - region.top;
    if (AllocateGrowOnlyMemory(visitMap, int64_t(width) * height) != 0)
        return kNoMemory;
    uint8_t* visited = visitMap.As<uint8_t>();
    std::memset(visited, 0, size_t(width) * size_t(height));
    if (Cancelled())
        return kCancelled;
    int32_t minH = 0, maxH = 0, minW = 0, maxW = 0;
    GetLearnedSizeRange(&minH, &maxH, &minW, &maxW);
    if (height < minH || width < minW)
        return 0;
    const int32_t sign = Light() ? 1 : -1;
    const int32_t h = (minH + maxH) / 2, w = minW;
    // The limit is tested after a result is stored, so results needs room for at least one entry.
    const int32_t limit = std::min(capacity, params->maxCharacterCount);
    uint8_t* bin = binary.As<uint8_t>();
    auto grey = [&](int32_t x, int32_t y) -> int32_t {
        return image[size_t(region.top + y) * size_t(stride) + size_t(region.left + x)];
    };
    // A corner shows contrast when some pixel differs from the mean of its neighbours before it.
    auto contrast = [&](int32_t n, auto before, auto at) {
        if (n <= 0)
            return false;
        int64_t sum = 0;
        for (int32_t i = 0; i < n; ++i)
            sum += before(i);
        const int64_t m = sum / n;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t v = at(i);
            // The difference is taken as a percentage of the average of v and m, in the direction
            // the polarity asks for. With sign 1 and a mean of 100, a pixel of 130 gives 26 and
            // passes, while 128 gives 24 and does not. Two black values would divide by zero and
            // are skipped.
            if (v + m != 0 && (v - m) * sign * 200 / (v + m) > 25)
                return true;
        }
        return false;
    };
    int32_t x = 0, y = 0;
    // Corners may lie up to 4 pixels past the last place where the smallest character fits whole;
    // the trial boxes are then clipped at the region's edge.
    while (x < width - minW + 5) {
        if (y >= height - minH + 5) {
            ++x;
            y = 0;
            continue;
        }
        // y moves on before any check, so each continue below goes to the next row instead of
        // repeating this one.
        const int32_t cx = x, cy = y++;
        // Corners past the area's edge have no box inside it.
        if (cx >= width || cy >= height)
            continue;
        uint8_t& seen = visited[size_t(cy) * size_t(width) + size_t(cx)];
        if (seen)
            continue;
        if (cx > 0 && !contrast(
                          std::min(h, height - cy), [&](int32_t i) { return grey(cx - 1, cy + i); },
                          [&](int32_t i) { return grey(cx, cy + i); })) {
            seen = 1;
            continue;
        }
        if (cy > 0 && !contrast(
                          std::min(w, width - cx), [&](int32_t i) { return grey(cx + i, cy - 1); },
                          [&](int32_t i) { return grey(cx + i, cy); })) {
            seen = 1;
            continue;
        }
        OfoCharResult best{};
        bool haveBest = false;
        int32_t index = 0;
        for (OfoLink* link = learned.head; link; link = link->next, ++index) {
            if (Cancelled())
                return kCancelled;
            const OfoLearnedCharacter& n = *Learned(link);
            OfoCharResult trial{};
            trial.left = cx;
            trial.top = cy;
            trial.right = std::min(cx + n.width, width);
            trial.bottom = std::min(cy + n.height, height);
            if (trial.left >= trial.right || trial.top >= trial.bottom)
                continue;
            const OfoRect box{region.left + trial.left, region.top + trial.top, region.left + trial.right,
                              region.top + trial.bottom};
            int result = ComputeThreshold(image, stride, box, &trial.low, &trial.high);
            // Ends the trials at this corner only; a best result from an earlier, differently
            // sized box is still considered below.
            if (result == kDegenerate)
                break;
            if (result != 0)
                return result;
            if ((result = CreateBinaryImageBlock(image, stride, box, trial.left, trial.top, trial.low,
                                                 trial.high, bin, width)) != 0)
                return result;
            // Only the character whose size shaped the box is compared, so no rival enters the
            // score. The constraint is the one for the next result position, which ties the order
            // of constraints to the order of finds.
            if ((result = ClassifyObject(&trial, bin, width, &params->constraints[*count], index, 0)) != 0)
                return result;
            if (scanMode == 1)
                for (int32_t row = trial.top; row < trial.bottom; ++row)
                    std::memset(bin + size_t(row) * size_t(width) + size_t(trial.left), 0,
                                size_t(trial.right - trial.left));
            // On equal scores the character learned earlier wins.
            if (!haveBest || trial.score > best.score) {
                best = trial;
                haveBest = true;
            }
        }
        if (haveBest && best.score > minScanScore) {
            results[(*count)++] = best;
            if (scanMode == 1 || *count >= limit)
                return 0;
            // The search goes on right of the box just found, so later finds cannot start inside
            // its columns.
            x = cx + (best.right - best.left);
            y = 1;
            continue;
        }
        seen = 1;
    }
    return 0;
}

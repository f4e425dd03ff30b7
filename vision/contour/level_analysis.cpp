// Contour building and the analysis of a built level: similarity, selection, ranks, quality,
// sample sets for the coarse search, clearance, duplicate suppression and weight normalisation.
#include "vision/contour/model_level.h"

#include "foundation/alarm/alarm.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/contour/contour_tracer.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int32_t kNoMinimum = 999999;
constexpr int32_t kMaxSamples = 500;
constexpr int kMinSamples = 4;

// Gives k * thousandths / 1000, rounded half away from zero. Integer division truncates, so
// negative products are mirrored to keep opposite offsets symmetric: 3 * 707 gives 2 and 3 * -707
// gives -2.
int RoundThousandths(int k, int thousandths) {
    const int v = k * thousandths;
    return v >= 0 ? (v + 500) / 1000 : -((-v + 500) / 1000);
}

// Brings a direction into 0..179. The remainder keeps the sign of d, hence the correction: -30
// becomes 150.
int FoldDirection(int d) {
    d %= 180;
    return d < 0 ? d + 180 : d;
}

// Brings a direction into -89..90, which fits the int8_t sample directions: 135 becomes -45, and
// -90 becomes 90.
int FoldSigned(int d) {
    while (d > 90)
        d -= 180;
    while (d <= -90)
        d += 180;
    return d;
}

} // namespace

// The built flag goes up before any work, so it stays set after a failure too. Tracing erases the
// pixels it visits, so it runs on a copy; the clearance step still needs the edge image.
bool CModelLevel::RebuildContours(uint8_t fill) {
    contoursBuilt = true;
    contours.Clear();
    CImageBuffer work;
    if (!edgeImage.valid || !work.CopyFrom(&edgeImage, false))
        return false;
    if (cancel && cancel->IsExpired()) {
        cancel = nullptr;
        return false;
    }
    CContourTracer tracer;
    tracer.minLength = minLength;
    edgeThreshold = std::max<int32_t>(edgeThreshold, 10);
    // A stored count is only a size hint: no trace keeps more points than the edge image has
    // pixels, and a damaged record must not make the camera reserve gigabytes.
    const _POINTPAIR box = edgeImage.GetWindow();
    const int64_t pixels = int64_t(box.second.x - box.first.x + 1) * (box.second.y - box.first.y + 1);
    const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(edgePointCount, pixels));
    if (!tracer.Trace(edgeThreshold, capacity, &work, &directionImage, cancel)) {
        cancel = nullptr;
        return false;
    }
    cancel = nullptr;
    if (!contours.BuildFromChains(tracer, minLength, edgeThreshold, false))
        return false;
    contours.AnalyseAllAuto();
    const _POINTPAIR window = edgeImage.GetWindow();
    contours.window[0] = window.first.ToWord();
    contours.window[1] = window.second.ToWord();
    Analyse();
    if (!keep)
        return true;
    bool ok = true;
    for (int32_t i = 0; i < contours.count; ++i) {
        CModelContour* c = contours.Get(i);
        c->matchCounter = 0;
        if (c->length <= 0)
            continue;
        if (!c->pointWeights.SetCount(c->length)) {
            ok = false;
            continue;
        }
        std::fill_n(c->pointWeights.Data(), c->length, fill);
    }
    return ok;
}

// The order matters: scores come from the similarity counts, selection from the scores, and the
// sample sets need both qualityOrder and the bounding box. Setting selectionLevel to -1 keeps the
// next SelectByLevel from returning early on the level used before.
void CModelLevel::Analyse() {
    selectionLevel = -1;
    const int32_t n = contours.count;

    for (int32_t i = 0; i < n; ++i)
        contours.Get(i)->similarCount = 0;
    int32_t closedCount = 0;
    for (int32_t i = 0; i < n; ++i) {
        CModelContour* a = contours.Get(i);
        if (!a->closed)
            continue;
        ++closedCount;
        for (int32_t j = i + 1; j < n; ++j) {
            CModelContour* b = contours.Get(j);
            if (b->closed && a->IsSimilar(*b)) {
                ++a->similarCount;
                ++b->similarCount;
            }
        }
    }
    int32_t histogram[101] = {};
    for (int32_t i = 0; i < n; ++i) {
        CModelContour* c = contours.Get(i);
        if (!c->closed)
            continue;
        c->selectionScore = static_cast<uint8_t>(std::max(0, 100 - c->similarCount));
        ++histogram[c->selectionScore];
    }

    // Select about half the closed contours (10 to 50), those of highest selection score.
    int32_t wanted = closedCount / 2;
    if (wanted <= 10)
        wanted = 10;
    else if (wanted >= 50)
        wanted = 50;
    // Finds the highest score at which enough contours are counted from the top. With 30 closed
    // contours 15 are wanted; if 12 score 100 and 5 score 98, the sum reaches 17 at bin 98. With
    // fewer than 10 closed contours the sum falls short, and -1 lets each closed one pass.
    int32_t threshold = -1;
    for (int32_t bin = 100, sum = 0; bin >= 0; --bin) {
        sum += histogram[bin];
        if (sum >= wanted) {
            threshold = bin;
            break;
        }
    }
    selectedContours.Free();
    for (int32_t i = 0; i < n && selectedContours.GetCount() < wanted + 1; ++i) {
        const CModelContour* c = contours.Get(i);
        if (!c->closed || c->selectionScore < threshold)
            continue;
        int32_t* slot = selectedContours.Append();
        if (!slot)
            break;
        *slot = i;
        // Insertion keeps the list in falling score order, and the strict comparison leaves equal
        // scores in contour order. Adding 97 to 98, 95 gives 98, 97, 95.
        for (int32_t j = selectedContours.GetCount() - 1;
             j > 0 && contours.Get(selectedContours[j - 1])->selectionScore < c->selectionScore; --j)
            std::swap(selectedContours[j], selectedContours[j - 1]);
    }

    contours.RankContours(rankOrder);
    contours.QualityOrder(qualityOrder);

    // The box starts inverted, so the first valid contour sets it. If none has a box it stays
    // inverted, and BuildSampleSets returns false on it.
    box[0] = box[1] = 9999;
    box[2] = box[3] = -1;
    for (int32_t i = 0; i < n; ++i) {
        const int16_t* b = contours.Get(i)->GetBoundingBox();
        if (b[2] < 0)
            continue;
        box[0] = std::min(box[0], b[0]);
        box[1] = std::min(box[1], b[1]);
        box[2] = std::max(box[2], b[2]);
        box[3] = std::max(box[3], b[3]);
    }

    BuildSampleSets();

    int32_t smallestStrong = kNoMinimum, smallestCorner = kNoMinimum;
    for (int32_t i = 0; i < n; ++i) {
        smallestStrong = std::min(smallestStrong, contours.Get(i)->strongMin);
        smallestCorner = std::min(smallestCorner, contours.Get(i)->cornerThreshold);
    }
    minFeatureStrength = std::max(5, smallestStrong / 2);
    minCornerThreshold = std::max(20, smallestCorner / 2);

    if (clearanceOn)
        ComputeClearance();
}

// Refreshes the per-contour sample arrays, then picks thinned point sets. The contours are painted
// only to measure how crowded they become when dilated, which decides the number of sets; the
// coordinates come from the resampled points.
bool CModelLevel::BuildSampleSets() {
    for (int e = 0; e < kSampleSets; ++e) {
        sampleX[e].Free();
        sampleY[e].Free();
        sampleCounts[e] = 0;
    }
    const int32_t n = contours.count;
    if (n == 0 || box[2] < box[0] || box[3] < box[1])
        return false;

    CImageBuffer painted;
    if (!painted.SetWindow(CPackedPoint(box[0], box[1]), CPackedPoint(box[2], box[3]), 1))
        return false;
    painted.Fill(0);
    uint8_t** rows = painted.GetRows();
    for (int32_t i = 0; i < n; ++i) {
        CModelContour* c = contours.Get(i);
        const int32_t m = c->resampled.GetCount();
        if (!c->sampleX.SetCount(m) || !c->sampleY.SetCount(m) || !c->sampleDirections.SetCount(m))
            return false;
        for (int32_t k = 0; k < m; ++k) {
            c->sampleX[k] = c->resampled[k].x;
            c->sampleY[k] = c->resampled[k].y;
            c->sampleDirections[k] = static_cast<int8_t>(FoldSigned(c->resampled[k].direction));
        }
        for (int32_t k = 0; k < c->points.GetCount(); ++k) {
            const CContourPoint& p = c->points[k];
            if (painted.ContainsPoint(p.x, p.y))
                rows[p.y][p.x] = p.strength;
        }
    }

    CImageBuffer stack[kSampleSets];
    CZORImage* images[kSampleSets];
    for (int e = 0; e < kSampleSets; ++e)
        images[e] = &stack[e];
    if (!BuildMaxPyramid(&painted, images, kSampleSets))
        return false;
    const auto density = [&](int j) {
        const CImageBuffer& image = stack[j];
        int64_t nonZero = 0;
        uint8_t** r = image.GetRows();
        for (int y = image.y0; y <= image.y1; ++y)
            for (int x = image.x0; x <= image.x1; ++x)
                nonZero += r[y][x] != 0;
        const int64_t pixels = int64_t(image.x1 - image.x0 + 1) * (image.y1 - image.y0 + 1);
        return pixels > 0 ? nonZero * 100 / pixels : 0;
    };
    // Dense models get fewer coarse sets: a set whose dilated image is mostly edges says little.
    int j = kSampleSets - 1;
    // Dropping stops once j is 2, so sets 0 to 2 are kept however dense they are.
    while (j >= 3 && density(j) > 75)
        --j;
    sampleLevelCount = j + 1;

    for (int e = j; e >= 0; --e) {
        // Set e takes every f-th resampled point, with strides 2, 2, 4, 8 for e = 0 to 3. The
        // target is an estimate that is trimmed later: with f = 4, a sampleCount of 21 adds 21 / 4
        // + 1 = 6, for points 0, 4 and so on up to 20.
        const int f = e == 0 ? 2 : 1 << e;
        int32_t target = 0;
        for (int32_t q = 0; q < qualityOrder.GetCount(); ++q) {
            const CModelContour* c = contours.Get(qualityOrder[q]);
            if (c && c->sampleCount != 0)
                target += c->sampleCount / f + 1;
        }
        if (target > kMaxSamples)
            target = kMaxSamples;
        if (target < 5)
            target = kMinSamples;
        if (!sampleX[e].SetCount(std::max(target, int32_t(kMinSamples))) ||
            !sampleY[e].SetCount(std::max(target, int32_t(kMinSamples))))
            return false;
        int32_t taken = 0;
        // Contours early in qualityOrder fill the set first, so when the total is capped at 500
        // those at the end lose their samples.
        for (int32_t q = 0; q < qualityOrder.GetCount() && taken < target; ++q) {
            const CModelContour* c = contours.Get(qualityOrder[q]);
            if (!c || c->sampleCount == 0)
                continue;
            for (int32_t k = 0; k < c->resampled.GetCount() && taken < target; k += f) {
                sampleX[e][taken] = c->resampled[k].x;
                sampleY[e][taken] = c->resampled[k].y;
                ++taken;
            }
        }
        if (taken == 0) {
            sampleX[e].Free();
            sampleY[e].Free();
            continue;
        }
        // Repeats the first sample until there are four. The arrays were given at least four
        // entries, so these writes stay inside, and the SetCount calls below only trim.
        for (; taken < kMinSamples; ++taken) {
            sampleX[e][taken] = sampleX[e][0];
            sampleY[e][taken] = sampleY[e][0];
        }
        sampleX[e].SetCount(taken);
        sampleY[e].SetCount(taken);
        sampleCounts[e] = taken;
    }
    return true;
}

// Image j holds for each pixel the maximum over a square of side 2^(j+1) reaching right and down
// from it, clipped at the image edge. Each level builds on the last: 2x2 maxima combined at
// distance 2 give 4x4.
bool BuildMaxPyramid(CZORImage* source, CZORImage** images, int n) {
    if (!source || !source->GetRows())
        return false;
    const _POINTPAIR window = source->GetWindow();
    const int width = source->x1 - source->x0 + 1;
    const int height = source->y1 - source->y0 + 1;
    for (int j = 0; j < n; ++j) {
        CZORImage* image = images[j];
        if (!image || !image->SetWindow(window.first, window.second, 1))
            return false;
        const int d = 1 << j;
        uint8_t** out = image->GetRows();
        // A distance as wide as the image leaves no pair to compare; the level becomes 0, and so
        // do all later ones, as their distance is larger.
        if (width <= d) {
            image->Fill(0);
            continue;
        }
        uint8_t** in = (j == 0 ? source : images[j - 1])->GetRows();
        const int x0 = source->x0, y0 = source->y0;
        for (int y = y0; y < y0 + height; ++y) {
            for (int x = x0; x < x0 + width - d; ++x)
                out[y][x] = std::max(in[y][x], in[y][x + d]);
            for (int x = x0 + width - d; x < x0 + width; ++x)
                out[y][x] = in[y][x];
        }
        // Working downwards in place is correct because row y + d has not been changed yet when
        // row y reads it.
        for (int y = y0; y < y0 + height - d; ++y)
            for (int x = x0; x < x0 + width; ++x)
                out[y][x] = std::max(out[y][x], out[y + d][x]);
    }
    return true;
}

// Gives each contour point, in contour order, how far it is free of similarly directed edges. The
// search goes both ways along a line set by the point's direction and stops at the first obstacle
// or image border on either side: one at step 6 gives 5. With r = 2 no step is tried and each
// point gets 2.
bool CModelLevel::ComputeClearance() {
    if (contours.totalPoints <= 0) {
        clearance.Free();
        return true;
    }
    if (!clearance.SetCount(contours.totalPoints))
        return false;
    const int r = std::max<int32_t>(duplicateRadius, 2);
    uint8_t** edges = edgeImage.GetRows();
    uint8_t** dirs = directionImage.GetRows();
    int32_t out = 0;
    for (int32_t i = 0; i < contours.count; ++i) {
        const CModelContour* c = contours.Get(i);
        for (int32_t k = 0; k < c->points.GetCount() && out < clearance.GetCount(); ++k) {
            const CContourPoint& p = c->points[k];
            const int d = FoldDirection(p.direction);
            // Directions run over 180 units for the full circle, hence the doubling to degrees.
            const int sine = IntSinDeg(2 * d), cosine = IntCosDeg(2 * d);
            int value = r;
            for (int step = 3; step <= r && value == r; ++step) {
                const int dx = RoundThousandths(step, sine), dy = RoundThousandths(step, cosine);
                for (int sign : {1, -1}) {
                    const int x = p.x + sign * dx, y = p.y + sign * dy;
                    bool blocked = !edgeImage.valid || !edgeImage.ContainsPoint(x, y);
                    if (!blocked && edges[y][x] != 0 && directionImage.ContainsPoint(x, y)) {
                        const int diff = std::abs(int(dirs[y][x]) - d);
                        // Directions wrap at 180, so 3 and 178 differ by 175 but lie only 5 apart.
                        // Both tests together mean closer than 23 units.
                        blocked = diff < 23 || diff > 157;
                    }
                    if (blocked) {
                        value = step - 1;
                        break;
                    }
                }
            }
            clearance[out++] = static_cast<uint8_t>(std::min(value, 255));
        }
    }
    return true;
}

void CModelLevel::SelectByLevel(int32_t s) {
    if (s == selectionLevel)
        return;
    selectionLevel = s;
    if (qualityOrder.GetCount() != contours.count)
        return;
    // A higher s lowers the bar and selects more: s = 1 asks for quality 50, s = 5 for 10. With
    // ten contours or fewer the bar is 10 whatever s is.
    const int32_t threshold = contours.count <= 10 ? 10 : (6 - s) * 10;
    contours.selectedPoints = 0;
    for (int32_t i = 0; i < contours.count; ++i) {
        CModelContour* c = contours.Get(i);
        c->selected = c->qualityScore >= threshold;
        if (c->selected)
            contours.selectedPoints += c->length;
    }
}

void CModelLevel::SuppressDuplicates(int32_t r) {
    r = std::max<int32_t>(r, 2);
    if (r == duplicateRadius)
        return;
    duplicateRadius = r;
    uniqueCount = 0;
    int64_t closedPoints = 0;
    for (int32_t i = 0; i < contours.count; ++i) {
        CModelContour* c = contours.Get(i);
        c->unique = c->closed;
        if (c->closed) {
            ++uniqueCount;
            closedPoints += c->length;
        }
    }
    if (uniqueCount == 0)
        return;
    // Twice the mean length, fixed before uniqueCount starts to fall: lengths 40, 50 and 300 give
    // 2 * 390 / 3 = 260, so 300 is ruled out without any comparison.
    const int64_t longest = 2 * closedPoints / uniqueCount;
    for (int32_t i = 0; i < contours.count; ++i) {
        CModelContour* c = contours.Get(i);
        if (!c->unique)
            continue;
        bool duplicate = c->length > longest;
        // The comparison covers all closed contours, including ones already ruled out, so clearing
        // the flag of one contour does not spare its lookalike.
        for (int32_t j = 0; j < contours.count && !duplicate; ++j) {
            const CModelContour* o = contours.Get(j);
            duplicate = j != i && o->closed && std::abs(static_cast<int>(o->centreX - c->centreX)) <= r &&
                        std::abs(static_cast<int>(o->centreY - c->centreY)) <= r && c->IsSimilar(*o);
        }
        if (duplicate) {
            c->unique = false;
            --uniqueCount;
        }
    }
    ComputeClearance();
}

// Rescales weights so that reference becomes 100: with reference 50, a weight of 40 becomes 80,
// and 200 would become 400 but is held at 255. A reference of 0 or less changes nothing and
// succeeds. The first contour without weights ends the pass with false, leaving earlier ones
// scaled.
bool CModelLevel::NormalizeStrength(int32_t reference) {
    if (reference <= 0)
        return true;
    for (int32_t i = 0; i < contours.count; ++i) {
        CModelContour* c = contours.Get(i);
        c->matchCounter = static_cast<uint8_t>(c->matchCounter * 100 / reference);
        if (c->pointWeights.GetCount() == 0)
            return false;
        for (int32_t k = 0; k < c->pointWeights.GetCount(); ++k)
            c->pointWeights[k] = static_cast<uint8_t>(std::min(255, c->pointWeights[k] * 100 / reference));
    }
    return true;
}

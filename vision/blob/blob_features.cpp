/*
 * Measures labelled blobs from their runs and hands out single values. Each Compute method fills
 * tables indexed by label and returns early when they exist, so a null table means not computed
 * yet. Later features read earlier tables: central moments need the centroid, the angles and
 * eccentricity need the moments, and the farthest angle needs the farthest point.
 * ComputeBlobFeatures runs the requested groups in that order, and many accessors call it on
 * demand with a mask that covers the groups their value builds on. Labelling must be complete
 * before any of it.
 */
#include "vision/blob/blob_features.h"

#include "foundation/alarm/alarm.h"
#include "imaging/image/image_mgr.h"
#include "vision/blob/blob_model.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

bool Cancelled(CAlarm* cancel) { return cancel && cancel->IsExpired(); }

// The trailing () zeroes the table, so labels that a step skips read as 0. A failed allocation
// leaves the pointer null, which callers see as not computed.
template <class T> bool NewTable(std::unique_ptr<T[]>& table, int n) {
    table.reset(new (std::nothrow) T[n]());
    return static_cast<bool>(table);
}

// Labels the per-label steps cover: one label when first names a blob, else all.
struct CLabelRange {
    // A first below 4, such as the 1 passed by ComputeBlobFeatures, selects all blobs. Naming one
    // blob fills that entry alone, and since the table then exists, a later call will not fill the
    // others.
    CLabelRange(const CBlobFeatureExtractor& x, int first) {
        if (first >= CBlobFeatureExtractor::kFirstBlob && first < x.labelCount) {
            lo = first;
            hi = first + 1;
        } else {
            lo = CBlobFeatureExtractor::kFirstBlob;
            hi = x.labelCount;
        }
    }
    int lo, hi;
};

// Walks the blob runs (label 4 and up) of the run image: f(label, work column a, b, work row r).
template <class F> void ForEachBlobRun(const CBlobFeatureExtractor& x, int32_t firstRow, int32_t lastRow, F&& f) {
    // Both row limits are inclusive. The upper test on the value keeps callbacks within tables of
    // labelCount entries; background, rejected and outside runs are passed over but still move the
    // start column on.
    const CRLEImage& img = x.work.runs;
    for (int32_t r = firstRow; r <= lastRow; ++r) {
        int32_t s = 0;
        for (const CRLERun *p = img.RowBegin(r), *end = img.RowEnd(r); p < end; ++p) {
            if (p->value >= CBlobFeatureExtractor::kFirstBlob && p->value < x.labelCount)
                f(p->value, s, static_cast<int32_t>(p->end), r);
            s = p->end + 1;
        }
    }
}

constexpr double kHalfAngleDeg = 28.64788975654116; // 90 / pi
// Lies outside the 0 to 360 range of real angles. It is stored and compared as the same constant,
// so the == tests further on are exact.
constexpr double kUndefinedAngle = -10000.0;

} // namespace

bool CBlobFeatureExtractor::ComputeAreaTable(int first) {
    if (area)
        return true;
    if (!labelTable || !NewTable(area, labelCount))
        return false;
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l)
        if (labelTable[l].area > 0)
            area[l] = labelTable[l].area;
    return true;
}

// Sums the planes over each blob's runs, then divides by the blob's area. Sums are interleaved by
// label: with three planes, label 5 uses slots 15, 16 and 17. A failure clears the output tables,
// so that no partial table passes for a finished one.
bool CBlobFeatureExtractor::MeanOfPlanes(const CZORImage* image, CAlarm* cancel, uint8_t** const* planes, int count,
                                         std::unique_ptr<uint8_t[]>* out) {
    if (!labelTable || !image)
        return false;
    std::vector<int64_t> sums;
    if (!NewTable(out[0], labelCount))
        return false;
    for (int i = 1; i < count; ++i)
        if (!NewTable(out[i], labelCount)) {
            for (int j = 0; j < count; ++j)
                out[j].reset();
            return false;
        }
    sums.assign(static_cast<size_t>(labelCount) * count, 0);
    const int32_t ox = OriginX(), oy = OriginY();
    // The first and last rows are frame and hold no blob runs, so they are left out.
    ForEachBlobRun(*this, 1, work.runs.rows - 2, [&](int label, int32_t a, int32_t b, int32_t r) {
        const int y = oy + r;
        // Only pixels the image holds are read.
        const int xa = std::max<int>(ox + a, image->x0), xb = std::min<int>(ox + b, image->x1);
        if (y < image->y0 || y > image->y1 || xa > xb)
            return;
        for (int i = 0; i < count; ++i) {
            // The row table is indexed by image y and the row by image x, so work-image columns
            // and rows are shifted by the origin first.
            const uint8_t* row = planes[i][y];
            if (!row)
                continue;
            int64_t s = 0;
            for (int xx = xa; xx <= xb; ++xx)
                s += row[xx];
            sums[static_cast<size_t>(label) * count + i] += s;
        }
    });
    for (int l = kFirstBlob; l < labelCount; ++l) {
        if (Cancelled(cancel)) {
            for (int j = 0; j < count; ++j)
                out[j].reset();
            return false;
        }
        const int64_t a = labelTable[l].area;
        // Adding half the area rounds to nearest: a sum of 1003 over 4 pixels gives 1005 / 4 =
        // 251, where plain division would give 250.
        for (int i = 0; i < count; ++i)
            out[i][l] = a > 0 ? static_cast<uint8_t>((sums[static_cast<size_t>(l) * count + i] + a / 2) / a) : 0;
    }
    return true;
}

bool CBlobFeatureExtractor::ComputeMeanIntensity(const CZORImage* image, CAlarm* cancel) {
    if (meanGrey)
        return true;
    if (!image || !image->GetRows() || Cancelled(cancel))
        return false;
    uint8_t** const planes[1] = {image->GetRows()};
    return MeanOfPlanes(image, cancel, planes, 1, &meanGrey);
}

bool CBlobFeatureExtractor::ComputeMeanColor(const CZORImage* image, CAlarm* cancel) {
    if (meanRed && meanGreen && meanBlue)
        return true;
    if (!image || !image->GetRedRows() || !image->GetGreenRows() || !image->GetBlueRows() || Cancelled(cancel))
        return false;
    uint8_t** const planes[3] = {image->GetRedRows(), image->GetGreenRows(), image->GetBlueRows()};
    // The planes are collected in locals and moved over together, so the three colour tables
    // change only when the whole set was computed.
    std::unique_ptr<uint8_t[]> out[3];
    if (!MeanOfPlanes(image, cancel, planes, 3, out))
        return false;
    meanRed = std::move(out[0]);
    meanGreen = std::move(out[1]);
    meanBlue = std::move(out[2]);
    return true;
}

// One pass over the runs serves the centroid, both moment orders and the box. Groups whose table
// exists are left out of the work, so later calls can add what is still missing.
bool CBlobFeatureExtractor::ComputeMoments(uint16_t flags, int first) {
    if (!labelTable)
        return false;
    const bool wantSecond = (flags & BLOB_FEATURE_MOMENTS2) && !mu20;
    const bool wantThird = (flags & BLOB_FEATURE_MOMENTS3) && !mu30;
    // The central moments are taken about the centroid, so they need it.
    const bool wantFirst = ((flags & BLOB_FEATURE_CENTROID) || wantSecond || wantThird) && !centroidX;
    const bool wantBox = (flags & BLOB_FEATURE_BOX) && !boxes;
    if (!wantFirst && !wantSecond && !wantThird && !wantBox)
        return true;
    const int n = labelCount;
    // Drops the tables of each group, also those from earlier calls. The tests above look at one
    // table per group (mu20, mu30, centroidX), so a group must be there as a whole or not at all.
    auto fail = [&] {
        centroidX.reset();
        centroidY.reset();
        centroidX16.reset();
        centroidY16.reset();
        mu20.reset();
        mu11.reset();
        mu02.reset();
        mu30.reset();
        mu21.reset();
        mu12.reset();
        mu03.reset();
        boxes.reset();
        return false;
    };
    if (wantFirst && !(NewTable(centroidX, n) && NewTable(centroidY, n) && NewTable(centroidX16, n) &&
                       NewTable(centroidY16, n)))
        return fail();
    if (wantSecond && !(NewTable(mu20, n) && NewTable(mu11, n) && NewTable(mu02, n)))
        return fail();
    if (wantThird && !(NewTable(mu30, n) && NewTable(mu21, n) && NewTable(mu12, n) && NewTable(mu03, n)))
        return fail();
    if (wantBox) {
        if (!NewTable(boxes, n))
            return fail();
        for (int l = 0; l < n; ++l)
            boxes[l] = CBlobBox{10000, 10000, -1, -1};
    }
    struct CSums {
        int64_t sx, sy, sxx, sxy, syy, sxxx, sxxy, sxyy, syyy;
    };
    std::vector<CSums> sums;
    if (wantFirst || wantSecond || wantThird) {
        sums.resize(n);
        std::fill(sums.begin(), sums.end(), CSums{});
    }
    const int32_t ox = OriginX(), oy = OriginY();
    const bool anySums = !sums.empty();
    ForEachBlobRun(*this, 0, work.runs.rows - 1, [&](int label, int32_t ca, int32_t cb, int32_t r) {
        // Works in image coordinates and 64 bits. Sums over a run use closed forms instead of a
        // loop over its pixels, so the cost depends on the number of runs and not on the area.
        const int64_t a = ox + ca, b = ox + cb, y = oy + r, len = b - a + 1;
        if (anySums) {
            CSums& s = sums[label];
            // Sum of a..b. One of a + b and len is even, so the halving is exact: columns 3 to 6
            // give 9 * 4 / 2 = 18.
            const int64_t sumX = (a + b) * len / 2;
            s.sx += sumX;
            s.sy += len * y;
            if (wantSecond || wantThird) {
                // Sum of squares up to b minus the sum up to a - 1. For 3 to 6: (546 - 30) / 6 =
                // 86, which is 9 + 16 + 25 + 36.
                const int64_t sumXX = (b * (b + 1) * (2 * b + 1) - (a - 1) * a * (2 * a - 1)) / 6;
                s.sxx += sumXX;
                // y is constant along a run, so mixed sums are the x sums times powers of y.
                s.sxy += y * sumX;
                s.syy += len * y * y;
                if (wantThird) {
                    // Sum of cubes by the same difference: for 3 to 6, (1764 - 36) / 4 = 432.
                    s.sxxx += (b * b * (b + 1) * (b + 1) - (a - 1) * (a - 1) * a * a) / 4;
                    s.sxxy += y * sumXX;
                    s.sxyy += y * y * sumX;
                    s.syyy += len * y * y * y;
                }
            }
        }
        if (wantBox) {
            CBlobBox& box = boxes[label];
            box.x0 = static_cast<int16_t>(std::min<int64_t>(box.x0, a));
            box.x1 = static_cast<int16_t>(std::max<int64_t>(box.x1, b));
            box.y0 = static_cast<int16_t>(std::min<int64_t>(box.y0, y));
            box.y1 = static_cast<int16_t>(std::max<int64_t>(box.y1, y));
        }
    });
    if (!anySums)
        return true;
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l) {
        const int64_t A = labelTable[l].area;
        if (A <= 0)
            continue;
        const CSums& s = sums[l];
        if (wantFirst) {
            // Centroid in sixteenths of a pixel, kept as integers for the distances in
            // ComputeFarthestPoint. The run 3 to 6 gives 18 * 16 / 4 = 72, that is 4.5 pixels.
            centroidX16[l] = static_cast<int32_t>(s.sx * 16 / A);
            centroidY16[l] = static_cast<int32_t>(s.sy * 16 / A);
            centroidX[l] = static_cast<double>(s.sx) / A;
            centroidY[l] = static_cast<double>(s.sy) / A;
        }
        // Read from the table rather than from the sums, because the centroid may stem from an
        // earlier call.
        const double cx = centroidX[l], cy = centroidY[l], a = static_cast<double>(A);
        double m20 = 0, m11 = 0, m02 = 0;
        if (wantSecond || wantThird) {
            // Shifts the raw sums to the centroid without a second pass. The run 3 to 6 gives 86 -
            // 4.5 * 4.5 * 4 = 5, the same as 2 * 1.5² + 2 * 0.5².
            m20 = s.sxx - cx * cx * a;
            m11 = s.sxy - cx * a * cy;
            m02 = s.syy - cy * cy * a;
        }
        if (wantSecond) {
            mu20[l] = m20;
            mu11[l] = m11;
            mu02[l] = m02;
        }
        if (wantThird) {
            // The third order uses the second-order values just computed, which is why they are
            // worked out even when not stored. For the run 3 to 6: 432 - 3 * 4.5 * 5 - 4.5³ * 4 =
            // 0, as expected of a symmetric shape.
            mu30[l] = s.sxxx - 3 * cx * m20 - cx * cx * cx * a;
            mu21[l] = s.sxxy - 2 * cx * m11 - cy * m20 - cx * cx * cy * a;
            mu12[l] = s.sxyy - 2 * cy * m11 - cx * m02 - cy * cy * cx * a;
            mu03[l] = s.syyy - 3 * cy * m02 - cy * cy * cy * a;
        }
    }
    return true;
}

// Direction of the longest spread, as half of atan2(2 * mu11, mu20 - mu02). Needs the second
// moments; without them it returns false and creates no table.
bool CBlobFeatureExtractor::ComputePrincipalAngle180(int first) {
    if (angle180)
        return true;
    if (!labelTable || !mu20 || !NewTable(angle180, labelCount))
        return false;
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l) {
        const double A = labelTable[l].area;
        const double m2 = 2 * mu11[l], d = mu20[l] - mu02[l];
        // A single pixel or a shape with nearly equal spread in all directions, such as a filled
        // square, has no usable axis. The limit grows with the area, as the moments do.
        if (A <= 1 || (std::fabs(m2) < 0.1 * A && std::fabs(d) < 0.1 * A)) {
            angle180[l] = kUndefinedAngle;
            continue;
        }
        // An axis has no front or back, so a negative half angle is moved up by 180: m2 = -40 with
        // d = 0 gives -45, stored as 135.
        double t = std::atan2(m2, d) * kHalfAngleDeg;
        if (t < 0)
            t += 180.0;
        angle180[l] = t;
    }
    return true;
}

// Picks one of the two directions of the axis found by ComputePrincipalAngle180, using the third
// moments; both must exist already.
bool CBlobFeatureExtractor::ComputePrincipalAngle360(int first) {
    if (angle360)
        return true;
    if (!labelTable || !angle180 || !mu30 || !NewTable(angle360, labelCount))
        return false;
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l) {
        if (angle180[l] == kUndefinedAngle) {
            angle360[l] = kUndefinedAngle;
            continue;
        }
        const double t = angle180[l] * M_PI / 180.0, c = std::cos(t), s = std::sin(t);
        // Third moment along the axis, expanded from the cube of (x cos t + y sin t). A negative
        // value means that the cubed distances weigh more on the far side, so the direction is
        // turned: 30 becomes 210.
        const double skew = c * c * c * mu30[l] + 3 * c * c * s * mu21[l] + 3 * c * s * s * mu12[l] + s * s * s * mu03[l];
        angle360[l] = skew < 0 ? angle180[l] + 180.0 : angle180[l];
    }
    return true;
}

// Ratio of the spread across the principal axis to the spread along it: 1 for a blob without a
// clear axis, towards 0 for a long thin one. A one-row run of four pixels has mu20 = 5 and mu02 =
// 0, giving 0 / 5 = 0.
bool CBlobFeatureExtractor::ComputeEccentricity(int first) {
    if (eccentricity)
        return true;
    if (!labelTable || !angle180 || !mu20 || !NewTable(eccentricity, labelCount))
        return false;
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l) {
        if (angle180[l] == kUndefinedAngle) {
            eccentricity[l] = 1.0;
            continue;
        }
        const double t = angle180[l] * M_PI / 180.0, c = std::cos(t), s = std::sin(t);
        const double m = c * c * mu20[l] + 2 * s * c * mu11[l] + s * s * mu02[l];
        // The lower limit on m keeps the division away from zero.
        eccentricity[l] = m < 0.0001 ? 1.0 : (s * s * mu20[l] - 2 * s * c * mu11[l] + c * c * mu02[l]) / m;
    }
    return true;
}

// Compares squared distances in sixteenths of a pixel, so integers suffice. The label argument is
// ignored and all blobs are covered. Needs the centroid tables.
bool CBlobFeatureExtractor::ComputeFarthestPoint(int) {
    if (farthestPoint && radius)
        return true;
    if (!labelTable || !centroidX16 || !NewTable(farthestPoint, labelCount) || !NewTable(radius, labelCount)) {
        farthestPoint.reset();
        radius.reset();
        return false;
    }
    // 64-bit squared distances: 32 bits overflow beyond 4096 pixels from the centroid.
    std::vector<uint64_t> best(labelCount, 0);
    const int32_t ox = OriginX(), oy = OriginY();
    ForEachBlobRun(*this, 0, work.runs.rows - 1, [&](int label, int32_t ca, int32_t cb, int32_t r) {
        const int64_t a = ox + ca, b = ox + cb, y = oy + r;
        CBlobPoint& point = farthestPoint[label];
        // A lone pixel is its own farthest point; its best distance stays 0, and so does the
        // radius.
        if (labelTable[label].area == 1) {
            point = CBlobPoint{static_cast<int16_t>(a), static_cast<int16_t>(y)};
            return;
        }
        const int64_t dy = 16 * y - centroidY16[label];
        // The farthest pixel of a horizontal run from a given point is one of its two ends, so
        // testing a and b is enough. The strict comparison keeps the first of equal distances, the
        // one in the upper row or further left.
        auto consider = [&](int64_t x) {
            const int64_t dx = 16 * x - centroidX16[label];
            const uint64_t d = static_cast<uint64_t>(dx * dx + dy * dy);
            if (d > best[label]) {
                best[label] = d;
                point = CBlobPoint{static_cast<int16_t>(x), static_cast<int16_t>(y)};
            }
        };
        consider(a);
        if (b > a)
            consider(b);
    });
    // Distances are scaled by 16, so their squares are scaled by 256. The run 3 to 6 with centroid
    // 4.5 gives 24² = 576, and sqrt(576 / 256) = 1.5.
    for (int l = CBlobFeatureExtractor::kFirstBlob; l < labelCount; ++l)
        radius[l] = best[l] <= 1 ? 0.0 : std::sqrt(static_cast<double>(best[l]) / 256.0);
    return true;
}

// Angle of the line from the centroid to the farthest point, from 0 up to 360 degrees, growing
// from the x axis towards higher rows. Needs the point table and the centroid.
bool CBlobFeatureExtractor::ComputeFarthestAngle(int first) {
    if (farthestAngle)
        return true;
    if (!labelTable || !farthestPoint || !centroidX || !NewTable(farthestAngle, labelCount))
        return false;
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l) {
        // With a single pixel the two points coincide and there is no direction; the entry keeps
        // its 0.
        if (labelTable[l].area == 1)
            continue;
        double t = std::atan2(farthestPoint[l].y - centroidY[l], farthestPoint[l].x - centroidX[l]) * 180.0 / M_PI;
        if (t < 0)
            t += 360.0;
        farthestAngle[l] = t;
    }
    return true;
}

// Adds up the outline in 1/256 pixel by comparing each row with the next. Straight steps count 256
// and diagonal ones 362, about 256 times the square root of 2. The two tables are built together,
// so if one is missing both are made again.
bool CBlobFeatureExtractor::ComputePerimeter(int first) {
    if (perimeter && compactness)
        return true;
    if (!labelTable || !NewTable(perimeter, labelCount) || !NewTable(compactness, labelCount)) {
        perimeter.reset();
        compactness.reset();
        return false;
    }
    struct CSeg {
        int32_t s, e, label;
    };
    std::vector<int32_t> P(labelCount, 0);
    std::vector<CSeg> upper, lower;
    auto collect = [&](int32_t r, std::vector<CSeg>& out) {
        out.clear();
        int32_t s = 0;
        for (const CRLERun *p = work.runs.RowBegin(r), *end = work.runs.RowEnd(r); p < end; ++p) {
            if (p->value >= kFirstBlob && p->value < labelCount)
                out.push_back(CSeg{s, p->end, p->value});
            s = p->end + 1;
        }
    };
    // Uses the connectivity Label worked with, so runs that count as touching here carry the same
    // label, and a correction booked on one of them reaches the right blob.
    const int32_t k = eightConnected ? 1 : 0;
    if (work.runs.rows > 0)
        collect(0, upper);
    // The frame rows hold no blob runs, so the top and bottom edges of a blob are met as a run
    // facing an empty row.
    for (int32_t r = 1; r < work.runs.rows; ++r) {
        collect(r, lower);
        size_t i = 0, j = 0;
        // Walks both rows together and retires the run that ends first; the longer one stays to be
        // compared with the next run of the other row.
        while (i < upper.size() || j < lower.size()) {
            if (i == upper.size()) {
                const CSeg& L = lower[j++];
                // A run facing nothing adds its length plus half a pixel of side at each end. A
                // single pixel gets 512 from above and 512 from below, 1024 / 256 = 4 in total.
                P[L.label] += (L.e - L.s + 2) * 256;
                continue;
            }
            if (j == lower.size()) {
                const CSeg& U = upper[i++];
                P[U.label] += (U.e - U.s + 2) * 256;
                continue;
            }
            const CSeg& U = upper[i];
            const CSeg& L = lower[j];
            if (L.e > U.e) {
                int32_t& p = P[U.label];
                p += (U.e - U.s + 2) * 256;
                ++i;
                // If the two runs touch, the shared part is no outline. The correction also takes
                // off what the longer run will add when it is retired, so a single term can be
                // negative and only the total has a meaning. Upper 3..4 over lower 3..6: 768 + 362
                // - 1536 = -406, then the lower run adds 1280, leaving 874 = 512 + 362.
                if (U.e >= L.s - k) {
                    if (U.s == L.s)
                        p += 362 - 2 * (U.e - U.s + 2) * 256;
                    else if (U.s > L.s)
                        p -= 812 + 512 * (U.e - U.s);
                    else
                        p += 512 * (L.s - U.e) - 812;
                }
            } else if (L.e < U.e) {
                int32_t& p = P[L.label];
                p += (L.e - L.s + 2) * 256;
                ++j;
                // The same correction with the rows swapped, for a lower run that ends first.
                if (L.e >= U.s - k) {
                    if (L.s == U.s)
                        p += 362 - 2 * (L.e - L.s + 2) * 256;
                    else if (L.s > U.s)
                        p -= 812 + 512 * (L.e - L.s);
                    else
                        p += 512 * (U.s - L.e) - 812;
                }
            } else {
                ++i;
                ++j;
                // Equal ends give one straight side of 256. The other side is straight as well,
                // making 512, or it is a diagonal step plus the remaining horizontal distance:
                // starts 3 and 5 give 256 * 2 + 362 = 874.
                P[L.label] += L.s == U.s ? 512 : 256 * std::abs(L.s - U.s) + 362;
            }
        }
        upper.swap(lower);
    }
    CLabelRange range(*this, first);
    for (int l = range.lo; l < range.hi; ++l) {
        // Skips labels without outline, which would divide by zero below; both entries stay 0.
        if (P[l] == 0)
            continue;
        perimeter[l] = P[l] / 256.0;
        // The factor is 4 pi, so an ideal circle gives 1. A 2 x 2 square has area 4 and perimeter
        // 8: 4 * 12.566 / 64 = 0.785.
        compactness[l] = labelTable[l].area * 12.566370614359172 / (perimeter[l] * perimeter[l]);
    }
    return true;
}

// Runs the requested groups so that each finds its inputs. A group whose input was neither
// requested nor computed before fails, and that is reported as -64 like a lack of memory. Tables
// finished before an error or a cancel are kept and reused by the next call.
int ComputeBlobFeatures(uint16_t flags, CBlobFeatureExtractor& x, CImageMgr* images, CAlarm* cancel) {
    auto step = [&](bool ok) { return !ok ? -64 : Cancelled(cancel) ? -70 : 0; };
    int r = 0;
    if (flags & BLOB_FEATURE_AREA)
        if ((r = step(x.ComputeAreaTable(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_MEAN_GREY) {
        const bool ok = x.ComputeMeanIntensity(images ? images->GetImage() : nullptr, cancel);
        // The mean methods also return false when cancelled, so this is tested before step would
        // turn the failure into -64.
        if (!ok && Cancelled(cancel))
            return -70;
        if ((r = step(ok)) != 0)
            return r;
    }
    // These groups share one pass over the runs, so they go in a single call with the full mask.
    if (flags & (BLOB_FEATURE_CENTROID | BLOB_FEATURE_BOX | BLOB_FEATURE_MOMENTS2 | BLOB_FEATURE_MOMENTS3))
        if ((r = step(x.ComputeMoments(flags, 1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_ANGLE180)
        if ((r = step(x.ComputePrincipalAngle180(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_ANGLE360)
        if ((r = step(x.ComputePrincipalAngle360(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_ECCENTRICITY)
        if ((r = step(x.ComputeEccentricity(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_FARTHEST)
        if ((r = step(x.ComputeFarthestPoint(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_FARTHEST_ANGLE)
        if ((r = step(x.ComputeFarthestAngle(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_PERIMETER)
        if ((r = step(x.ComputePerimeter(1))) != 0)
            return r;
    if (flags & BLOB_FEATURE_MEAN_COLOR) {
        const bool ok = x.ComputeMeanColor(images ? images->GetImage() : nullptr, cancel);
        if (!ok && Cancelled(cancel))
            return -70;
        if ((r = step(ok)) != 0)
            return r;
    }
    return 0;
}

// ---- accessors ----

namespace {

// Stores 0 first, so a refused label or a failed computation still leaves a defined value. A
// missing table is computed for all blobs on first use. No image is passed along, so this way
// cannot supply the mean tables.
template <class T, class V> bool Fetch(T* out, int label, CBlobFeatureExtractor& x, uint16_t flags,
                                      const std::unique_ptr<V[]>& table) {
    *out = 0;
    if (!x.IsBlobLabel(label))
        return false;
    if (!table && flags && ComputeBlobFeatures(flags, x, nullptr, nullptr) != 0)
        return false;
    if (!table)
        return false;
    *out = static_cast<T>(table[label]);
    return true;
}

bool FetchBox(int32_t* out, int label, CBlobFeatureExtractor& x, int32_t (*pick)(const CBlobBox&)) {
    *out = 0;
    if (!x.IsBlobLabel(label))
        return false;
    // The box needs no other table, so ComputeMoments is called directly.
    if (!x.boxes && !x.ComputeMoments(BLOB_FEATURE_BOX, 1))
        return false;
    *out = pick(x.boxes[label]);
    return true;
}

} // namespace

// Reads the pixel count kept since labelling, so the separate area table is not needed.
bool GetBlobArea(int32_t* out, int label, CBlobFeatureExtractor& x) {
    *out = 0;
    if (!x.IsBlobLabel(label))
        return false;
    *out = x.labelTable[label].area;
    return true;
}

// The mask passed to Fetch must include the groups the wanted table depends on, because
// ComputeBlobFeatures adds none by itself. The mask for the 360 degree angle, for instance,
// contains each bit of the one for 180.
bool GetBlobPositionX(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x5, x.centroidX); }
bool GetBlobPositionY(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x5, x.centroidY); }
bool GetBlobAnglePA180(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x125, x.angle180); }
bool GetBlobAnglePA360(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x365, x.angle360); }
bool GetBlobAngleMaxPoint(double* out, int label, CBlobFeatureExtractor& x) {
    return Fetch(out, label, x, 0xC05, x.farthestAngle);
}

// An unknown kind gives 0 and still counts as success, unlike a bad label with a known kind.
bool GetBlobAngle(double* out, int label, CBlobFeatureExtractor& x, int kind) {
    switch (kind) {
    case 0:
        return GetBlobAnglePA180(out, label, x);
    case 1:
        return GetBlobAnglePA360(out, label, x);
    case 2:
        return GetBlobAngleMaxPoint(out, label, x);
    default:
        *out = 0;
        return true;
    }
}

// Returns true in each case, with 0 for a bad label or missing tables, and starts no computation.
// The mean tables must therefore have been filled beforehand with an image at hand.
bool GetBlobIntensity(int32_t* out, int label, CBlobFeatureExtractor& x,
                      const CBlobFeatureExtractor::CBlobFeatures* model) {
    *out = 0;
    if (!x.IsBlobLabel(label))
        return true;
    // Green counts double: red 100, green 150 and blue 200 give (100 + 300 + 200) / 4 = 150.
    if (model && (model->computationFlags & BLOB_FEATURE_MEAN_COLOR) && x.meanRed && x.meanGreen && x.meanBlue)
        *out = (x.meanRed[label] + 2 * x.meanGreen[label] + x.meanBlue[label]) / 4;
    else if (x.meanGrey)
        *out = x.meanGrey[label];
    return true;
}

// The three colour getters answer 0 and true when there is no table or the label is no blob; they
// do not compute on demand.
bool GetBlobRed(int32_t* out, int label, CBlobFeatureExtractor& x) {
    *out = x.meanRed && x.IsBlobLabel(label) ? x.meanRed[label] : 0;
    return true;
}
bool GetBlobGreen(int32_t* out, int label, CBlobFeatureExtractor& x) {
    *out = x.meanGreen && x.IsBlobLabel(label) ? x.meanGreen[label] : 0;
    return true;
}
bool GetBlobBlue(int32_t* out, int label, CBlobFeatureExtractor& x) {
    *out = x.meanBlue && x.IsBlobLabel(label) ? x.meanBlue[label] : 0;
    return true;
}

// Box corners are inclusive, hence the + 1: x0 = 3 and x1 = 6 are 4 columns wide.
bool GetBlobBoxWidth(int32_t* out, int label, CBlobFeatureExtractor& x) {
    return FetchBox(out, label, x, [](const CBlobBox& b) { return int32_t(b.x1 - b.x0 + 1); });
}
bool GetBlobBoxHeight(int32_t* out, int label, CBlobFeatureExtractor& x) {
    return FetchBox(out, label, x, [](const CBlobBox& b) { return int32_t(b.y1 - b.y0 + 1); });
}
bool GetBlobBoxX0(int32_t* out, int label, CBlobFeatureExtractor& x) {
    return FetchBox(out, label, x, [](const CBlobBox& b) { return int32_t(b.x0); });
}
bool GetBlobBoxX1(int32_t* out, int label, CBlobFeatureExtractor& x) {
    return FetchBox(out, label, x, [](const CBlobBox& b) { return int32_t(b.x1); });
}
bool GetBlobBoxY0(int32_t* out, int label, CBlobFeatureExtractor& x) {
    return FetchBox(out, label, x, [](const CBlobBox& b) { return int32_t(b.y0); });
}
bool GetBlobBoxY1(int32_t* out, int label, CBlobFeatureExtractor& x) {
    return FetchBox(out, label, x, [](const CBlobBox& b) { return int32_t(b.y1); });
}

// Perimeter and compactness come from the same method, so they share a mask and asking for one
// makes the other available.
bool GetBlobPerimeter(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x11, x.perimeter); }
bool GetBlobCompactness(double* out, int label, CBlobFeatureExtractor& x) {
    return Fetch(out, label, x, 0x11, x.compactness);
}
bool GetBlobEccentricity(double* out, int label, CBlobFeatureExtractor& x) {
    return Fetch(out, label, x, 0x1A5, x.eccentricity);
}

// The table holds points rather than numbers, so Fetch cannot convert an entry and its steps are
// repeated here.
bool GetBlobMaxPointX(int32_t* out, int label, CBlobFeatureExtractor& x) {
    *out = 0;
    if (!x.IsBlobLabel(label) || (!x.farthestPoint && ComputeBlobFeatures(0x1405, x, nullptr, nullptr) != 0))
        return false;
    *out = x.farthestPoint[label].x;
    return true;
}
bool GetBlobMaxPointY(int32_t* out, int label, CBlobFeatureExtractor& x) {
    *out = 0;
    if (!x.IsBlobLabel(label) || (!x.farthestPoint && ComputeBlobFeatures(0x1405, x, nullptr, nullptr) != 0))
        return false;
    *out = x.farthestPoint[label].y;
    return true;
}
bool GetBlobRadius(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x1405, x.radius); }

// The first-order values are the centroid coordinates, read from the same tables as the position
// getters, not raw sums.
bool GetBlobM10(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x5, x.centroidX); }
bool GetBlobM01(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x5, x.centroidY); }
// The second and third orders are central moments as stored: taken about the centroid and not
// divided by the area, so they grow with the blob's size.
bool GetBlobM20(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x25, x.mu20); }
bool GetBlobM11(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x25, x.mu11); }
bool GetBlobM02(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x25, x.mu02); }
bool GetBlobM30(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x65, x.mu30); }
bool GetBlobM21(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x65, x.mu21); }
bool GetBlobM12(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x65, x.mu12); }
bool GetBlobM03(double* out, int label, CBlobFeatureExtractor& x) { return Fetch(out, label, x, 0x65, x.mu03); }

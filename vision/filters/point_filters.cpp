/*
 * Computes target pixels from the source pixel at the same place, by weights, factors or lookup
 * tables; no neighbours are read, though equalisation first counts the whole rectangle. The images
 * must be set first, as ApplyColorClassFilter does with SetImages. The apply methods then turn two
 * corners or a region into a rectangle, let the prepare step accept or refuse it, build or fetch a
 * table and write row by row while polling the cancel alarm. Region versions either walk the
 * region's runs through ForRuns or compute the bounding rectangle and blank what lies outside. A
 * cancelled run leaves the rows already written in the target.
 */
#include "vision/filters/point_filters.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/zor_image.h"
#include "vision/tables/filter_tables.h"

#include <algorithm>

namespace {

// Calls f(y, x0, x1) for the parts of the region's runs inside clip, both ends included. With clip
// x 8..15 a run 5..20 arrives as 8..15, while a run 2..6 becomes 8..6 and is dropped. The walk
// cannot be stopped by f, so a callback that wants to give up must ignore the calls that follow.
template <class F> void ForRuns(const CRunRegion& region, const CIntRect& clip, F&& f) {
    for (int i = 0; i < region.RowCount(); ++i) {
        const int y = region.bounds.y0 + i;
        if (y < clip.y0 || y > clip.y1)
            continue;
        const CRunRow& row = region.rows[i];
        for (int n = 0; n < row.count; ++n) {
            const int x0 = std::max<int>(row.runs[n].x0, clip.x0),
                      x1 = std::min<int>(row.runs[n].x1, clip.x1);
            if (x0 <= x1)
                f(y, x0, x1);
        }
    }
}

} // namespace

bool CIntensityFilter::PrepareIntensity(CIntRect& rect) {
    if (!m_source || !m_target || !Prepare(rect) || !m_target->HasMonoPlane() || rect.x1 - rect.x0 <= 2)
        return false;
    return true;
}

namespace {

// GCC compiles these rows apart with its vectoriser on (its -O2 leaves them scalar); clang
// vectorises them at its usual level.
#if defined(__GNUC__) && !defined(__clang__)
#define VECTORISED_ROW __attribute__((noinline, optimize("O3")))
#else
#define VECTORISED_ROW __attribute__((noinline))
#endif

// A weighted sum in 1/256 cut to a byte.
inline uint8_t Cut8(int t) {
    // The clamp must come before the shift: 70000 gives 255, where shifting first would give 273
    // and wrap to 17 in a byte. Negative sums become 0.
    return static_cast<uint8_t>(std::min(std::max(t, 0), 65535) >> 8);
}

// One row of weighted planes, compiled apart with vectorisation on; weights that cannot push the
// sum past 16 bits take 16-bit lanes.
VECTORISED_ROW void WeightRow(uint8_t* __restrict o, const uint8_t* __restrict r, const uint8_t* __restrict g,
                              const uint8_t* __restrict b, int x0, int x1, int w1, int w2, int w3) {
    // With no negative weight and a total of at most 256, the largest sum is 256 * 255 = 65280,
    // which fits 16 bits, so this branch needs no clamp. Raising the limit much further would let
    // the cast below lose high bits.
    if (g && b && w1 >= 0 && w2 >= 0 && w3 >= 0 && w1 + w2 + w3 <= 256) {
        const uint16_t v1 = static_cast<uint16_t>(w1), v2 = static_cast<uint16_t>(w2),
                       v3 = static_cast<uint16_t>(w3);
        for (int x = x0; x <= x1; ++x)
            o[x] = static_cast<uint8_t>(static_cast<uint16_t>(v1 * r[x] + v2 * g[x] + v3 * b[x]) >> 8);
    } else if (g && b) {
        for (int x = x0; x <= x1; ++x)
            o[x] = Cut8(w1 * r[x] + w2 * g[x] + w3 * b[x]);
    } else {
        // A single plane uses w1 alone and ignores w2 and w3: w1 = 128 turns 200 into 100, w1 =
        // 256 copies the row.
        for (int x = x0; x <= x1; ++x)
            o[x] = Cut8(w1 * r[x]);
    }
}

} // namespace

// Writes the weighted sum of the source planes, weights in 1/256, to the target's mono rows. The
// alarm is polled after each row, so an expiry seen after the last one still returns the cancel
// code.
int CIntensityFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int w1, int w2,
                            int w3) {
    CIntRect r = RectOf(corner0, corner1);
    if (!PrepareIntensity(r))
        return FILTER_ERR_PREPARE;
    uint8_t** out = m_target->GetRows();
    const bool colour = m_source->IsColor();
    // A source without colour puts its mono rows in the red place, and null green and blue rows
    // then steer WeightRow to its single-plane branch.
    uint8_t** red = colour ? m_source->GetRedRows() : m_source->GetRows();
    uint8_t** green = m_source->GetGreenRows();
    uint8_t** blue = m_source->GetBlueRows();
    if (!out || !red || (colour && (!green || !blue)))
        return FILTER_ERR_PREPARE;
    for (int y = r.y0; y <= r.y1; ++y) {
        WeightRow(out[y], red[y], colour ? green[y] : nullptr, colour ? blue[y] : nullptr, r.x0, r.x1, w1, w2,
                  w3);
        if (Expired(cancel))
            return FILTER_ERR_CANCELLED;
    }
    return 0;
}

// The target's mono rows receive the largest of the three colour values. False covers refused
// images, missing planes and cancellation alike, so a caller cannot tell them apart from the
// result.
bool CIntensityFilter::MaxOfPlanes(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel) {
    CIntRect r = RectOf(corner0, corner1);
    if (!PrepareIntensity(r))
        return false;
    uint8_t **out = m_target->GetRows(), **red = m_source->GetRedRows(), **green = m_source->GetGreenRows(),
            **blue = m_source->GetBlueRows();
    if (!out || !red || !green || !blue)
        return false;
    for (int y = r.y0; y <= r.y1; ++y) {
        for (int x = r.x0; x <= r.x1; ++x)
            out[y][x] = std::max(std::max(red[y][x], green[y][x]), blue[y][x]);
        if (Expired(cancel))
            return false;
    }
    return true;
}

// Computes the whole bounding rectangle, then blanks what the region does not cover. The fill has
// to come last, or the rectangle pass would write over it; it is skipped when that pass fails.
bool CIntensityFilter::MaxOfPlanesInRegion(const CRunRegion& region, CAlarm* cancel) {
    if (region.IsEmpty())
        return false;
    if (!MaxOfPlanes(CPackedPoint(region.bounds.x0, region.bounds.y0),
                     CPackedPoint(region.bounds.x1, region.bounds.y1), cancel))
        return false;
    m_target->FillOutsideRegion(region, 0);
    return true;
}

int CInverseLogFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    const uint8_t* table = GetFilterTables().inverseLog;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        for (int y = r.y0; y <= r.y1; ++y) {
            for (int x = r.x0; x <= r.x1; ++x)
                dst[y][x] = table[src[y][x]];
            // The lambda has no written return type, so both returns must have the same type; the
            // cast makes the cancel code an int like the 0 below.
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    });
}

// A skeleton to copy for new filters: it prepares and visits the planes but changes no pixel
// itself.
int CExampleFilter::Apply(CPackedPoint corner0, CPackedPoint corner1) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    // A filter reads src[y][x] and writes dst[y][x] for r.x0..r.x1, r.y0..r.y1 here.
    return ForEachPlane([](uint8_t**, uint8_t**, int, int) { return 0; });
}

int CExampleFilter::ApplyInRegion(const CRunRegion& region) {
    CIntRect r;
    if (!PrepareRegion(region, r))
        return FILTER_ERR_PREPARE;
    return ForEachPlane([](uint8_t**, uint8_t**, int, int) { return 0; });
}

// Looks up only the pixels inside the runs. The row marker and the result live inside the plane
// callback, so they start afresh for each plane.
int CInverseLogFilter::ApplyInRegion(const CRunRegion& region, CAlarm* cancel) {
    CIntRect r;
    if (!PrepareRegion(region, r))
        return FILTER_ERR_PREPARE;
    const uint8_t* table = GetFilterTables().inverseLog;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        // One less than the first row, so it matches no row of the rectangle. The poll below is
        // thereby skipped before the first row and made once per new row after that, however many
        // runs a row has.
        int lastRow = r.y0 - 1;
        int result = 0;
        ForRuns(region, r, [&](int y, int x0, int x1) {
            // ForRuns goes on after a cancel, so this turns the remaining runs into empty calls.
            // The run during which the cancel is noticed is still written.
            if (result)
                return;
            if (y != lastRow && lastRow >= r.y0 && Expired(cancel))
                result = FILTER_ERR_CANCELLED;
            lastRow = y;
            for (int x = x0; x <= x1; ++x)
                dst[y][x] = table[src[y][x]];
        });
        return result;
    });
}

// Equalises the mono plane with black set apart: level 0 stays 0 and is left out of the counts. Of
// 100 pixels with 20 at 0, 40 at 10 and 40 at 200, d is 80, so 10 maps to 40 * 255 / 80 = 127 and
// 200 maps to 255. The histogram is finished before the first write.
int CHistEqualizeFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    uint8_t **src = m_source->GetRows(), **dst = m_target->GetRows();
    if (!src || !dst || !m_source->HasMonoPlane() || !m_target->HasMonoPlane())
        return FILTER_ERR_PREPARE;
    // The counts are 64-bit because running * 255 would pass the int range at about 8.4 million
    // pixels.
    int64_t h[256] = {};
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x)
            ++h[src[y][x]];
    const int64_t n = static_cast<int64_t>(r.Width()) * r.Height();
    // The number of non-black pixels. An all-black rectangle gives 0, and the 1 put in its place
    // avoids a division by zero while the table stays all 0.
    int64_t d = n - h[0];
    if (d <= 0)
        d = 1;
    uint8_t table[256];
    table[0] = 0;
    int64_t running = 0;
    for (int v = 1; v < 256; ++v) {
        running += h[v];
        table[v] = static_cast<uint8_t>(running * 255 / d);
    }
    for (int y = r.y0; y <= r.y1; ++y) {
        if (Expired(cancel))
            return FILTER_ERR_CANCELLED;
        for (int x = r.x0; x <= r.x1; ++x)
            dst[y][x] = table[src[y][x]];
    }
    return 0;
}

// Maps low to 0 and high to 255 with a straight line between, its slope held in hundredths. For 50
// and 150 the slope is 255, so 100 becomes 50 * 255 / 100 = 127.
void CLinearStretchFilter::BuildTable(uint8_t* table, int low, int high) {
    // Swapped limits make a plain threshold at high: with low 200 and high 80, 79 becomes 0 and 80
    // becomes 255.
    if (low > high) {
        for (int v = 0; v < 256; ++v)
            table[v] = v < high ? 0 : 255;
        return;
    }
    // Equal limits would divide by zero; the 0 is never used then, since every v is either below
    // low or at least high. The slope is rounded down, so values under high stay below 255 and fit
    // the byte.
    const int slope = high == low ? 0 : 25500 / (high - low);
    for (int v = 0; v < 256; ++v)
        table[v] = v < low ? 0 : v >= high ? 255 : static_cast<uint8_t>((v - low) * slope / 100);
}

// The ranges are low and high pairs in red, green, blue order. With shared set, or when either
// image is not colour, only the first pair is used.
int CLinearStretchFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, const uint8_t ranges[6],
                                CAlarm* cancel, bool shared) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r) || !ranges)
        return FILTER_ERR_PREPARE;
    uint8_t tables[3][256];
    const bool colour = m_source->IsColor() && m_target->IsColor();
    const int count = colour && !shared ? 3 : 1;
    for (int i = 0; i < count; ++i)
        BuildTable(tables[i], ranges[2 * i], ranges[2 * i + 1]);
    if (!colour) {
        // Without colour on both sides, one source plane, selected by m_sourceFirst, goes to the
        // target's mono rows.
        uint8_t **src = PlaneRows(m_source, m_sourceFirst), **dst = m_target->GetRows();
        if (!src || !dst)
            return FILTER_ERR_PREPARE;
        for (int y = r.y0; y <= r.y1; ++y) {
            if (Expired(cancel))
                return FILTER_ERR_CANCELLED;
            for (int x = r.x0; x <= r.x1; ++x)
                dst[y][x] = tables[0][src[y][x]];
        }
        return 0;
    }
    uint8_t** in[3] = {m_source->GetRedRows(), m_source->GetGreenRows(), m_source->GetBlueRows()};
    uint8_t** out[3] = {m_target->GetRedRows(), m_target->GetGreenRows(), m_target->GetBlueRows()};
    uint8_t** grey = m_target->HasMonoPlane() ? m_target->GetRows() : nullptr;
    for (int p = 0; p < 3; ++p)
        if (!in[p] || !out[p])
            return FILTER_ERR_PREPARE;
    for (int y = r.y0; y <= r.y1; ++y) {
        if (Expired(cancel))
            return FILTER_ERR_CANCELLED;
        for (int x = r.x0; x <= r.x1; ++x) {
            int v[3];
            for (int p = 0; p < 3; ++p)
                v[p] = out[p][y][x] = tables[count == 3 ? p : 0][in[p][y][x]];
            // Grey is rebuilt from the stretched values as (r + 2g + b) / 4, to the nearest with
            // halves rounded down: 10, 20, 33 gives (166 + 3) >> 3 = 21. It is skipped when the
            // mono rows are the green rows, as it would overwrite the green result.
            if (grey && grey != out[1])
                grey[y][x] = static_cast<uint8_t>((2 * (v[0] + 2 * v[1] + v[2]) + 3) >> 3);
        }
    }
    return 0;
}

// Scales each plane by its factor over 2 to the power shift and caps at 255: factor 3 with shift 1
// turns 100 into 150 and 200 into 255. A negative factor counts as 0.
bool CMultiplyFilter::MultiplyRect(CPackedPoint corner0, CPackedPoint corner1, const int* factors, int shift,
                                   CAlarm* cancel) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r) || !factors || shift < 0 || shift > 31)
        return false;
    // Kept outside the callback so that it advances once per plane; factors must hold an entry for
    // each plane visited.
    int plane = 0;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
               // 64 bits, since a large int factor times 255 does not fit in 32.
               const int64_t f = std::max(factors[plane++], 0);
               for (int y = r.y0; y <= r.y1; ++y) {
                   if (Expired(cancel))
                       return 1;
                   for (int x = r.x0; x <= r.x1; ++x)
                       dst[y][x] = static_cast<uint8_t>(std::min<int64_t>((f * src[y][x]) >> shift, 255));
               }
               return 0;
           }) == 0;
}

bool CMultiplyFilter::Multiply(const CRunRegion& region, const int* factors, int shift, CAlarm* cancel) {
    CIntRect r;
    if (!PrepareRegion(region, r) || !factors || shift < 0 || shift > 31)
        return false;
    int plane = 0;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
               const int64_t f = std::max(factors[plane++], 0);
               int result = 0, lastRow = r.y0 - 1;
               ForRuns(region, r, [&](int y, int x0, int x1) {
                   if (result)
                       return;
                   // Unlike the region version of the inverse log filter, this also polls before
                   // the first row, so an alarm that has already expired is noticed even in a
                   // one-row region.
                   if (y != lastRow && Expired(cancel))
                       result = 1;
                   lastRow = y;
                   for (int x = x0; x <= x1; ++x)
                       dst[y][x] = static_cast<uint8_t>(std::min<int64_t>((f * src[y][x]) >> shift, 255));
               });
               return result;
           }) == 0;
}

// Blanks the pixels whose table entry equals classId and keeps the others. Both images must be
// colour for a record of kind 1, and both not colour for other kinds.
int CColorFilter::Apply(const CColorClassRecord* record, CPackedPoint corner0, CPackedPoint corner1,
                        CAlarm* cancel, int classId) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r) || !record || !record->table)
        return FILTER_ERR_PREPARE;
    m_colorRecord = record->kind == 1;
    if (m_colorRecord != m_source->IsColor() || m_colorRecord != m_target->IsColor() || r.x1 - r.x0 <= 2)
        return FILTER_ERR_PREPARE;
    m_table = record->table;
    if (m_colorRecord) {
        uint8_t **sr = m_source->GetRedRows(), **sg = m_source->GetGreenRows(),
                **sb = m_source->GetBlueRows();
        uint8_t **tr = m_target->GetRedRows(), **tg = m_target->GetGreenRows(),
                **tb = m_target->GetBlueRows();
        uint8_t** sgrey = m_source->HasMonoPlane() ? m_source->GetRows() : nullptr;
        uint8_t** tgrey = m_target->HasMonoPlane() ? m_target->GetRows() : nullptr;
        if (!sr || !sg || !sb || !tr || !tg || !tb)
            return FILTER_ERR_PREPARE;
        for (int y = r.y0; y <= r.y1; ++y) {
            for (int x = r.x0; x <= r.x1; ++x) {
                // Packs the colour into 5, 6 and 5 bits, so the table needs 65536 entries: 200,
                // 100, 50 gives 25 * 2048 + 25 * 32 + 6 = 52006, and white gives 65535.
                const int index = (sr[y][x] / 8) * 2048 + (sg[y][x] / 4) * 32 + sb[y][x] / 8;
                const bool remove = m_table[index] == classId;
                const uint8_t grey = sgrey ? sgrey[y][x] : 0;
                tr[y][x] = remove ? 0 : sr[y][x];
                tg[y][x] = remove ? 0 : sg[y][x];
                tb[y][x] = remove ? 0 : sb[y][x];
                if (tgrey && tgrey != tg)
                    tgrey[y][x] = remove ? 0 : grey;
            }
            if (Expired(cancel))
                return FILTER_ERR_CANCELLED;
        }
    } else {
        // Here the grey value itself is the index, so 256 entries are enough.
        uint8_t **src = m_source->GetRows(), **dst = m_target->GetRows();
        if (!src || !dst)
            return FILTER_ERR_PREPARE;
        for (int y = r.y0; y <= r.y1; ++y) {
            for (int x = r.x0; x <= r.x1; ++x)
                dst[y][x] = m_table[src[y][x]] == classId ? 0 : src[y][x];
            if (Expired(cancel))
                return FILTER_ERR_CANCELLED;
        }
    }
    // Reached only after all rows are done; the error and cancel returns leave before it.
    m_target->bilevel = 1;
    return 0;
}

int CColorFilter::ApplyInRegion(const CColorClassRecord* record, const CRunRegion& region, CAlarm* cancel,
                                int classId) {
    if (region.IsEmpty())
        return FILTER_ERR_PREPARE;
    const int r = Apply(record, CPackedPoint(region.bounds.x0, region.bounds.y0),
                        CPackedPoint(region.bounds.x1, region.bounds.y1), cancel, classId);
    // Pixels outside the region are blanked only on success; otherwise the code from Apply is
    // passed on as it is.
    if (r == 0)
        m_target->FillOutsideRegion(region, 0);
    return r;
}

// Gives a missing record (-2), a missing source or one whose colour does not match the record
// (-75) and refused images (-78) their own codes. Past these checks the result is that of
// CColorFilter::Apply.
int ApplyColorClassFilter(CZORImage* source, CZORImage* target, CPackedPoint corner0, CPackedPoint corner1,
                          int classId, const CColorClassRecord* record, CAlarm* cancel) {
    if (!record)
        return -2;
    if (!source || (record->kind == 1) != source->IsColor())
        return -75;
    CColorFilter filter;
    if (!filter.SetImages(source, target))
        return -78;
    return filter.Apply(record, corner0, corner1, cancel, classId);
}

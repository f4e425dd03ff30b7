/*
 * Turns a byte image into runs and the runs into numbered blobs. The work image is sized one pixel
 * larger than the window on each side, put through morphology on packed bits and encoded row by
 * row into one run array. Label then works on the run values in place: a value starts as the pixel
 * value, becomes a provisional label in the row scan, and ends as the final label once area limits
 * and links are settled. The label table and the run array are shared by these stages, so they
 * must run in that order.
 */
#include "vision/blob/blob_feature_extractor.h"

#include "foundation/alarm/alarm.h"
#include "imaging/pixel/bit_image.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

bool Cancelled(CAlarm* cancel) { return cancel && cancel->IsExpired(); }

} // namespace

// ---- work image ----

bool CBlobWorkImage::SetWindow(uint32_t start, uint32_t end) {
    const int x0 = static_cast<int>(start & 0xFFFF), y0 = static_cast<int>(start >> 16);
    const int x1 = static_cast<int>(end & 0xFFFF), y1 = static_cast<int>(end >> 16);
    // Run ends, run values and label positions are 16-bit, so a window whose frame would pass
    // INT16_MAX is refused, as is an inverted one.
    if (x1 < x0 || y1 < y0 || x1 + 1 > INT16_MAX || y1 + 1 > INT16_MAX)
        return false;
    if (!image.SetWindow(CPackedPoint(x0 - 1, y0 - 1), CPackedPoint(x1 + 1, y1 + 1), 1))
        return false;
    // Both corners are inclusive and the frame adds a column on each side: x 10 to 19 gives 19 -
    // 10 + 3 = 12 columns.
    width = x1 - x0 + 3;
    height = y1 - y0 + 3;
    return true;
}

void CBlobWorkImage::FreePixels() {
    image.FreeBuffers();
    runs.Free();
}

// Works on a packed copy and writes it back at the end, so a cancel between the two halves leaves
// the bytes as they were before the step, apart from being reduced to 0 and 1.
int CBlobWorkImage::Morphology(int32_t sizeX, int32_t sizeY, int kind, CAlarm* cancel) {
    CBitImage bits;
    if (!image.GetBuffer() || !bits.Allocate(width, height))
        return -64;
    // Any non-zero byte is foreground.
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = Row(r);
        for (int32_t c = 0; c < width; ++c)
            row[c] = row[c] != 0;
    }
    if (!bits.PackBytes(image.GetBuffer(), image.rowBytes))
        return -64;
    // Steps come from stored or client parameters: beyond the image's size a step changes nothing
    // more, so larger sizes are cut rather than run pass after pass.
    sizeX = std::clamp(sizeX, 0, width);
    // The lower bound of 0 also takes out negative stored sizes.
    sizeY = std::clamp(sizeY, 0, height);
    const bool dilateFirst = kind == 0 || kind == 3;
    bool ok = dilateFirst ? bits.Dilate(sizeX, sizeY) : bits.Erode(sizeX, sizeY);
    // Kinds 2 and 3 have a second half, the opposite operation with the same sizes; kinds 0 and 1
    // are finished here.
    if (ok && (kind == 2 || kind == 3)) {
        if (Cancelled(cancel))
            return -70;
        ok = kind == 2 ? bits.Dilate(sizeX, sizeY) : bits.Erode(sizeX, sizeY);
    }
    if (!ok || !bits.UnpackToBytes(image.GetBuffer(), image.rowBytes, height))
        return -64;
    return 0;
}

// A run holds its inclusive end column and its value; its start is the previous run's end + 1, or
// 0. The row 0 0 1 1 1 0 becomes {1,0}, {4,1}, {5,0}. Each row thus ends with a run at width - 1,
// and the rows lie one after another in the store, which the labeller's pointer walks rely on.
bool CBlobWorkImage::BuildRuns() {
    if (!image.GetBuffer() || !runs.Allocate(width, height) || runs.width != width || runs.rows != height)
        return false;
    CRLERun* const store = runs.runs.get();
    int32_t used = 0;
    for (int32_t r = 0; r < height; ++r) {
        // A row can need as many as width runs, so that much room is checked once per row instead
        // of at each store.
        if (used > runs.capacity - width) {
            runs.used = used;
            return false;
        }
        runs.rowTable[r] = store + used;
        const uint8_t* row = Row(r);
        uint8_t cur = row[0];
        int32_t c = 1;
        while (c < width) {
            // Skip eight equal bytes at a time: binary images are mostly long runs.
            const uint64_t pattern = 0x0101010101010101ull * cur;
            while (c + 8 <= width) {
                uint64_t word;
                // memcpy reads the word at any alignment. A mismatch ends the fast loop, and the
                // byte loop below finds the exact column.
                std::memcpy(&word, row + c, 8);
                if (word != pattern)
                    break;
                c += 8;
            }
            while (c < width && row[c] == cur)
                ++c;
            if (c < width) {
                store[used++] = CRLERun{static_cast<uint16_t>(c - 1), static_cast<int16_t>(cur)};
                cur = row[c];
                ++c;
            }
        }
        // Closes the row's last run, including a one-pixel run that began in the last column.
        store[used++] = CRLERun{static_cast<uint16_t>(width - 1), static_cast<int16_t>(cur)};
    }
    runs.used = used;
    return true;
}

// ---- extractor ----

void CBlobFeatureExtractor::FreeTables() {
    // A new extraction needs this first: Label leaves the feature tables alone, and the Compute
    // methods return early when their table exists, so old values would survive. The region and
    // the work pixels go as well and must be set up again. With labelTable null, IsBlobLabel
    // refuses each label although labelCount is kept.
    labelTable.reset();
    area.reset();
    meanGrey.reset();
    meanRed.reset();
    meanGreen.reset();
    meanBlue.reset();
    centroidX.reset();
    centroidY.reset();
    centroidX16.reset();
    centroidY16.reset();
    boxes.reset();
    perimeter.reset();
    compactness.reset();
    mu20.reset();
    mu11.reset();
    mu02.reset();
    mu30.reset();
    mu21.reset();
    mu12.reset();
    mu03.reset();
    eccentricity.reset();
    angle180.reset();
    angle360.reset();
    farthestPoint.reset();
    radius.reset();
    farthestAngle.reset();
    region.Free();
    work.FreePixels();
}

bool CBlobFeatureExtractor::SetRegion(const CRunRegion& roi) {
    if (roi.IsEmpty()) {
        SetRegionRect(roi.bounds);
        return true;
    }
    return region.CopyFrom(roi) == 0;
}

void CBlobFeatureExtractor::SetRegionRect(const CIntRect& rect) {
    region.Free();
    region.bounds = rect;
}

void CBlobFeatureExtractor::FillOutsideRoi(uint8_t value) {
    if (!region.IsEmpty()) {
        work.image.FillOutsideRegion(region, value);
        return;
    }
    // The rectangle comes from windowStart and windowEnd, not from region.bounds, so
    // ApplyMorphology must have stored the corners before this is called.
    const CPackedPoint s = CPackedPoint::FromWord(windowStart), e = CPackedPoint::FromWord(windowEnd);
    work.image.FillOutsideRect(s, e, value);
}

// Union-find labelling of the runs, row by row.
class CRLELabeller {
public:
    // Keeps the raw table pointer, so labelTable must be allocated before and not be replaced
    // while the labeller is in use.
    explicit CRLELabeller(CBlobFeatureExtractor& x) : m_x(x), m_img(x.work.runs), m_t(x.labelTable.get()) {}

    // False when a label could not be had (the overflow count is raised).
    bool LabelRuns() {
        // The scan starts at row 1 because row 0 is frame: its runs already hold 0 or 3, which are
        // valid labels.
        const int32_t w = m_img.width;
        const int k = m_x.eightConnected ? 1 : 0;
        for (int32_t r = 1; r < m_img.rows; ++r) {
            m_row = r;
            m_above = m_img.RowBegin(r - 1);
            CRLERun* const aboveEnd = m_img.RowEnd(r - 1);
            CRLERun* scan = m_above;
            int32_t prev = 0;
            int32_t s = 0;
            for (CRLERun* run = m_img.RowBegin(r), *end = m_img.RowEnd(r); run < end; ++run) {
                const int32_t e = run->end;
                const int32_t v = run->value;
                m_current = run;
                if (v != 0) {
                    // Columns in the row above that touch this run. Run 5..7 reaches 4..8 when
                    // eight-connected and 5..7 otherwise.
                    const int32_t lo = s - k, hi = std::min(e + k, w - 1);
                    int32_t h = 0;
                    // Outside spreads sideways in both directions: a run right of an outside run
                    // joins it, and a blob left of one is merged into it.
                    if (prev == CBlobFeatureExtractor::kLabelOutside) {
                        h = CBlobFeatureExtractor::kLabelOutside;
                    } else if (v == CBlobFeatureExtractor::kLabelOutside) {
                        if (prev >= CBlobFeatureExtractor::kFirstBlob)
                            Merge(prev, CBlobFeatureExtractor::kLabelOutside);
                        h = CBlobFeatureExtractor::kLabelOutside;
                    }
                    // lo grows from run to run, so runs above that end before it can be passed for
                    // good.
                    while (scan < aboveEnd && scan->end < lo)
                        ++scan;
                    for (CRLERun* a = scan; a < aboveEnd; ++a) {
                        const int32_t as = a == m_above ? 0 : a[-1].end + 1;
                        if (as > hi)
                            break;
                        const int32_t label = a->value;
                        if (label == 0)
                            continue;
                        // The first label found is taken and further ones are merged into the
                        // lower number: touching 5 and then 7 gives 5, with 7 linked to it.
                        if (h == 0)
                            h = label;
                        else if (h != label)
                            h = Merge(h, label);
                    }
                    if (h == 0) {
                        h = NewLabel(s, r);
                        if (h < 0) {
                            ++m_x.overflowCount;
                            return false;
                        }
                    }
                    m_t[h].area += e - s + 1;
                    run->value = static_cast<int16_t>(h);
                }
                prev = run->value;
                s = e + 1;
            }
        }
        return true;
    }

    // Judges finished blobs by area: roots from 4 on that are not marked in use.
    void RejectByArea() {
        // A limit of 0 or less is off; with the default maximum of -1 no blob is too large.
        if (m_x.minimumArea <= 0 && m_x.maximumArea <= 0)
            return;
        for (int32_t l = CBlobFeatureExtractor::kFirstBlob; l < m_x.labelCount; ++l) {
            CBlobLabel& b = m_t[l];
            // inUse is set during Reclaim for blobs that may still grow, whose area is not final
            // yet.
            if (b.parent != l || b.inUse)
                continue;
            if (m_x.minimumArea > 0 && b.area < m_x.minimumArea) {
                b.parent = CBlobFeatureExtractor::kLabelSmall;
                ++m_x.rejectedSmall;
                --m_x.blobCount;
            } else if (m_x.maximumArea > 0 && b.area > m_x.maximumArea) {
                b.parent = CBlobFeatureExtractor::kLabelLarge;
                ++m_x.rejectedLarge;
                --m_x.blobCount;
            }
        }
    }

    // Points every linked label straight at its root; whether any label had a link.
    bool CompressLinks() {
        // Merge links the higher label to the lower and rejection links to 1 or 2, so chains run
        // downwards and end at a root. With 9 -> 7 -> 4, label 9 ends up pointing at 4.
        bool any = false;
        for (int32_t l = CBlobFeatureExtractor::kFirstBlob; l < m_x.labelCount; ++l) {
            uint16_t p = m_t[l].parent;
            if (p == 0 || p == l)
                continue;
            any = true;
            while (m_t[p].parent != p)
                p = m_t[p].parent;
            m_t[l].parent = p;
        }
        return any;
    }

    // Moves the roots down to 4, 5, ... and points every label at its root's new index.
    // False when cancelled on the way.
    bool Compact(CAlarm* cancel) {
        if (Cancelled(cancel))
            return false;
        // Rejection comes before the links are shortened, so that labels merged into a rejected
        // blob follow its root to 1 or 2.
        RejectByArea();
        if (Cancelled(cancel))
            return false;
        CompressLinks();
        if (Cancelled(cancel))
            return false;
        int32_t next = CBlobFeatureExtractor::kFirstBlob;
        for (int32_t l = CBlobFeatureExtractor::kFirstBlob; l < m_x.labelCount; ++l) {
            if (Cancelled(cancel))
                return false;
            CBlobLabel& b = m_t[l];
            if (b.parent == l) {
                // next is never above l, so no entry still to be visited loses its data. The
                // parent of slot next stays untouched, as it still maps the old label of that
                // number. Roots 4, 6 and 9 become 4, 5 and 6.
                m_t[next].area = b.area;
                m_t[next].firstCol = b.firstCol;
                m_t[next].firstRow = b.firstRow;
                b.parent = static_cast<uint16_t>(next);
                ++next;
            } else if (b.parent != 0) {
                // The root has a lower number than l, so its parent already holds the new index.
                b.parent = m_t[b.parent].parent;
            }
        }
        m_x.labelCount = static_cast<uint16_t>(next);
        return true;
    }

private:
    int32_t Merge(int32_t a, int32_t b) {
        if (a == b)
            return a;
        // The lower label survives, so a merge with 3 turns the whole blob into outside.
        const int32_t lo = static_cast<int16_t>(std::min(a, b)), hi = static_cast<int16_t>(std::max(a, b));
        --m_x.blobCount;
        CBlobLabel& L = m_t[lo];
        CBlobLabel& H = m_t[hi];
        H.parent = static_cast<uint16_t>(lo);
        L.area += H.area;
        // Keeps the first pixel in row order, then column order, of the joined blob.
        if (H.firstRow < L.firstRow || (H.firstRow == L.firstRow && H.firstCol < L.firstCol)) {
            L.firstRow = H.firstRow;
            L.firstCol = H.firstCol;
        }
        // Only the row above and this row are looked at again; older rows keep stale labels
        // that the parent links repair at the end.
        for (CRLERun* q = m_above; q < m_current; ++q)
            if (q->value == hi)
                q->value = static_cast<int16_t>(lo);
        return lo;
    }

    int32_t NewLabel(int32_t s, int32_t r) {
        int32_t label = -1;
        // Slots are handed out upwards, then freed ones are searched from the top, and then
        // Reclaim is tried. If that frees nothing, the -1 becomes the overflow count in LabelRuns.
        if (m_x.labelCount < m_x.labelCapacity) {
            label = m_x.labelCount++;
        } else {
            for (int32_t l = m_x.labelCapacity - 1; l >= CBlobFeatureExtractor::kFirstBlob; --l)
                if (m_t[l].parent == 0) {
                    label = l;
                    break;
                }
            if (label < 0)
                label = Reclaim();
            if (label < 0)
                return -1;
        }
        ++m_x.blobCount;
        // The area starts at 0 because LabelRuns adds the run's length right after.
        m_t[label] = CBlobLabel{0, static_cast<int16_t>(s), static_cast<int16_t>(r), static_cast<uint16_t>(label), 0};
        return label;
    }

    // Frees the labels of blobs that can no longer grow: a blob that reaches neither the row
    // above nor this row so far is finished, so it is judged by area or folded into its root.
    int32_t Reclaim() {
        for (CRLERun* q = m_above; q < m_current; ++q)
            m_t[q->value].inUse = 1;
        RejectByArea();
        for (int32_t l = 0; l < m_x.labelCount; ++l)
            m_t[l].inUse = 0;
        if (!CompressLinks())
            return -1;
        // Freed numbers will be given to other blobs, so the runs labelled so far must be moved to
        // their roots first; a stale number would later point at the wrong blob.
        for (CRLERun* q = m_img.runs.get(); q < m_current; ++q)
            q->value = static_cast<int16_t>(m_t[q->value].parent);
        int32_t freed = -1;
        for (int32_t l = CBlobFeatureExtractor::kFirstBlob; l < m_x.labelCapacity; ++l)
            if (m_t[l].parent != l) {
                m_t[l].parent = 0;
                freed = l;
            }
        return freed;
    }

    CBlobFeatureExtractor& m_x;
    CRLEImage& m_img;
    CBlobLabel* m_t;
    CRLERun* m_above = nullptr;
    CRLERun* m_current = nullptr;
    int32_t m_row = 0;
};

int CBlobFeatureExtractor::Label(int32_t maxCount, bool eight, bool, int32_t minArea, int32_t maxArea,
                                 CAlarm* cancel) {
    if (Cancelled(cancel))
        return -70;
    // Four reserved labels are added to the blob limit: 2000 gives 2004 slots. The upper bound
    // makes at most 32767, so a label fits the signed 16-bit run value.
    const int32_t capacity = std::clamp(maxCount, 50, 32763) + 4;
    labelTable.reset(new (std::nothrow) CBlobLabel[capacity]);
    if (!labelTable)
        return -64;
    // Labels 0 to 3 are their own roots, which is where link walks from rejected and outside blobs
    // stop.
    for (int i = 0; i < kFirstBlob; ++i)
        labelTable[i] = CBlobLabel{0, 0, 0, static_cast<uint16_t>(i), 0};
    labelCapacity = capacity;
    labelCount = kFirstBlob;
    blobCount = overflowCount = rejectedSmall = rejectedLarge = 0;
    eightConnected = eight ? 1 : 0;
    minimumArea = minArea;
    maximumArea = maxArea;
    if (Cancelled(cancel))
        return -70;
    CRLELabeller labeller(*this);
    // The result is not needed: a failure has raised overflowCount, which is tested below.
    labeller.LabelRuns();
    if (Cancelled(cancel))
        return -70;
    if (overflowCount != 0)
        return -4;
    if (!labeller.Compact(cancel) || Cancelled(cancel))
        return -70;
    labelTable[0].parent = 0;
    CRLERun* runs = work.runs.runs.get();
    // Must run before the table is cut to labelCount, because provisional labels in the runs can
    // lie beyond it.
    for (int32_t i = 0; i < work.runs.used; ++i)
        runs[i].value = static_cast<int16_t>(labelTable[runs[i].value].parent);
    if (Cancelled(cancel))
        return -70;
    // Keep exactly the labels in use.
    std::unique_ptr<CBlobLabel[]> shrunk(new (std::nothrow) CBlobLabel[labelCount]);
    if (!shrunk)
        return -64;
    // After this, area and first pixel belong to the final label, but parent still holds the old
    // mapping and is no link to follow.
    std::copy(labelTable.get(), labelTable.get() + labelCount, shrunk.get());
    labelTable = std::move(shrunk);
    return 0;
}

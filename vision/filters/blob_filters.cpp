/*
 * Keeps the blobs found in a rectangle or region of the source and blanks the rest of it in the
 * target. One filter marks pixels by grey level and copies the source inside the blobs; the other
 * marks the areas between edges and fills each blob with its mean value. Both share one sequence
 * on the same extractor: PrepareWork sizes the work image, Run writes 0 or 1 marks into it,
 * ExtractBlobs turns these into labelled runs, Paint carries the runs to the target planes, and
 * Finish settles the result code.
 */
#include "vision/filters/blob_filters.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "imaging/image/zor_image.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/filters/edge_detection.h"

#include <algorithm>
#include <cstring>

namespace {

// Puts x in the low and y in the high 16 bits: (3, 2) becomes 0x00020003. The 16-bit casts keep
// the sign bits of a negative x out of y.
uint32_t Pack(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

} // namespace

int CBlobFilterBase::PrepareWork(CIntRect& rect, CAlarm* cancel) {
    m_extractor.FreeTables();
    if (!Prepare(rect))
        return FILTER_ERR_PREPARE;
    // Prepare takes rect by reference, so the corners are read only after it has had the chance to
    // change them.
    m_corner0 = CPackedPoint(rect.x0, rect.y0);
    m_corner1 = CPackedPoint(rect.x1, rect.y1);
    if (!m_extractor.work.SetWindow(Pack(rect.x0, rect.y0), Pack(rect.x1, rect.y1))) {
        m_target->Fill(0);
        return FILTER_ERR_PREPARE;
    }
    // The frame around the rectangle is outside the ROI.
    for (int r = 0; r < m_extractor.work.height; ++r)
        std::memset(m_extractor.work.Row(r), 0, size_t(m_extractor.work.width));
    if (Expired(cancel))
        return FILTER_ERR_CANCELLED;
    return 0;
}

// Walks the labelled runs row by row, clips them to the target and hands each blob run to f once
// per plane, with the inclusive columns a to b. Runs with a label below kFirstBlob are set to 0
// here.
template <class F> int CBlobFilterBase::Paint(CAlarm* cancel, F&& f) {
    const CBlobFeatureExtractor& x = m_extractor;
    const CRLEImage& img = x.work.runs;
    const int ox = x.OriginX(), oy = x.OriginY();
    const bool colour = m_source->IsColor();
    const int planes[4] = {4, 1, 2, 3};
    const int planeCount = colour ? 4 : 1;
    for (int r = 0; r < img.rows; ++r) {
        if (Expired(cancel))
            return FILTER_ERR_CANCELLED;
        const int y = oy + r;
        if (y < m_target->y0 || y > m_target->y1)
            continue;
        int s = 0;
        for (const CRLERun *p = img.RowBegin(r), *end = img.RowEnd(r); p < end; ++p) {
            const int a = std::max<int>(ox + s, m_target->x0), b = std::min<int>(ox + p->end, m_target->x1);
            // A run stores only its inclusive end, so the next start must be set before a clipped
            // run is skipped. Ends of 4 and 9 mean columns 0 to 4 and 5 to 9.
            s = p->end + 1;
            if (a > b)
                continue;
            for (int k = 0; k < planeCount; ++k) {
                uint8_t** dst = PlaneRows(m_target, planes[k]);
                if (!dst || !dst[y])
                    continue;
                if (p->value < CBlobFeatureExtractor::kFirstBlob)
                    std::memset(dst[y] + a, 0, size_t(b - a + 1));
                else
                    f(dst[y], planes[k], p->value, y, a, b);
            }
        }
    }
    return 0;
}

int CBlobFilterBase::Finish(int result, CAlarm* cancel) {
    m_target->bilevel = 1;
    return Expired(cancel) ? FILTER_ERR_CANCELLED : result;
}

int CIPBlobFilter::Apply(CPackedPoint c0, CPackedPoint c1, int levelPercent, CBlobExtractParams& params,
                         CAlarm* cancel) {
    return Run(RectOf(c0, c1), nullptr, levelPercent, params, cancel);
}

int CIPBlobFilter::ApplyInRegion(const CRunRegion& region, int levelPercent, CBlobExtractParams& params,
                                 CAlarm* cancel) {
    if (region.IsEmpty())
        return FILTER_ERR_PREPARE;
    return Run(region.bounds, &region, levelPercent, params, cancel);
}

int CIPBlobFilter::Run(CIntRect rect, const CRunRegion* region, int levelPercent, CBlobExtractParams& params,
                       CAlarm* cancel) {
    if (const int r = PrepareWork(rect, cancel); r != 0)
        return r;
    // A level of 0 or less puts every pixel at or above it; above 100 % none is.
    const int L = levelPercent * 255 / 100;
    uint8_t** grey = PlaneRows(m_source, 4);
    const bool above = params.polarity != 0;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        if (Expired(cancel)) {
            m_target->Fill(0);
            return FILTER_ERR_CANCELLED;
        }
        // The added ones step over the frame row and the frame column of the work image.
        uint8_t* work = m_extractor.work.Row(y - rect.y0 + 1) + 1;
        const uint8_t* s = grey && grey[y] ? grey[y] : nullptr;
        for (int x = rect.x0; x <= rect.x1; ++x) {
            // A level of 50 % gives L = 127. With a polarity other than 0 the pixels from 127 up
            // are marked 1, otherwise those up to 126.
            const bool atOrAbove = L <= 0 || (s && s[x] >= L);
            work[x - rect.x0] = uint8_t(atOrAbove == above);
        }
    }
    if (region) {
        // The loop above marked the whole bounding box, so pixels outside the region have to be
        // cleared before blobs are extracted.
        m_extractor.work.image.FillOutsideRegion(*region, 0);
        m_extractor.SetRegion(*region);
    } else {
        m_extractor.SetRegionRect(rect);
    }
    // Overwrites the value in the caller's params, which are passed by reference.
    params.maximumBlobCount = kMaximumBlobs;
    const int r = params.ExtractBlobs(m_extractor, cancel);
    if (r != 0) {
        m_target->Fill(0);
        return Expired(cancel) ? FILTER_ERR_CANCELLED : r;
    }
    const int painted = Paint(cancel, [&](uint8_t* dst, int plane, int, int y, int a, int b) {
        uint8_t** src = PlaneRows(m_source, plane);
        if (src && src[y])
            std::memcpy(dst + a, src[y] + a, size_t(b - a + 1));
    });
    return Finish(painted, cancel);
}

int CIPSegmentationFilter::Apply(CPackedPoint c0, CPackedPoint c1, int thresholdPercent, int distance,
                                 CBlobExtractParams& params, CAlarm* cancel) {
    return Run(RectOf(c0, c1), nullptr, thresholdPercent, distance, params, cancel);
}

int CIPSegmentationFilter::ApplyInRegion(const CRunRegion& region, int thresholdPercent, int distance,
                                         CBlobExtractParams& params, CAlarm* cancel) {
    if (region.IsEmpty())
        return FILTER_ERR_PREPARE;
    return Run(region.bounds, &region, thresholdPercent, distance, params, cancel);
}

int CIPSegmentationFilter::Run(CIntRect rect, const CRunRegion* region, int thresholdPercent, int distance,
                               CBlobExtractParams& params, CAlarm* cancel) {
    if (const int r = PrepareWork(rect, cancel); r != 0)
        return r;
    // Edge image: region pixels 1, edge pixels 0; the frame around the rectangle stays 0.
    CImageBuffer edges;
    const int edge = RunEdgeDetection(m_source, &edges, m_corner0, m_corner1, distance, thresholdPercent, false,
                                      false, cancel);
    if (edge != 0)
        return edge;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        uint8_t* work = m_extractor.work.Row(y - rect.y0 + 1) + 1;
        // Rows and pixels that the edge image does not cover count as 0, just like edge pixels, so
        // no blob extends into them.
        const uint8_t* e = edges.ContainsPoint(rect.x0, y) ? edges.GetRows()[y] : nullptr;
        for (int x = rect.x0; x <= rect.x1; ++x)
            work[x - rect.x0] = e && edges.ContainsPoint(x, y) ? uint8_t(e[x] != 0) : 0;
    }
    if (region) {
        m_extractor.work.image.FillOutsideRegion(*region, 0);
        m_extractor.SetRegion(*region);
    } else {
        m_extractor.SetRegionRect(rect);
    }
    params.maximumBlobCount = kMaximumBlobs;
    if (Expired(cancel))
        return FILTER_ERR_CANCELLED;
    int result = params.ExtractBlobs(m_extractor, cancel);
    if (result != 0) {
        m_target->Fill(0);
        return Finish(result, cancel);
    }
    const bool colour = m_source->IsColor();
    // The means need the extracted blobs and must be ready before Paint. A failure does not stop
    // the painting: a missing table paints 0, and the error code is returned at the end.
    if (!m_extractor.ComputeMeanIntensity(m_source, cancel) || (colour && !m_extractor.ComputeMeanColor(m_source, cancel)))
        result = FILTER_ERR_PREPARE;
    const CBlobFeatureExtractor& x = m_extractor;
    const int painted = Paint(cancel, [&](uint8_t* dst, int plane, int label, int, int a, int b) {
        const uint8_t* table = plane == 4 ? x.meanGrey.get()
                                          : plane == 1 ? x.meanRed.get() : plane == 2 ? x.meanGreen.get() : x.meanBlue.get();
        std::memset(dst + a, table ? table[label] : 0, size_t(b - a + 1));
    });
    // A failure while painting takes precedence over one from the means, and Finish puts a
    // cancellation above both.
    return Finish(painted != 0 ? painted : result, cancel);
}

// Mark lists of a flaw run for display: pixels at the working level with an overlay colour. The
// arrays are malloc'ed here and freed by the caller with free.

#include "imaging/geometry/run_region.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/flaw/displacement_local.h"
#include "vision/flaw/flaw_engine.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr uint8_t kBlack = 0, kBlue = 1, kRed = 2, kGreen = 4;

// Hands the marks out: the count, with the array stored only when there is something to mark and
// the memory for it.
int HandOut(const std::vector<FfdMark>& list, FfdMark** marks) {
    // On 0 the caller's pointer is left untouched, so it should be set to null beforehand if it is
    // freed unconditionally.
    if (!marks || list.empty())
        return 0;
    auto* array = static_cast<FfdMark*>(std::malloc(list.size() * sizeof(FfdMark)));
    if (!array)
        return 0;
    std::copy(list.begin(), list.end(), array);
    *marks = array;
    return static_cast<int>(list.size());
}

// Colour class of a measured model point: 0 matched, 1 missing, 2 unchecked.
int PointClass(const FfdPointRecord& p, int threshold) {
    // The tolerance is inclusive: at 3, a distance of 3 is matched, 4 is missing and 255 is
    // unchecked. Because this test comes first, 255 means unchecked only while the tolerance is
    // below 255.
    if (p.distance <= threshold)
        return 0;
    return p.distance == 255 ? 2 : 1;
}

// Indexed by the result of PointClass, so the order must follow its numbering.
constexpr uint8_t kClassColour[3] = {kGreen, kRed, kBlue};

} // namespace

// Segments here are inclusive index ranges into pointTable.
int CDisplacementLocal::GetSegmentMarks(FfdMark** marks) const {
    std::vector<FfdMark> list;
    for (int i = 0; i < segments.GetCount(); ++i) {
        const FfdSegment& s = segments[i];
        if (s.size == 0)
            continue;
        // The range is trimmed to the table: first -2 and last 3 mark points 0 to 3, or 0 to 2 if
        // the table has only three points.
        for (int j = std::max(0, s.first); j <= s.last && j < pointTable.GetCount(); ++j)
            list.push_back(FfdMark{pointTable[j].mx, pointTable[j].my, kRed});
    }
    return HandOut(list, marks);
}

// Here a segment's range indexes the points of the live contour it names, so live must be the list
// the segments were made from.
int CDisplacementLocal::GetExtraSegmentMarks(const CModelContourList& live, FfdMark** marks) const {
    std::vector<FfdMark> list;
    for (int i = 0; i < segments.GetCount(); ++i) {
        const FfdSegment& s = segments[i];
        const CModelContour* contour = live.Get(s.contour);
        // A range that does not fit its contour is dropped whole, not trimmed as in
        // GetSegmentMarks.
        if (s.size == 0 || !contour || s.first < 0 || s.last < s.first || s.last >= contour->length ||
            s.last >= contour->points.GetCount())
            continue;
        for (int j = s.first; j <= s.last; ++j)
            list.push_back(FfdMark{contour->points[j].x, contour->points[j].y, kRed});
    }
    return HandOut(list, marks);
}

int CDisplacementLocal::GetPointMarks(FfdMark** marks, bool all, bool matched, bool missing,
                                      bool unchecked) const {
    std::vector<FfdMark> list;
    // Same order as the classes of PointClass, which index it below.
    const bool wanted[3] = {matched, missing, unchecked};
    const int threshold = GetTolerance();
    for (int i = 0; i < pointTable.GetCount(); ++i) {
        const FfdPointRecord& p = pointTable[i];
        // This flag overrides the other three: every point is marked blue and none is classified.
        if (all) {
            list.push_back(FfdMark{p.mx, p.my, kBlue});
            continue;
        }
        const int c = PointClass(p, threshold);
        if (wanted[c])
            list.push_back(FfdMark{p.mx, p.my, kClassColour[c]});
    }
    return HandOut(list, marks);
}

// The counts are filled even when marks is null or the array cannot be allocated, so a caller may
// ask for the counts alone.
int CDisplacementLocal::GetPointMarksInRegion(const CRunRegion& region, FfdMark** marks, bool all,
                                              int counts[3]) const {
    counts[0] = counts[1] = counts[2] = 0;
    std::vector<FfdMark> list;
    const int threshold = GetTolerance();
    for (int i = 0; i < pointTable.GetCount(); ++i) {
        const FfdPointRecord& p = pointTable[i];
        if (!region.Contains(p.mx, p.my))
            continue;
        // With all set the classes are not told apart: five points in the region give counts of 0,
        // 0 and 5.
        const int c = all ? 2 : PointClass(p, threshold);
        ++counts[c];
        list.push_back(FfdMark{p.mx, p.my, all ? kBlue : kClassColour[c]});
    }
    return HandOut(list, marks);
}

int CDisplacementLocal::GetLocatedPointMarks(FfdMark** marks) const {
    std::vector<FfdMark> list;
    list.reserve(size_t(locatedPoints.GetCount()));
    for (int i = 0; i < locatedPoints.GetCount(); ++i)
        list.push_back(FfdMark{locatedPoints[i].x, locatedPoints[i].y, kBlue});
    return HandOut(list, marks);
}

int FfdGetContourMarks(FFD_OUTPUT* out, FfdMark** marks) {
    return out && out->edgeCheck ? out->edgeCheck->GetSegmentMarks(marks) : 0;
}

int FfdGetMatchedContourMarks(FFD_OUTPUT* out, FfdMark** marks) {
    // The segments refer to contours by index, so the check is of no use without the live contour
    // list.
    return out && out->contourCheck && out->liveContours
               ? out->contourCheck->GetExtraSegmentMarks(*out->liveContours, marks)
               : 0;
}

int FfdGetEdgeMarks(FFD_OUTPUT* out, FfdMark** marks, bool all, bool matched, bool missing, bool unchecked) {
    return out && out->edgeCheck ? out->edgeCheck->GetPointMarks(marks, all, matched, missing, unchecked) : 0;
}

int FfdGetLocatedPointMarks(FFD_OUTPUT* out, FfdMark** marks) {
    return out && out->contourCheck ? out->contourCheck->GetLocatedPointMarks(marks) : 0;
}

// Rebuilds the flaw pixels from the label runs kept by the blob extractor, so it needs the blob
// results of the run still in place.
int FfdGetFlawMarks(FFD_OUTPUT* out, FfdMark** marks) {
    if (!out || !out->blobs || !out->blobs->labelTable)
        return 0;
    const CBlobFeatureExtractor& blobs = *out->blobs;
    // Summed in 64 bits, so many large blobs cannot overflow it. The total sizes the list and also
    // caps it below.
    int64_t total = 0;
    for (int label = CBlobFeatureExtractor::kFirstBlob; label < blobs.labelCount; ++label)
        total += blobs.labelTable[label].area;
    if (total <= 0)
        return 0;
    std::vector<FfdMark> list;
    list.reserve(size_t(total));
    const CRLEImage& runs = blobs.work.runs;
    const int ox = blobs.OriginX(), oy = blobs.OriginY();
    for (int row = 0; row < runs.rows; ++row) {
        // A run stores only its inclusive end column; its start is one past the end of the run
        // before. Runs ending at 4 and 9 cover columns 0 to 4 and 5 to 9.
        int start = 0;
        for (const CRLERun *p = runs.RowBegin(row), *end = runs.RowEnd(row); p < end; ++p) {
            // Run positions are relative to the extractor's origin, which is added back for the
            // mark.
            if (blobs.IsBlobLabel(p->value))
                for (int column = start; column <= p->end && int64_t(list.size()) < total; ++column)
                    list.push_back(FfdMark{ox + column, oy + row, kBlack});
            // Has to happen for skipped runs too, or the next blob run would start too far left.
            start = p->end + 1;
        }
    }
    return HandOut(list, marks);
}

int FfdGetEdgeMarksInRegion(CFfdEngine* engine, FFD_OUTPUT* out, FfdMark** marks, bool all, int* matched,
                            int* missing, int* unchecked) {
    int counts[3] = {0, 0, 0};
    // Each counter is optional and is zeroed before the first return, so it is defined even when
    // -64 comes back.
    if (matched)
        *matched = 0;
    if (missing)
        *missing = 0;
    if (unchecked)
        *unchecked = 0;
    if (!engine)
        return -64;
    if (!out || !out->edgeCheck || engine->modelRegion.IsEmpty())
        return 0;
    const int n = out->edgeCheck->GetPointMarksInRegion(engine->modelRegion, marks, all, counts);
    // Copied whatever n is, since n is 0 without an array while points may still have been
    // counted.
    if (matched)
        *matched = counts[0];
    if (missing)
        *missing = counts[1];
    if (unchecked)
        *unchecked = counts[2];
    return n;
}

// What the 2D Position tool publishes: its result descriptors, its drawing and the blob table
// sent to clients.
#include "foundation/base/flag_array.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/common/profile_plot.h"
#include "sensors/common/region_histogram.h"
#include "sensors/position/position_area_sensor.h"
#include "vision/blob/blob_features.h"
#include "vision/matcher/distance_measure.h"

#include <algorithm>
#include <cmath>

namespace {

// The blob table and its framing records use this limit; SendMatches has its own longer one of
// 10000 ms.
constexpr int kBlobRecordTimeoutMs = 2000;
constexpr uint8_t kColourBlue = 1;
constexpr uint8_t kColourRed = 2;
constexpr uint8_t kColourGreen = 4;
// A marker without a direction line. The value lies outside the -180 to 180 degrees that atan2
// yields, and DrawPositionMarker tests it for exact equality, so it must be passed on without
// arithmetic.
constexpr double kNoDirection = 99999;

// Rows hold a name, a type signature and a result id. The id is the contract with GetResult, so a
// changed number here has to change there too. These rows are published whatever the locate mode
// is.
const CResultDesc kPositionResults[] = {
    {"Frame", "L$Frame;", 1700, -1, -1},
    {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},
    {"Frame.Y", "D", 1702, -1, -1},
    {"Line", "L$Line;", 1750, -1, -1},
    {"MatchScore", "I", 210, -1, -1},
    {"PickPoint", "L$Frame;", 214, -1, -1},
    {"PickPoint.Angle", "D", 213, -1, -1},
    {"PickPoint.X", "D", 211, -1, -1},
    {"PickPoint.Y", "D", 212, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1},
    {"Positions", "L$FrameArray;", 1932, -1, -1},
    {"Scale", "D", 116, -1, -1},
};

// The live contours of a contour-model search: counts select the contour the arrays read.
const CResultDesc kContourResults[] = {
    {"EdgePixelArray.Angle", "[I", 224, -1, -1},
    {"EdgePixelArray.Gradient", "[I", 225, -1, -1},
    {"EdgePixelArray.X", "[I", 222, -1, -1},
    {"EdgePixelArray.Y", "[I", 223, -1, -1},
    {"GetSegmentSizeAndActivate", "[I", 221, -1, -1},
    {"TotalSegmentCount", "I", 220, -1, -1},
    {"CornerArray.Curvature", "[I", 231, -1, -1},
    {"CornerArray.Gradient", "[I", 230, -1, -1},
    {"CornerArray.Sharpness", "[I", 232, -1, -1},
    {"CornerArray.X", "[I", 228, -1, -1},
    {"CornerArray.Y", "[I", 229, -1, -1},
    {"GetCornerCountAndActivate", "[I", 227, -1, -1},
    {"GetZeroCrossingCountAndActivate", "[I", 233, -1, -1},
    {"ZeroCrossingArray.Gradient", "[I", 236, -1, -1},
    {"ZeroCrossingArray.LeftCurvature", "[I", 237, -1, -1},
    {"ZeroCrossingArray.RightCurvature", "[I", 238, -1, -1},
    {"ZeroCrossingArray.X", "[I", 234, -1, -1},
    {"ZeroCrossingArray.Y", "[I", 235, -1, -1},
};

// Published in blob mode only. Several rows name the same per-label features that SendData puts
// into the blob records, but here they are reached by id instead of by position in a record.
const CResultDesc kBlobResults[] = {
    {"BlobInformation.Angle", "D", 514, -1, -1},
    {"BlobInformation.Angle.MaxPoint", "D", 534, -1, -1},
    {"BlobInformation.Angle.PA180", "D", 532, -1, -1},
    {"BlobInformation.Angle.PA360", "D", 533, -1, -1},
    {"BlobInformation.Area", "I", 512, -1, -1},
    {"BlobInformation.Blue", "I", 538, -1, -1},
    {"BlobInformation.BoundingBox.Height", "I", 517, -1, -1},
    {"BlobInformation.BoundingBox.Width", "I", 516, -1, -1},
    {"BlobInformation.BoundingBox.X0", "I", 1811, -1, -1},
    {"BlobInformation.BoundingBox.X1", "I", 1812, -1, -1},
    {"BlobInformation.BoundingBox.Y0", "I", 1813, -1, -1},
    {"BlobInformation.BoundingBox.Y1", "I", 1814, -1, -1},
    {"BlobInformation.Compactness", "D", 520, -1, -1},
    {"BlobInformation.Eccentricity", "D", 521, -1, -1},
    {"BlobInformation.Green", "I", 537, -1, -1},
    {"BlobInformation.Intensity", "I", 515, -1, -1},
    {"BlobInformation.M01", "D", 524, -1, -1},
    {"BlobInformation.M02", "D", 527, -1, -1},
    {"BlobInformation.M03", "D", 531, -1, -1},
    {"BlobInformation.M10", "D", 523, -1, -1},
    {"BlobInformation.M11", "D", 526, -1, -1},
    {"BlobInformation.M12", "D", 530, -1, -1},
    {"BlobInformation.M20", "D", 525, -1, -1},
    {"BlobInformation.M21", "D", 529, -1, -1},
    {"BlobInformation.M30", "D", 528, -1, -1},
    {"BlobInformation.MaxPoint.X", "I", 1821, -1, -1},
    {"BlobInformation.MaxPoint.Y", "I", 1822, -1, -1},
    {"BlobInformation.Perimeter", "D", 519, -1, -1},
    {"BlobInformation.Position.X", "D", 1831, -1, -1},
    {"BlobInformation.Position.Y", "D", 1832, -1, -1},
    {"BlobInformation.Radius", "D", 535, -1, -1},
    {"BlobInformation.Red", "I", 536, -1, -1},
    {"Contrast", "D", 20, -1, -1},
    {"NumBlobs", "I", 1824, -1, -1},
};

// An explicit port wins, then the session's peer, and the session's own port is the last resort.
CPort* ReplyPort(TMState* s, CPort* port) {
    if (port)
        return port;
    return s->peer ? s->peer : s->port;
}

// Feature tables may not have been computed, and a null table gives -10000 in place of a value.
// The label is not checked against the table's length, so the caller has to stay below labelCount.
double TableValue(const std::unique_ptr<double[]>& table, int label) {
    return table ? table[label] : -10000.0;
}

} // namespace

// The list depends on m_mode at the moment of the call: blob and contour tools add their own rows,
// a template tool gets just the common ones. After a change of mode a list built earlier no longer
// fits.
void CPositionAreaSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kPositionResults, static_cast<int>(std::size(kPositionResults)));
    if (m_mode == kModeBlob)
        list.AddTable(kBlobResults, static_cast<int>(std::size(kBlobResults)));
    else if (m_mode == kModeContour)
        list.AddTable(kContourResults, static_cast<int>(std::size(kContourResults)));
}

// Takes pixels and degrees. The circle is set at the exact position, while the cross and the
// direction line start from the rounded one. At (100, 50) with an angle of 90 the line runs to
// (100, 70), towards larger y.
void CPositionAreaSensor::DrawPositionMarker(CImageDraw& draw, double x, double y, double angle, uint8_t colour) {
    const int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    draw.DrawCircle(x, y, 7, colour);
    draw.DrawCross(ix, iy, 7, 0, colour);
    // Without this test the sentinel would be drawn as a real angle.
    if (angle != kNoDirection) {
        const double a = angle * M_PI / 180.0;
        draw.DrawLine(ix, iy, static_cast<int>(std::lround(x + 20 * std::cos(a))),
                      static_cast<int>(std::lround(y + 20 * std::sin(a))), 0, colour);
    }
}

// Chooses the drawing by the mode stored in the result, not by m_mode: the casts below are valid
// just for the class that the result was built as, and the tool's mode can be changed by a client
// after the inspection.
int CPositionAreaSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* output = static_cast<CPositionAreaOutput*>(base);
    CPositionAreaOutput::CPositionOutput* result = output ? output->GetNested() : nullptr;
    if (!result)
        return SENSOR_ERR_MEMORY;
    // Having nowhere to draw is not an error, unlike a missing result, which is reported above.
    CImageDraw* draw = ctx.imageManager;
    if (!draw)
        return 0;
    // The object poses are world units by now; the overlay is drawn in pixels.
    const CTransform identity;
    // Without a transform the identity is used, so poses are then taken as pixels unchanged.
    const CTransform& t = ctx.transform ? *ctx.transform : identity;
    if (result->mode == kModeContour) {
        return DrawObjLocResult(*draw, static_cast<CPositionAreaOutput::CObjLocOutput&>(*result));
    } else if (result->mode == kModeTemplate) {
        // In single-object mode a status below -50 leaves the overlay empty; a counting tool still
        // shows the objects it found.
        if (output->m_status < -50 && !m_counting)
            return 0;
        auto& res = static_cast<CPositionAreaOutput::CIntensityTemplateOutput&>(*result);
        // minScore is in percent and bestScore is a fraction: with minScore 70 a best score of
        // 0.65 draws nothing, while one that equals the limit is still drawn.
        if (!m_counting && m_templateParams.minScore / 100.0f > res.bestScore)
            return 0;
        // The template's size is read from rows that a load or an upload replaces under the
        // exclusive lock. The early returns above come before this point, so none of them leaves
        // the lock held.
        LockShared(-1);
        const int w = TemplateWidth(), h = TemplateHeight();
        // A single-object tool draws at most one frame. The loop also stops at the number of
        // poses, because count is a separate field and need not match the array.
        const int n = m_counting ? res.count : std::min(res.count, 1);
        for (int i = 0; i < n && i < res.poses.GetSize(); ++i) {
            const CShapeOffset p = t.TransformPose(res.poses[i]);
            const int x = static_cast<int>(std::lround(p.origin.x)), y = static_cast<int>(std::lround(p.origin.y));
            DrawPositionMarker(*draw, x, y, kNoDirection, kColourGreen);
            // Centres the template's frame on the pose, with inclusive corners: a width of 21 at x
            // = 100 gives 90 to 110, a width of 20 gives 90 to 109.
            const int x0 = x - w / 2, y0 = y - h / 2;
            draw->DrawRect(x0, y0, x0 + w - 1, y0 + h - 1, 0, kColourGreen);
        }
        Unlock();
    } else if (result->mode == kModeBlob) {
        auto& res = static_cast<CPositionAreaOutput::CBlobOutput&>(*result);
        if (res.scores.GetSize() == 0)
            return 0;
        // Kind 3 means that no angle was asked for; SendData likewise computes an angle just for
        // kinds 0 to 2.
        const bool directed = res.angleKind != 3;
        for (int i = 0; i < res.poses.GetSize(); ++i) {
            const CShapeOffset p = t.TransformPose(res.poses[i]);
            // The pose keeps its direction as a vector, so (0, 1) becomes 90 degrees. It is taken
            // after the transform, which makes it an angle in the image.
            const double angle =
                directed ? std::atan2(double(p.direction.y), double(p.direction.x)) * 180.0 / M_PI : kNoDirection;
            DrawPositionMarker(*draw, p.origin.x, p.origin.y, angle, m_counting ? kColourGreen : kColourBlue);
        }
        // Labels 0 to 3 are not blobs, which is why BlobCount subtracts 4, so a best label in that
        // range means that none was chosen. The red mark needs an empty pose list as well.
        if (!m_counting && res.bestLabel <= 3 && res.poses.GetSize() == 0)
            DrawPositionMarker(*draw, res.bestPose.origin.x, res.bestPose.origin.y, kNoDirection, kColourRed);
    }
    return 0;
}

// Draws the contours of the model's current level into a fresh image and makes that the work
// image. The caller holds the shared lock, because Load changes both the model and the contour
// flags under the exclusive one.
int CPositionAreaSensor::ShowModelEdges(CImageDraw& draw) {
    CModelShapeArray& model = m_locator.model;
    CFlagArray flags(int(m_contourFlags.size()));
    for (size_t i = 0; i < m_contourFlags.size(); ++i)
        flags.Set(int(i), char(m_contourFlags[i]));
    // With no flags set a null pointer is passed instead of an empty flag array.
    CImageBuffer edges;
    if (!model.GetCurrentLevel().contours.DrawIntoImage(&edges, model.GetCurrentLevelIndex(),
                                                        m_contourFlags.empty() ? nullptr : &flags))
        return SENSOR_ERR_INVALID;
    edges.SetLabel("ModelEdgeImage");
    draw.SetWorkImage(&edges);
    return 0;
}

// Paints the matches and picks the work image. Marks and work image are independent: with field41
// set and display 1, the matches are drawn over the live edges.
int CPositionAreaSensor::DrawObjLocResult(CImageDraw& draw, CPositionAreaOutput::CObjLocOutput& res) {
    if (!draw.GetOverlayRows() || draw.GetMarkingLevel() <= 0)
        return 0;
    LockShared(-1);
    // What the display shows besides the marks: 1 the live edges, 2 the model's edges.
    int display = m_locator.field34[0];
    // The one-time request is used up here, but non-empty contour flags keep the model's edges on
    // display for each drawing until a client sends an empty flag list or erases contours.
    if (m_showModelEdgesOnce || !m_contourFlags.empty()) {
        // The client looks at the model's edges this time, not at the matches.
        m_showModelEdgesOnce = false;
        display = 2;
    } else if (m_locator.field41) {
        // Match values are fixed-point numbers in 1/16384, so a stored 1638400 is pixel 100.
        constexpr double kUnit = 16384.0;
        CModelShapeArray& model = m_locator.model;
        for (int i = 0; i < res.matches.GetSize(); ++i) {
            const CMatchCandidate& m = res.matches[i];
            // The level indexes the model's pyramid, so a match whose level is out of range is
            // skipped before GetLevel is called with it.
            if (m.level < 0 || m.level >= kLevels)
                continue;
            CModelLevel& level = model.GetLevel(m.level);
            // The model level painted where it lies on the live edges: matched, near and missed points.
            if (m_distance)
                m_distance->ScoreMatchAtPose(level, m.scale, m.tx, m.ty, m.cx, m.cy, m.angle, m.level, &draw,
                                             false);
            DrawPositionMarker(draw, m.spareX / kUnit, m.spareY / kUnit, m.imageAngle / kUnit, kColourGreen);
            // Missed runs are marked once the learning countdown has reached 0. Passing the
            // drawing makes MarkMissedRuns leave the defect totals alone, so a repeated display
            // does not raise them.
            if (m_locator.field23 && m_learningCountdown == 0)
                MarkMissedRuns(res, level, m.Pose(), &draw);
        }
    }
    int result = 0;
    // Live edges are shown just when the search left a valid image; otherwise the work image stays
    // as it was.
    if (display == 1 && res.edgeImage.valid) {
        res.edgeImage.SetLabel("EdgeImage");
        draw.SetWorkImage(&res.edgeImage);
    } else if (display == 2) {
        result = ShowModelEdges(draw);
    }
    Unlock();
    return result;
}

// Scores the live contours against one model level at the given pose to find the runs that are
// missing. With a drawing the runs are passed on for painting; with null they are added to the
// result's defect count and size. It returns -1, with the totals unchanged, when the level cannot
// be prepared.
int CPositionAreaSensor::MarkMissedRuns(CPositionAreaOutput::CObjLocOutput& res, CModelLevel& level,
                                        const CSimilarityPose& pose, CImageDraw* draw) {
    // A measure of its own, so that the preparation for this level does not disturb the state held
    // in m_distance.
    CDistanceMeasure missed;
    missed.SetCancel(res.sensorDeadlines);
    if (!missed.PrepareLevel(&level.contours, &level.edgeImage, level.edgeThreshold, m_locator.field3,
                             level.levelIndex, true))
        return -1;
    // A setting of 0 or less would give a run length without meaning, so the shortest run is at
    // least 1.
    missed.minRun = std::max(m_locator.field24, 1);
    // The limits are raised for this pass: a level with edge threshold 30 was prepared with 30 but
    // is scored with 50, and its minimum length grows by 10.
    missed.ScoreSimilarityPose(res.liveContours, level.levelIndex, &level.directionImage,
                               level.edgeThreshold + 20, level.minLength + 10, pose, draw, false);
    // The totals are added to, not replaced, so calls for several matches accumulate in the same
    // result.
    res.defectCount += draw ? 0 : missed.segmentCount;
    res.totalDefectSize += draw ? 0 : missed.segmentTotal;
    return 0;
}

// Kind 1 sends the grey histogram, 3 the blob table, 10 the matches and 19 to 21 the tallies of x,
// y and angle. The region is checked before the kind, so a region outside the window refuses even
// the kinds that do not read it.
int CPositionAreaSensor::SendData(CImageDraw* im, CSensorOutput* base, int kind, TMState* session, CPort* port) {
    auto* output = static_cast<CPositionAreaOutput*>(base);
    CPositionAreaOutput::CPositionOutput* result = output ? output->GetNested() : nullptr;
    if (!result || !output->m_regionShape.GetShape() || !im || !session || !session->reply)
        return SENSOR_ERR_MEMORY;
    CRunRegion region;
    if (output->m_regionShape.BuildRegion(region, 1, 0) < 0)
        return SENSOR_ERR_MEMORY;
    // The region is cut to the current image window, and what remains must not be empty.
    const _POINTPAIR w = im->GetWindow();
    if (!region.IsEmpty())
        region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    if (kind != 1 && kind != 3 && kind != 10 && (kind < 19 || kind > 21))
        return -71;
    CMsgStream* out = session->reply;
    CPort* to = ReplyPort(session, port);
    const int image = im->GetImageIndex();
    const uint16_t handle = GetProductHandle(m_product);
    if (kind == 1) {
        // -1 stands for no threshold in the histogram. A blob tool takes it from the result, and
        // sends nothing when that result was made in another mode.
        int32_t level = -1;
        if (m_mode == kModeBlob) {
            if (result->mode != kModeBlob)
                return 0;
            level = static_cast<CPositionAreaOutput::CBlobOutput&>(*result).threshold;
        }
        uint32_t bins[256];
        // An outside region keeps its own code; other failures of the histogram are reported as a
        // memory error.
        const int r = RegionGreyHistogram(output->m_regionShape.GetShape(), *im, bins);
        if (r != 0)
            return r == SENSOR_ERR_OUTSIDE ? r : int(SENSOR_ERR_MEMORY);
        return SendToolHistogram(*this, *im, *output, session, to, bins, level, 1);
    }
    // The kind was checked above, so from 19 upwards it can only be 19, 20 or 21.
    if (kind >= 19)
        return SendTally(*im, *output, kind, session, to);
    if (kind == 10)
        return result->mode == kModeContour
                   ? SendMatches(static_cast<CPositionAreaOutput::CObjLocOutput&>(*result), output->m_outputNumber,
                                 image, out, to)
                   : 0;
    if (result->mode != kModeBlob)
        return 0;
    auto& res = static_cast<CPositionAreaOutput::CBlobOutput&>(*result);
    CBlobFeatureExtractor& x = res.extractor;
    const int L = x.labelCount;
    // The marks are indexed by label below, so their number has to equal the label count. A result
    // without sort order or scores has no table to send, which is not an error.
    if (res.rejectMarks.GetSize() != L || res.order.GetSize() == 0 || res.scores.GetSize() == 0)
        return 0;

    auto send = [&] { return MsgStreamSendAsync(out, to, kBlobRecordTimeoutMs) < 0 ? SENSOR_ERR_STREAM : 0; };

    // Record 32 opens the table, records 34 carry its parts and record 33 closes it. The nibble
    // after 34 tells the part: 0 the count and feature mask, 2 the model's values, 1 one blob. The
    // client reads by position, so the order and widths of the fields must stay.
    StreamWriteUChar(out, 32);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteInt(out, output->m_outputNumber);
    StreamWriteChar(out, 3);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    StreamWriteUChar(out, 34);
    StreamWriteNibble(out, 0);
    StreamWriteInt(out, res.BlobCount());
    StreamWriteUShort(out, res.featureMask);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    StreamWriteUChar(out, 34);
    StreamWriteNibble(out, 2);
    res.model.WriteValues(*out);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    // Sort positions 0 to 3 hold nothing, so position 4 is sent as row 0. With 7 labels p runs
    // over 4, 5 and 6, which gives rows 0 to 2 and agrees with the blob count of 3 sent before.
    for (int p = 4; p < L && p < res.order.GetSize(); ++p) {
        // Rows go out in sorted order, but the feature tables are indexed by label, so every
        // lookup below uses l and not p.
        const int l = res.order[p];
        StreamWriteUChar(out, 34);
        StreamWriteNibble(out, 1);
        StreamWriteUShort(out, static_cast<uint16_t>(p - 4));
        StreamWriteUChar(out, res.rejectMarks[l]);
        StreamWriteInt(out, x.area ? static_cast<int32_t>(x.area[l]) : -1);
        StreamWriteDouble(out, TableValue(x.perimeter, l));
        // The record has two pairs of coordinates and both carry the centroid. Dropping one would
        // shift the fields that follow.
        for (int twice = 0; twice < 2; ++twice) {
            StreamWriteDouble(out, TableValue(x.centroidX, l));
            StreamWriteDouble(out, TableValue(x.centroidY, l));
        }
        double angle = -10000.0;
        if (res.angleKind <= 2)
            GetBlobAngle(&angle, l, x, res.angleKind);
        StreamWriteDouble(out, angle);
        StreamWriteUChar(out, x.meanGrey ? x.meanGrey[l] : 0);
        StreamWriteDouble(out, TableValue(x.eccentricity, l));
        StreamWriteDouble(out, TableValue(x.compactness, l));
        // Box corners are inclusive: x0 = 10 and x1 = 19 make a width of 10.
        StreamWriteUShort(out, x.boxes ? static_cast<uint16_t>(x.boxes[l].x1 - x.boxes[l].x0 + 1) : 0);
        StreamWriteUShort(out, x.boxes ? static_cast<uint16_t>(x.boxes[l].y1 - x.boxes[l].y0 + 1) : 0);
        StreamWriteDouble(out, TableValue(x.radius, l));
        StreamWriteUChar(out, x.meanRed ? x.meanRed[l] : 0);
        StreamWriteUChar(out, x.meanGreen ? x.meanGreen[l] : 0);
        StreamWriteUChar(out, x.meanBlue ? x.meanBlue[l] : 0);
        // Scores are fractions inside the tool and percent in the record: 0.85 is sent as 85.
        StreamWriteFloat(out, res.scores[l] * 100.0f);
        if (send() != 0)
            return SENSOR_ERR_STREAM;
    }
    StreamWriteUChar(out, 33);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteChar(out, 3);
    return send();
}

// Kinds 19, 20 and 21 select tallies 0, 1 and 2. The empty bins at both ends are trimmed, and a
// contour tool widens the range again so that its search limits stay visible in the plot.
int CPositionAreaSensor::SendTally(CImageDraw& im, CSensorOutput& output, int kind, TMState* session,
                                   CPort* to) {
    // A local copy, so the trimming and the sending below work on one fixed state of the counts.
    const std::vector<int> tally = Tally(kind - 19);
    const int size = static_cast<int>(tally.size());
    int first = 0;
    while (first < size && tally[size_t(first)] == 0)
        ++first;
    int last = size - 1;
    while (last >= 0 && tally[size_t(last)] == 0)
        --last;
    int lo = 0, hi = 0, nominal = 0;
    if (m_mode == kModeContour) {
        // The settings are in hundredths, with the low and high limits relative to the centre or
        // nominal value.
        const int32_t* f = m_locator.field56; // x, y, angle low; x, y, angle high; centre x, y; nominal angle
        if (kind == 21) {
            // Integer division cuts towards zero, so 50 is subtracted to round a negative low
            // limit: -1080 becomes -1130 / 100 = -11.
            lo = (f[2] + f[8] - 50) / 100;
            hi = (f[5] + f[8] + 50) / 100;
            nominal = (f[8] + 50) / 100;
        } else {
            // Axis 0 reads entries 0, 3 and 6, axis 1 reads 1, 4 and 7. A low limit of -5000
            // around a centre of 32000 gives (27000 + 50) / 100 = 270.
            const int axis = kind - 19, centre = f[6 + axis];
            lo = (f[axis] + centre + 50) / 100;
            hi = (f[3 + axis] + centre + 50) / 100;
            nominal = (centre + 50) / 100;
        }
        // The angle tally starts at -180 degrees.
        const int shift = kind == 21 ? 180 : 0;
        // Limits of -10 and 10 degrees lie at bins 170 and 190, so with a margin of 5 an empty
        // angle tally is plotted from 165 to 195. Both ends are kept inside the array.
        first = std::min(first, lo + shift) - 5;
        if (first <= 0)
            first = 0;
        last = std::min(std::max(last, hi + shift) + 5, size - 1);
    }
    // Outside contour mode an empty tally leaves first at size and last at -1, and nothing is
    // sent.
    if (last < first)
        return 0;
    CZorArray<uint32_t> values;
    if (!values.SetSize(size, false))
        return SENSOR_ERR_MEMORY;
    // The whole tally is handed over together with the range, so a bin's index remains its
    // position or angle.
    for (int i = 0; i < size; ++i)
        values[i] = static_cast<uint32_t>(tally[size_t(i)]);
    PlotSeries series = ToolPlotSeries(*this, im, output, session, to);
    // The limits go out unshifted, in pixels or degrees, while first and last are bin numbers. In
    // the other modes they remain 0.
    series.axis[2] = lo;
    series.axis[3] = hi;
    series.last = nominal;
    return SendIntSeriesRange(series, static_cast<int8_t>(kind), values.GetData(), size, first, last) < 0
               ? int(SENSOR_ERR_STREAM)
               : 0;
}

// Uses the same framing as the blob table, 32 to open, 34 for the parts and 33 to close, with kind
// 10 in the opening and closing records. A failed send ends it without the closing record.
int CPositionAreaSensor::SendMatches(const CPositionAreaOutput::CObjLocOutput& res, int runValue, int image,
                                     CMsgStream* out, CPort* to) {
    constexpr int kTimeoutMs = 10000;
    constexpr double kUnit = 16384.0;
    const uint16_t handle = GetProductHandle(m_product);
    auto send = [&] { return MsgStreamSendAsync(out, to, kTimeoutMs) < 0 ? SENSOR_ERR_STREAM : 0; };
    StreamWriteUChar(out, 32);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteInt(out, runValue);
    StreamWriteChar(out, 10);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    // The count sent first must equal the number of match records that follow, so it is limited
    // here to what the array really holds.
    const int n = std::min(res.count, res.matches.GetSize());
    StreamWriteUChar(out, 34);
    StreamWriteNibble(out, 0);
    StreamWriteInt(out, n);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    for (int i = 0; i < n; ++i) {
        const CMatchCandidate& m = res.matches[i];
        StreamWriteUChar(out, 34);
        StreamWriteNibble(out, 1);
        StreamWriteUShort(out, static_cast<uint16_t>(i));
        StreamWriteInt(out, m.score);
        StreamWriteInt(out, m.hypothesisScore);
        StreamWriteInt(out, m.modelContour);
        // Fixed-point values are turned into pixels, degrees and a plain factor: a stored scale of
        // 16384 is sent as 1.0.
        StreamWriteDouble(out, m.spareX / kUnit);
        StreamWriteDouble(out, m.spareY / kUnit);
        StreamWriteDouble(out, m.imageAngle / kUnit);
        StreamWriteDouble(out, m.scale / kUnit);
        if (send() != 0)
            return SENSOR_ERR_STREAM;
    }
    StreamWriteUChar(out, 33);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteChar(out, 10);
    return send();
}

// The barcode tool's search: one line or arc read with one or several threshold passes, or a
// rectangle scanned by families of lines whose reads vote per symbology until one code wins; and
// what a learning run takes from the winner.
#include "codes/linear/bc_sensor.h"
#include "codes/linear/composite_1d.h"
#include "codes/linear/corner_detect.h"
#include "codes/linear/line_cache.h"
#include "codes/linear/pdf417/pdf417_component.h"
#include "codes/linear/two_d_scanner.h"

#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/image/image.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

constexpr double kPi = 3.14159;

bool Cancelled(CBCOutput& out) {
    return out.m_deadlines[0] && out.m_deadlines[0]->IsExpired();
}

bool SamePoints(const int16_t a[4], const _POINTPAIR& b) {
    return a[0] == b.first.x && a[1] == b.first.y && a[2] == b.second.x && a[3] == b.second.y;
}

bool IsNone(CPackedPoint p) {
    return p.x == kBCNone || p.y == kBCNone;
}

double Distance(CPackedPoint a, CPackedPoint b) {
    if (IsNone(a) || IsNone(b))
        return 0;
    return std::hypot(double(a.x - b.x), double(a.y - b.y));
}

// Keeps in (a, b) the most distant pair of a, b and c; reports which was replaced (0 none, 1 a,
// 2 b).
int KeepDistantPair(CPackedPoint& a, CPackedPoint& b, CPackedPoint c) {
    const double ab = Distance(a, b), ac = Distance(a, c), bc = Distance(b, c);
    if (ab >= ac && ab >= bc)
        return 0;
    if (ac >= bc) {
        b = c;
        return 2;
    }
    a = c;
    return 1;
}

int FoldDegrees(double d) {
    while (d > 90)
        d -= 180;
    while (d < -90)
        d += 180;
    return static_cast<int>(d);
}

double LineDegrees(CPackedPoint a, CPackedPoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (dx == 0)
        return 90;
    return std::atan(-dy / dx) * 180.0 / kPi;
}

// A whole coordinate as a shape holds it: within +-16383.
int16_t Held(int v) {
    return RoundToInt16(float(v));
}

// A scan line's shape with the bounds UpdateBoundingBox gives it (its ends rounded, here whole,
// and held within +-16383), taken from the integer ends without the float pass.
CShapeOPPpointsLS LineShape(const _POINTPAIR& line) {
    CShapeOPPpointsLS shape(CShapePoint(line.first.x, line.first.y),
                            CShapePoint(line.second.x, line.second.y));
    shape.bounds =
        CIntRect(Held(std::min(line.first.x, line.second.x)), Held(std::min(line.first.y, line.second.y)),
                 Held(std::max(line.first.x, line.second.x)), Held(std::max(line.first.y, line.second.y)));
    return shape;
}

// Whether the segment crosses the bar from a to b more than spare pixels from both its ends.
bool CrossesWithin(const _POINTPAIR& line, CPackedPoint a, CPackedPoint b, double spare) {
    const double rx = line.second.x - line.first.x, ry = line.second.y - line.first.y;
    const double sx = b.x - a.x, sy = b.y - a.y, length = std::hypot(sx, sy);
    const double d = rx * sy - ry * sx;
    if (length <= 2 * spare || d == 0)
        return false;
    const double qx = a.x - line.first.x, qy = a.y - line.first.y;
    const double t = (qx * sy - qy * sx) / d, u = (qx * ry - qy * rx) / d;
    return t >= 0 && t <= 1 && u * length > spare && u * length < length - spare;
}

int Weight(int code, bool learning) {
    if (code == BC_PDF417 || code == BC_MICROPDF)
        return 6;
    if (learning && (code == 13 || (code >= 17 && code <= 21)))
        return 2;
    return 1;
}

} // namespace

int CBCSensor::BuildProfile(CInspectionContext& ctx, CBCOutput& out, const CShapeOPPpoints& shape,
                            bool deferFailing) {
    const CZORImage* image = Image(ctx);
    if (!image || !shape.IsInsideImage(*image))
        return -65;
    const CSampleImage view = MakeSampleImage(*image);
    if (shape.GetType() != kShapeArc) {
        const auto& seg = static_cast<const CShapeOPPpointsLS&>(shape);
        return BuildLineProfile(ctx, out, CLine(seg.point1.ToPacked(), seg.point2.ToPacked()), view,
                                deferFailing);
    }
    out.profileDeferred = false;
    out.GetThresholdMgr()->Reset();
    out.antialiased.Release();
    out.smooth.Clear();
    if (!out.smooth.SampleArc(static_cast<const CShapeOPPpointsEA&>(shape), view, profileWidth,
                              out.m_deadlines[0], 0.0f, 1.0f, false))
        return Cancelled(out) ? -70 : -64;
    if (Cancelled(out))
        return -70;
    return ProfileStatistics(ctx, out, deferFailing);
}

int CBCSensor::BuildLineProfile(CInspectionContext& ctx, CBCOutput& out, const CLine& line,
                                const CSampleImage& view, bool deferFailing, int* deferredRange) {
    out.profileDeferred = false;
    out.GetThresholdMgr()->Reset();
    // A line sampled in profile mode 0 overwrites the whole profile, whose storage is kept from
    // line to line; it is emptied only when nothing is sampled into it.
    if (profileMode != 0)
        out.antialiased.Release();
    out.smooth.Clear();
    if (profileMode == 1) {
        if (!out.smooth.SampleLine(line, view, profileWidth, 0, 0))
            return -64;
    } else if (profileMode == 0) {
        if (!out.antialiased.SampleLineWith(line, view, out.upright)) {
            out.antialiased.Release();
            return -64;
        }
    }
    return ProfileStatistics(ctx, out, deferFailing, deferredRange);
}

int CBCSensor::ProfileStatistics(CInspectionContext& ctx, CBCOutput& out, bool deferFailing,
                                 int* deferredRange) {
    if (profileMode != 0 && profileMode != 1)
        return -8;
    const ISmoothLine& profile = profileMode == 1 ? static_cast<const ISmoothLine&>(out.smooth)
                                                  : static_cast<const ISmoothLine&>(out.antialiased);
    // An arc is sampled into the smooth profile only: in profile mode 0 there is nothing to
    // threshold.
    if (profile.GetSize() < 2)
        return -8;
    // The statistics' range is then the samples' own: a line it fails is left as one failed
    // unsampled, its statistics taken only if the search ends on it.
    int extremes[2];
    if (deferFailing) {
        SampleExtremes(profile.GetData(), profile.GetSize(), extremes[0], extremes[1]);
        if (FailsContrast(extremes[1] - extremes[0])) {
            if (deferredRange)
                *deferredRange = extremes[1] - extremes[0];
            return kProfileDeferred;
        }
    }
    if (out.GetThresholdMgr()->ComputeThresholdOverProfile(*ctx.imageManager, profile,
                                                           deferFailing ? extremes : nullptr) != 0)
        return -8;
    out.UpdateStatistics();
    return 0;
}

int CBCSensor::DecodeProfile(CZORString& text, CInspectionContext& ctx, CBCOutput& out, bool lineShape,
                             bool learning) {
    const ISmoothLine& profile = profileMode == 1 ? static_cast<const ISmoothLine&>(out.smooth)
                                                  : static_cast<const ISmoothLine&>(out.antialiased);
    const bool byEdges = m_threshold.GetType() == THR_TYPE_FIXED_LOW;
    const bool multiPass = learning && (learnMask & 0x040);
    const int passes = multiPass ? 11 : 1;
    const int minimum = m_desc.symbology == BC_PHARMA ? 4 : 18;
    // A single pass in edges mode over a line too short for any reader ends at its crossings,
    // which are only counted, before anything for the readers is made.
    bool found = false;
    out.readEndsFound = false;
    // With marks on, each pass's crossings on a line show in the overlay.
    CImageDraw* draw =
        ctx.imageManager && ctx.imageManager->GetMarkingLevel() > 0 ? ctx.imageManager : nullptr;
    const auto markCrossings = [&](int level) {
        if (!draw || !(options & 0x02) || !lineShape)
            return;
        if (byEdges)
            CCrossPtList::MarkByEdges(profile, level, *draw);
        else
            CCrossPtList::MarkByLevel(profile, level, *draw);
    };
    if (!multiPass && byEdges) {
        const int level = std::max(out.m_thresholdLevel, 3);
        const int r =
            out.crossings.FindByEdges(profile.GetData(), profile.GetSize(), level, fractionBits, minimum);
        if (r != 0)
            return r;
        markCrossings(level);
        if (out.crossings.m_count < minimum)
            return -11;
        found = true;
    }
    // The readers and their image access are set up for the first list a reader gets: most lines
    // of an area search end before that.
    std::optional<COneDAuto> reader;
    // The stacked readers sample the image themselves, along lines parallel to this one.
    CPdfScan pdfScan;
    const auto setUp = [&](COneDAuto& r) {
        // Options bit 4: each reader starts from its symbology's own flags.
        r.Setup(matchString, symbologyLearningMode, out.stackedMode ? out.stackedReference : m_desc.direction,
                static_cast<int>(strictQuietZone), symbologyOptions, fractionBits);
        r.m_symbology = m_desc.symbology;
        r.m_flags[0] = readerFlags[0];
        r.m_flags[1] = readerFlags[1];
        r.m_flags[2] = readerFlags[2];
        r.m_enabled = enabledSymbologies;
        r.m_useDefaults = (options & 0x10) ? 1 : 0;
        r.m_rectangle = ctx.pixelRegion && ctx.pixelRegion->GetType() == kShapeRect ? 1 : 0;
        r.m_stacked = out.stackedMode;
        r.m_compositeKind = out.compositeKind;
        r.m_pdfEscape = static_cast<uint8_t>(pdfEscape);
        r.m_pdfHex = pdfOption1 ? 1 : 0;
        r.m_output = &out;
        r.m_code39Check = code39Check;
        r.m_pharmaWidthMode = static_cast<int32_t>(pharmaWidthMode);
        if (const CZORImage* image = Image(ctx)) {
            pdfScan.image = MakeSampleImage(*image);
            pdfScan.view = ctx.pixelRegion ? ctx.pixelRegion->GetBoundingBox() : pdfScan.image.window;
            pdfScan.profile = &profile;
            pdfScan.deadline = out.m_deadlines[0];
            pdfScan.draw = ctx.imageManager;
            r.m_pdfScan = &pdfScan;
        }
    };
    int status = -11, previousCount = -1;
    bool anyRead = false;
    for (int pass = 0; pass < passes; ++pass) {
        int level;
        if (multiPass) {
            if (Cancelled(out))
                return -70;
            level = LearningPassLevel(pass);
        } else {
            level = std::max(out.m_thresholdLevel, 3);
        }
        // Lines a reader samples beside this one find their crossings the same way. A line too
        // short for any reader ends below (edges mode): its crossings are only counted.
        pdfScan.edgeAmplitude = byEdges ? level : -1;
        const int r =
            found     ? 0
            : byEdges ? out.crossings.FindByEdges(profile.GetData(), profile.GetSize(), level, fractionBits,
                                                  minimum)
                      : out.crossings.FindByLevel(profile.GetData(), profile.GetSize(), level, fractionBits);
        if (r != 0)
            return r;
        if (!found)
            markCrossings(level);
        found = false;
        if (out.crossings.m_count < minimum && byEdges)
            return anyRead ? 0 : -11;
        if (!reader)
            setUp(reader.emplace());
        if (out.crossings.m_count < minimum) {
            status = -11;
        } else {
            reader->m_unchangedProfile = out.crossings.m_count == previousCount ? 1 : 0;
        }
        previousCount = out.crossings.m_count;
        CZORString read;
        status = reader->Decode(out.crossings, read);
        if (status != 0)
            continue;
        anyRead = true;
        const COneDResult& result = reader->GetResult();
        CBCDescription vote;
        vote.symbology = result.symbology;
        vote.direction = result.direction;
        vote.string = result.string;
        vote.readerValue = result.value;
        text = result.string;
        // A composite's linear reader has left the component's placement in the output.
        if (result.compositeSeen)
            out.compositeSeen = 1;
        if (result.symbology == BC_PDF417 || result.symbology == BC_MICROPDF) {
            out.pdfCodewords = result.pdfCodewords;
            out.pdfUnusedCodewords = result.pdfUnusedCodewords;
            out.pdfKind = result.pdfKind;
            if (result.hasCorners)
                for (int i = 0; i < 4; ++i) {
                    out.pdfCorners[0][i] =
                        CPackedPoint(static_cast<int>(std::lround(result.corners[2 * i])),
                                     static_cast<int>(std::lround(result.corners[2 * i + 1])));
                    out.pdfCorners[1][i] =
                        CPackedPoint(static_cast<int>(std::lround(result.outerCorners[2 * i])),
                                     static_cast<int>(std::lround(result.outerCorners[2 * i + 1])));
                }
        }
        if (result.hasCorners) {
            // A stacked symbol brings its whole outline from one read: its sides are the bar lines.
            const auto at = [&](int i) {
                return CPackedPoint(static_cast<int>(std::lround(result.corners[2 * i])),
                                    static_cast<int>(std::lround(result.corners[2 * i + 1])));
            };
            vote.segment1 = {at(0), at(1)};
            vote.segment2 = {at(2), at(3)};
            for (int i = 0; i < 8; ++i)
                vote.corners[i] = result.corners[i];
        }
        // The code's first and last crossing on this profile: its ends on this scan.
        const bool plain = !out.stackedMode && !result.hasCorners;
        double ends[4] = {0, 0, 0, 0};
        if (plain) {
            const CCrossPtList& list = out.crossings;
            const float first = list.GetPositionF(list.m_forward ? list.m_start : list.m_end);
            const float last = list.GetPositionF(list.m_forward ? list.m_end : list.m_start);
            profile.GetSubPixelPoint(first, ends[0], ends[1]);
            profile.GetSubPixelPoint(last, ends[2], ends[3]);
            out.readEnds = {
                CPackedPoint(static_cast<int>(std::lround(ends[0])), static_cast<int>(std::lround(ends[1]))),
                CPackedPoint(static_cast<int>(std::lround(ends[2])), static_cast<int>(std::lround(ends[3])))};
            out.readEndsFound = true;
            out.readText = result.string;
            if (draw && (options & 0x01) && result.symbology != BC_PDF417 &&
                result.symbology != BC_MICROPDF) {
                draw->SetPixelPacked(out.readEnds.first, 4);
                draw->SetPixelPacked(out.readEnds.second, 4);
            }
        }
        // A learning or grading winner needs both bar lines, so the code's ends on this scan are
        // kept for them too, whatever the learn mask holds.
        // So does a composite, whose component is then sought along the symbol's axis.
        if (lineShape && plain &&
            ((learnMask & (0x004 | 0x008 | 0x010)) || learning || gradingOn || result.compositeSeen)) {
            vote.segment1 = out.readEnds;
            for (int i = 0; i < 4; ++i)
                vote.corners[i] = ends[i];
        }
        const int code = std::clamp(vote.symbology, 0, BC_CODE_COUNT - 1);
        const _POINTPAIR scan{CPackedPoint(out.scanPoints[0], out.scanPoints[1]),
                              CPackedPoint(out.scanPoints[2], out.scanPoints[3])};
        VoteCandidate(out, out.leaders[code], out.runnersUp[code], vote, level, scan);
    }
    return anyRead ? 0 : status;
}

bool CBCSensor::FailsContrastUnsampled(const _POINTPAIR& line, const CLineRangeBound& bound) const {
    // A line of one point fails its sampling, with an error of its own.
    if (line.first.x == line.second.x && line.first.y == line.second.y)
        return false;
    // The greatest range that fails: the bound need not be followed beyond it.
    const int failing = (255 * minContrast - 128) / 10000;
    return FailsContrast(bound.Bound(line.first, line.second, failing));
}

void CBCSensor::SampleDeferredLine(CInspectionContext& ctx, CBCOutput& out) {
    if (!out.profileDeferred)
        return;
    BuildProfile(ctx, out, LineShape(out.deferredLine), false);
    out.profileDeferred = false;
}

int CBCSensor::ReadScanLine(CInspectionContext& ctx, CBCOutput& out, const _POINTPAIR& line, bool report,
                            const CSampleImage* view, bool learning, const CLineRangeBound* bound,
                            bool lookUp, int* sampledRange) {
    if (sampledRange)
        *sampledRange = -1;
    if (out.crossings.Reserve(1000) != 0)
        return -64;
    const bool deferFailing = bound && !report;
    if (deferFailing && lookUp && FailsContrastUnsampled(line, *bound)) {
        out.profileDeferred = true;
        out.deferredLine = line;
        return -1;
    }
    CSampleImage own;
    if (!view) {
        const CZORImage* image = Image(ctx);
        if (!image)
            return -65;
        own = MakeSampleImage(*image);
        view = &own;
    }
    // As a line shape's: its ends within the image, as they are held.
    const CPackedPoint first(Held(line.first.x), Held(line.first.y)),
        second(Held(line.second.x), Held(line.second.y));
    if (!IsPackedPointInRect(CPackedPoint(std::min(first.x, second.x), std::min(first.y, second.y)),
                             view->window) ||
        !IsPackedPointInRect(CPackedPoint(std::max(first.x, second.x), std::max(first.y, second.y)),
                             view->window))
        return -65;
    if (const int r = BuildLineProfile(ctx, out, CLine(first, second), *view, deferFailing, sampledRange);
        r != 0) {
        if (r != kProfileDeferred)
            return r;
        out.profileDeferred = true;
        out.deferredLine = line;
        return -1;
    }
    const CChannelStatistics& st = out.GetStatistics();
    if (sampledRange)
        *sampledRange = st.range;
    // The scan's end points take part in the vote, so they are known before the decode.
    const int16_t kept[4] = {out.scanPoints[0], out.scanPoints[1], out.scanPoints[2], out.scanPoints[3]};
    out.scanPoints[0] = line.first.x;
    out.scanPoints[1] = line.first.y;
    out.scanPoints[2] = line.second.x;
    out.scanPoints[3] = line.second.y;
    int status;
    CZORString text;
    if (minContrast != -1 && (st.range * 10000 + 127) / 255 < minContrast)
        status = -1;
    else
        status = DecodeProfile(text, ctx, out, true, learning);
    if (report || status == 0) {
        out.minIntensity = static_cast<int16_t>(st.minimum);
        out.maxIntensity = static_cast<int16_t>(st.maximum);
        out.contrast = static_cast<int16_t>(st.range);
        out.threshold = static_cast<int16_t>(out.m_thresholdLevel);
    } else {
        for (int i = 0; i < 4; ++i)
            out.scanPoints[i] = kept[i];
    }
    return status;
}

void CBCSensor::VoteCandidate(CBCOutput& out, CBCDescription& leader, CBCDescription& runnerUp,
                              const CBCDescription& read, int level, const _POINTPAIR& scan) {
    const bool geometry = !out.stackedMode && read.symbology != BC_PDF417 && read.symbology != BC_MICROPDF;
    // A stacked read carries the symbol's outline whole: the first read's stands.
    const bool outline = !IsNone(read.segment2.first) && !geometry;
    const bool learningOrGrading = learnPending || gradingOn;
    const auto addThreshold = [](CBCDescription& d, int l) {
        const auto sample = [&](float p) {
            d.thresholdSamples += 1;
            d.averageThreshold = ((d.thresholdSamples - 1) * d.averageThreshold + p) / d.thresholdSamples;
        };
        const float p = float(l * 100 / 255);
        sample(p);
        if (l > 25)
            sample(p - 1);
    };
    const auto levels = [&](CBCDescription& d) {
        d.minLevel = std::min(d.minLevel, level);
        d.maxLevel = std::max(d.maxLevel, level);
        addThreshold(d, level);
        d.readerValue = std::max(d.readerValue, read.readerValue);
    };
    const auto takeFirst = [&](CBCDescription& d) {
        d.Reset();
        d.symbology = read.symbology;
        d.direction = read.direction;
        d.angle = read.angle;
        d.height = read.height;
        if (geometry) {
            d.segment1 = read.segment1;
            for (int i = 0; i < 4; ++i)
                d.corners[i] = read.corners[i];
        } else if (outline) {
            d.segment1 = read.segment1;
            d.segment2 = read.segment2;
            for (int i = 0; i < 8; ++i)
                d.corners[i] = read.corners[i];
        }
        d.string = read.string;
        d.minLevel = d.maxLevel = level;
        addThreshold(d, level);
        d.readerValue = std::max(d.readerValue, read.readerValue);
        d.lastScan[0] = scan.first.x;
        d.lastScan[1] = scan.first.y;
        d.lastScan[2] = scan.second.x;
        d.lastScan[3] = scan.second.y;
        d.votes = 1;
    };
    const auto addVote = [&](CBCDescription& d) {
        const bool newScan = !SamePoints(d.lastScan, scan);
        if (geometry && newScan) {
            const int s = KeepDistantPair(d.segment1.first, d.segment2.first, read.segment1.first);
            const int e = KeepDistantPair(d.segment1.second, d.segment2.second, read.segment1.second);
            if (learningOrGrading) {
                if (s == 1) {
                    d.corners[0] = read.corners[0];
                    d.corners[1] = read.corners[1];
                } else if (s == 2) {
                    d.corners[4] = read.corners[0];
                    d.corners[5] = read.corners[1];
                }
                if (e == 1) {
                    d.corners[2] = read.corners[2];
                    d.corners[3] = read.corners[3];
                } else if (e == 2) {
                    d.corners[6] = read.corners[2];
                    d.corners[7] = read.corners[3];
                }
            }
        }
        if (newScan) {
            ++d.votes;
            d.lastScan[0] = scan.first.x;
            d.lastScan[1] = scan.first.y;
            d.lastScan[2] = scan.second.x;
            d.lastScan[3] = scan.second.y;
        }
        levels(d);
    };

    if (leader.votes == 0) {
        takeFirst(leader);
    } else if (read.string.Compare(leader.string) == 0) {
        addVote(leader);
    } else if (runnerUp.votes > 0 && (read.string.Compare(runnerUp.string) == 0 || runnerUp.votes > 1)) {
        if (read.string.Compare(runnerUp.string) == 0)
            addVote(runnerUp);
    } else {
        takeFirst(runnerUp);
    }
    if (runnerUp.votes > leader.votes)
        std::swap(leader, runnerUp);
}

bool CBCSensor::ChooseWinner(CBCOutput& out, CBCDescription** winner, bool learning) {
    int best = -1, bestScore = 0;
    for (int code = 0; code < BC_CODE_COUNT; ++code) {
        const int score = Weight(code, learning) * out.leaders[code].votes;
        if (score > bestScore) {
            bestScore = score;
            best = code;
        }
    }
    if (best < 0)
        return false;
    CBCDescription& w = out.leaders[best];
    *winner = &w;
    if (bestScore >= 4 && !learning && !gradingOn) {
        out.winnerIndex = best;
        return true;
    }
    if (bestScore < 3 || (learning && bestScore < 6))
        return false;
    if (IsNone(w.segment1.first) || IsNone(w.segment1.second) || IsNone(w.segment2.first) ||
        IsNone(w.segment2.second))
        return false;
    const double bar = std::min(Distance(w.segment1.first, w.segment2.first),
                                Distance(w.segment1.second, w.segment2.second));
    if (bar < (best == BC_POSTNET || best == BC_POSTNET_1 ? 2 : 5))
        return false;
    out.winnerIndex = best;
    return true;
}

int CBCSensor::LearnGeometry(CBCDescription& d) {
    const double a1 = LineDegrees(d.segment1.first, d.segment2.first);
    const double a2 = LineDegrees(d.segment1.second, d.segment2.second);
    double mean = (a1 + a2) / 2;
    if (std::fabs(a1 - a2) > 90)
        mean += 90; // the two lie on either side of the vertical
    const int angle = FoldDegrees(FoldDegrees(mean) - 90.0);
    d.angle = FoldDegrees(angle + 0.5);
    d.height = static_cast<int>(std::max(Distance(d.segment1.first, d.segment2.first),
                                         Distance(d.segment1.second, d.segment2.second)));
    d.length = static_cast<int>(Distance(d.segment1.first, d.segment1.second));
    return 0;
}

namespace {

int Orientation(CPackedPoint a, CPackedPoint b, CPackedPoint c) {
    const int64_t v = int64_t(b.x - a.x) * (c.y - a.y) - int64_t(b.y - a.y) * (c.x - a.x);
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// The two scan segments crossing each other means their ends were paired across: their second
// ends (with their sub-pixel points) are exchanged, so that each runs along the code again.
void UncrossSegments(CBCDescription& d) {
    const _POINTPAIR &p = d.segment1, &q = d.segment2;
    if (IsNone(p.first) || IsNone(p.second) || IsNone(q.first) || IsNone(q.second))
        return;
    const int o1 = Orientation(p.first, p.second, q.first), o2 = Orientation(p.first, p.second, q.second);
    const int o3 = Orientation(q.first, q.second, p.first), o4 = Orientation(q.first, q.second, p.second);
    if (o1 * o2 >= 0 || o3 * o4 >= 0)
        return;
    std::swap(d.segment1.second, d.segment2.second);
    std::swap(d.corners[2], d.corners[6]);
    std::swap(d.corners[3], d.corners[7]);
}

// The mean direction of the two bar lines less a right angle, folded into -90..90 degrees.
double CodeAngle(const CBCDescription& d) {
    const bool subPixel = std::none_of(d.corners, d.corners + 8, [](double v) { return v == kBCNone; });
    const auto degrees = [&](int i, int j, CPackedPoint a, CPackedPoint b) {
        if (!subPixel)
            return LineDegrees(a, b);
        const double dx = d.corners[2 * j] - d.corners[2 * i],
                     dy = d.corners[2 * j + 1] - d.corners[2 * i + 1];
        return dx == 0 ? 90.0 : std::atan(-dy / dx) * 180.0 / kPi;
    };
    const double a1 = degrees(0, 2, d.segment1.first, d.segment2.first);
    const double a2 = degrees(1, 3, d.segment1.second, d.segment2.second);
    double mean = (a1 + a2) / 2;
    if (std::fabs(a1 - a2) > 90)
        mean += 90; // the two lie on either side of the vertical
    double angle = mean - 90;
    while (angle > 90)
        angle -= 180;
    while (angle < -90)
        angle += 180;
    return angle;
}

} // namespace

int CBCSensor::MeasureBarExtent(CInspectionContext& ctx, CBCOutput& out, CBCDescription& d, bool learning) {
    if (Cancelled(out))
        return -70;
    const CZORImage* image = Image(ctx);
    if (!image)
        return -64;
    // Both segments run the same way, start to end.
    const int ax = d.segment1.second.x - d.segment1.first.x, ay = d.segment1.second.y - d.segment1.first.y;
    const int bx = d.segment2.second.x - d.segment2.first.x, by = d.segment2.second.y - d.segment2.first.y;
    if (!IsNone(d.segment2.first) && !IsNone(d.segment2.second) && ax * bx + ay * by < 0)
        std::swap(d.segment2.first, d.segment2.second);
    const CSampleImage view = MakeSampleImage(*image);
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    CCornerDetect detect;
    detect.Setup(view.rows, view.window, box);
    // The detector needs the edge's contrast at least at the level the code was read with.
    const int contrast = std::max(out.m_thresholdLevel, 10);
    for (int end = 0; end < 2; ++end) {
        CPackedPoint& a = end == 0 ? d.segment1.first : d.segment1.second;
        CPackedPoint& b = end == 0 ? d.segment2.first : d.segment2.second;
        for (CPackedPoint from : {a, b}) {
            if (IsNone(from))
                continue;
            CPackedPoint c0, c1;
            if (detect.FindCorner(from, d.segment1.first, d.segment1.second, c0, c1, contrast, 0,
                                  kBCNoAngle) != 0)
                continue;
            KeepDistantPair(a, b, c0);
            KeepDistantPair(a, b, c1);
            break;
        }
    }
    UncrossSegments(d);
    if (learning)
        return LearnGeometry(d);
    int actual = out.actualHeight;
    const int height = CheckBarHeight(d, m_desc.minHeight, m_desc.maxHeight, &actual);
    out.actualHeight = actual;
    if (height == 0)
        return LearnGeometry(d);

    // The bars look shorter or longer than the limits allow: cut by a gap in the print, or read
    // only in part. Lines at the code's angle beyond each end of the bars look for more of them.
    if (IsNone(d.segment2.first) || IsNone(d.segment2.second))
        return LearnGeometry(d);
    const int r = SearchBeyondBars(ctx, out, d, view, detect, contrast);
    UncrossSegments(d);
    LearnGeometry(d);
    return r;
}

int CBCSensor::SearchBeyondBars(CInspectionContext& ctx, CBCOutput& out, CBCDescription& d,
                                const CSampleImage& view, CCornerDetect& detect, int contrast) {
    const double angle = CodeAngle(d);
    const int scanAngle = static_cast<int>(angle < 0 ? angle - 0.5 : angle + 0.5);
    const int barAngle = FoldDegrees(angle + 90.0);
    const bool across = std::fabs(angle) >= 45; // bars lying along x: the windows lie in x
    const int length = static_cast<int>(Distance(d.segment1.first, d.segment1.second));
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    // Lines stay a pixel inside the image, as the search's do.
    CIntRect bounds = box;
    ClipRectToRect(CIntRect(view.window.x0 + 1, view.window.y0 + 1, view.window.x1 - 1, view.window.y1 - 1),
                   bounds);
    // The lines read here vote as any line does; the winner (d is its entry) and its rival are
    // kept as they were, and so is what the output tells of the scan that decoded it. Only a read
    // of the winner's text extends its bars.
    const int code = std::clamp(d.symbology, 0, BC_CODE_COUNT - 1);
    const CBCDescription leader = out.leaders[code], runnerUp = out.runnersUp[code];
    CBCDescription bars = d;
    const int16_t grey[4] = {out.minIntensity, out.maxIntensity, out.contrast, out.threshold};
    int16_t scan[4];
    std::copy(out.scanPoints, out.scanPoints + 4, scan);
    const auto finish = [&](int status) {
        out.leaders[code] = leader;
        out.runnersUp[code] = runnerUp;
        d.segment1 = bars.segment1;
        d.segment2 = bars.segment2;
        out.minIntensity = grey[0];
        out.maxIntensity = grey[1];
        out.contrast = grey[2];
        out.threshold = grey[3];
        std::copy(scan, scan + 4, out.scanPoints);
        return status;
    };
    for (int window = 0; window < 2; ++window) {
        // Along the bars: each bar line's nearer and farther end, and the span both bars share.
        const auto along = [&](CPackedPoint p) { return across ? p.x : p.y; };
        const int s1 = std::min(along(bars.segment1.first), along(bars.segment2.first));
        const int e1 = std::max(along(bars.segment1.first), along(bars.segment2.first));
        const int s2 = std::min(along(bars.segment1.second), along(bars.segment2.second));
        const int e2 = std::max(along(bars.segment1.second), along(bars.segment2.second));
        const int t = std::max(s1, s2), u = std::min(e1, e2);
        int from, to;
        if (m_desc.maxHeight > 0) {
            from = window == 0 ? u - m_desc.maxHeight - 5 : u;
            to = window == 0 ? t : t + m_desc.maxHeight + 5;
        } else {
            from = window == 0 ? std::min(s1, s2) - 25 : u;
            to = window == 0 ? t : std::max(e1, e2) + 25;
        }
        if (from > to)
            std::swap(from, to);
        from = std::clamp(from, -16383, 16383);
        to = std::clamp(to, -16383, 16383);
        CIntRect w = across ? CIntRect(from, box.y0, to, box.y1) : CIntRect(box.x0, from, box.x1, to);
        ClipRectToRect(bounds, w);
        if (w.x0 >= w.x1 || w.y0 >= w.y1)
            continue;
        CTwoDScanner scanner;
        scanner.Init(scanAngle, 5, 1, CPackedPoint(w.x0, w.y0), CPackedPoint(w.x1, w.y1), 1, length);
        for (int i = 0;; ++i) {
            if (i % 10 == 0 && Cancelled(out))
                return finish(-70);
            _POINTPAIR line;
            if (scanner.NextLine(line) != 0)
                break;
            if (line.first.x == line.second.x && line.first.y == line.second.y)
                continue;
            const int r = ReadScanLine(ctx, out, line, false, &view, false);
            if (r == -70 || r == -64)
                return finish(r);
            if (r != 0 || !out.readEndsFound || out.readText.Compare(bars.string) != 0)
                continue;
            for (int end = 0; end < 2; ++end) {
                CPackedPoint& a = end == 0 ? bars.segment1.first : bars.segment1.second;
                CPackedPoint& b = end == 0 ? bars.segment2.first : bars.segment2.second;
                CPackedPoint c0, c1;
                if (detect.FindCorner(end == 0 ? out.readEnds.first : out.readEnds.second, out.readEnds.first,
                                      out.readEnds.second, c0, c1, contrast, 0, barAngle) != 0)
                    continue;
                KeepDistantPair(a, b, c0);
                KeepDistantPair(a, b, c1);
            }
            int actual = out.actualHeight;
            const int h = CheckBarHeight(bars, m_desc.minHeight, m_desc.maxHeight, &actual);
            out.actualHeight = actual;
            if (h == 0)
                return finish(0);
        }
    }
    return finish(0);
}

int CBCSensor::CheckBarHeight(const CBCDescription& d, int minimum, int maximum, int* actual) {
    if (minimum < 0 || maximum < 0)
        return -14;
    int b = static_cast<int>(Distance(d.segment1.first, d.segment2.first));
    int c = static_cast<int>(Distance(d.segment1.second, d.segment2.second));
    if (b > c)
        std::swap(b, c);
    if (actual)
        *actual = (b + c + 1) / 2;
    if (b < minimum)
        return -15;
    if (c > maximum)
        return -16;
    return 0;
}

int CBCSensor::ApplyLearned(const CBCDescription& w, bool learning, CBCOutput& out, CInspectionContext& ctx,
                            uint32_t mask) {
    if (!w.learned || !learning)
        return 0;
    if (mask & 0x001) {
        m_desc.symbology = w.symbology;
        if (options & 0x10)
            GetDefaultReaderFlags(w.symbology, readerFlags);
    }
    if (mask & 0x002)
        m_desc.direction = w.direction;
    if (mask & 0x004)
        m_desc.angle = w.angle;
    if (mask & (0x008 | 0x010 | 0x100)) {
        if (w.height > 0 && (mask & 0x100)) {
            m_desc.minHeight = static_cast<int32_t>(w.height - int64_t(w.height) * sizeTolerance / 100);
            m_desc.maxHeight = static_cast<int32_t>(w.height + int64_t(w.height) * sizeTolerance / 100);
            m_desc.height = w.height;
        } else if (!(w.height > 0 && (mask & 0x100))) {
            if (mask & 0x100) {
                m_desc.minHeight = m_desc.maxHeight = kBCNone;
            }
        }
        m_desc.length = w.length < 0 ? kBCNone : w.length;
    }
    if (mask & (0x004 | 0x008 | 0x010))
        m_desc.segment1 = w.segment1;
    if (mask & 0x040) {
        m_desc.learnedThreshold = static_cast<int>(w.averageThreshold + 0.5f);
        m_threshold.SetLevel(m_desc.learnedThreshold);
        if (const int r = out.GetThresholdMgr()->Configure(m_threshold, this, ctx.runKind, &ctx.deadlines1);
            r != 0)
            return r == -7 ? -64 : -8;
    }
    m_desc.found = w.found;
    m_desc.learned = w.learned;
    SetProductModified(1);
    return 0;
}

void CBCSensor::ReportCode(CBCOutput& out, const CBCDescription& w, bool learning) {
    if ((w.found && !learning) || w.learned) {
        out.expectedHeight = m_desc.height;
        out.length = m_desc.length;
        out.angle = m_desc.angle;
        out.symbology = w.symbology;
        out.direction = w.direction;
        out.minHeight = m_desc.minHeight;
        out.maxHeight = m_desc.maxHeight;
        out.learnedThreshold = static_cast<int16_t>(m_desc.learnedThreshold);
        out.string = w.string;
        // The tool's frame: the code's centre on the scan that read it, along that scan.
        if (!IsNone(w.segment1.first) && !IsNone(w.segment1.second) &&
            (w.segment1.first.x != w.segment1.second.x || w.segment1.first.y != w.segment1.second.y)) {
            const CShapePoint a(w.segment1.first.x, w.segment1.first.y),
                b(w.segment1.second.x, w.segment1.second.y);
            out.m_frame.origin = CShapePoint((a.x + b.x) / 2, (a.y + b.y) / 2);
            out.m_frame.direction = b.Difference(a).Normalized();
            out.m_frameValid = 1;
        }
    } else {
        out.string = "";
    }
}

int CBCSensor::ReadComposite(CInspectionContext& ctx, CBCOutput& out, CBCDescription& w) {
    if (w.symbology < 19 || w.symbology > 23)
        return 0;
    const auto fallBack = [&] {
        // Found by auto-discrimination, a UPC/EAN symbol without a component is plain UPC/EAN:
        // without the composite's identifier, and with options bit 4 without the one that
        // symbology's own flags would not send either.
        if (w.symbology != BC_UPCEAN_COMPOSITE || m_desc.symbology != BC_AUTO)
            return -75;
        w.symbology = BC_UPCEAN;
        const int n = w.string.GetLength();
        if (n >= 3 && w.string.Right(3).Compare("]e0") == 0)
            w.string = w.string.Left(n - 3);
        if ((options & 0x10) && w.string.GetLength() >= 3 && static_cast<const char*>(w.string)[0] == ']')
            w.string = w.string.Mid(3);
        out.compositeSeen = 0;
        return 0;
    };
    const CZORImage* picture = Image(ctx);
    if (!picture)
        return fallBack();
    const bool learning = learnPending != 0;
    // The component's text is that of the stacked entry with the more votes.
    const auto take = [&] {
        const CBCDescription& micro = out.leaders[BC_MICROPDF];
        const CBCDescription& pdf = out.leaders[BC_PDF417];
        const CBCDescription& e = micro.votes > pdf.votes ? micro : pdf;
        w.string += e.string;
        if (e.averageThreshold > 0)
            w.averageThreshold = e.averageThreshold;
    };
    // Placed beside the symbol's first end by the linear reader that read it.
    if (!IsNone(out.compositeLine.first) && out.compositeLine.first.x != -1 && out.compositeModule > 0) {
        const int r = ReadPlacedComponent(ctx, out, w, learning);
        if (r == -70 || r == -64)
            return r;
        if (r == 0) {
            take();
            return 0;
        }
    }
    CZORString component;
    const int r = ReadCompositeAlongAxis(ctx, out, w, component);
    if (r == -70 || r == -64)
        return r;
    if (r != 0)
        return fallBack();
    w.string += component;
    return 0;
}

int CBCSensor::ReadPlacedComponent(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& w,
                                   bool learning) {
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    const double stepX = 0.5 * out.compositeModule * out.compositeSide[0];
    const double stepY = 0.5 * out.compositeModule * out.compositeSide[1];
    // Only this component's reads decide its text.
    for (int code : {BC_PDF417, BC_MICROPDF}) {
        out.leaders[code].Reset();
        out.runnersUp[code].Reset();
    }
    const _POINTPAIR reference = out.compositeLine;
    // A line that crosses both the symbol's first and its last bar, two modules from their ends,
    // runs inside its bars from end to end (they span a convex quadrilateral) and beside it beyond,
    // where no component row lies: lines placed there (by a trace that stopped short on a thin
    // bar) are passed over, their bars' edges taken for rows' patterns otherwise. The bars are
    // traced from the winning scan's ends; a trace that fails passes nothing over, one that runs on
    // into a component is bounded by the other. The last line passed over is read after all when
    // no later one was, so that the output keeps the last line's profile as it would.
    CPackedPoint bars[4];
    bool barsKnown = false;
    if (const CZORImage* image = Image(ctx);
        image && !IsNone(w.segment1.first) && !IsNone(w.segment1.second)) {
        const CSampleImage view = MakeSampleImage(*image);
        CCornerDetect detect;
        detect.Setup(view.rows, view.window, box);
        const int contrast = std::max(out.m_thresholdLevel, 10);
        barsKnown = detect.FindCorner(w.segment1.first, w.segment1.first, w.segment1.second, bars[0], bars[1],
                                      contrast, 0, kBCNoAngle) == 0 &&
                    detect.FindCorner(w.segment1.second, w.segment1.first, w.segment1.second, bars[2],
                                      bars[3], contrast, 0, kBCNoAngle) == 0;
    }
    // A line between the bars' ends that the traces missed (a trace that failed or stopped short)
    // is known by its crossings: those of the winning scan's part, across the bars (square to
    // their side).
    CSymbolEdges symbol;
    if (const CZORImage* image = Image(ctx);
        image && !IsNone(w.segment1.first) && !IsNone(w.segment1.second)) {
        const CPackedPoint p = w.segment1.first, q = w.segment1.second;
        const double length = std::hypot(double(q.x - p.x), double(q.y - p.y));
        double ux = -out.compositeSide[1], uy = out.compositeSide[0];
        if (ux * (q.x - p.x) + uy * (q.y - p.y) < 0) {
            ux = -ux;
            uy = -uy;
        }
        const double to = (q.x - p.x) * ux + (q.y - p.y) * uy;
        if (length >= 2 && to > 0) {
            // On past both ends, so that the first and the last edge lie inside the profile.
            const double past = 3 * out.compositeModule / length;
            const auto at = [&](double t) {
                return CPackedPoint(static_cast<int>(std::lround(p.x + t * (q.x - p.x))),
                                    static_cast<int>(std::lround(p.y + t * (q.y - p.y))));
            };
            _POINTPAIR part{at(-past), at(1 + past)};
            const CSampleImage view = MakeSampleImage(*image);
            CAntialiasLine profile;
            CCrossPtList list;
            if (ClipSegmentToRect(part, view.window) == 0 &&
                profile.SampleLine(CLine(part.first, part.second), view) && profile.GetSize() >= 2 &&
                list.Reserve(1000) == 0) {
                const unsigned char* g = profile.GetData();
                const int n = profile.GetSize();
                const int low = *std::min_element(g, g + n), high = *std::max_element(g, g + n);
                if (list.FindByLevel(g, n, (low + high) / 2, fractionBits) == 0)
                    symbol.Take(list, profile, p.x, p.y, ux, uy, 0, to, out.compositeModule);
            }
        }
    }
    const double spare = 2 * out.compositeModule;
    out.stackedMode = 1;
    out.stackedReference = w.direction;
    out.compositeSymbol = symbol.Known() ? &symbol : nullptr;
    int r = -75;
    std::optional<_POINTPAIR> passed;
    for (int i = 0; i < 40; ++i) {
        if (i % 10 == 0 && Cancelled(out)) {
            r = -70;
            break;
        }
        const CPackedPoint shift(TruncToInt32(i * stepX + 0.5), TruncToInt32(i * stepY + 0.5));
        _POINTPAIR line{AddPackedPoints(reference.first, shift), AddPackedPoints(reference.second, shift)};
        if (ClipSegmentToRect(line, box) != 0)
            continue;
        if (barsKnown && CrossesWithin(line, bars[0], bars[1], spare) &&
            CrossesWithin(line, bars[2], bars[3], spare)) {
            passed = line;
            continue;
        }
        passed.reset();
        const int s = ReadScanLine(ctx, out, line, false, nullptr, learning);
        if (s == 0 || s == -70 || s == -64) {
            r = s;
            break;
        }
    }
    if (r == -75 && passed) {
        const int s = ReadScanLine(ctx, out, *passed, false, nullptr, learning);
        if (s == 0 || s == -70 || s == -64)
            r = s;
    }
    out.stackedMode = 0;
    out.compositeSymbol = nullptr;
    return r;
}

// The wider search when the placed lines read nothing: the trace at the symbol's first end may have
// run on into a bar of the component that continues its edge, so that the corners are not the
// symbol's. Lines moved to both sides of the symbol's axis, extended over the region, every 2
// modules.
int CBCSensor::ReadCompositeAlongAxis(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& w,
                                      CZORString& component) {
    const CZORImage* picture = Image(ctx);
    // The symbol's axis: across its bars, whose direction the edge of a bar read by a winning
    // scan gives (traced as the bar extent is); without a trace, the line between the middles of
    // the first and the last bar's read points. It runs through the middle of the scan's part.
    const CPackedPoint p = w.segment1.first, q = w.segment1.second;
    double ux = q.x - p.x, uy = q.y - p.y;
    const double span = std::hypot(ux, uy);
    if (span < 2)
        return -75;
    ux /= span;
    uy /= span;
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    const CSampleImage view = MakeSampleImage(*picture);
    CCornerDetect detect;
    detect.Setup(view.rows, view.window, box);
    const int contrast = std::max(out.m_thresholdLevel, 10);
    bool traced = false;
    for (CPackedPoint from : {p, q}) {
        CPackedPoint c0, c1;
        if (detect.FindCorner(from, p, q, c0, c1, contrast, 0, kBCNoAngle) != 0)
            continue;
        const double bx = c1.x - c0.x, by = c1.y - c0.y, bar = std::hypot(bx, by);
        if (bar < 5)
            continue;
        // Across the bars, the way the scan ran.
        double nx = -by / bar, ny = bx / bar;
        if (nx * ux + ny * uy < 0) {
            nx = -nx;
            ny = -ny;
        }
        ux = nx;
        uy = ny;
        traced = true;
        break;
    }
    const auto mid = [](CPackedPoint a, CPackedPoint b, double& x, double& y) {
        x = a.x;
        y = a.y;
        if (!IsNone(b)) {
            x = (a.x + b.x) / 2.0;
            y = (a.y + b.y) / 2.0;
        }
    };
    double sx, sy, ex, ey;
    if (traced) {
        // The scan's part projected on the axis through its middle.
        const double half = std::fabs((q.x - p.x) * ux + (q.y - p.y) * uy) / 2;
        const double cx = (p.x + q.x) / 2.0, cy = (p.y + q.y) / 2.0;
        sx = cx - half * ux;
        sy = cy - half * uy;
        ex = cx + half * ux;
        ey = cy + half * uy;
    } else {
        mid(w.segment1.first, w.segment2.first, sx, sy);
        mid(w.segment1.second, w.segment2.second, ex, ey);
        const double length = std::hypot(ex - sx, ey - sy);
        if (length < 2)
            return -75;
        ux = (ex - sx) / length;
        uy = (ey - sy) / length;
    }
    const double lo[2] = {double(std::max<int>(box.x0, view.window.x0 + 1)),
                          double(std::max<int>(box.y0, view.window.y0 + 1))};
    const double hi[2] = {double(std::min<int>(box.x1, view.window.x1 - 1)),
                          double(std::min<int>(box.y1, view.window.y1 - 1))};
    // Each end extended to the region: a scan may have read only a part of a long symbol, whose
    // component spans all of it.
    const auto extend = [&](double x, double y, double dx, double dy) {
        double t = 1e9;
        for (int k = 0; k < 2; ++k) {
            const double p = k ? y : x, d = k ? dy : dx;
            if (d > 1e-9)
                t = std::min(t, (hi[k] - p) / d);
            else if (d < -1e-9)
                t = std::min(t, (lo[k] - p) / d);
        }
        t = std::max(t, 0.0);
        return CPackedPoint(static_cast<int>(std::lround(x + t * dx)),
                            static_cast<int>(std::lround(y + t * dy)));
    };
    const CPackedPoint a = extend(sx, sy, -ux, -uy), b = extend(ex, ey, ux, uy);
    CAntialiasLine axis;
    if (!axis.SampleLine(CLine(a, b), view))
        return -64;
    // The span of offsets from the axis within which a moved line crosses both the first and the
    // last bar between their ends, with two modules to spare: the bars' ends traced at both ends of
    // the scan's part. Such a line runs inside the symbol from end to end (its bars span a convex
    // quadrilateral) and beside it beyond, where no component row lies. A trace that fails, or a
    // side that runs on into a component continuing a bar's edge, leaves the span empty or takes
    // only the bars both traces share.
    double insideFrom = 0, insideTo = 0;
    {
        const double len = std::hypot(double(b.x - a.x), double(b.y - a.y));
        if (len > 0) {
            const double nx = -(b.y - a.y) / len, ny = (b.x - a.x) / len;
            const auto offsetOf = [&](CPackedPoint c) { return (c.x - a.x) * nx + (c.y - a.y) * ny; };
            double lo = -1e9, hi = 1e9;
            bool both = true;
            for (CPackedPoint from : {p, q}) {
                CPackedPoint c0, c1;
                if (detect.FindCorner(from, p, q, c0, c1, contrast, 0, kBCNoAngle) != 0) {
                    both = false;
                    break;
                }
                const double h0 = offsetOf(c0), h1 = offsetOf(c1);
                lo = std::max(lo, std::min(h0, h1));
                hi = std::min(hi, std::max(h0, h1));
            }
            const double spare = 2 * out.compositeModule;
            if (both && hi - lo > 2 * spare) {
                insideFrom = lo + spare;
                insideTo = hi - spare;
            }
        }
    }
    // The scan's part along the axis, whose edges lines within the symbol cross too.
    double symbolFrom = 0, symbolTo = 0;
    if (const double len = std::hypot(double(b.x - a.x), double(b.y - a.y)); len > 0) {
        const double ax = (b.x - a.x) / len, ay = (b.y - a.y) / len;
        const double tp = (p.x - a.x) * ax + (p.y - a.y) * ay, tq = (q.x - a.x) * ax + (q.y - a.y) * ay;
        symbolFrom = std::min(tp, tq);
        symbolTo = std::max(tp, tq);
    }
    CPdfScan scan;
    scan.image = view;
    scan.view = box;
    scan.profile = &axis;
    scan.deadline = out.m_deadlines[0];
    scan.draw = ctx.imageManager;
    scan.threshold = out.GetThresholdMgr();
    COneDAuto reader;
    reader.m_pdfEscape = static_cast<uint8_t>(pdfEscape);
    reader.m_pdfHex = pdfOption1 ? 1 : 0;
    reader.m_strict = static_cast<int>(strictQuietZone);
    out.stackedMode = 1;
    const int r = reader.ReadComponent(scan, out.compositeModule, component, insideFrom, insideTo, symbolFrom,
                                       symbolTo);
    out.stackedMode = 0;
    return r;
}

int CBCSensor::SearchLine(CInspectionContext& ctx, CBCOutput& out, CBCDescription& desc) {
    if (out.crossings.Reserve(1000) != 0)
        return -64;
    if (Cancelled(out))
        return -70;
    // Nothing would be sampled for the stacked codes, whose readers are not part of this program;
    // reading nothing is no success.
    if (m_desc.symbology == BC_PDF417 || m_desc.symbology == BC_MICROPDF)
        return -11;
    const bool learning = learnPending != 0;
    const CShapeOPPpoints& shape = *ctx.pixelRegion;
    int status = BuildProfile(ctx, out, shape, false);
    const CChannelStatistics& st = out.GetStatistics();
    out.minIntensity = static_cast<int16_t>(st.minimum);
    out.maxIntensity = static_cast<int16_t>(st.maximum);
    out.contrast = static_cast<int16_t>(st.range);
    out.threshold = static_cast<int16_t>(out.m_thresholdLevel);
    CZORString text;
    if (status == 0) {
        if (minContrast != -1 && (st.range * 10000 + 127) / 255 < minContrast)
            status = -1;
        else
            status = DecodeProfile(text, ctx, out, shape.GetType() == kShapeLine, learning);
        // A reader's own failure (a wrong check character is -2) means no code was read; the
        // tool's -2 is kept for composites on a line.
        if (status != 0 && status != -64 && status != -70)
            status = -11;
    }
    out.crossingsCount = out.crossings.m_count;
    if (singleRead) {
        // One scan's read is the result: no vote to win.
        out.string = status == 0 ? text : CZORString();
        return status;
    }
    out.string = text;
    CBCDescription* winner = nullptr;
    if (status == 0 || status == -70) {
        ChooseWinner(out, &winner, learning);
        CBCDescription& w = winner ? *winner : desc;
        w.found = w.learned = 1;
        winner = &w;
    }
    if (!winner)
        return status;
    if (winner->symbology >= 19 && winner->symbology <= 23) {
        winner->found = winner->learned = 0;
        status = -2;
    }
    if (const int r = ApplyLearned(*winner, learning, out, ctx, learnMask); r != 0)
        return r;
    ReportCode(out, *winner, learning);
    if (winner->learned && learning)
        learnPending = 0;
    return status;
}

int CBCSensor::SearchArea(CInspectionContext& ctx, CBCOutput& out, CBCDescription& desc) {
    if (ctx.pixelRegion->GetType() != kShapeRect)
        return -12;
    const bool learning = learnPending != 0;
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    const CZORImage* image = Image(ctx);
    const CSampleImage view = MakeSampleImage(*image);
    // The lines stay one pixel inside the image, where every sampler reads.
    const CPackedPoint a(std::max<int>(box.x0, view.window.x0 + 1),
                         std::max<int>(box.y0, view.window.y0 + 1));
    const CPackedPoint b(std::min<int>(box.x1, view.window.x1 - 1),
                         std::min<int>(box.y1, view.window.y1 - 1));
    if (a.x >= b.x || a.y >= b.y)
        return -65;

    // Schedule from what is known of the code.
    int spacing;
    if (useCodeSize)
        spacing = m_desc.height > 0 ? std::max(1, m_desc.height / 10) : 10;
    else
        spacing = std::max<int>(1, scanSpacing);
    spacing = std::min(spacing, 255); // the output keeps it in a byte
    int angleStep;
    if (useCodeSize && m_desc.length > 0 && m_desc.height > 0) {
        const int16_t x = static_cast<int16_t>(m_desc.length + int64_t(sizeTolerance) * m_desc.length / 100);
        const int16_t y = static_cast<int16_t>(m_desc.minHeight);
        // Half the angle under which the code's diagonal is seen; a size that wrapped to 0 gives
        // the finest step.
        const double deg = x == 0 ? 0.0 : std::atan(-double(y) / double(x)) * 180.0 / kPi;
        angleStep = std::max(1, std::abs(static_cast<int>(deg + 0.5)) / 2);
    } else {
        angleStep = m_desc.symbology == BC_POSTNET || m_desc.symbology == BC_POSTNET_1 ? 1 : 5;
    }
    const int range = m_desc.angle == kBCNoAngle ? 90 : angleTolerance;
    const int centre = m_desc.angle == kBCNoAngle ? 0 : m_desc.angle;
    int64_t minLength = m_desc.length;
    if (m_desc.length > 0 && m_desc.height > 0)
        minLength = m_desc.length -
                    int64_t(m_desc.length) * (int64_t(m_desc.maxHeight) - m_desc.height) / m_desc.height;
    minLength = std::clamp<int64_t>(minLength, 0, 65536);

    CTwoDScanner scanner;
    scanner.Init(centre, spacing, angleStep, a, b, range, static_cast<int>(minLength));
    bool restricted = false;
    if (learning && (learnMask & 0x004)) {
        // Located first: the search then scans only across the code's bars, at its angle. A
        // locator that fails for another reason leaves the search unrestricted.
        double lines[6];
        const int located = LocateCode(ctx, out, lines);
        if (located == -70 || Cancelled(out))
            return -70;
        if (located == 0) {
            scanner.Init(out.angle, spacing, 1, a, b, 1, static_cast<int>(minLength));
            scanner.SetBand(lines[0], lines[1], lines[2], lines[3], lines[4], lines[5]);
            restricted = true;
        }
    }
    int status = -11;
    CBCDescription* winner = nullptr;
    bool accepted = false;
    // The whole pattern's first pass keeps the lines that read nothing; its last pass, the first
    // one shifted by a whole spacing, takes their status back instead of reading them again. A
    // line that reads nothing leaves no trace the next line does not overwrite (profile, threshold,
    // crossings; its marks are drawn already), but for the last one read, which is read again when
    // it was taken back. A composite's placement is an input of every line's decode: once one is
    // recorded nothing is taken back.
    CUnreadLineSet& unread = SearchUnreadLines();
    const uint32_t search = unread.Begin();
    // The block ranges fail most lines of an empty area without sampling them; the last line
    // failed so is sampled when the search ends, whichever way it ends. They stand for the
    // statistics only where those are the samples' range alone (a fixed level asked for the
    // range); a line off the image is left to the full reading and its error.
    CThresholdMgr* manager = out.GetThresholdMgr();
    const bool boundable = minContrast != -1 && 255 * minContrast - 128 >= 0 && profileMode == 0 && manager &&
                           manager->IsReady() && manager->ProfileRangeIsSampleRange();
    CLineRangeBound contrastBound;
    const CLineRangeBound* bound = boundable && contrastBound.Build(view) ? &contrastBound : nullptr;
    // Lent to the output for this search alone; it outlives the last line's sampling below.
    CUprightPlane upright;
    struct Lend {
        CBCOutput& out;
        ~Lend() { out.upright = nullptr; }
    } lend{out};
    out.upright = &upright;
    struct SampleLast {
        CBCSensor& sensor;
        CInspectionContext& ctx;
        CBCOutput& out;
        ~SampleLast() { sensor.SampleDeferredLine(ctx, out); }
    } sampleLast{*this, ctx, out};
    bool lastTaken = false;
    _POINTPAIR lastLine{};
    // A line beside one whose samples came within a third of the minimum contrast, or passed it, is
    // hardly ever failed by the block ranges: it is sampled without looking them up, and found
    // failing by its samples if it does fail.
    const int nearlyPassing = (2 * ((255 * minContrast - 128) / 10000) + 2) / 3;
    bool lookUp = true;
    const auto readLast = [&] {
        if (lastTaken)
            ReadScanLine(ctx, out, lastLine, false, &view, learning, bound);
    };
    for (int i = 0;; ++i) {
        if (i % 10 == 0 && Cancelled(out)) {
            readLast();
            return -70;
        }
        _POINTPAIR line;
        if (scanner.NextLine(line) != 0) {
            if (restricted) {
                // Edges that misled the locator (print, clutter) must not hide the code: the whole
                // pattern follows, its votes added to those already cast.
                restricted = false;
                scanner.Init(centre, spacing, angleStep, a, b, range, static_cast<int>(minLength));
                continue;
            }
            readLast();
            status = -11;
            break;
        }
        if (line.first.x == line.second.x && line.first.y == line.second.y)
            continue;
        const bool noPlacement = out.compositeSeen == 0 && out.compositeReserved.first.x == 0 &&
                                 out.compositeReserved.first.y == 0 && out.compositeReserved.second.x == 0 &&
                                 out.compositeReserved.second.y == 0;
        if (!restricted && noPlacement && scanner.m_pass > 0 && scanner.m_pass == scanner.m_spacing &&
            unread.Find(search, line.first, line.second, status)) {
            lastTaken = true;
            lastLine = line;
            continue;
        }
        lastTaken = false;
        const bool first = !restricted && scanner.m_pass == 0;
        if (first)
            unread.Prefetch(line.first, line.second);
        int sampledRange = -1;
        status = ReadScanLine(ctx, out, line, false, &view, learning, bound, lookUp, &sampledRange);
        lookUp = sampledRange < nearlyPassing;
        if (first && status != 0 && status != -70 && status != -64)
            unread.Add(search, line.first, line.second, status);
        if (status == -70)
            return -70;
        if (status == -64)
            return -64;
        if (status != 0)
            continue;
        if (ChooseWinner(out, &winner, learning)) {
            winner->found = 1;
            if (learning || gradingOn) {
                LearnGeometry(*winner);
                winner->learned = 1;
            }
            accepted = true;
            break;
        }
    }
    // With marks on: the rectangle's three defining corners, and the ends of the scan that decoded
    // a code found (or learned).
    const auto markSearch = [&](const CBCDescription* w) {
        CImageDraw* draw = ctx.imageManager;
        if (!draw || draw->GetMarkingLevel() <= 0)
            return;
        const auto& rect = static_cast<const CShapeOPPpointsRECT&>(*ctx.pixelRegion);
        const uint8_t colours[3] = {2, 1, 6};
        for (int i = 0; i < 3; ++i)
            draw->DrawCross(static_cast<int>(std::lround(rect.corners[i].x)),
                            static_cast<int>(std::lround(rect.corners[i].y)), 10, 0, colours[i]);
        if (w && ((w->found && !learning) || w->learned)) {
            draw->DrawDiagonalCross(out.scanPoints[0], out.scanPoints[1], 10, 0, 4);
            draw->DrawDiagonalCross(out.scanPoints[2], out.scanPoints[3], 10, 0, 4);
        }
    };
    if (!accepted) {
        markSearch(nullptr);
        out.string = "";
        return -11;
    }
    // A composite seen on the way but a plain winner (another symbol voted in first, or a tool set
    // to the linear symbology alone): its text would be the linear part without the component.
    const bool compositeWinner = winner->symbology >= 19 && winner->symbology <= 23;
    if (const int r = compositeWinner     ? ReadComposite(ctx, out, *winner)
                      : out.compositeSeen ? -75
                                          : 0;
        r != 0) {
        winner->found = winner->learned = 0;
        markSearch(nullptr);
        out.string = "";
        return r;
    }
    markSearch(winner);
    if (const int r = ApplyLearned(*winner, learning, out, ctx, learnMask & ~0x100u); r != 0)
        return r;
    if (((winner->learned && learning) || (winner->found && gradingOn)) && winner->symbology != BC_PDF417 &&
        winner->symbology != BC_MICROPDF) {
        if (const int r = MeasureBarExtent(ctx, out, *winner, learning); r != 0)
            return r;
    }
    if (const int r = ApplyLearned(*winner, learning, out, ctx, learnMask); r != 0)
        return r;
    ReportCode(out, *winner, learning);
    desc = *winner;
    out.spacingUsed = static_cast<uint8_t>(spacing);
    if (winner->learned && learning)
        learnPending = 0;
    return status != 0 ? -11 : 0;
}

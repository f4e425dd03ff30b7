/*
 * Grades a printed code from scan lines spread over its height, working from reflectance profiles
 * to one overall grade. Run places a frame around the code, samples the lines into m_lines,
 * measures contrast and defects on each, decodes them, then merges every four lines into one scan
 * and averages the scans. Each sampling replaces m_lines, so a set has to be measured before the
 * next is taken. Line i and record i belong together until ReduceGroups packs the merged results
 * into the front of the record array, which is where Overall reads them.
 */
#include "codes/linear/bc_grader.h"

#include "codes/linear/pdf417/pdf417_std.h"

#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/profile/sample_image.h"
#include "inspection/sensor/inspection_context.h"

#include <algorithm>
#include <cmath>

namespace {

// Line positions in percent of the bar height, in groups of four.
constexpr int kLinePositions[kGradeLines] = {9,  10, 11, 12, 18, 19, 20, 21, 27, 28, 29, 30, 35, 36,
                                             37, 38, 44, 45, 46, 47, 53, 54, 55, 56, 62, 63, 64, 65,
                                             70, 71, 72, 73, 79, 80, 81, 82, 88, 89, 90, 91};

bool IsNone(CPackedPoint p) {
    return p.x == kBCNone || p.y == kBCNone;
}

bool Inside(const CIntRect& box, CPackedPoint p) {
    return p.x >= box.x0 && p.x <= box.x1 && p.y >= box.y0 && p.y <= box.y1;
}

} // namespace

// Fits a parabola through three neighbouring samples and returns its value at the vertex, for
// peaks and valleys alike. The coefficients are scaled by 100: for 100, 120, 118, k = -1100 and l
// = 900, so the vertex lies 0.41 samples to the right and the result is 122.
int CBCGrader::RefinePeak(int a, int b, int c) {
    const double k = (a + c - 2.0 * b) * 50, l = (c - a) * 50.0;
    // Samples on a straight line have no vertex, and one more than a sample away would be
    // extrapolated; both cases keep the middle sample.
    if (k == 0)
        return b;
    const double e = -l / (2 * k);
    if (e < -1 || e > 1)
        return b;
    const double v = (e * e * k + e * l + 100.0 * b) / 100;
    return std::clamp(static_cast<int>(std::lround(v)), 0, 255);
}

// Finds the extremes between the margins and the threshold halfway between them, rounded up: 40
// and 201 give level 121 and contrast 161, graded as 161 * 100 / 255 = 63 percent. On -12 the
// record is untouched.
int CBCGrader::LevelSearch(const uint8_t* p, int n, int m, CScanGrade& r) {
    if (!p || n - 2 * m < 1)
        return -12;
    int lo = 255, hi = 0;
    for (int i = m; i <= n - m - 1; ++i) {
        lo = std::min<int>(lo, p[i]);
        hi = std::max<int>(hi, p[i]);
    }
    r.rmin = static_cast<int16_t>(lo);
    r.rmax = static_cast<int16_t>(hi);
    r.level = static_cast<int16_t>((lo + hi + 1) >> 1);
    r.symbolContrast = static_cast<int16_t>(hi - lo);
    r.symbolContrastGrade = SymbolContrastGrade(r.symbolContrast * 100 / 255);
    return 0;
}

// Walks the profile once, relying on the level and contrast LevelSearch stored. Extremes reset to
// d mean that none has been found in the element yet.
int CBCGrader::AnalyseEdges(const uint8_t* p, int n, int m, int d, CScanGrade& r) {
    const int stop = n - m;
    // Starting at 1 or later keeps p[i - 1] valid. The scan then skips dark samples so that the
    // walk begins in a space, as the initial state assumes.
    int i = std::max(m * 3 / 2, 1);
    while (i < stop && p[i] <= d)
        ++i;
    if (i >= stop || i + 1 >= n)
        return -12;
    // f: the space's highest peak, e: its lowest inner valley; h: the bar's lowest valley, g: its
    // highest inner peak.
    int f = d, e = 255, h = d, g = 0, ecmin = 255, ernmax = 0;
    bool space = true;
    for (; i < stop && i + 1 < n; ++i) {
        const int a = p[i - 1], b = p[i], c = p[i + 1];
        const bool above = b > d;
        if (above != space) {
            // An edge closes the pair of elements on either side once both have an extreme; the
            // entry from the quiet zone has no bar before it yet.
            if (f != d && h != d)
                ecmin = std::min(ecmin, f - h);
            e = 255;
            g = 0;
            // Only the element being entered loses its extreme; the one just left is kept for the
            // edge at its far side. A space of 200, a bar of 60 and a space of 180 give contrasts
            // 140 and 120, so the smallest is 120.
            if (above)
                f = d;
            else
                h = d;
            space = above;
        }
        if (above && b >= a && b >= c)
            f = std::max(f, RefinePeak(a, b, c));
        if (!above && b <= a && b <= c)
            h = std::min(h, RefinePeak(a, b, c));
        // All three samples must lie on the bar's side, so edge slopes do not count as defects. A
        // peak is compared with the lowest valley before it and a later valley with the highest
        // peak before it: valley 40, peak 70, valley 30 gives 30, then 40.
        if (a <= d && b <= d && c <= d) {
            if (b > a && b > c) {
                g = std::max(g, RefinePeak(a, b, c));
                ernmax = std::max(ernmax, g - h);
            } else if (b < a && b < c && g > 0) {
                ernmax = std::max(ernmax, g - RefinePeak(a, b, c));
            }
        }
        // The same test mirrored for spaces, where e < 255 shows that an inner valley has already
        // been seen.
        if (a >= d && b >= d && c >= d) {
            if (b < a && b < c) {
                e = std::min(e, RefinePeak(a, b, c));
                ernmax = std::max(ernmax, f - e);
            } else if (b > a && b > c && e < 255) {
                ernmax = std::max(ernmax, RefinePeak(a, b, c) - e);
            }
        }
    }
    const int sc = r.symbolContrast;
    r.edgeContrast = static_cast<int16_t>(ecmin);
    r.modulation = sc ? ecmin * 100.0 / sc : 0.0;
    r.defects = sc ? ernmax * 100.0 / sc : 0.0;
    r.rminValue = r.rmin * 100 / 255;
    r.rminGrade = 2 * r.rmin <= r.rmax ? 4 : 0;
    // The percentage is truncated before the comparison: a contrast of 38 gives 14 and fails, 39
    // gives 15 and passes.
    r.edgeContrastGrade = ecmin * 100 / 255 >= 15 ? 4 : 0;
    r.defectsGrade = DefectsGrade(r.defects);
    // Zero instead of a negative grade tells DecodeLines that this line was analysed and may be
    // decoded.
    r.decodeGrade = 0;
    r.decodability = 0;
    r.quietZone[0] = r.quietZone[1] = 0;
    return 0;
}

// Merges in place: scan k reads records 4k to 4k + 3 and writes record k, which never lies ahead
// of what is still to be read. The flags f add the quiet zone, modulation and defects, in that
// order, to the grades that always count.
void CBCGrader::ReduceGroups(CBCGrades& grades, const uint8_t f[3]) {
    CScanGrade* rec = grades.records.get();
    for (int k = 0; k < kGradeScans; ++k) {
        int smallest = rec[4 * k].symbolContrast;
        for (int j = 1; j < 4; ++j)
            smallest = std::min<int>(smallest, rec[4 * k + j].symbolContrast);
        CScanGrade merged = rec[4 * k];
        for (int j = 1; j < 4; ++j)
            merged.MergeBest(rec[4 * k + j]);
        // Modulation is taken against the weakest contrast of the four lines, raised to 1 to avoid
        // a division by zero. An edge contrast of 90 over 150 is 60 percent, passed to the grading
        // as 6.
        const int s = std::max(smallest, 1);
        merged.modulation = merged.edgeContrast * 100.0 / s;
        merged.modulationGrade = ModulationGrade(merged.edgeContrast * 100 / s / 10);
        int grade = std::min({std::min(merged.decodeGrade, 4), merged.decodabilityGrade,
                              merged.symbolContrastGrade, merged.edgeContrastGrade, merged.rminGrade});
        if (f[2])
            grade = std::min(grade, merged.defectsGrade);
        if (f[0])
            grade = std::min(grade, merged.quietZoneGrade);
        if (f[1])
            grade = std::min(grade, merged.modulationGrade);
        rec[k] = merged;
        // Negative grades, such as a failed quality measurement, become 0, so the scan still
        // counts in the average instead of being skipped as -1.
        grades.scanGrades[k] = std::max(grade, 0);
    }
}

void CBCGrader::Overall(CBCGrades& g, CZORString* string) {
    int sum = 0, count = 0;
    for (int k = 0; k < kGradeScans; ++k)
        if (g.scanGrades[k] != -1) {
            sum += g.scanGrades[k];
            ++count;
        }
    // The average is kept in hundredths and graded in tenths: a sum of 35 over 10 scans gives 350
    // and 35. With no scan graded, the values set by the caller stay.
    if (count > 0) {
        g.ansiValue = sum * 100 / count;
        g.overallGrade = OverallGrade(sum * 10 / count);
    }
    if (!string)
        return;
    int best = 0;
    // The strict comparison keeps the text of the first scan with the best decode grade; if none
    // decoded, the string is left alone.
    for (int k = 0; k < kGradeScans; ++k)
        if (g.records[k].decodeGrade > best) {
            best = g.records[k].decodeGrade;
            *string = g.records[k].decodeString;
        }
}

// Can only lower the overall grade, so it has to follow Overall, which assigns it. For example, 30
// unused of 120 codewords is graded as 25 percent.
void CBCGrader::GradePdf(CBCGrades& g, int codewords, int unused) {
    if (codewords <= 0 || unused < 0)
        return;
    g.pdfUnusedPercent = unused * 100.0 / codewords;
    g.pdfSymbolCharGrade = DecodabilityGrade(static_cast<int>(g.pdfUnusedPercent));
    g.overallGrade = std::min(g.overallGrade, g.pdfSymbolCharGrade);
}

// Copies the corners and pushes the start pair and the end pair apart along the line from corner 0
// to corner 2. An unset corner, a zero length or a moved corner outside the pixel region gives
// -18, by which time c may be partly written.
int CBCGrader::MakeFrame(CInspectionContext& ctx, const CPackedPoint in[4], int value, CPackedPoint c[4],
                         bool marked) {
    for (int i = 0; i < 4; ++i) {
        c[i] = in[i];
        if (IsNone(c[i]))
            return -18;
    }
    CImageDraw* draw = marked ? ctx.imageManager : nullptr;
    if (draw) {
        draw->DrawCrossAt(c[0], 10, 0, 6);
        draw->DrawCrossAt(c[2], 10, 0, 6);
    }
    const double dx = c[2].x - c[0].x, dy = c[2].y - c[0].y, length = std::hypot(dx, dy);
    if (length == 0)
        return -18;
    // The full quiet zone when it is graded, a tenth of it (at least 3 pixels) otherwise.
    const double move = flags[0] ? value : std::max(value / 10, 3);
    // One offset serves all four corners, so both pairs keep their shape: for a direction of (300,
    // 400) and a move of 50 it is (30, 40), subtracted at the start and added at the end.
    const int ox = static_cast<int>(std::lround(dx / length * move));
    const int oy = static_cast<int>(std::lround(dy / length * move));
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    for (int i = 0; i < 4; ++i) {
        const int sign = i < 2 ? -1 : 1;
        c[i] = CPackedPoint(c[i].x + sign * ox, c[i].y + sign * oy);
        if (!Inside(box, c[i]))
            return -18;
    }
    if (draw)
        for (int i = 0; i < 4; ++i)
            draw->DrawCrossAt(c[i], 10, 0, 2);
    return 0;
}

// Lines that could not be sampled are skipped and leave their records as they were. Edge analysis
// runs only after a successful level search, since it needs that level.
void CBCGrader::MeasureLines(CScanGrade* records) const {
    for (int i = 0; i < kGradeLines; ++i) {
        if (!m_lines[size_t(i)])
            continue;
        const CAntialiasLine& line = *m_lines[size_t(i)];
        CScanGrade& r = records[i];
        if (LevelSearch(line.GetData(), line.GetSize(), margin, r) == 0)
            AnalyseEdges(line.GetData(), line.GetSize(), margin, r.level, r);
    }
}

int CBCGrader::SampleLines(CInspectionContext& ctx, const CPackedPoint c[4], bool draw) {
    const CZORImage* image = ctx.imageManager ? ctx.imageManager->GetCurrentImage() : nullptr;
    if (!image)
        return -12;
    const CSampleImage view = MakeSampleImage(*image);
    m_lines.clear();
    // Every slot starts null, so a line that fails leaves a gap and the others keep the index of
    // their record.
    m_lines.resize(kGradeLines);
    for (int i = 0; i < kGradeLines; ++i) {
        const int t = kLinePositions[i];
        // Interpolates in whole percent with rounding: 9 percent of a 50 pixel side is (450 + 50)
        // / 100 = 5.
        const CPackedPoint p0(c[0].x + (t * (c[1].x - c[0].x) + 50) / 100,
                              c[0].y + (t * (c[1].y - c[0].y) + 50) / 100);
        const CPackedPoint p1(c[2].x + (t * (c[3].x - c[2].x) + 50) / 100,
                              c[2].y + (t * (c[3].y - c[2].y) + 50) / 100);
        auto line = std::make_unique<CAntialiasLine>();
        if (!line->SampleLine(CLine(p0, p1), view))
            continue; // a line of no length measures nothing: its grades stay reset
        // Correction comes before the line is stored, so measuring and decoding both see the
        // corrected profile.
        GetReflectanceCal().CorrectProfile(*line);
        m_lines[size_t(i)] = std::move(line);
        if (draw && ctx.imageManager)
            ctx.imageManager->DrawLinePacked(p0, p1, 0, 2);
    }
    return 0;
}

void CBCGrader::DecodeLines(CInspectionContext& ctx, CBCGrades& grades) {
    CReaderSettings settings;
    settings.strictQuietZone = 1;
    settings.identifierFlag = readerFlags[0];
    settings.flag2 = readerFlags[1];
    settings.transmitCheck = readerFlags[2];
    settings.polarity = direction == 1 || direction == 2 ? direction : 0;
    CCrossPtList crossings;
    if (crossings.Reserve(2000) != 0)
        return;
    // PDF417 is read once from the image along a line; the lines after the first read only have
    // their patterns measured by that reader.
    const bool stacked = symbology == BC_PDF417;
    // These outlive the loop's iterations because the PDF417 reader keeps a pointer to scan and
    // its decoded state serves the later lines.
    std::unique_ptr<COneDReader> pdfReader;
    CPdfScan scan;
    CZORString pdfText;
    const CZORImage* image = ctx.imageManager ? ctx.imageManager->GetCurrentImage() : nullptr;
    if (stacked && image) {
        scan.image = MakeSampleImage(*image);
        scan.view = ctx.pixelRegion->GetBoundingBox();
    }
    for (int i = 0; i < kGradeLines; ++i) {
        CScanGrade& r = grades.records[i];
        if (r.decodeGrade < 0 || !m_lines[size_t(i)])
            continue; // the measurement did not get that far
        // Starting from failing grades lets every early exit below leave a line that counts as not
        // decoded.
        r.decodeGrade = 0;
        r.decodability = 0;
        r.decodabilityGrade = 0;
        r.quietZone[0] = r.quietZone[1] = 0;
        r.quietZoneGrade = 0;
        const CAntialiasLine& line = *m_lines[size_t(i)];
        if (crossings.FindByLevel(line.GetData(), line.GetSize(), r.level, 4) != 0)
            continue;
        CZORString text;
        std::unique_ptr<COneDReader> own;
        COneDReader* reader = nullptr;
        if (stacked) {
            if (!image)
                continue;
            if (!pdfReader) {
                pdfReader = CreateOneDReader(symbology, settings, symbologyOptions);
                if (!pdfReader)
                    continue;
            }
            reader = pdfReader.get();
            // Decoding is tried on each line until one succeeds. Lines after it take over that
            // text, while those that failed earlier keep grade 0.
            if (pdfText.IsEmpty()) {
                auto* pdf = static_cast<CPDF417*>(reader);
                scan.profile = &line;
                pdf->m_scan = &scan;
                reader->Clear();
                if (reader->Decode(crossings, text) != 0)
                    continue;
                pdfText = text;
            }
            text = pdfText;
        } else {
            // Each line gets a reader of its own, as a reader keeps the polarity it learned.
            own = CreateOneDReader(symbology, settings, symbologyOptions);
            if (!own)
                continue;
            reader = own.get();
            reader->Clear();
            if (reader->Decode(crossings, text) != 0)
                continue;
        }
        r.decodeGrade = 4;
        r.decodeString = text;
        // A line can decode and still defy measurement; -1 sets that apart from a measured grade
        // of 0.
        if (reader->MeasureQuality(crossings) != 0) {
            r.decodabilityGrade = -1;
            r.quietZoneGrade = -1;
            continue;
        }
        r.decodability = std::min(100.0, double(reader->m_decodability) * 100);
        r.decodabilityGrade = DecodabilityGrade(static_cast<int>(r.decodability));
        // Ratios are stored as percentages; entry 0 passes from 97, so a ratio of 0.98 gets grade
        // 4 and 0.96 gets 0.
        r.quietZone[0] = static_cast<int32_t>(reader->m_quietRatio[0] * 100);
        r.quietZone[1] = static_cast<int32_t>(reader->m_quietRatio[1] * 100);
        r.quietZoneGrade = r.quietZone[0] >= 97 ? 4 : 0;
    }
}

// Returns 0, -12 for missing inputs or image, or -18 for an unusable frame. Everything is reset
// before the first step that can fail on geometry, so such a failure leaves an overall grade of -1
// and no results from an earlier run.
int CBCGrader::Run(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& desc) {
    if (!out.grades || !out.grades->HasRecords() || !ctx.pixelRegion)
        return -12;
    CBCGrades& g = *out.grades;
    for (int i = 0; i < kGradeLines; ++i)
        g.records[i] = CScanGrade{};
    for (int32_t& s : g.scanGrades)
        s = -1;
    g.overallGrade = -1;
    g.ansiValue = 0;
    // Start b, start a, end b, end a: of the description, or of a PDF417 code's first corner set
    // (whose corners run start a, across a, start b, across b).
    const bool pdf = symbology == BC_PDF417;
    auto frameOf = [](const CPackedPoint set[4], CPackedPoint f[4]) {
        f[0] = set[2];
        f[1] = set[0];
        f[2] = set[3];
        f[3] = set[1];
    };
    CPackedPoint first[4] = {desc.segment2.first, desc.segment1.first, desc.segment2.second,
                             desc.segment1.second};
    if (pdf)
        frameOf(out.pdfCorners[0], first);
    CPackedPoint c[4];
    if (const int r = MakeFrame(ctx, first, desc.readerValue, c, true); r != 0)
        return r;
    if (const int r = SampleLines(ctx, c, true); r != 0)
        return r;
    MeasureLines(g.records.get());
    if (pdf && pdfOption2 == 0) {
        // The second corner set's lines, each of the first ten records taking the worse of itself
        // and every second of them; then the lines to decode run from the start of the first set
        // to the end of the second.
        CPackedPoint second[4];
        frameOf(out.pdfCorners[1], second);
        if (const int r = MakeFrame(ctx, second, desc.readerValue, c, false); r != 0)
            return r;
        if (const int r = SampleLines(ctx, c, false); r != 0)
            return r;
        std::vector<CScanGrade> set(kGradeLines);
        MeasureLines(set.data());
        for (int k = 0; k < kGradeScans; ++k)
            g.records[k].MergeWorst(set[size_t(2 * k)]);
        // Built from the corners as given, not from c, because MakeFrame adds the quiet zone move
        // itself and would otherwise apply it twice.
        const CPackedPoint whole[4] = {first[0], first[1], second[2], second[3]};
        if (const int r = MakeFrame(ctx, whole, desc.readerValue, c, false); r != 0)
            return r;
        if (const int r = SampleLines(ctx, c, false); r != 0)
            return r;
    }
    // Decoding needs the levels measured above, and merging needs the decode grades, so these
    // steps cannot be swapped.
    DecodeLines(ctx, g);
    ReduceGroups(g, flags);
    Overall(g, &out.string);
    if (symbology == BC_PDF417)
        GradePdf(g, out.pdfCodewords, out.pdfUnusedCodewords);
    return 0;
}

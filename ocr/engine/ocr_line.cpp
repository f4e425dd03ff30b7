// The line stage of a pass: the text line among the accepted characters, the pitch and grid (fixed
// pitch) or the free columns (proportional), the re-search of the places left empty and the blanks.

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/ocr_read.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A null alarm means the caller set no limit, so the stage runs to its end.
bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

int32_t Round(double x) {
    return RoundToInt(x);
}

// Least squares with integer sums; slope 1000 when the columns do not vary.
void FitInt(const std::vector<int32_t>& x, const std::vector<int32_t>& y, float* slope, float* intercept) {
    // The sums stay in 64 bits, so the denominator is an exact integer and its test against zero
    // is exact. For x = 0, 1, 2 and y = 5, 15, 25 the sums are 3, 45, 5 and 65, which gives 60 / 6
    // = slope 10 and (45 - 30) / 3 = intercept 5.
    const int64_t n = int64_t(x.size());
    int64_t sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += int64_t(x[i]) * x[i];
        sxy += int64_t(x[i]) * y[i];
    }
    const int64_t den = n * sxx - sx * sx;
    const double s = den == 0 ? 1000.0 : double(n * sxy - sx * sy) / double(den);
    *slope = float(s);
    *intercept = n > 0 ? float((double(sy) - s * double(sx)) / double(n)) : 0.0f;
}

// k is a position in the accepted list, not a candidate index; the list holds indices into
// candidates.
const OcrCandidate& Cand(const OcrReader* rd, int32_t k) {
    return rd->candidates[rd->accepted[k]];
}

// Signed row distance from the candidate to the fitted line, positive when the line has the
// greater row at that column.
double Distance(const OcrReader* rd, const OcrCandidate& c) {
    return double(rd->slope) * c.col + rd->intercept - c.row;
}

// Keeps the pass's accepted characters for which keep(candidate) holds, in order.
template <class Keep> void Filter(OcrReader* rd, Keep keep) {
    // Compaction in place: kept never passes k, so an entry is read before it can be overwritten.
    // Starting at passStart leaves the entries of an earlier pass alone, which the choice between
    // the passes still needs.
    int32_t kept = rd->passStart;
    for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k)
        if (keep(Cand(rd, k)))
            rd->accepted[kept++] = rd->accepted[k];
    rd->acceptedCount = kept;
}

// Counts the current pass only; an earlier pass's characters sit in front of passStart.
int32_t PassCount(const OcrReader* rd) {
    return rd->acceptedCount - rd->passStart;
}

// Mirrors the pass's accepted characters into the line arrays, with lineAssign holding candidate
// indices. It has to be called again after a Filter, or the line would still list the characters
// that left.
void CopyLine(OcrReader* rd) {
    rd->lineLength = PassCount(rd);
    for (int32_t k = 0; k < rd->lineLength; ++k) {
        rd->lineRows[k] = Cand(rd, rd->passStart + k).row;
        rd->lineCols[k] = Cand(rd, rd->passStart + k).col;
        rd->lineAssign[k] = rd->accepted[rd->passStart + k];
    }
}

// Finds the text line by trying the line through each pair of strong characters and keeping the
// one whose near neighbours have the greatest score sum. Strays then count little, where a least
// squares fit over everything would be pulled towards them. Characters off the winning line leave
// the accepted list.
void RobustLine(OcrReader* rd) {
    const int32_t n = PassCount(rd);
    std::vector<int32_t> order(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k)
        order[size_t(k)] = rd->passStart + k;
    // The stable sort keeps characters of equal score in list order, so the same input picks the
    // same pairs.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return Cand(rd, a).score > Cand(rd, b).score; });
    // With 15 characters there are at most 105 pairs, each of them scored against the whole pass.
    if (order.size() > 15)
        order.resize(15);
    // fPP5 is the steepest slope in degrees. Zero sets a limit so high that even the slope 1000 of
    // a vertical pair passes; at 45 degrees the limit is about 1 row per column.
    const double largest = rd->fPP5 == 0 ? 1000000.0 : std::tan(double(rd->fPP5) * M_PI / 180.0);
    double bestSupport = 0, bestSlope = 0, bestIntercept = 0;
    bool found = false;
    for (size_t i = 0; i < order.size(); ++i) {
        for (size_t j = i + 1; j < order.size(); ++j) {
            const OcrCandidate& a = Cand(rd, order[i]);
            const OcrCandidate& b = Cand(rd, order[j]);
            const double slope = b.col == a.col ? 1000.0 : double(b.row - a.row) / double(b.col - a.col);
            // Written as a negated comparison so that a slope that is not a number is refused too.
            if (!(std::fabs(slope) < largest))
                continue;
            const double intercept = a.row - slope * a.col;
            double support = 0;
            for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k) {
                const OcrCandidate& c = Cand(rd, k);
                const double d = slope * c.col + intercept - c.row;
                // Both ends are exclusive: with lPP4 = 3 a character 2.9 rows away supports the
                // line and one 3 rows away does not.
                if (d > -rd->lPP4 && d < rd->lPP4)
                    support += c.score;
            }
            // Strictly greater, so among equal supports the pair tried first, which starts with
            // the stronger character, stays.
            if (support > 0 && (!found || support > bestSupport)) {
                found = true;
                bestSupport = support;
                bestSlope = slope;
                bestIntercept = intercept;
            }
        }
    }
    rd->slope = float(bestSlope);
    rd->intercept = float(bestIntercept);
    Filter(rd, [&](const OcrCandidate& c) {
        const double d = Distance(rd, c);
        return d > -rd->lPP4 && d < rd->lPP4;
    });
    CopyLine(rd);
}

// Refits the line by least squares over the characters still accepted, so it belongs after a
// filter has removed the strays. The skew takes the opposite sign of the slope because rows count
// downwards.
void FitRows(OcrReader* rd) {
    std::vector<int32_t> x, y;
    for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k) {
        x.push_back(Cand(rd, k).col);
        y.push_back(Cand(rd, k).row);
    }
    FitInt(x, y, &rd->slope, &rd->intercept);
    rd->skew = -rd->slope;
}

// Numbers the characters with grid places; characters off the grid leave. places[k] belongs to the
// pass's k-th character.
void PitchEstimate(OcrReader* rd, std::vector<int32_t>& places) {
    const int32_t n = PassCount(rd);
    // Lower limit for a gap, nine tenths of the width of node 0's overlap box. Two hits nearly on
    // top of each other would otherwise suggest a tiny pitch on which almost any column fits.
    const int32_t leastGap = int32_t(0.9 * (rd->nodes[0].overlap[3] - rd->nodes[0].overlap[1]));
    std::vector<float> gaps;
    // The gaps are taken between list neighbours, which relies on the accepted characters being
    // sorted by column beforehand.
    for (int32_t k = rd->passStart + 1; k < rd->acceptedCount; ++k) {
        const float g = float(MaxInt(Cand(rd, k).col - Cand(rd, k - 1).col, leastGap));
        if (std::find(gaps.begin(), gaps.end(), g) == gaps.end())
            gaps.push_back(g);
    }
    std::sort(gaps.begin(), gaps.end());
    if (gaps.size() > 5)
        gaps.resize(5);
    // A single character has no gap; the large stand-by pitch keeps the list from being empty
    // below.
    if (gaps.empty())
        gaps.push_back(1000.0f);
    // Gaps beyond twice the smallest more likely span missing characters than one pitch. Gaps 20,
    // 21, 40 and 60 give the limit 40, so 20, 21 and 40 are tried, and then the midpoints 20.5 and
    // 30.5.
    const float limit = float(Round(2.0 * gaps[0]));
    size_t j = 0;
    while (j < gaps.size() && gaps[j] <= limit)
        ++j;
    j = std::max<size_t>(j, 1);
    std::vector<float> pitches(gaps.begin(), gaps.begin() + ptrdiff_t(j));
    for (size_t i = 0; i + 1 < j; ++i)
        pitches.push_back((gaps[i] + gaps[i + 1]) / 2);

    double bestScore = -1, bestDeviation = 0, bestPitch = pitches[0], bestOffset = 0;
    std::vector<float> residuals(static_cast<size_t>(n)), sorted;
    for (const float p : pitches) {
        for (int32_t k = 0; k < n; ++k) {
            const double x = double(Cand(rd, rd->passStart + k).col) / p;
            // How far the column lies from the nearest multiple of the pitch, in pixels. Columns
            // 43, 63 and 83 at pitch 20 all give 3, which means they share one phase.
            residuals[size_t(k)] = float((x - Round(x)) * p);
        }
        sorted = residuals;
        std::sort(sorted.begin(), sorted.end());
        // The negated lower median of the residuals brings the common phase to zero, here -3, and
        // a few outliers hardly move it. The index is 0 for n = 1 and 1 for n = 4.
        const double offset = n > 0 ? -double(sorted[size_t((n + 1) / 2 - 1)]) : 0;
        double score = 0, deviation = 0;
        for (int32_t k = 0; k < n; ++k) {
            const double r = std::fabs(residuals[size_t(k)] + offset);
            if (r < rd->lPP4) {
                score += Cand(rd, rd->passStart + k).score;
                deviation += r;
            }
        }
        // The greatest score within tolerance wins; at equal scores the pitch with the smaller
        // total deviation does.
        if (score > bestScore || (score == bestScore && deviation < bestDeviation)) {
            bestScore = score;
            bestDeviation = deviation;
            bestPitch = p;
            bestOffset = offset;
        }
    }
    places.clear();
    int32_t kept = rd->passStart;
    for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k) {
        // With pitch 20 and offset -3, columns 43, 63 and 83 become places 2, 3 and 4. A character
        // more than a quarter pitch from its place is dropped from both lists together, because
        // the caller fits places against columns index by index.
        const double at = (Cand(rd, k).col + bestOffset) / bestPitch;
        const int32_t place = Round(at);
        if (std::fabs(place - at) > 0.25)
            continue;
        places.push_back(place);
        rd->accepted[kept++] = rd->accepted[k];
    }
    rd->acceptedCount = kept;
}

// The limits are inclusive on all four sides.
bool InBounds(const OcrReader* rd, int32_t row, int32_t col) {
    return row >= rd->leastRow && row <= rd->greatestRow && col >= rd->leastCol && col <= rd->greatestCol;
}

// Lays a place at each pitch step across the image, hands the accepted characters to their nearest
// places and leaves the others at -1 for ReSearch to fill. It needs pitch and firstColumn from the
// fit in HotSpot.
int BuildGrid(OcrReader* rd) {
    FitRows(rd);
    const double pitch = rd->pitch, first = rd->firstColumn;
    // A zero, negative or undefined pitch cannot number places and would break the divisions
    // below.
    if (!(pitch > 0))
        return kOcrShortLine;
    // First and last place whose column lies within 0 and stride - 1. With first 3, pitch 20 and
    // stride 100 they are 0 and 4, giving columns 3, 23, 43, 63 and 83.
    const int32_t from = CeilToInt(-first / pitch), to = FloorToInt((rd->stride - 1 - first) / pitch);
    rd->lineLength = 0;
    for (int32_t k = from; k <= to; ++k) {
        if (rd->lineLength >= kOcrMaxResults - 1)
            return kOcrTooManyCharacters;
        const double c = k * pitch + first;
        rd->lineRows[rd->lineLength] = Round(rd->slope * c + rd->intercept);
        rd->lineCols[rd->lineLength] = Round(c);
        rd->lineAssign[rd->lineLength] = -1;
        ++rd->lineLength;
    }
    for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k) {
        const OcrCandidate& c = Cand(rd, k);
        int32_t best = -1;
        int64_t bestD = 0;
        for (int32_t p = 0; p < rd->lineLength; ++p) {
            const int64_t dr = c.row - rd->lineRows[p], dc = c.col - rd->lineCols[p];
            const int64_t d = dr * dr + dc * dc;
            if (best < 0 || d < bestD) {
                best = p;
                bestD = d;
            }
        }
        // When two characters are nearest to the same place the later one replaces the earlier,
        // which then drops out of the accepted list rebuilt below.
        if (best >= 0)
            rd->lineAssign[best] = rd->accepted[k];
    }
    int32_t kept = 0;
    // Places outside the search limits go only after the assignment, so a character nearest to
    // such a place leaves with it and does not slide to a neighbouring place.
    for (int32_t p = 0; p < rd->lineLength; ++p) {
        if (!InBounds(rd, rd->lineRows[p], rd->lineCols[p]))
            continue;
        rd->lineRows[kept] = rd->lineRows[p];
        rd->lineCols[kept] = rd->lineCols[p];
        rd->lineAssign[kept] = rd->lineAssign[p];
        ++kept;
    }
    rd->lineLength = kept;
    // The pass's accepted list follows the line.
    rd->acceptedCount = rd->passStart;
    for (int32_t p = 0; p < rd->lineLength; ++p)
        if (rd->lineAssign[p] >= 0)
            rd->accepted[rd->acceptedCount++] = rd->lineAssign[p];
    // The length counts places, the empty ones included, so missing characters do not by
    // themselves make the line short.
    return rd->lineLength < rd->lPP6 ? kOcrShortLine : 0;
}

// For proportional text: finds the columns where an undetected character could still start, as
// positions on the fitted line for ReSearch to try.
void ColumnAnalysis(OcrReader* rd) {
    FitRows(rd);
    const int32_t stride = rd->stride;
    std::vector<uint8_t> isFree(size_t(stride), 1);
    for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k) {
        const OcrCandidate& c = Cand(rd, k);
        const OcrFontNode& n = rd->nodes[c.node];
        // The overlap box is clipped to the image, as it may reach past either side for a
        // character near the edge.
        for (int32_t x = MaxInt(c.col + n.overlap[1], 0); x <= MinInt(c.col + n.overlap[3], stride - 1); ++x)
            isFree[size_t(x)] = 0;
    }
    for (int32_t x = 0; x < stride;) {
        if (!isFree[size_t(x)]) {
            ++x;
            continue;
        }
        int32_t end = x;
        while (end + 1 < stride && isFree[size_t(end + 1)])
            ++end;
        // The last narrowest columns of each free run are taken out, since too little room is left
        // there for a character. A run 10..19 with narrowest 4 keeps 10..15, and a run of 4 or
        // fewer vanishes.
        for (int32_t y = MaxInt(end - rd->narrowest + 1, x); y <= end; ++y)
            isFree[size_t(y)] = 0;
        x = end + 1;
    }
    for (int32_t x = 0; x < stride; ++x)
        rd->columnFlags[x] = 0;
    for (int32_t x = 0; x < stride; ++x) {
        if (!isFree[size_t(x)])
            continue;
        for (int32_t ch = 0; ch < rd->charCount; ++ch) {
            // A free column is where a cell's left edge may stand, so the cell's left offset is
            // taken off to get the candidate's own column. The flags merge equal starts from
            // different characters.
            const int32_t start = x - rd->nodes[ch].cell[1];
            if (start >= 0 && start < stride)
                rd->columnFlags[start] = 1;
        }
    }
    rd->columnCount = 0;
    for (int32_t x = 0; x < stride; ++x) {
        if (!rd->columnFlags[x])
            continue;
        const int32_t row = Round(double(rd->slope) * x + rd->intercept);
        if (!InBounds(rd, row, x))
            continue;
        rd->columnRow[rd->columnCount] = row;
        rd->columnIndex[rd->columnCount] = x;
        ++rd->columnCount;
    }
}

// Settles the line in steps that each rely on the one before: robust line, least squares refit,
// then for fixed pitch the grid. A pass that falls below lPP6 characters on the way ends with
// kOcrShortLine, which ReadTheImage treats as an empty pass.
int HotSpot(OcrReader* rd) {
    RobustLine(rd);
    if (rd->lineLength < rd->lPP6)
        return kOcrShortLine;
    FitRows(rd);
    // The refit may have moved the line, so the row tolerance is applied again against the new
    // one.
    Filter(rd, [&](const OcrCandidate& c) {
        const double d = Distance(rd, c);
        return d > -rd->lPP4 && d < rd->lPP4;
    });
    CopyLine(rd);
    if (rd->pitchMode == 1) {
        std::vector<int32_t> places;
        PitchEstimate(rd, places);
        if (PassCount(rd) < rd->lPP6)
            return kOcrShortLine;
        std::vector<int32_t> cols;
        for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k)
            cols.push_back(Cand(rd, k).col);
        // Columns fitted over place numbers: the slope is the pitch and the intercept the column
        // of place 0. Places 2, 3, 4 with columns 43, 63, 83 give pitch 20 and first column 3.
        FitInt(places, cols, &rd->pitch, &rd->firstColumn);
        const double pitch = rd->pitch, first = rd->firstColumn;
        Filter(rd, [&](const OcrCandidate& c) {
            // Each character is tested against its nearest grid column, now with the tolerance
            // lPP5 in pixels instead of a share of the pitch.
            const int32_t k = pitch != 0 ? Round((c.col - first) / pitch) : 0;
            return std::abs(c.col - int32_t(k * pitch + first)) <= rd->lPP5;
        });
        CopyLine(rd);
    }
    if (PassCount(rd) < rd->lPP6)
        return kOcrShortLine;
    if (rd->pitchMode == 1)
        return BuildGrid(rd);
    ColumnAnalysis(rd);
    return 0;
}

// Positions (row, col) around a place inside [top..bottom] x [left..right].
void AddPositions(std::vector<int32_t>& out, const OcrReader* rd, int32_t row, int32_t col, int32_t rowTol,
                  int32_t colTol, const int32_t bounds[4]) {
    // Adds up to (2 * rowTol + 1) * (2 * colTol + 1) offsets into the padded image, row times
    // stride plus column. Bounds run top, left, bottom, right, and places lying close together can
    // add the same offset twice.
    for (int32_t r = row - rowTol; r <= row + rowTol; ++r)
        for (int32_t c = col - colTol; c <= col + colTol; ++c)
            if (r >= bounds[0] && r <= bounds[2] && c >= bounds[1] && c <= bounds[3])
                out.push_back(r * rd->stride + c);
}

// Runs the tree from one node over an explicit list of image addresses, where ReadAtSettings uses
// the root spans. Anchors multiply the list: each position is entered once per anchor, moved back
// by its offset.
int WalkPositions(OcrReader* rd, int32_t node, const std::vector<int32_t>& positions, const int32_t* anchors,
                  int32_t anchorCount, int32_t flags, CAlarm* cancel) {
    const size_t total = positions.size() * size_t(MaxInt(anchorCount, 1));
    uint8_t** list = nullptr;
    // At least one entry is requested, so an empty position list still gets a valid allocation.
    if (const int rc = EngineAllocOf(&list, total > 0 ? total : 1, rd->byteCounter, 0))
        return rc;
    int32_t count = 0;
    for (const int32_t p : positions) {
        if (anchorCount <= 0) {
            // The sum is done on integers because a position less its anchor offset may fall
            // outside the image, where pointer arithmetic would be undefined.
            list[count++] = reinterpret_cast<uint8_t*>(intptr_t(rd->image) + p);
            continue;
        }
        for (int32_t a = 0; a < anchorCount; ++a)
            list[count++] = reinterpret_cast<uint8_t*>(intptr_t(rd->image) + p - anchors[a]);
    }
    rd->walkNode = node;
    rd->walkOffset = 0;
    rd->walkFlags = flags;
    rd->walkError = 0;
    rd->activeList = list;
    rd->activeCount = count;
    rd->activeSpans = nullptr;
    const int rc = ProcessTree(rd, cancel);
    // The list is freed whether or not the walk succeeded, and the reader's pointer is cleared so
    // it does not outlive the memory.
    EngineFreeOf(&list);
    rd->activeList = nullptr;
    rd->activeCount = 0;
    return rc;
}

void SearchBounds(const OcrReader* rd, int32_t bounds[4]) {
    bounds[0] = rd->leastRow;
    bounds[1] = rd->leastCol;
    bounds[2] = rd->greatestRow;
    bounds[3] = rd->greatestCol;
}

// Looks again where the first search left gaps, lets the new candidates compete among themselves
// and merges the winners into the line. At the end the accepted list and the line arrays agree
// entry by entry, with blanks in the places still empty.
int ReSearch(OcrReader* rd, CAlarm* cancel) {
    int32_t bounds[4];
    SearchBounds(rd, bounds);
    const bool fixed = rd->pitchMode == 1;
    std::vector<int32_t> positions;
    if (fixed) {
        for (int32_t p = 0; p < rd->lineLength; ++p)
            if (rd->lineAssign[p] == -1)
                AddPositions(positions, rd, rd->lineRows[p], rd->lineCols[p], rd->lPP4, rd->lPP5, bounds);
    } else {
        // The column tolerance is 0 here because each possible start column is already listed on
        // its own.
        for (int32_t k = 0; k < rd->columnCount; ++k)
            AddPositions(positions, rd, rd->columnRow[k], rd->columnIndex[k], rd->lPP4, 0, bounds);
    }
    // Both counts are taken before the walks; they separate the first search's characters from
    // those found now.
    const int32_t before = rd->candidateCount;
    const int32_t acceptedBefore = rd->acceptedCount;
    if (const int rc = WalkPositions(rd, rd->nodeCount - 1, positions, rd->anchorOffsets,
                                     rd->anchorOffsetCount, kPassUnsorted | kPassCheckLine, cancel))
        return rc;
    for (int32_t ch = 0; ch < rd->charCount; ++ch) {
        // Characters marked this way get a walk of their own, starting at their node and without
        // anchor offsets.
        if (rd->nodes[ch].sharedAnchor != 1)
            continue;
        positions.clear();
        if (fixed) {
            for (int32_t p = 0; p < rd->lineLength; ++p)
                if (rd->lineAssign[p] == -1)
                    AddPositions(positions, rd, rd->lineRows[p], rd->lineCols[p], rd->lPP4, rd->lPP5,
                                 rd->nodes[0].window);
        } else {
            for (int32_t k = 0; k < rd->columnCount; ++k)
                AddPositions(positions, rd, rd->columnRow[k], rd->columnIndex[k], rd->lPP4, 0, bounds);
        }
        if (const int rc =
                WalkPositions(rd, ch, positions, nullptr, 0, kPassUnsorted | kPassAcceptAll, cancel))
            return rc;
    }
    // Moves the start of the competition past the first search's candidates, after both walks have
    // added theirs.
    rd->candidateStart = before;
    if (const int rc = Competition(rd))
        return rc;
    if (fixed) {
        for (int32_t k = acceptedBefore; k < rd->acceptedCount; ++k) {
            const OcrCandidate& c = Cand(rd, k);
            for (int32_t p = 0; p < rd->lineLength; ++p) {
                // A new character fills the first empty place within both tolerances and then
                // stops looking. A filled place no longer holds -1, so a later character cannot
                // take it.
                if (rd->lineAssign[p] == -1 && std::abs(rd->lineRows[p] - c.row) <= rd->lPP4 &&
                    std::abs(rd->lineCols[p] - c.col) <= rd->lPP5) {
                    rd->lineAssign[p] = rd->accepted[k];
                    break;
                }
            }
        }
    } else {
        // Rebuild the line by column: the first competition's characters, then the new ones that
        // stand on a start column's row, each before characters of equal column.
        std::vector<int32_t> line(rd->accepted + rd->passStart, rd->accepted + acceptedBefore);
        for (int32_t k = acceptedBefore; k < rd->acceptedCount; ++k) {
            const OcrCandidate& c = Cand(rd, k);
            bool onRow = false;
            for (int32_t j = 0; j < rd->columnCount && !onRow; ++j)
                onRow = std::abs(rd->columnRow[j] - c.row) <= rd->lPP4;
            if (!onRow)
                continue;
            // The search stops at the first column not smaller, which keeps the line sorted by
            // column.
            size_t at = 0;
            while (at < line.size() && rd->candidates[line[at]].col < c.col)
                ++at;
            line.insert(line.begin() + ptrdiff_t(at), rd->accepted[k]);
        }
        rd->lineLength = MinInt(int32_t(line.size()), kOcrMaxResults);
        for (int32_t p = 0; p < rd->lineLength; ++p) {
            rd->lineAssign[p] = line[size_t(p)];
            rd->lineRows[p] = rd->candidates[line[size_t(p)]].row;
            rd->lineCols[p] = rd->candidates[line[size_t(p)]].col;
        }
    }
    // Blanks for the empty places; the pass's accepted list becomes the line.
    for (int32_t p = 0; p < rd->lineLength; ++p) {
        // Only a fixed pitch line can still hold -1 here; the proportional line was rebuilt from
        // real candidates.
        if (rd->lineAssign[p] != -1)
            continue;
        int32_t index = 0;
        if (const int rc = AddBlankCandidate(rd, rd->lineRows[p], rd->lineCols[p], 0, &index))
            return rc;
        rd->lineAssign[p] = index;
    }
    // Winners that found no place in the line drop out of the accepted list here.
    rd->acceptedCount = rd->passStart;
    for (int32_t p = 0; p < rd->lineLength; ++p)
        rd->accepted[rd->acceptedCount++] = rd->lineAssign[p];
    return 0;
}

} // namespace

// A short line ends the stage before the second search, as there is no usable line to search
// along.
int LineStage(OcrReader* rd, CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::ReadAtSettings::HotSpot");
    CCpuTimingScope timing(statistic);
    if (const int rc = HotSpot(rd))
        return rc;
    if (Stopped(cancel))
        return kEngineStopped;
    return ReSearch(rd, cancel);
}

// Searches one node within the row and column tolerance around a place. The candidates it adds run
// from *first up to the new candidateCount, and are not put through a competition here.
int SearchAround(OcrReader* rd, int32_t node, int32_t row, int32_t col, int32_t flags, CAlarm* cancel,
                 int32_t* first) {
    std::vector<int32_t> positions;
    AddPositions(positions, rd, row, col, rd->lPP4, rd->lPP5, rd->nodes[0].window);
    *first = rd->candidateCount;
    return WalkPositions(rd, node, positions, nullptr, 0, flags, cancel);
}

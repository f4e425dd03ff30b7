// Fielding of a text line (the identifier the line must hold, aligned along its places), the
// checksum test and the checksum correction.

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/ocr_field_layout.h"
#include "ocr/engine/ocr_read.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// A null alarm means that the work runs without a stop test.
bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

} // namespace

// The expected identifier in terms of the font, plus the work data for fitting it to the current
// line. SetUpFielding fills the slots once; CreateRetList rebuilds the lists for a line, and
// FindBestValid sets start, found and chosen. A field of listed characters or classes gives one
// slot per place, a field of strings one slot for its whole length.
struct OcrFielding {
    struct Slot {
        int32_t length = 1;        // places an alternative covers
        std::vector<int32_t> alts; // alternatives, `length` font indexes each; -1 a blank
        int32_t Count() const { return int32_t(alts.size()) / length; }
        // Alternatives lie end to end: for "[AB|CD]" alts holds A, B, C, D, and At(1, 0) reads
        // entry 1 * 2 + 0, the C.
        int32_t At(int32_t alt, int32_t m) const { return alts[size_t(alt * length + m)]; }
    };
    int32_t totalLength = 0;
    std::vector<Slot> slots;
    // Work of a read, per line place.
    std::vector<std::vector<int32_t>> lists;
    // List sizes taken before the added blanks and the candidates from AppendRetList, so that a
    // lookup can be limited to what the pass itself found.
    std::vector<size_t> saved;
    // Candidate index per line place, -1 where the identifier does not reach.
    std::vector<int32_t> trial, chosen;
    // Line place of the identifier's first character; it is negative when the identifier begins
    // left of the line.
    int32_t start = 0;
    bool found = false;
};

namespace {

// The font index of a listed character: ' ' is a blank; otherwise the first font character with the
// code whose symbol-set mask shares a bit with the pair's.
int Resolve(const OcrReader* rd, const OcrFieldEntry& e, int32_t* index) {
    // A blank has no font character, so it is kept as -1 and compared with the node of blank
    // candidates.
    if (e.character == ' ') {
        *index = -1;
        return 0;
    }
    for (int32_t k = 0; k < rd->charCount; ++k) {
        if (rd->nodes[k].code == e.character && (rd->nodes[k].symbolSet & e.symbolSet) != 0) {
            *index = k;
            return 0;
        }
    }
    return kOcrFieldCharMissing;
}

// The candidate the line holds at a place. Places count from the line's start, while accepted is
// indexed from passStart.
int32_t Current(const OcrReader* rd, int32_t place) {
    return rd->accepted[rd->passStart + place];
}

int32_t NodeOf(const OcrReader* rd, int32_t cand) {
    return rd->candidates[cand].node;
}

// The first candidate of the character in the place's list, -1 when none.
int32_t InList(const OcrReader* rd, const OcrFielding& f, int32_t place, int32_t node,
               size_t limit = SIZE_MAX) {
    const std::vector<int32_t>& list = f.lists[size_t(place)];
    for (size_t i = 0; i < list.size() && i < limit; ++i)
        if (NodeOf(rd, list[i]) == node)
            return list[i];
    return -1;
}

// Searches the image for characters the identifier could have but the lists lack, and appends the
// best hit of each. With onlyAtStart it tries all alternatives at the start already found;
// otherwise it goes through every possible start and skips slots that are already served.
int AppendRetList(OcrReader* rd, bool onlyAtStart, CAlarm* cancel) {
    OcrFielding& f = *rd->fielding;
    const int32_t L = f.totalLength, n = rd->lineLength;
    // The identifier may overhang the line by up to two places at either end. With n = 10 and L =
    // 8 the starts run from -2 to 4; with L above n + 4 there are none.
    const int32_t firstStart = onlyAtStart ? f.start : -2, lastStart = onlyAtStart ? f.start : n - L + 2;
    for (int32_t s = firstStart; s <= lastStart; ++s) {
        int32_t pos = s;
        for (const OcrFielding::Slot& slot : f.slots) {
            if (!onlyAtStart) {
                // A slot one of whose alternatives the lists held before any append needs no search.
                bool present = false;
                for (int32_t a = 0; a < slot.Count() && !present; ++a) {
                    present = true;
                    for (int32_t m = 0; m < slot.length && present; ++m) {
                        const int32_t place = pos + m;
                        // Places beyond the line stay "present", so an overhanging slot is judged
                        // only by its part on the line.
                        if (place >= 0 && place < n)
                            present = InList(rd, f, place, slot.At(a, m), f.saved[size_t(place)]) >= 0;
                    }
                }
                if (present) {
                    pos += slot.length;
                    continue;
                }
            }
            for (int32_t a = 0; a < slot.Count(); ++a) {
                for (int32_t m = 0; m < slot.length; ++m) {
                    const int32_t place = pos + m, node = slot.At(a, m);
                    // Only a font character at a real place can be searched for. The list test
                    // also reuses a hit appended for an earlier start or alternative.
                    if (place < 0 || place >= n || node < 0 || InList(rd, f, place, node) >= 0)
                        continue;
                    if (Stopped(cancel))
                        return kEngineStopped;
                    int32_t first = 0;
                    if (const int rc =
                            SearchAround(rd, node, rd->lineRows[place], rd->lineCols[place],
                                         kPassUnsorted | kPassAcceptAll | kPassNoThreshold, cancel, &first))
                        return rc;
                    int32_t best = -1;
                    // Every candidate from first onwards gets the mark, but only the one with the
                    // lowest value joins the list. Values are better when lower, unlike the scores
                    // that FindBestValid adds up.
                    for (int32_t c = first; c < rd->candidateCount; ++c) {
                        rd->candidates[c].status |= kCandFieldFound;
                        if (best < 0 || rd->candidates[c].value < rd->candidates[best].value)
                            best = c;
                    }
                    if (best >= 0)
                        f.lists[size_t(place)].push_back(best);
                }
            }
            pos += slot.length;
        }
    }
    return 0;
}

// Gathers for each line place the candidates near it, one per character, and makes sure each list
// has a blank. *rc is written only when a blank is added, so the caller must set it to 0 first.
void CreateRetList(OcrReader* rd, int* rc) {
    OcrFielding& f = *rd->fielding;
    const int32_t n = rd->lineLength;
    f.lists.assign(size_t(n), {});
    f.saved.assign(size_t(n), 0);
    for (int32_t p = 0; p < n; ++p) {
        std::vector<int32_t>& list = f.lists[size_t(p)];
        for (int32_t c = rd->passCandidateStart; c < rd->candidateCount; ++c) {
            const OcrCandidate& cand = rd->candidates[c];
            // The distance limits are inclusive: with lPP4 = 2 and a place at row 100, rows 98 to
            // 102 qualify. One candidate may enter the lists of several places.
            if (std::abs(cand.row - rd->lineRows[p]) > rd->lPP4 ||
                std::abs(cand.col - rd->lineCols[p]) > rd->lPP5)
                continue;
            bool merged = false;
            for (int32_t& other : list) {
                if (NodeOf(rd, other) != cand.node)
                    continue;
                // A second candidate of the same character replaces the first only with a lower
                // value, so the list keeps one entry per character.
                if (cand.value < rd->candidates[other].value)
                    other = c;
                merged = true;
                break;
            }
            if (!merged)
                list.push_back(c);
        }
        f.saved[size_t(p)] = list.size();
    }
    // Runs after all lists are gathered, so that a blank added for one place is not collected for
    // its neighbour. ApplyFielding relies on these blanks to clear places outside the identifier.
    for (int32_t p = 0; p < n; ++p) {
        if (InList(rd, f, p, -1) >= 0)
            continue;
        int32_t index = 0;
        if ((*rc = AddBlankCandidate(rd, rd->lineRows[p], rd->lineCols[p], kCandReplaced, &index)) != 0)
            return;
        f.lists[size_t(p)].push_back(index);
    }
}

// Puts another candidate at a place and records in its status why, and whether it took over from a
// blank. accepted and lineAssign must change together; a candidate already in place is left
// unmarked.
void SetPlace(OcrReader* rd, int32_t place, int32_t cand, int32_t bits) {
    const int32_t current = Current(rd, place);
    if (cand == current)
        return;
    rd->candidates[cand].status |= bits | (NodeOf(rd, current) < 0 ? kCandWasBlank : 0);
    rd->accepted[rd->passStart + place] = cand;
    rd->lineAssign[place] = cand;
}

} // namespace

// Checks the whole layout first, then expands it into slots of font indexes. A layout without
// fields succeeds and creates no fielding object.
int SetUpFielding(OcrReader* rd, const OcrFieldLayout* layout, CAlarm* cancel) {
    if (layout->fieldCount == 0)
        return 0;
    if (layout->fieldCount < 0 || !layout->fields)
        return kOcrBadFieldLayout;
    int64_t sum = 0;
    for (int32_t i = 0; i < layout->fieldCount; ++i) {
        const OcrField& field = layout->fields[i];
        // Equality is meant: a listed type combined with class bits fails the mask test below.
        const bool listed = field.typeMask == kFieldStrings || field.typeMask == kFieldChars;
        if (field.length <= 0 || field.length > kOcrMaxResults)
            return kOcrBadFieldLayout;
        if (listed && (!field.list || field.listCount < 1))
            return kOcrBadFieldLayout;
        if (!listed && (field.typeMask & ~0x0f) != 0)
            return kOcrBadFieldLayout;
        sum += field.length;
    }
    // The declared total must match the fields: "[A..Z]*3[0..9|-]" has lengths 3 and 1, so 4.
    if (sum != layout->totalLength)
        return kOcrBadFieldLayout;
    auto* f = new (std::nothrow) OcrFielding;
    if (!f)
        return kEngineNoMemory;
    // The reader owns the object from here on, so the error returns below leave it for
    // FreeFielding to delete.
    rd->fielding = f;
    f->totalLength = layout->totalLength;
    for (int32_t i = 0; i < layout->fieldCount; ++i) {
        if (Stopped(cancel))
            return kEngineStopped;
        const OcrField& field = layout->fields[i];
        if (field.typeMask == kFieldChars) {
            // The limit is every font character plus a blank. Repeated entries count too.
            if (field.listCount > rd->charCount + 1)
                return kOcrFieldListTooLong;
            OcrFielding::Slot slot;
            for (int32_t k = 0; k < field.listCount; ++k) {
                int32_t index = 0;
                if (const int rc = Resolve(rd, field.list[k], &index))
                    return rc;
                slot.alts.push_back(index);
            }
            // A repeated field becomes separate slots, so each place picks its character on its
            // own.
            for (int32_t m = 0; m < field.length; ++m)
                f->slots.push_back(slot);
        } else if (field.typeMask == kFieldStrings) {
            OcrFielding::Slot slot;
            slot.length = field.length;
            // The entries of all strings are resolved in one run; the 64-bit product keeps
            // listCount * length from overflowing.
            for (int64_t k = 0; k < int64_t(field.listCount) * field.length; ++k) {
                int32_t index = 0;
                if (const int rc = Resolve(rd, field.list[k], &index))
                    return rc;
                slot.alts.push_back(index);
            }
            f->slots.push_back(slot);
        } else {
            OcrFielding::Slot slot;
            for (int32_t k = 0; k < rd->charCount; ++k)
                if (rd->nodes[k].classMask & field.typeMask)
                    slot.alts.push_back(k);
            // The blank needs its own bit, which kFieldAny lacks: ".." alone does not accept a
            // blank, "[..|]" does.
            if (field.typeMask & kFieldBlank)
                slot.alts.push_back(-1);
            for (int32_t m = 0; m < field.length; ++m)
                f->slots.push_back(slot);
        }
    }
    return 0;
}

void FreeFielding(OcrReader* rd) {
    delete rd->fielding;
    rd->fielding = nullptr;
}

// Gives 0 both without a fit and for a fit at the first place; a real start can also be negative.
int32_t FieldingStart(const OcrReader* rd) {
    return rd->fielding && rd->fielding->found ? rd->fielding->start : 0;
}

int32_t FieldingLength(const OcrReader* rd) {
    return rd->fielding ? rd->fielding->totalLength : 0;
}

// Tries every start and keeps the one whose slots have the highest score sum. It needs the lists
// from CreateRetList and reports through found, as the return value is always 0. The line itself
// is not changed.
int FindBestValid(OcrReader* rd) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::FindBestValid");
    CCpuTimingScope timing(statistic);
    OcrFielding& f = *rd->fielding;
    const int32_t L = f.totalLength, n = rd->lineLength;
    f.found = false;
    f.chosen.assign(size_t(n), -1);
    f.trial.assign(size_t(n), -1);
    double bestTotal = 0;
    for (int32_t s = -2; s <= n - L + 2; ++s) {
        double total = 0;
        bool ok = true;
        int32_t pos = s;
        std::fill(f.trial.begin(), f.trial.end(), -1);
        for (const OcrFielding::Slot& slot : f.slots) {
            bool done = false;
            // Exact: the line already holds the alternative.
            for (int32_t a = 0; a < slot.Count() && !done; ++a) {
                bool exact = true;
                double value = 0;
                for (int32_t m = 0; m < slot.length && exact; ++m) {
                    const int32_t place = pos + m;
                    // A place off the line matches anything and adds no score.
                    if (place < 0 || place >= n)
                        continue;
                    const int32_t cur = Current(rd, place);
                    exact = NodeOf(rd, cur) == slot.At(a, m);
                    value += rd->candidates[cur].score;
                }
                if (!exact)
                    continue;
                // The first alternative the line already holds is taken without looking at the
                // others, even if one of them would score higher.
                done = true;
                total += value;
                for (int32_t m = 0; m < slot.length; ++m)
                    if (pos + m >= 0 && pos + m < n)
                        f.trial[size_t(pos + m)] = Current(rd, pos + m);
            }
            if (!done) {
                int32_t bestAlt = -1;
                double bestValue = 0;
                for (int32_t a = 0; a < slot.Count(); ++a) {
                    bool all = true;
                    double value = 0;
                    for (int32_t m = 0; m < slot.length && all; ++m) {
                        const int32_t place = pos + m;
                        if (place < 0 || place >= n)
                            continue;
                        // An alternative counts only if every place it covers on the line has its
                        // character in the list. Scores of 0.9 and 0.8 give 1.7 and beat 0.95 and
                        // 0.7 with 1.65; on a tie the earlier alternative stays.
                        const int32_t c = InList(rd, f, place, slot.At(a, m));
                        all = c >= 0;
                        if (all)
                            value += rd->candidates[c].score;
                    }
                    if (all && (bestAlt < 0 || value > bestValue)) {
                        bestAlt = a;
                        bestValue = value;
                    }
                }
                // One slot without a possible alternative rules out the whole start.
                if (bestAlt < 0) {
                    ok = false;
                    break;
                }
                total += bestValue;
                for (int32_t m = 0; m < slot.length; ++m)
                    if (pos + m >= 0 && pos + m < n)
                        f.trial[size_t(pos + m)] = InList(rd, f, pos + m, slot.At(bestAlt, m));
            }
            pos += slot.length;
        }
        // The strict comparison keeps the leftmost start on a tie.
        if (ok && (!f.found || total > bestTotal)) {
            f.found = true;
            f.start = s;
            bestTotal = total;
            f.chosen = f.trial;
        }
    }
    return 0;
}

// Fits the line to the identifier using the candidates at hand, and searches the image for more
// only when no start fits. If there is still no fit, the line stays as it was and only a warning
// is raised, not an error.
int ApplyFielding(OcrReader* rd, CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::ApplyFielding");
    CCpuTimingScope timing(statistic);
    OcrFielding& f = *rd->fielding;
    int rc = 0;
    CreateRetList(rd, &rc);
    if (rc)
        return rc;
    FindBestValid(rd);
    if (!f.found) {
        if ((rc = AppendRetList(rd, false, cancel)) != 0)
            return rc;
        FindBestValid(rd);
    }
    if (!f.found) {
        rd->warnings |= kWarnFielding;
        return 0;
    }
    const int32_t s = f.start, L = f.totalLength, n = rd->lineLength;
    // With n = 4 and L = 4, a start of -1 cuts the identifier at the left, a start of 1 at the
    // right, since 4 < 1 + 4.
    if (s < 0)
        rd->warnings |= kWarnCutLeft;
    if (n < s + L)
        rd->warnings |= kWarnCutRight;
    for (int32_t p = 0; p < n; ++p) {
        // With n = 10, s = 2 and L = 6, places 0, 1, 8 and 9 turn blank, and 2 to 7 take the
        // chosen candidates.
        if (p < (s > 0 ? s : 0) || p >= (n < s + L ? n : s + L)) {
            const int32_t blank = InList(rd, f, p, -1);
            if (blank >= 0 && blank != Current(rd, p)) {
                rd->accepted[rd->passStart + p] = blank;
                rd->lineAssign[p] = blank;
            }
        } else if (f.chosen[size_t(p)] >= 0) {
            SetPlace(rd, p, f.chosen[size_t(p)], kCandReplaced);
        }
    }
    return 0;
}

// Rebuilds the result list first, so the test sees the line's latest candidates. A checksum result
// of 0 is a pass and clears an earlier warning; without a checksum function the warning is set.
void ChecksumTest(OcrReader* rd) {
    MakeResultList(rd, false);
    OcrCheckPair pairs[kOcrMaxResults];
    for (int32_t k = 0; k < rd->resultCount; ++k)
        pairs[k] = {rd->results[k].code, rd->results[k].symbolSet};
    if (rd->checksum && rd->checksum(rd->resultCount, pairs) == 0)
        rd->warnings &= ~kWarnChecksum;
    else
        rd->warnings |= kWarnChecksum;
}

// Exchanges slots for better-scoring alternatives at the start that ApplyFielding found. The
// choice goes by score alone; the checksum is tested once afterwards.
int ChecksumCorrection(OcrReader* rd, CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::ChecksumCorrection");
    CCpuTimingScope timing(statistic);
    OcrFielding* f = rd->fielding;
    // With neither end cut, the identifier lies wholly on the line, which is why the loop below
    // uses pos + m without range tests.
    if (!f || !f->found || (rd->warnings & (kWarnCutLeft | kWarnCutRight)))
        return 0;
    // Here the search covers all alternatives, including those of slots the line already
    // satisfies, since the accepted character may be the wrong one.
    if (const int rc = AppendRetList(rd, true, cancel))
        return rc;
    bool changed = false;
    int32_t pos = f->start;
    for (const OcrFielding::Slot& slot : f->slots) {
        double current = 0;
        for (int32_t m = 0; m < slot.length; ++m)
            current += rd->candidates[Current(rd, pos + m)].score;
        int32_t bestAlt = -1;
        // An alternative must beat the line's own score: 0.85 replaces 0.80, an equal score
        // changes nothing. What the line holds gets no preference here, unlike in FindBestValid.
        double bestValue = current;
        for (int32_t a = 0; a < slot.Count(); ++a) {
            bool all = true;
            double value = 0;
            for (int32_t m = 0; m < slot.length && all; ++m) {
                const int32_t c = InList(rd, *f, pos + m, slot.At(a, m));
                all = c >= 0;
                if (all)
                    value += rd->candidates[c].score;
            }
            if (all && value > bestValue) {
                bestAlt = a;
                bestValue = value;
            }
        }
        if (bestAlt >= 0) {
            for (int32_t m = 0; m < slot.length; ++m) {
                const int32_t c = InList(rd, *f, pos + m, slot.At(bestAlt, m));
                // Only places that differ are exchanged: going from "AB" to "AC" normally touches
                // the second one. The comparison is by candidate, so a place may also move to
                // another candidate of the same character.
                if (c != Current(rd, pos + m)) {
                    SetPlace(rd, pos + m, c, kCandCorrected);
                    changed = true;
                }
            }
        }
        pos += slot.length;
    }
    // Without an exchange the earlier checksum verdict still holds.
    if (changed)
        ChecksumTest(rd);
    return 0;
}

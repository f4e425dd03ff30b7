// Segmentation of the omni-font reader: columns are valued by their ink, the line is split
// into segments at wide gaps, and in each segment a search over candidate character cells
// picks the number of characters and their column boundaries with the lowest total cost.
// The boxes are then fitted to their ink vertically and horizontally.

#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/omnifont/ofo_timing.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kNoMemory = -64;
constexpr int kCancelled = -70;
constexpr int kNoPool = -78;
constexpr int32_t kCostWord = int32_t(offsetof(OfoCell, cost) / 4);
constexpr int32_t kEndWord = int32_t(offsetof(OfoCell, end) / 4);

OfoCell* Cell(OfoLink* link) {
    return reinterpret_cast<OfoCell*>(link);
}

// Counts r up until the next square passes v: 640 gives 25, since 625 fits and 676 does not. It
// runs only while the table is built, with v up to 32704, so the squares stay far from overflow.
int32_t IntegerSqrt(int32_t v) {
    int32_t r = 0;
    while ((r + 1) * (r + 1) <= v)
        ++r;
    return r;
}

struct ColumnWeights {
    int32_t t[512];
    ColumnWeights() {
        for (int32_t n = 0; n < 512; ++n)
            t[n] = IntegerSqrt(64 * n); // floor(8 * sqrt(n))
    }
};

} // namespace

int32_t OfoColumnWeight(int32_t n) {
    static const ColumnWeights weights;
    // Columns of more than 511 ink pixels (areas taller than 511 rows) weigh as 511.
    return weights.t[std::clamp(n, 0, 511)];
}

// Fills the column tables that the search prices cells with. A column with ink gets more than 5000
// and at most 10000, an empty one 4998 in a short gap and 0 in a long one. The search charges a
// column's value when no character covers it and 10000 minus the value when one does. So ink is
// cheaper inside a character, a long gap far cheaper outside, and a short gap nearly neutral at
// 4998 against 5002.
int COfoReaderIntensityThresholdingPrivate::ComputeLlo() {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::ComputeLlo");
    const int32_t w = areaWidth, h = areaHeight;
    const uint8_t* img = binary.As<uint8_t>();
    int32_t* n = inkCount.As<int32_t>();
    int32_t* v = columnValue.As<int32_t>();
    int32_t* e = emptyRun.As<int32_t>();
    int64_t* r = inkPrefix.As<int64_t>();
    int64_t* c = valuePrefix.As<int64_t>();
    int32_t most = 0;
    for (int32_t x = 0; x < w; ++x) {
        if (params->cancel && Cancelled())
            return kCancelled;
        int32_t count = 0;
        for (int32_t y = 0; y < h; ++y)
            count += img[size_t(y) * size_t(w) + size_t(x)] != 0;
        n[x] = count;
        most = std::max(most, count);
    }
    // With 10 ink pixels in the fullest column top is 25, d is 208 and base is 4800: that column
    // gets 10000, and one of 4 pixels, weight 16, gets 8128. The initial d and base remain only
    // when the area has no ink, and then no column uses them.
    const int32_t top = OfoColumnWeight(most);
    int32_t d = 4998, base = 5002;
    if (top > 1) {
        d = 4998 / (top - 1);
        base = 10000 - top * d;
    }
    for (int32_t x = 0; x < w;) {
        if (params->cancel && Cancelled())
            return kCancelled;
        if (n[x] != 0) {
            e[x++] = 0;
            continue;
        }
        int32_t end = x;
        while (end < w && n[end] == 0)
            ++end;
        for (int32_t i = x; i < end; ++i)
            e[i] = end - x;
        x = end;
    }
    for (int32_t x = 0; x < w; ++x) {
        if (n[x] != 0)
            v[x] = base + d * OfoColumnWeight(n[x]);
        else
            v[x] = e[x] > params->maxCharacterGap ? 0 : 4998;
    }
    if (Cancelled())
        return kCancelled;
    r[0] = c[0] = 0;
    for (int32_t x = 0; x < w; ++x) {
        r[x + 1] = r[x] + n[x];
        c[x + 1] = c[x] + v[x];
    }
    return Cancelled() ? kCancelled : 0;
}

int COfoReaderIntensityThresholdingPrivate::SplitSegments(int32_t* starts, int32_t* lengths, int32_t* count) {
    const OfoParams& p = *params;
    const int32_t w = areaWidth;
    const int32_t* n = inkCount.As<int32_t>();
    *count = 0;
    // The search applies the count limits per segment, so a limit on the line can hold only if the
    // line is one segment. For example, 200 columns give min(100, 255) = 100: a maximum of 20
    // keeps the line whole, while the default 255 allows splits.
    if (p.maxCharacterCount < std::min(w / 2, 255) || p.minCharacterCount > 0) {
        starts[0] = 0;
        lengths[0] = w;
        *count = 1;
        return 0;
    }
    const bool spacing = p.gapRegularityWeight || p.widthRegularityWeight || p.pitchRegularityWeight;
    // Regularity terms compare a character with those before it, and chains start anew in each
    // segment. With weights in use, only gaps of more than 8 times the limit may therefore break
    // the chain.
    const int32_t limit = spacing ? 8 * p.maxCharacterGap : p.maxCharacterGap;
    int32_t current = 0, splits = 0, x = 0;
    while (x < w && n[x] == 0)
        ++x;
    while (x < w) {
        while (x < w && n[x] != 0)
            ++x;
        int32_t k = 0;
        while (x < w && n[x] == 0) {
            ++x;
            ++k;
        }
        if (Cancelled())
            return kCancelled;
        const int32_t j = x;
        // A gap that reaches the end of the area needs no cut. At most 63 cuts leave the last of
        // the 64 slots for the remainder.
        if (j < w && k > limit && splits < kOfoSegmentLimit - 1) {
            const int32_t s = j - k / 2;
            // Segments need at least 4 columns, because BuildLcl sizes its pool from length / 4
            // and returns -78 when that is 0. The cut itself lies mid-gap: empty columns 40 to 45
            // give j = 46, k = 6 and s = 43.
            if (s > current + 3) {
                starts[*count] = current;
                lengths[*count] = s - current;
                ++*count;
                current = s;
                ++splits;
            }
        }
    }
    // A remainder under 4 columns joins the segment before it for the same reason; with none
    // before it, the area is too narrow and the count stays 0.
    if (w - current < 4) {
        if (*count > 0)
            lengths[*count - 1] = w - starts[*count - 1];
        return 0;
    }
    starts[*count] = current;
    lengths[*count] = w - current;
    ++*count;
    return 0;
}

// Collects the cells that could be characters, trying each start column with the permitted widths,
// and keeps the cheapest ones that the pool can hold, highest cost at the head. Cell columns are
// relative to a, the first column of the segment.
int COfoReaderIntensityThresholdingPrivate::BuildLcl(int32_t a, int32_t length) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::BuildLcl");
    const OfoParams& p = *params;
    const int32_t* n = inkCount.As<int32_t>();
    const int32_t* v = columnValue.As<int32_t>();
    const int64_t* r = inkPrefix.As<int64_t>();
    const int64_t* c = valuePrefix.As<int64_t>();
    const int32_t g = p.maxCharacterGap;
    // Gap columns: those of empty runs longer than the max character gap, as prefix counts.
    int32_t* gaps = gapPrefix.As<int32_t>();
    gaps[0] = 0;
    for (int32_t i = 0; i < length;) {
        if (n[a + i] != 0) {
            gaps[i + 1] = gaps[i];
            ++i;
            continue;
        }
        int32_t end = i;
        while (end < length && n[a + end] == 0)
            ++end;
        // Runs are measured within the segment, so half of a gap cut by SplitSegments may be too
        // short to count here, although its columns already have the value 0.
        const int32_t isGap = end - i > g ? 1 : 0;
        for (; i < end; ++i)
            gaps[i + 1] = gaps[i] + isGap;
    }
    // The pool bounds both memory and the work of the search: 100 columns give 25 x 4 = 100 cells,
    // or 250 when the maximum width is under a quarter of the area.
    const int64_t capacity =
        (p.maxCharacterWidth < areaWidth / 4) ? int64_t(length / 4) * 10 : int64_t(length / 4) * 4;
    candidates = OfoList{};
    candidateCount = 0;
    if (capacity <= 0 || capacity > INT32_MAX / int64_t(sizeof(OfoCell)) ||
        AllocateGrowOnlyMemory(cellPool, capacity * int64_t(sizeof(OfoCell))) != 0)
        return kNoPool;
    OfoList pool;
    if (ListBuildPool(int32_t(capacity), int32_t(sizeof(OfoCell)), cellPool.data, &pool) != 0)
        return kNoPool;
    int32_t worst = 0;
    OfoCell* lastInserted = nullptr;
    const int32_t minWidth = std::max(p.minCharacterWidth, 1);
    for (int32_t start = 0; start < length; ++start) {
        if (Cancelled())
            return kCancelled;
        const int32_t widest = std::min({p.maxCharacterWidth, length, length - start});
        for (int32_t w = minWidth; w <= widest; ++w) {
            // Too little ink skips this width only, since a wider cell can still gather enough.
            if (r[a + start + w] - r[a + start] < p.minCharacterMass)
                continue;
            const int32_t gapColumns = gaps[start + w] - gaps[start];
            // Both breaks end this start column, because each wider cell would contain the same
            // long gap.
            if (gapColumns > g) {
                if (gapColumns == w && w > g)
                    break;
                // Narrower cells from this start held no full window of g + 1 gap columns,
                // so only the newest window can be one.
                const int32_t from = start + w - g - 1;
                if (from >= start && gaps[start + w] - gaps[from] == g + 1)
                    break;
            }
            // Mean shortfall of the columns inside plus the value of those just outside. A mean of
            // 8000 with neighbours 0 and 4998 costs 2000 + 2499 = 4499, while a cell that cuts
            // through a stroke has inked neighbours and ranks worse. The result lies in 0 to
            // 20000, so it fits int32.
            int64_t cost = 10000 - (c[a + start + w] - c[a + start]) / w;
            const bool before = start > 0, after = start + w < length;
            if (before && after)
                cost += (int64_t(v[a + start - 1]) + v[a + start + w]) / 2;
            else if (before)
                cost += v[a + start - 1];
            else if (after)
                cost += v[a + start + w];
            OfoLink* link = nullptr;
            if (candidateCount < capacity) {
                ListPopHead(&link, &pool);
                ++candidateCount;
            } else {
                // The pool is used up: a cell no better than the worst one is dropped, otherwise
                // the head, which has the highest cost, gives its memory to the new cell.
                if (cost >= worst)
                    continue;
                ListPopHead(&link, &candidates);
                // The hint for the next insertion must not point to a node that has left the list.
                if (Cell(link) == lastInserted)
                    lastInserted = nullptr;
                worst = candidates.head ? Cell(candidates.head)->cost : 0;
            }
            OfoCell* cell = Cell(link);
            cell->start = start;
            cell->end = start + w;
            cell->cost = int32_t(cost);
            cell->back = nullptr;
            ListInsertSorted(&cell->link, lastInserted ? &lastInserted->link : nullptr, &candidates,
                             kCostWord);
            lastInserted = cell;
            worst = std::max(worst, int32_t(cost));
        }
    }
    return 0;
}

// Finds the cheapest chain of characters for one segment by dynamic programming. Level k holds,
// for each cell that can be the last of k characters, the best chain ending there, and the next
// level adds one character. A chain costs 10000 minus the value for each covered column and the
// value for each uncovered one, plus any regularity cost. The boxes written use columns of the
// whole area.
int COfoReaderIntensityThresholdingPrivate::SearchBestHorizontalBoundings(int32_t a, int32_t length,
                                                                          int32_t* found,
                                                                          OfoCharResult* results,
                                                                          int32_t capacity) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::SearchBestHorizontalBoundings");
    const OfoParams& p = *params;
    *found = 0;
    int result = BuildLcl(a, length);
    if (result != 0)
        return result;
    const int64_t* c = valuePrefix.As<int64_t>();
    auto C = [&](int32_t column) { return c[a + column]; };
    for (OfoCell* pool : levelPools)
        std::free(pool);
    levelPools.clear();

    // Level 0: single characters, ordered by descending end.
    OfoList level;
    int32_t levelCount = 0;
    OfoLink* previous = nullptr;
    for (OfoLink* link; (ListPopHead(&link, &candidates), link);) {
        OfoCell* cell = Cell(link);
        const int32_t w = cell->end - cell->start;
        // The cost changes meaning here: it is now the values of the columns left out before the
        // cell plus the shortfall inside it.
        cell->cost = int32_t(int64_t(10000) * w + (C(cell->start) - C(0)) - (C(cell->end) - C(cell->start)));
        cell->back = nullptr;
        ListInsertSorted(link, previous, &level, kEndWord);
        previous = link;
        ++levelCount;
    }
    constexpr int kLevels = 255;
    int64_t best[kLevels + 1];
    OfoCell* bestNode[kLevels + 1] = {};
    best[0] = C(length) - C(0);
    int32_t lastLevel = 0;
    const bool spacing = spacingPenalty != 0;
    for (int32_t k = 1; levelCount > 0 && k <= p.maxCharacterCount && k <= 254; ++k) {
        // Best cost of k characters: the chains of level k - 1 plus the ink left after them.
        best[k] = INT64_MAX;
        // Adding the values to the right of the last character turns the cost of a chain into a
        // cost for the whole segment, which makes chains of different lengths comparable with each
        // other and with best[0], the cost of reading nothing.
        for (OfoLink* q = level.tail; q; q = q->prev) {
            const int64_t total = Cell(q)->cost + C(length) - C(Cell(q)->end);
            if (total < best[k]) {
                best[k] = total;
                bestNode[k] = Cell(q);
            }
        }
        lastLevel = k;
        // Each cell yields at most one cell of the next level, so levelCount nodes are enough.
        // They must be new nodes, since back links keep pointing to the old ones.
        OfoCell* pool = static_cast<OfoCell*>(std::malloc(sizeof(OfoCell) * size_t(levelCount)));
        if (!pool)
            return kNoPool;
        levelPools.push_back(pool);
        OfoList free;
        if (ListBuildPool(levelCount, int32_t(sizeof(OfoCell)), pool, &free) != 0)
            return kNoPool;
        OfoList next;
        int32_t nextCount = 0, visited = 0;
        // The cells of this level serve both as chains to extend and as candidates for the next
        // character. No candidate is lost: a cell that can end k + 1 characters also ends k when
        // the first is dropped.
        for (OfoLink* pl = level.tail; pl; pl = pl->prev) {
            OfoCell* pc = Cell(pl);
            const int32_t limit = pc->start - p.minCharacterSpacing;
            OfoCell* winner = nullptr;
            int64_t winnerCost = INT64_MAX;
            // Ends increase from the tail, so the first end past the limit finishes the scan. With
            // a start of 20 and a spacing of 2, the previous character may end at 18 at most,
            // leaving columns 18 and 19 free.
            for (OfoLink* ql = level.tail; ql && Cell(ql)->end <= limit; ql = ql->prev) {
                if (++visited % 200 == 0 && Cancelled())
                    return kCancelled;
                OfoCell* q = Cell(ql);
                int64_t cost = C(pc->start) - C(q->end);
                if (spacing) {
                    const int64_t dw = int64_t(q->end - q->start) - (pc->end - pc->start);
                    int64_t dg = 0, dp = 0;
                    // An earlier gap and pitch exist only from the third character on; the second
                    // is compared by width alone.
                    if (q->back) {
                        const OfoCell* qq = q->back;
                        dg = int64_t(q->start - qq->end) - (pc->start - q->end);
                        const int64_t cq = (2 * int64_t(a) + q->start + q->end) / 2;
                        const int64_t cqq = (2 * int64_t(a) + qq->start + qq->end) / 2;
                        const int64_t cp = (2 * int64_t(a) + pc->start + pc->end) / 2;
                        const int64_t p1 = cq - cqq, p2 = cp - cq;
                        // The remainder makes multiples free: pitches 10 and 20 cost 0, so a
                        // skipped position is not punished, while 10 and 12 cost 2.
                        if (p1 > 0 && p2 > 0)
                            dp = p2 > p1 ? p2 % p1 : p1 % p2;
                    }
                    // Gap and width differences are added with their signs: with both weights on,
                    // a character 2 columns wider after a gap 2 columns narrower costs nothing.
                    // The weights only switch the terms here; their size acts through
                    // spacingPenalty, so 1 for gap and 3 for pitch charge 2000 per column to each.
                    const int64_t shape =
                        (p.gapRegularityWeight > 0 ? dg : 0) + (p.widthRegularityWeight > 0 ? dw : 0);
                    cost += ((shape < 0 ? -shape : shape) + (p.pitchRegularityWeight > 0 ? dp : 0)) *
                            spacingPenalty;
                }
                const int64_t total = cost + q->cost;
                if (total < winnerCost) {
                    winnerCost = total;
                    winner = q;
                }
            }
            if (!winner)
                continue;
            OfoLink* link;
            ListPopHead(&link, &free);
            OfoCell* copy = Cell(link);
            copy->start = pc->start;
            copy->end = pc->end;
            copy->back = winner;
            const int64_t chain =
                int64_t(10000) * (pc->end - pc->start) - (C(pc->end) - C(pc->start)) + winnerCost;
            copy->cost = int32_t(std::clamp<int64_t>(chain, INT32_MIN, INT32_MAX));
            // Pushing at the head while walking from the lowest end keeps the new level in
            // descending order without a sort, as the next round needs it.
            ListPushHead(link, &next);
            ++nextCount;
        }
        level = next;
        levelCount = nextCount;
    }
    // Fewer characters win ties.
    int32_t chosen = -1;
    // If the minimum count cannot be reached, only the longest level that exists is considered.
    for (int32_t k = std::min(p.minCharacterCount, lastLevel); k <= lastLevel; ++k) {
        if (k > 0 && !bestNode[k])
            continue;
        if (chosen < 0 || best[k] < best[chosen])
            chosen = k;
    }
    if (chosen <= 0)
        return 0;
    // Back links give the characters from last to first.
    const int32_t room = std::max(capacity, 0);
    // Without room for all characters the leftmost ones are kept; the walk still passes through
    // the others to reach them.
    const int32_t kept = std::min(chosen, room);
    OfoCell* cell = bestNode[chosen];
    for (int32_t j = chosen - 1; j >= 0 && cell; --j, cell = cell->back) {
        if (j >= kept)
            continue;
        OfoCharResult& box = results[j];
        box.left = a + cell->start;
        box.right = a + cell->end;
        box.top = 0;
        box.bottom = areaHeight;
    }
    *found = kept;
    return 0;
}

// Sets top and bottom of each box from the rows with ink in its columns. It looks at the whole
// area height each time, so a repeat after the columns have changed does not depend on the old
// rows. Removing a box moves the later ones up and lowers the count.
int COfoReaderIntensityThresholdingPrivate::FitBoxesVertically(int32_t* count, OfoCharResult* results) {
    const OfoParams& p = *params;
    const uint8_t* img = binary.As<uint8_t>();
    const int32_t w = areaWidth, h = areaHeight;
    auto rowInk = [&](const OfoCharResult& b, int32_t y) {
        int32_t ink = 0;
        for (int32_t x = b.left; x < b.right; ++x)
            ink += img[size_t(y) * size_t(w) + size_t(x)] != 0;
        return ink;
    };
    for (int32_t j = 0; j < *count;) {
        OfoCharResult& b = results[j];
        int32_t top = -1, bottom = -1;
        for (int32_t y = 0; y < h; ++y)
            if (rowInk(b, y)) {
                if (top < 0)
                    top = y;
                bottom = y + 1;
            }
        if (top < 0) {
            top = 0;
            bottom = h;
        }
        if (Cancelled())
            return kCancelled;
        // Short empty runs belong to the character; a longer one splits it, the longest part stays.
        int32_t bestTop = top, bestBottom = top, partTop = top;
        for (int32_t y = top; y < bottom;) {
            if (rowInk(b, y) != 0) {
                ++y;
                continue;
            }
            int32_t run = 0;
            while (y + run < bottom && rowInk(b, y + run) == 0)
                ++run;
            // With a limit of 1, ink in rows 2 to 4 and 8 to 20 makes parts of 3 and 13 rows, and
            // the box becomes 8 to 21, end exclusive. On equal length the upper part stays.
            if (run > p.maxVerticalGap) {
                if (y - partTop > bestBottom - bestTop) {
                    bestTop = partTop;
                    bestBottom = y;
                }
                partTop = y + run;
            }
            y += run;
        }
        if (bottom - partTop > bestBottom - bestTop) {
            bestTop = partTop;
            bestBottom = bottom;
        }
        top = bestTop;
        bottom = bestBottom;
        if (Cancelled())
            return kCancelled;
        const int32_t height = bottom - top;
        if (height < p.minCharacterHeight) {
            if (dropShortBoxes) {
                // After the move j stays as it is, because the next box now lies in this slot.
                std::memmove(&results[j], &results[j + 1], sizeof(OfoCharResult) * size_t(*count - j - 1));
                --*count;
                continue;
            }
            top = std::max(0, top - p.minCharacterHeight / 2);
            bottom = std::min(h, top + p.minCharacterHeight);
        } else if (height > p.maxCharacterHeight) {
            if (dropTallBoxes) {
                std::memmove(&results[j], &results[j + 1], sizeof(OfoCharResult) * size_t(*count - j - 1));
                --*count;
                continue;
            }
            // Cuts the surplus rows from the end with less ink, from the bottom on a tie: height
            // 34 with a maximum of 30 compares the first 4 rows with the last 4. Blank rows
            // exposed by the cut go as well.
            const int32_t x = height - p.maxCharacterHeight;
            int64_t inkTop = 0, inkBottom = 0;
            for (int32_t y = 0; y < x; ++y) {
                inkTop += rowInk(b, top + y);
                inkBottom += rowInk(b, bottom - 1 - y);
            }
            if (inkTop < inkBottom)
                top += x;
            else
                bottom -= x;
            while (top < bottom && rowInk(b, top) == 0)
                ++top;
            while (bottom > top && rowInk(b, bottom - 1) == 0)
                --bottom;
        }
        if (Cancelled())
            return kCancelled;
        b.top = top;
        b.bottom = bottom;
        ++j;
    }
    return 0;
}

// Shrinks each box to the columns with ink in its current rows, so FitBoxesVertically must have
// set these first. A true changed tells the caller to fit the rows again, since a different set of
// columns can have ink in different rows.
int COfoReaderIntensityThresholdingPrivate::FitBoxesHorizontally(int32_t* count, OfoCharResult* results,
                                                                 bool* changed) {
    const OfoParams& p = *params;
    const uint8_t* img = binary.As<uint8_t>();
    const int32_t w = areaWidth;
    *changed = false;
    for (int32_t j = 0; j < *count; ++j) {
        OfoCharResult& b = results[j];
        int32_t left = -1, right = -1;
        for (int32_t x = b.left; x < b.right; ++x)
            for (int32_t y = b.top; y < b.bottom; ++y)
                if (img[size_t(y) * size_t(w) + size_t(x)] == 255) {
                    if (left < 0)
                        left = x;
                    right = x + 1;
                    break;
                }
        if (left < 0)
            continue;
        const int32_t width = right - left;
        // The missing width returns to both sides in proportion to what was trimmed. Box 20 to 32
        // with ink 25 to 29 and a minimum of 10 has tl = 5 and tr = 3; 6 * 5 / 8 = 3 makes it 22
        // to 32. With the same ink the next round gives 22 to 32 again, so the repetition can end.
        if ((left != b.left || right != b.right) && width < p.minCharacterWidth) {
            const int64_t tl = left - b.left, tr = b.right - right;
            int64_t newLeft = left - (tl + tr > 0 ? (p.minCharacterWidth - width) * tl / (tl + tr) : 0);
            // The widened box stays inside the area.
            newLeft = std::clamp<int64_t>(newLeft, 0, std::max(0, w - p.minCharacterWidth));
            left = int32_t(newLeft);
            right = std::min(w, left + p.minCharacterWidth);
        }
        if (left != b.left || right != b.right)
            *changed = true;
        b.left = left;
        b.right = right;
    }
    return Cancelled() ? kCancelled : 0;
}

void COfoReaderIntensityThresholdingPrivate::AssignBoxThresholds(OfoCharResult& box) const {
    const int32_t blocks = BlocksInForce();
    int32_t block = 0;
    if (blocks >= 2) {
        const bool rows = processingFlags & 2;
        const int32_t size = (rows ? areaHeight : areaWidth) / blocks;
        const int32_t centre = rows ? (box.top + box.bottom) / 2 : (box.left + box.right) / 2;
        // The last block also takes the remainder of the division: 100 columns in 3 blocks give
        // size 33, and centre 99 would yield block 3 without the limit. Size 0 means fewer columns
        // or rows than blocks.
        block = size > 0 ? std::min(centre / size, blocks - 1) : blocks - 1;
    }
    box.low = blockLows[block];
    box.high = blockHighs[block];
}

// Runs the segmentation in a fixed order: column tables, then the split that reads the ink counts,
// then one search per segment, then the fits. Boxes come out from left to right because the
// segments are searched in that order.
int COfoReaderIntensityThresholdingPrivate::FindBoundingBoxes(int32_t* count, OfoCharResult* results,
                                                              int32_t capacity) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::FindBoundingBoxes");
    const OfoParams& p = *params;
    const int64_t w = areaWidth;
    *count = 0;
    if (AllocateGrowOnlyMemory(inkCount, w * 4) != 0 || AllocateGrowOnlyMemory(columnValue, w * 4) != 0 ||
        AllocateGrowOnlyMemory(emptyRun, w * 4) != 0 || AllocateGrowOnlyMemory(inkPrefix, (w + 1) * 8) != 0 ||
        AllocateGrowOnlyMemory(valuePrefix, (w + 1) * 8) != 0 ||
        AllocateGrowOnlyMemory(gapPrefix, (w + 1) * 4) != 0)
        return kNoMemory;
    int result = ComputeLlo();
    if (result != 0)
        return result;
    spacingPenalty = 500 * (p.gapRegularityWeight + p.widthRegularityWeight + p.pitchRegularityWeight);
    int32_t starts[kOfoSegmentLimit], lengths[kOfoSegmentLimit], segments = 0;
    if ((result = SplitSegments(starts, lengths, &segments)) != 0)
        return result;
    for (int32_t s = 0; s < segments; ++s) {
        int32_t found = 0;
        // Boxes beyond the caller's records or the 255 positions are dropped.
        result =
            SearchBestHorizontalBoundings(starts[s], lengths[s], &found, results + *count, capacity - *count);
        *count += found;
        if (result != 0)
            return result;
    }
    if (Cancelled())
        return kCancelled;
    // Each horizontal fit can only shrink a box to its ink or widen it once to the min width,
    // so the repetition settles; the bound keeps a pathological image from looping.
    for (int round = 0; round < 64; ++round) {
        if ((result = FitBoxesVertically(count, results)) != 0)
            return result;
        bool changed = false;
        if ((result = FitBoxesHorizontally(count, results, &changed)) != 0)
            return result;
        if (!changed)
            break;
    }
    // Comes last, since the centre of the final box decides its threshold block.
    for (int32_t j = 0; j < *count; ++j)
        AssignBoxThresholds(results[j]);
    return Cancelled() ? kCancelled : 0;
}

// The engine font-file reader. A font reaches here from a host file or from a client's upload, so
// every count is checked against the bytes that remain before anything is allocated, every child
// index must name an earlier node (the tree has no cycles and ends at the root) and every probe must
// lie in its node's cell (the walk then never reads outside the padded image): a font that breaks
// any of these is refused with -13.

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/ocr_alloc.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Expands to a function-level static, so the label is registered once, on the first pass, and to a
// scope object that times until the enclosing block ends. Both names are fixed, which means one
// use per block: a function that times an inner stage opens its own braces for it.
#define ENGINE_TIMED(label)                                                                                  \
    static CTimingStatistic* const engineStatistic = RegisterTimingStatistic(label);                         \
    CCpuTimingScope engineTiming(engineStatistic)

constexpr int kShort = kEngineFileFailed; // -13: short or inconsistent data
// Font geometry beyond this is no font: it keeps every scaled product inside 32 bits.
constexpr int32_t kMaxFontValue = 1 << 14;
// Smallest node record: code, four words, anchor, four further values, box and cell.
constexpr int64_t kMinNodeBytes = 1 + 4 * 4 + 2 * 4 + 4 * 4 + 4 * 4 + 4 * 4;
// A code byte and fourteen words, 57 bytes, with all lists empty. It bounds the record count by
// the bytes left before the table is allocated.
constexpr int64_t kMinBoxRecordBytes = 1 + 2 * 4 + 4 * 4 + 4 * 4 + 4 * 4;

// A null alarm means the caller cannot cancel, so the read then runs to its end.
bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Both ends are included: -16384 and 16384 pass.
bool InRange(int32_t v) {
    return v >= -kMaxFontValue && v <= kMaxFontValue;
}

// Folds any read failure into -13, so callers can pass the result straight on.
int ReadWords(EngineFile* file, int32_t* words, int32_t count) {
    return EngineReadI32s(file, words, count) == 0 ? 0 : kShort;
}

// Whether n more int32 values can be in the file.
bool Fits(const EngineFile* file, int64_t words) {
    return words >= 0 && words <= EngineFileRemaining(file) / 4;
}

// The in-memory flag wins over the path, which is then ignored. The two ways of opening fail with
// different codes, -10 for memory and -11 for a host file or a missing source, and RdScaleTest
// chooses its message by that difference.
int OpenSource(EngineFile** file, const char* path, const OcrTraceBlock* trace) {
    if (trace && (trace->flags & kTraceFontInMemory)) {
        if (!trace->fontData || trace->fontSize < 0)
            return kEngineRefLogFailed;
        return EngineFileOpenMemory(file, trace->fontData, trace->fontSize) == 0 ? 0 : kEngineNoMemory;
    }
    if (!path || !*path)
        return kEngineRefLogFailed;
    return EngineFileOpen(file, path, "rb") == 0 ? 0 : kEngineRefLogFailed;
}

// Reads the nodes in file order: code byte, four words, three child lists, fourteen words. An
// error returns at once without freeing; whatever was allocated by then stays attached to the
// reader.
int RdScript(OcrReader* rd, EngineFile* file) {
    ENGINE_TIMED("OCRAlloc::RdFontFile::RdScript");
    if (const int rc = EngineAllocOf(&rd->nodes, size_t(rd->nodeCount), rd->byteCounter))
        return rc;
    for (int32_t k = 0; k < rd->nodeCount; ++k) {
        OcrFontNode& node = rd->nodes[k];
        const int code = EngineReadByte(file);
        if (code < 0)
            return kShort;
        node.code = uint8_t(code);
        int32_t head[4];
        if (const int rc = ReadWords(file, head, 4))
            return rc;
        node.symbolSet = head[0];
        node.classMask = head[1];
        node.sharedAnchor = head[2];
        // The count is tested before it sizes anything. Each child takes three words in the file
        // and fourteen more close the record, so 5 children need 29 words, or 116 bytes, still
        // unread.
        const int32_t n = head[3];
        // Characters are leaves; a child count must fit what remains of the file.
        if (n < 0 || (n > 0 && k < rd->charCount) || !Fits(file, int64_t(n) * 3 + 14))
            return kShort;
        node.childCount = n;
        // Four arrays are allocated but only three are read: childOffsets is not in the file and
        // is filled by GetScript once the anchors are scaled.
        if (n > 0) {
            int32_t** lists[4] = {&node.children, &node.childListB, &node.childListC, &node.childOffsets};
            for (int32_t** list : lists)
                if (const int rc = EngineAllocOf(list, size_t(n), rd->byteCounter))
                    return rc;
            for (int32_t** list : {&node.children, &node.childListB, &node.childListC})
                if (const int rc = ReadWords(file, *list, n))
                    return rc;
            // A child lies below its parent in the array. GetScript depends on this: walking from
            // the last node down, it settles a node's own anchor before using it for the children.
            for (int32_t j = 0; j < n; ++j)
                if (node.children[j] < 0 || node.children[j] >= k)
                    return kShort;
        }
        // Words 0 and 1 are the anchor, 2 to 5 the further values, 6 to 9 the box and 10 to 13 the
        // cell. The copies below take their length from the node's fields, so a change to a
        // field's size must be matched here.
        int32_t rest[14];
        if (const int rc = ReadWords(file, rest, 14))
            return rc;
        node.fileAnchorRow = rest[0];
        node.fileAnchorCol = rest[1];
        std::memcpy(node.further, rest + 2, sizeof node.further);
        std::memcpy(node.box, rest + 6, sizeof node.box);
        std::memcpy(node.cell, rest + 10, sizeof node.cell);
        // Everything that gets scaled is held to the font range. Words 2 to 5 are skipped because
        // they are stored as read and take no part in the geometry here.
        for (int i = 0; i < 14; ++i)
            if (i < 2 || i >= 6)
                if (!InRange(rest[i]))
                    return kShort;
    }
    return 0;
}

// Offsets of the padded image must stay 32-bit values.
bool ToOffset(int64_t value, int32_t* out) {
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = int32_t(value);
    return true;
}

// Turns file units into pixels of the padded image and replaces box and cell in place. It may
// therefore run only once per read, after SetOverlap has used the file's cells and before
// ReadTests, which checks probes against the scaled ones.
int GetScript(OcrReader* rd) {
    ENGINE_TIMED("OCRRAlloc::RdFontFile::GetScript");
    const double rs = rd->fontRowScale, cs = rd->fontColScale;
    const int32_t stride = rd->stride;
    // A ceiling to start from; ReadFont lowers it afterwards from the characters' overlap boxes,
    // so that loop has to come after this call.
    rd->narrowest = 1000;
    OcrFontNode* nodes = rd->nodes;
    // The last node is the root. No node can name it as a child, so its anchor is set here as the
    // origin.
    nodes[rd->nodeCount - 1].anchorRow = 0;
    nodes[rd->nodeCount - 1].anchorCol = 0;
    for (int32_t k = rd->nodeCount - 1; k >= 0; --k) {
        OcrFontNode& node = nodes[k];
        for (int32_t j = 0; j < node.childCount; ++j) {
            OcrFontNode& child = nodes[node.children[j]];
            // Each anchor is rounded from its own file position and the offset is the difference
            // of two rounded anchors, so rounding errors do not add up down the tree. With a
            // stride of 100, a child 2 rows below and 3 columns left of its parent gets 2 * 100 -
            // 3 = 197.
            child.anchorRow = RoundToInt(rs * child.fileAnchorRow);
            child.anchorCol = RoundToInt(cs * child.fileAnchorCol);
            if (!ToOffset(int64_t(child.anchorRow - node.anchorRow) * stride +
                              (child.anchorCol - node.anchorCol),
                          &node.childOffsets[j]))
                return kShort;
        }
        // Rounding goes outwards so the scaled rectangle still covers the original: at scale 0.5,
        // rows -3 to 5 become -2 to 3.
        const int32_t box[4] = {FloorToInt(rs * node.box[0]), FloorToInt(cs * node.box[1]),
                                CeilToInt(rs * node.box[2]), CeilToInt(cs * node.box[3])};
        const int32_t cell[4] = {FloorToInt(rs * node.cell[0]), FloorToInt(cs * node.cell[1]),
                                 CeilToInt(rs * node.cell[2]), CeilToInt(cs * node.cell[3])};
        std::memcpy(node.box, box, sizeof box);
        std::memcpy(node.cell, cell, sizeof cell);
        // The window is the range of anchor positions at which the cell stays inside the padded
        // image and the box inside the real one. With topPad 10, a box top of -4 and a cell top of
        // -8, the first row is the greater of 8 and 14, so 14.
        node.window[0] = MaxInt(-cell[0], rd->topPad - box[0]);
        node.window[1] = MaxInt(-cell[1], rd->leftPad - box[1]);
        node.window[2] = MinInt(rd->lastRow - box[2], rd->paddedRows - cell[2] - 1);
        node.window[3] = MinInt(rd->lastCol - box[3], stride - cell[3] - 1);
        // The window's first and last corners are also kept as single offsets, row * stride +
        // column, the same form as the child offsets.
        if (!ToOffset(node.window[1] + int64_t(node.window[0]) * stride, &node.windowStart) ||
            !ToOffset(node.window[3] + int64_t(node.window[2]) * stride, &node.windowEnd))
            return kShort;
    }
    return 0;
}

// The overlap boxes come from the cells as the file gives them (before scaling), so they are
// computed while the file values are still at hand.
void SetOverlap(OcrReader* rd, OcrFontNode& node, const int32_t fileCell[4]) {
    const double rs = rd->fontRowScale, cs = rd->fontColScale;
    // The margins lPP2 (rows) and lPP3 (columns) are in file units and are added before scaling.
    // At scale 0.5, a cell top of -6 with a margin of 1 gives the floor of -3.5, which is -4.
    node.overlap[0] = FloorToInt(rs * (fileCell[0] - rd->lPP2));
    node.overlap[1] = FloorToInt(cs * (fileCell[1] - rd->lPP3));
    node.overlap[2] = CeilToInt(rs * (fileCell[2] + rd->lPP2));
    node.overlap[3] = CeilToInt(cs * (fileCell[3] + rd->lPP3));
}

// Prepares a test that compares two samples by counting pairs. The count's normal approximation
// has mean na * nb / 2 and the variance below; the alternative is a geometric distribution with
// mean m. For a count u, b + a * u + quadratic * (u - centre)^2 is the logarithm of the geometric
// probability over the normal density.
void CalcPara(const OcrReader* rd, OcrNodeTest& test) {
    // Held as doubles so that the product of two large counts cannot overflow 32 bits.
    const double na = test.count[0], nb = test.count[1];
    // With an empty list there are no pairs and the variance is 0, so the logarithm and the
    // division below would have no finite value. The greatest threshold and zero parameters stand
    // in.
    if (na == 0 || nb == 0) {
        test.threshold[0] = test.threshold[1] = INT32_MAX;
        test.a[0] = test.a[1] = test.b[0] = test.b[1] = 0;
        test.centre = test.quadratic = 0;
        return;
    }
    const double variance = na * nb * (na + nb + 1) / 12.0;
    const float p[2] = {rd->fPP0, rd->fPP2}, t[2] = {rd->fPP1, rd->fPP3};
    for (int i = 0; i < 2; ++i) {
        // For 4 and 4 probes and p = 0.0625, m is 1 and a is log(0.5), about -0.693. Both p and t
        // must be above 0 for the logarithms to be finite.
        const double m = na * nb * p[i];
        const double a = std::log(m / (m + 1));
        test.a[i] = float(a);
        // 0.9189386 is half the logarithm of 2 pi, the constant term of the normal density.
        test.b[i] = float(0.5 * std::log(variance) + 0.9189386 - std::log(m + 1));
        // A geometric count reaches u with probability (m / (m + 1))^u, so this is the greatest
        // whole u whose tail is still at least t. With a = -0.693 and t = 0.01, 6.64 is cut to 6.
        test.threshold[i] = FloorToInt(std::log(double(t[i])) / a);
    }
    test.centre = float(na * nb / 2);
    test.quadratic = float(1.0 / (2.0 * variance));
}

// The probe lists of every node are read first, then scaled, then the node tests' parameters are
// computed: each of the three steps runs once over all nodes, so that each records one CPU-time
// sample a font read rather than one a node (a thread CPU-time reading is a system call, and a font
// has hundreds of lists).
int ReadTests(OcrReader* rd, EngineFile* file, CAlarm* cancel) {
    ENGINE_TIMED("OCRAlloc::RdFontFile::GetProbeTest");
    // The zero fill matters: a node with an empty list keeps a null offsets pointer, and
    // EngineAllocOf refuses a pointer that already holds something.
    if (const int rc = EngineAllocOf(&rd->tests, size_t(rd->nodeCount), rd->byteCounter))
        return rc;
    // The file's row and column lists of each node's two probe lists, held until they are scaled.
    struct RawList {
        int32_t* rows = nullptr;
        int32_t* cols = nullptr;
    };
    // List 0 or 1 of node k sits at index k * 2 + list.
    std::vector<RawList> raw(size_t(rd->nodeCount) * 2);
    // RawList has no destructor, so the vector would drop its pointers without freeing them. From
    // here on, errors are therefore carried in rc to a shared release instead of returning from
    // inside the loops.
    auto release = [&] {
        for (RawList& list : raw) {
            EngineFreeOf(&list.rows);
            EngineFreeOf(&list.cols);
        }
    };
    int rc = 0;
    {
        ENGINE_TIMED("OCRAlloc::RdFontFile::RdProbeTest");
        for (int32_t k = 0; k < rd->nodeCount && rc == 0; ++k) {
            if (Stopped(cancel)) {
                rc = kEngineStopped;
                break;
            }
            OcrNodeTest& test = rd->tests[k];
            int32_t counts[2];
            if ((rc = ReadWords(file, counts, 2)) != 0)
                break;
            // The sum is taken in 64 bits because two valid counts can exceed 32 together. Each
            // probe has a row and a column: counts of 3 and 5 need 16 words.
            if (counts[0] < 0 || counts[1] < 0 || !Fits(file, 2 * (int64_t(counts[0]) + counts[1]))) {
                rc = kShort;
                break;
            }
            for (int list = 0; list < 2 && rc == 0; ++list) {
                const int32_t n = counts[list];
                test.count[list] = n;
                if (n == 0)
                    continue;
                RawList& held = raw[size_t(k) * 2 + size_t(list)];
                rc = EngineAllocOf(&test.offsets[list], size_t(n), rd->byteCounter);
                if (rc == 0)
                    rc = EngineAllocOf(&held.rows, size_t(n), rd->byteCounter);
                if (rc == 0)
                    rc = EngineAllocOf(&held.cols, size_t(n), rd->byteCounter);
                if (rc == 0)
                    rc = ReadWords(file, held.rows, n);
                if (rc == 0)
                    rc = ReadWords(file, held.cols, n);
            }
        }
    }
    if (rc != 0) {
        release();
        return rc;
    }
    {
        ENGINE_TIMED("OCRAlloc::RdFontFile::ScaleProbes");
        const double rs = rd->fontRowScale, cs = rd->fontColScale;
        for (int32_t k = 0; k < rd->nodeCount && rc == 0; ++k) {
            OcrNodeTest& test = rd->tests[k];
            const OcrFontNode& node = rd->nodes[k];
            for (int list = 0; list < 2 && rc == 0; ++list) {
                const RawList& held = raw[size_t(k) * 2 + size_t(list)];
                for (int32_t i = 0; i < test.count[list]; ++i) {
                    if (!InRange(held.rows[i]) || !InRange(held.cols[i])) {
                        rc = kShort;
                        break;
                    }
                    // The probe's absolute position is rounded first and the rounded anchor then
                    // taken off, so it lands on the pixel its file position maps to. At scale 0.6
                    // with anchor 4 (rounded to 2), a probe at 2 gives 3.6, so 4, less 2 = 2;
                    // scaling the 2 alone would give 1.
                    const int32_t r = RoundToInt(rs * (held.rows[i] + node.fileAnchorRow)) - node.anchorRow;
                    const int32_t c = RoundToInt(cs * (held.cols[i] + node.fileAnchorCol)) - node.anchorCol;
                    // A probe outside its node's cell could read outside the working image.
                    if (r < node.cell[0] || r > node.cell[2] || c < node.cell[1] || c > node.cell[3] ||
                        !ToOffset(int64_t(r) * rd->stride + c, &test.offsets[list][i])) {
                        rc = kShort;
                        break;
                    }
                }
            }
        }
    }
    // The raw lists go on success and on failure alike; the scaled offsets belong to the reader's
    // tests and stay.
    release();
    if (rc != 0)
        return rc;
    {
        ENGINE_TIMED("OCRAlloc::RdFontFile::CalcPara");
        for (int32_t k = 0; k < rd->nodeCount; ++k)
            CalcPara(rd, rd->tests[k]);
    }
    return 0;
}

// Reads one two-bit mask per character and resamples it to the scaled cell. The pixel value 2 acts
// as undecided: it fills the mask at first and marks places where source pixels disagree.
int GetCompTest(OcrReader* rd, EngineFile* file, int32_t fileRows, int32_t fileCols, CAlarm* cancel) {
    ENGINE_TIMED("OCRAlloc::RdFontFile::GetCompTest");
    const int32_t rowsOut = rd->cellHeight + 1, colsOut = rd->cellWidth + 1;
    // Four pixels a byte, each row padded to a whole byte: 5 columns take 2 bytes.
    const int32_t rowBytes = (fileCols + 3) / 4;
    // Checked in 64 bits for all characters together, before the masks or the source buffer are
    // allocated.
    if (int64_t(rowBytes) * fileRows * rd->charCount > EngineFileRemaining(file))
        return kShort;
    if (const int rc = EngineAllocOf(&rd->masks, size_t(rd->charCount), rd->byteCounter))
        return rc;
    const size_t plane = size_t(rowsOut) * size_t(colsOut);
    const double rs = rd->fontRowScale, cs = rd->fontColScale;
    std::vector<uint8_t> source(size_t(rowBytes) * size_t(fileRows));
    // Target span [from, to) of source index i along an axis of scale s and target size limit.
    auto span = [](double s, int32_t i, bool last, int32_t limit, int32_t& from, int32_t& to) {
        from = RoundToInt(s * i);
        to = RoundToInt(s * (i + 1));
        // When shrinking, a source pixel can round to an empty span and would vanish. It is
        // widened to the target pixel that holds more of it: at scale 0.3, index 6 covers 1.8 to
        // 2.1 and both ends round to 2; 0.2 of it lies before 2 and 0.1 after, so the span becomes
        // [1, 2).
        if (to == from) {
            const double startError = from - s * i, endError = s * (i + 1) - to;
            if (from <= s * i || endError > startError)
                ++to;
            else
                --from;
        }
        // The last source pixel is stretched to the edge, so rounding leaves no uncovered strip
        // there.
        if (last || to > limit)
            to = limit;
        from = MaxInt(from, 0);
    };
    // The spans depend on the axis alone: made once for every character's mask.
    std::vector<int32_t> rowSpan(size_t(fileRows) * 2), colSpan(size_t(fileCols) * 2);
    for (int32_t h = 0; h < fileRows; ++h)
        span(rs, h, h == fileRows - 1, rowsOut, rowSpan[size_t(h) * 2], rowSpan[size_t(h) * 2 + 1]);
    for (int32_t col = 0; col < fileCols; ++col)
        span(cs, col, col == fileCols - 1, colsOut, colSpan[size_t(col) * 2], colSpan[size_t(col) * 2 + 1]);
    // At the font's own scale every file pixel is one mask pixel (the rule below then writes each
    // pixel's value as it is): the rows are unpacked four pixels a byte.
    bool identity = fileRows == rowsOut && fileCols == colsOut;
    // Equal sizes alone do not prove a one-to-one mapping: a file height of 10 at scale 0.92 still
    // rounds up to 10, yet row 7 starts at 6.44, so 6. Hence each span is compared.
    for (int32_t h = 0; h < fileRows && identity; ++h)
        identity = rowSpan[size_t(h) * 2] == h && rowSpan[size_t(h) * 2 + 1] == h + 1;
    for (int32_t col = 0; col < fileCols && identity; ++col)
        identity = colSpan[size_t(col) * 2] == col && colSpan[size_t(col) * 2 + 1] == col + 1;
    for (int32_t ch = 0; ch < rd->charCount; ++ch) {
        if (Stopped(cancel))
            return kEngineStopped;
        uint8_t*& mask = rd->masks[ch];
        // Fill 0 skips clearing, since both paths below write the whole plane: the copy covers
        // each pixel and the other path begins with a memset.
        if (const int rc = EngineAllocOf(&mask, plane, rd->byteCounter, 0))
            return rc;
        if (EngineFileRead(source.data(), 1, source.size(), file) != 0)
            return kShort;
        if (identity) {
            for (int32_t h = 0; h < fileRows; ++h) {
                const uint8_t* line = source.data() + size_t(h) * size_t(rowBytes);
                uint8_t* out = mask + size_t(h) * size_t(colsOut);
                int32_t col = 0;
                for (; col + 4 <= fileCols; col += 4) {
                    // The lowest two bits are the leftmost pixel: 0xE4 unpacks to 0, 1, 2, 3.
                    const uint8_t packed = line[col / 4];
                    out[col] = packed & 3;
                    out[col + 1] = (packed >> 2) & 3;
                    out[col + 2] = (packed >> 4) & 3;
                    out[col + 3] = (packed >> 6) & 3;
                }
                for (; col < fileCols; ++col)
                    out[col] = (line[col / 4] >> (2 * (col % 4))) & 3;
            }
            continue;
        }
        std::memset(mask, 2, plane);
        for (int32_t h = 0; h < fileRows; ++h) {
            const int32_t r0 = rowSpan[size_t(h) * 2], r1 = rowSpan[size_t(h) * 2 + 1];
            const uint8_t* line = source.data() + size_t(h) * size_t(rowBytes);
            for (int32_t col = 0; col < fileCols; ++col) {
                const uint8_t v = (line[col / 4] >> (2 * (col % 4))) & 3;
                // An undecided source pixel must not reach the merge below, where it would wipe
                // out a value already placed.
                if (v == 2)
                    continue;
                const int32_t c0 = colSpan[size_t(col) * 2], c1 = colSpan[size_t(col) * 2 + 1];
                for (int32_t r = r0; r < r1; ++r)
                    for (int32_t c = c0; c < c1; ++c) {
                        uint8_t& target = mask[size_t(r) * size_t(colsOut) + size_t(c)];
                        // An undecided target takes v, an equal one keeps it and a different one
                        // falls back to 2. The outcome depends on file order: 1 then 0 gives 2,
                        // and a further 1 makes it 1 again.
                        target = (target == 2 || target == v) ? v : 2;
                    }
            }
        }
    }
    // Working planes of the same size as a mask, cleared to 0.
    for (uint8_t*& scratch : rd->scratchPlanes)
        if (const int rc = EngineAllocOf(&scratch, plane, rd->byteCounter))
            return rc;
    return 0;
}

// Needs the reader's scales and image size to be set already. The stages follow the file's layout
// and also feed each other, so their order is fixed.
int ReadFont(OcrReader* rd, EngineFile* file, CAlarm* cancel) {
    // Words 0 and 1 are the version, 2 the position of the box table (used by RdScaleTest, not
    // here), 3 the node count, 4 and 5 two character counts, 6 and 7 the least origin, 8 and 9 the
    // cell size, 10 to 13 the padding.
    int32_t w[15];
    if (ReadWords(file, w, 2) != 0)
        return kShort;
    if (w[0] != 3 || (w[1] != 1 && w[1] != 2))
        return kOcrFontVersion;
    rd->pitchMode = w[1] == 1 ? 1 : 0;
    if (ReadWords(file, w + 2, 4) != 0)
        return kShort;
    // Added in 64 bits, as two large counts could overflow. Characters occupy the first nodes, so
    // they cannot outnumber them; the node count in turn is limited by the 73 bytes a node takes
    // at least, for example 10 nodes in 730 bytes.
    const int64_t characters = int64_t(w[4]) + w[5];
    if (w[3] < 1 || w[4] < 0 || w[5] < 0 || characters < 1 || characters > w[3] ||
        int64_t(w[3]) > EngineFileRemaining(file) / kMinNodeBytes)
        return kShort;
    rd->nodeCount = w[3];
    rd->charCount = int32_t(characters);
    if (Stopped(cancel))
        return kEngineStopped;
    // Words 6 to 13, then word 14, which closes the fifteen-word header and has no use here.
    if (ReadWords(file, w + 6, 9) != 0)
        return kShort;
    // Cell size and padding must not be negative as well: the mask then has at least one row and
    // column, and padding can only enlarge the image.
    for (int i = 6; i <= 13; ++i)
        if (!InRange(w[i]) || (i >= 8 && w[i] < 0))
            return kShort;
    const double rs = rd->fontRowScale, cs = rd->fontColScale;
    rd->topPad = CeilToInt(rs * w[10]);
    rd->leftPad = CeilToInt(cs * w[11]);
    rd->bottomPad = CeilToInt(rs * w[12]);
    rd->rightPad = CeilToInt(cs * w[13]);
    const int64_t padded = int64_t(rd->topPad) + rd->imageRows + rd->bottomPad;
    const int64_t stride = int64_t(rd->leftPad) + rd->imageCols + rd->rightPad;
    // Bounds the pixel count so that the offset of any pixel in the padded image fits an int32
    // with room to spare.
    if (padded * stride > INT32_MAX / 2)
        return kOcrBadImageSize;
    rd->paddedRows = int32_t(padded);
    rd->stride = int32_t(stride);
    rd->lastRow = rd->topPad + rd->imageRows - 1;
    rd->lastCol = rd->leftPad + rd->imageCols - 1;
    rd->leastRow = -FloorToInt(rs * w[6]);
    rd->leastCol = -FloorToInt(cs * w[7]);
    rd->cellHeight = CeilToInt(rs * w[8]);
    rd->cellWidth = CeilToInt(cs * w[9]);
    // The last origin whose cell still fits: with 100 padded rows and a cell height of 20 it is
    // 79, and 79 + 20 = 99 is the last row.
    rd->greatestRow = rd->paddedRows - rd->cellHeight - 1;
    rd->greatestCol = rd->stride - rd->cellWidth - 1;
    if (rd->greatestRow <= 0 || rd->greatestCol <= 0)
        return kOcrNoOriginRoom;

    if (const int rc = RdScript(rd, file))
        return rc;
    // Has to precede GetScript, which overwrites the cells passed here.
    for (int32_t k = 0; k < rd->nodeCount; ++k)
        SetOverlap(rd, rd->nodes[k], rd->nodes[k].cell);
    if (const int rc = GetScript(rd))
        return rc;
    // Only the character nodes count, and the result never exceeds the 1000 set in GetScript.
    for (int32_t k = 0; k < rd->charCount; ++k)
        rd->narrowest = MinInt(rd->narrowest, rd->nodes[k].overlap[3] - rd->nodes[k].overlap[1]);
    if (Stopped(cancel))
        return kEngineStopped;
    if (const int rc = ReadTests(rd, file, cancel))
        return rc;
    if (Stopped(cancel))
        return kEngineStopped;
    // The header holds the cell's last index, not its size: a height of 20 means 21 mask rows.
    if (const int rc = GetCompTest(rd, file, w[8] + 1, w[9] + 1, cancel))
        return rc;
    // Catches an alarm that expired during the last stage.
    return Stopped(cancel) ? kEngineStopped : 0;
}

} // namespace

// Closes the file whatever the result. After a failure the reader keeps the blocks allocated so
// far, so its owner still has to release them.
int RdFontFile(OcrReader* reader, const char* path, const OcrTraceBlock* trace, CAlarm* cancel) {
    ENGINE_TIMED("OCRAlloc::RdFontFile");
    EngineFile* file = nullptr;
    if (const int rc = OpenSource(&file, path, trace))
        return rc;
    const int rc = ReadFont(reader, file, cancel);
    EngineFileClose(file);
    return rc;
}

// Walks count records, so count has to be set as soon as the records exist. A null table is
// skipped and the result is an empty table.
void FreeBoxTable(OcrBoxTable* table) {
    if (table->records)
        for (int32_t i = 0; i < table->count; ++i)
            for (int32_t*& list : table->records[i].lists)
                EngineFreeOf(&list);
    EngineFreeOf(&table->records);
    table->count = 0;
}

// Expects an empty table, because the allocation refuses a pointer already in use with -21. Any
// failure after the file is open leaves the table empty. The local context serves only to carry
// the caller's report to ReportErrorText.
int RdScaleTest(OcrBoxTable* table, const char* path, const OcrTraceBlock* trace, int32_t* byteCounter,
                EngineErrorReport* report) {
    ENGINE_TIMED("OCRAlloc::RdFontFile::RdScaleTest");
    EngineContext context;
    context.error = report;
    const bool inMemory = trace && (trace->flags & kTraceFontInMemory);
    // Tested ahead of OpenSource, which returns the same -11, so that a missing path gets its own
    // message.
    if (!inMemory && (!path || !*path)) {
        ReportErrorText(&context, kSeverityFatal, kEngineRefLogFailed, "No font file specified");
        return kEngineRefLogFailed;
    }
    EngineFile* file = nullptr;
    if (const int rc = OpenSource(&file, path, trace)) {
        if (rc == kEngineNoMemory)
            ReportErrorText(&context, kSeverityFatal, rc, "Tried to allocate %d bytes",
                            int(sizeof(EngineFile)));
        else
            ReportErrorText(&context, kSeverityFatal, rc, "Unable to open font file: %s", path ? path : "");
        return rc;
    }
    // Every exit after the open goes through here: the file is closed, and on an error the partly
    // filled table is freed.
    auto finish = [&](int rc) {
        EngineFileClose(file);
        if (rc != 0)
            FreeBoxTable(table);
        return rc;
    };
    int32_t w[3];
    if (ReadWords(file, w, 2))
        return finish(kShort);
    if (w[0] != 3 || (w[1] != 1 && w[1] != 2)) {
        ReportErrorText(&context, kSeverityFatal, kOcrFontVersion, "Font file version is %ld.%ld", long(w[0]),
                        long(w[1]));
        return finish(kOcrFontVersion);
    }
    int32_t count = 0;
    // Word 2 is the table's position from the start of the file; the record count stands there,
    // directly before the records.
    if (ReadWords(file, w + 2, 1) || EngineFileSeek(file, w[2], SEEK_SET) || ReadWords(file, &count, 1))
        return finish(kShort);
    if (count < 0 || count > EngineFileRemaining(file) / kMinBoxRecordBytes)
        return finish(kShort);
    if (count > 0) {
        if (const int rc = EngineAllocOf(&table->records, size_t(count), byteCounter)) {
            ReportErrorText(&context, kSeverityFatal, rc, "Tried to allocate %ld bytes",
                            long(sizeof(OcrBoxRecord)) * count);
            return finish(rc);
        }
    }
    // Set before the first record is read, so that an error halfway lets FreeBoxTable reach the
    // lists already allocated. Records not yet read are zero-filled and hold null lists.
    table->count = count;
    for (int32_t i = 0; i < count; ++i) {
        OcrBoxRecord& record = table->records[i];
        const int code = EngineReadByte(file);
        int32_t words[14];
        if (code < 0 || ReadWords(file, words, 14))
            return finish(kShort);
        record.code = uint8_t(code);
        record.symbolSet = words[0];
        record.classMask = words[1];
        std::memcpy(record.box, words + 2, sizeof record.box);
        std::memcpy(record.further, words + 6, sizeof record.further);
        std::memcpy(record.listCount, words + 10, sizeof record.listCount);
        // Each count serves two lists, hence the doubling: counts 3, 0, 5 and 1 need 18 words. The
        // sum is 64-bit and is checked before any of the eight lists is allocated.
        int64_t total = 0;
        for (int32_t n : record.listCount) {
            if (n < 0)
                return finish(kShort);
            total += 2 * int64_t(n);
        }
        if (!Fits(file, total))
            return finish(kShort);
        for (int l = 0; l < 8; ++l) {
            // Lists 0 and 1 share count 0, and so on up to 6 and 7 with count 3. A count of 0
            // leaves both pointers null.
            const int32_t n = record.listCount[l / 2];
            if (n == 0)
                continue;
            if (const int rc = EngineAllocOf(&record.lists[l], size_t(n), byteCounter)) {
                ReportErrorText(&context, kSeverityFatal, rc, "Tried to allocate %ld bytes", long(n) * 4);
                return finish(rc);
            }
            if (ReadWords(file, record.lists[l], n))
                return finish(kShort);
        }
    }
    return finish(0);
}

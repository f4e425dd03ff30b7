/*
 * Builds and combines pixel regions held as a table of rows that point into one shared block of
 * runs. Builders turn rectangles, polygons and ellipse chains into such a table. The set
 * operations read the old tables, fill a new one in Storage and pass it to Adopt, which frees the
 * old one last, so a failed allocation there leaves the region unchanged. Column regions run
 * through the same code on swapped axes: TableBounds swaps on the way in, Adopt on the way out.
 * rows[0].runs must stay the start of the block, since Free releases it through that pointer.
 */
#include "imaging/geometry/run_region.h"

#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/line_math.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Does not prove that memory ran out: CopyFrom and AssignRows also return it for an empty source,
// and FromSymmetricChain for a chain or extent without size.
constexpr int kNoMemory = -64;
// Returned for mixed orientations, for subtracting from an empty region, for AssignRows from
// itself and for a shift outside 0 to 15.
constexpr int kInvalid = -75;

int Min(int a, int b) {
    return a < b ? a : b;
}
int Max(int a, int b) {
    return a > b ? a : b;
}

// Low and high corners of the overlap; true only when it is wider and taller than one pixel.
bool BoundsOverlap(const CIntRect& a, const CIntRect& b, CIntRect& overlap) {
    overlap = CIntRect(Max(a.x0, b.x0), Max(a.y0, b.y0), Min(a.x1, b.x1), Min(a.y1, b.y1));
    return overlap.x0 < overlap.x1 && overlap.y0 < overlap.y1;
}

CIntRect BoundsUnion(const CIntRect& a, const CIntRect& b) {
    return CIntRect(Min(a.x0, b.x0), Min(a.y0, b.y0), Max(a.x1, b.x1), Max(a.y1, b.y1));
}

int CountRuns(const CRunRow* rows, int n) {
    int total = 0;
    for (int i = 0; i < n; ++i)
        total += rows[i].count;
    return total;
}

// Storage under construction: a row table and one run block that the rows fill in order.
struct Storage {
    // Both pointers own their arrays until released, so an early return frees them. On success the
    // block is released first and then stays reachable only through table[0].runs.
    std::unique_ptr<CRunRow[]> table;
    std::unique_ptr<CRun[]> block;
    int capacity = 0;

    bool Allocate(int n, int m) {
        if (n <= 0)
            return false;
        // A region may have rows but no runs; it still gets one slot, so the table has a real
        // block behind it.
        capacity = m > 0 ? m : 1;
        table.reset(new (std::nothrow) CRunRow[n]);
        block.reset(new (std::nothrow) CRun[capacity]);
        if (!table || !block)
            return false;
        // Every row starts empty at the head of the block, which gives table[0].runs the value
        // that Free depends on.
        for (int i = 0; i < n; ++i)
            table[i] = {block.get(), 0};
        return true;
    }
};

// Writes the rows of a region under construction with the append rule of the set operations:
// a slot with equal ends is free; an append whose start reaches the slot's right end replaces
// that right end (it is not widened to the larger of the two).
class RowWriter {
public:
    explicit RowWriter(Storage& s) : m_s(s) {}

    // Rows must be written in table order, each BeginRow closed by EndRow, because only EndRow
    // moves m_next past the runs just written.
    void BeginRow(CRunRow& row) {
        m_row = &row;
        m_cursor = m_next;
        row.runs = m_s.block.get() + m_next;
        // The block comes uninitialized, so the first slot is marked free by hand; otherwise
        // Append could extend a garbage run.
        if (m_cursor < m_s.capacity)
            m_s.block[m_cursor] = {0, 0};
    }
    void Append(int a, int b) {
        if (m_cursor >= m_s.capacity)
            return;
        CRun& cur = m_s.block[m_cursor];
        if (cur.x0 == cur.x1) {
            cur = {static_cast<int16_t>(a), static_cast<int16_t>(b)};
        } else if (cur.x1 >= a) {
            // Replacing lets a later cut shorten the last piece. For [0, 10] minus [2, 4] and [6,
            // 8], the first cut writes [0, 2] and [4, 10]; the second appends (0, 6), turning [4,
            // 10] into [4, 6], and then (8, 10) opens a new slot.
            cur.x1 = static_cast<int16_t>(b);
        } else if (m_cursor + 1 < m_s.capacity) {
            m_s.block[++m_cursor] = {static_cast<int16_t>(a), static_cast<int16_t>(b)};
        }
    }
    void EndRow() {
        int written = m_cursor - (m_row->runs - m_s.block.get()) + 1;
        // The last slot may still be free, either because nothing was appended or because the last
        // append had equal ends; it is not counted, and the next row reuses it.
        if (m_cursor < m_s.capacity && m_s.block[m_cursor].x0 == m_s.block[m_cursor].x1)
            --written;
        m_row->count = static_cast<int16_t>(written);
        m_next += written;
    }
    // Copies a row unchanged.
    void CopyRow(CRunRow& row, const CRunRow& src) {
        // Bypasses Append, so one-pixel runs survive here, while Append would treat them as free
        // slots.
        row.runs = m_s.block.get() + m_next;
        const int n = Min(src.count, m_s.capacity - m_next);
        if (n > 0)
            std::memcpy(row.runs, src.runs, n * sizeof(CRun));
        row.count = static_cast<int16_t>(n > 0 ? n : 0);
        m_next += row.count;
    }
    void EmptyRow(CRunRow& row) { row = {m_s.block.get() + m_next, 0}; }

private:
    // m_cursor is the slot being edited in the current row; m_next is the first slot after all
    // finished rows.
    Storage& m_s;
    CRunRow* m_row = nullptr;
    int m_cursor = 0;
    int m_next = 0;
};

// Even-odd fill entries of one row: collected unsorted, then paired.
struct EntryRow {
    // Points into the final run block, so sorting and pairing happen in place.
    CRun* entries;
    int count;
    int capacity;
};

int Sign(int v) {
    return (v > 0) - (v < 0);
}

// Swapping twice gives the original back, so the same helper converts in both directions.
CIntRect Transposed(const CIntRect& r) {
    return CIntRect(r.y0, r.x0, r.y1, r.x1);
}

} // namespace

// The first two tests remove runs that are apart or merely touch: [0, 5] and [5, 9] give 0. The
// later tests may therefore assume an overlap.
int RunRelation(const CRun& a, const CRun& b) {
    if (b.x0 >= a.x1)
        return 0;
    if (a.x0 >= b.x1)
        return 1;
    if (a.x0 < b.x0)
        return a.x1 <= b.x1 ? 2 : 4;
    // Reached when a does not start before b, equal starts included: a = [0, 10] with b = [0, 4]
    // gives 3, and two identical runs give 5.
    return a.x1 > b.x1 ? 3 : 5;
}

void CRunRegion::Free() {
    if (rows) {
        // One delete covers the runs of all rows, as the other rows only point into the same
        // block.
        delete[] rows[0].runs;
        delete[] rows;
        rows = nullptr;
    }
}

// Takes ownership of the table and its block. tableBounds is in the table's orientation, so byRows
// must already have its final value when this is called.
void CRunRegion::Adopt(CRunRow* table, const CIntRect& tableBounds) {
    Free();
    rows = table;
    bounds = byRows ? tableBounds : Transposed(tableBounds);
}

// Does not release an earlier table, so callers call Free first. Unlike Storage::Allocate it
// refuses m of zero. Without clear, rows after the first are uninitialized and the caller must
// fill them.
bool CRunRegion::RegionAllocate(int n, int m, bool clear) {
    if (n <= 0 || m <= 0)
        return false;
    CRunRow* table = new (std::nothrow) CRunRow[n];
    CRun* block = new (std::nothrow) CRun[m];
    if (!table || !block) {
        delete[] table;
        delete[] block;
        return false;
    }
    if (clear) {
        std::memset(static_cast<void*>(block), 0, m * sizeof(CRun));
        for (int i = 1; i < n; ++i)
            table[i] = {nullptr, 0};
    }
    table[0].runs = block;
    table[0].count = 0;
    rows = table;
    return true;
}

bool CRunRegion::FromRect(const CIntRect& r, bool byRows) {
    Free();
    this->byRows = byRows;
    // One table entry per row or column; the empty rectangle (0, 0, -1, -1) gives 0, and the
    // allocation below then refuses it.
    const int n = byRows ? r.y1 - r.y0 + 1 : r.x1 - r.x0 + 1;
    if (!RegionAllocate(n, n, false))
        return false;
    // In a column table the run holds a y range, although its fields are still called x0 and x1.
    const CRun run = byRows ? CRun{r.x0, r.x1} : CRun{r.y0, r.y1};
    for (int i = 0; i < n; ++i) {
        rows[i].runs = rows[0].runs + i;
        rows[i].runs[0] = run;
        rows[i].count = 1;
    }
    // Set directly rather than through Adopt, because r is already in image orientation.
    bounds = r;
    return true;
}

bool CRunRegion::FromPolygon(const CPolyline& polygon, bool byRows) {
    return FromPoints(polygon.points.get(), polygon.count, byRows);
}

// Walks the closed outline and records one horizontal span each time it leaves a row, then sorts
// and pairs the spans of each row. The region is emptied first, so any failure leaves it empty.
bool CRunRegion::FromPoints(const CPackedPoint* in, int n, bool byRows) {
    Free();
    this->byRows = byRows;
    if (!in || n <= 0)
        return false;
    // The column form is the row procedure on transposed points.
    std::vector<CPackedPoint> v(in, in + n);
    if (!byRows)
        for (auto& p : v)
            p = CPackedPoint(p.y, p.x);
    CIntRect box;
    GetPolylineBoundingRect(v.data(), n, box);
    const int nRows = box.y1 - box.y0 + 1;

    // Capacity: one entry per edge in each row it spans, two more in vertex 0's row.
    std::vector<int> offset(nRows + 1, 0);
    for (int i = 0; i < n; ++i) {
        const int a = v[i].y, b = v[(i + 1) % n].y;
        // Counts go one place further on, so that the running sum below turns offset[r] into the
        // start of row r and offset[nRows] into the total.
        for (int y = Min(a, b); y <= Max(a, b); ++y)
            ++offset[y - box.y0 + 1];
    }
    offset[v[0].y - box.y0 + 1] += 2;
    std::vector<EntryRow> entries(nRows);
    for (int r = 0; r < nRows; ++r)
        offset[r + 1] += offset[r];
    Storage s;
    if (!s.Allocate(nRows, offset[nRows]))
        return false;
    for (int r = 0; r < nRows; ++r)
        entries[r] = {s.block.get() + offset[r], 0, offset[r + 1] - offset[r]};
    bool overflow = false;
    // Appends a span to the row's own share of the block; the capacity check keeps it from
    // spilling into the next row's share.
    auto add = [&](int y, int lo, int hi) {
        EntryRow& e = entries[y - box.y0];
        if (e.count >= e.capacity) {
            overflow = true;
            return;
        }
        e.entries[e.count++] = {static_cast<int16_t>(lo), static_cast<int16_t>(hi)};
    };

    // Searches backwards from the closing edge for the last one that is not horizontal, so that
    // vertex 0 can be tested as a turning point like the others. It stays 0 when the whole outline
    // is horizontal.
    int lastSign = 0;
    for (int i = n - 1; i >= 0 && lastSign == 0; --i)
        lastSign = Sign(v[(i + 1) % n].y - v[i].y);
    // lo and hi hold the extent the outline has covered in the current row and not yet recorded; y
    // is that row.
    int lo = v[0].x, hi = v[0].x, y = v[0].y;
    for (int i = 0; i < n; ++i) {
        const CPackedPoint p = v[i], q = v[(i + 1) % n];
        const int dx = q.x - p.x, dy = q.y - p.y;
        if (dy != 0 && Sign(dy) != lastSign) {
            // A turning point in y closes its own span.
            add(p.y, p.x, p.x);
            lastSign = Sign(dy);
        }
        if (dy == 0) {
            // A horizontal edge only widens the pending extent; the next edge that leaves the row
            // records it.
            lo = Min(lo, q.x);
            hi = Max(hi, q.x);
            continue;
        }
        const int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
        const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
        const bool steep = ady >= adx;
        const int major = steep ? ady : adx, minor = steep ? adx : ady;
        // The extra 1 for upward edges breaks ties so that an edge covers the same pixels in
        // either direction: (0, 0) to (2, 1) and back both pass through (1, 0).
        int e = major - 2 * minor - (dy < 0 ? 1 : 0);
        int x = p.x;
        y = p.y;
        for (int k = 0; k < major; ++k) {
            const bool diagonal = e < 0;
            e += diagonal ? 2 * (major - minor) : -2 * minor;
            if (steep) {
                add(y, Min(lo, x), Max(hi, x));
                if (diagonal)
                    x += sx;
                y += sy;
                lo = hi = x;
            } else if (diagonal) {
                add(y, Min(lo, x), Max(hi, x));
                x += sx;
                y += sy;
                lo = hi = x;
            } else {
                // A flat step stays in the row, so nothing is recorded until the diagonal step,
                // whose span from lo or hi to x covers the whole stretch.
                x += sx;
            }
        }
        lo = Min(lo, q.x);
        hi = Max(hi, q.x);
    }
    // The walk ends in vertex 0's row with an extent still pending. Recording it twice leaves the
    // parity of that row unchanged, and a polygon of one point or one horizontal line still gets
    // its single span.
    add(y, lo, hi);
    add(y, lo, hi);
    if (overflow)
        return false;

    // Sort each row's entries by left end, pair them and merge touching spans.
    for (int r = 0; r < nRows; ++r) {
        EntryRow& row = entries[r];
        // Insertion sort, in place.
        for (int i = 1; i < row.count; ++i) {
            const CRun t = row.entries[i];
            int j = i - 1;
            for (; j >= 0 && row.entries[j].x0 > t.x0; --j)
                row.entries[j + 1] = row.entries[j];
            row.entries[j + 1] = t;
        }
        int kept = 0;
        for (int i = 0; i < row.count; i += 2) {
            CRun span = row.entries[i];
            if (i + 1 < row.count && row.entries[i + 1].x1 > span.x1)
                span.x1 = row.entries[i + 1].x1;
            // Builders read runs inclusively, so neighbours join as well: [2, 4] and [5, 7] become
            // [2, 7].
            if (kept > 0 && span.x0 <= row.entries[kept - 1].x1 + 1) {
                if (span.x1 > row.entries[kept - 1].x1)
                    row.entries[kept - 1].x1 = span.x1;
            } else {
                row.entries[kept++] = span;
            }
        }
        // Merging leaves unused slots between rows, so readers must go through each row's pointer
        // and not assume that the runs of successive rows are adjacent.
        s.table[r] = {row.entries, static_cast<int16_t>(kept)};
    }
    s.block.release();
    rows = s.table.release();
    bounds = byRows ? box : CIntRect(box.y0, box.x0, box.y1, box.x1);
    return true;
}

bool CRunRegion::Contains(int x, int y) const {
    // The bounds test also keeps the table index in range. rows is checked first because bounds
    // can outlive the storage after Free.
    if (!rows || y < bounds.y0 || y > bounds.y1 || x < bounds.x0 || x > bounds.x1)
        return false;
    const int line = byRows ? y - bounds.y0 : x - bounds.x0, at = byRows ? x : y;
    const CRunRow& row = rows[line];
    for (int i = 0; i < row.count; ++i)
        if (row.runs[i].x0 <= at && at <= row.runs[i].x1)
            return true;
    return false;
}

int CRunRegion::ClipToRect(const CIntRect& imageRect) {
    if (!rows)
        return 0;
    const CIntRect tb = TableBounds(), rect = byRows ? imageRect : Transposed(imageRect);
    CIntRect o;
    if (!BoundsOverlap(tb, rect, o)) {
        Free();
        bounds = CIntRect();
        return 0;
    }
    // The new table covers just the shared rows; first is the old index of the first of them.
    const int first = o.y0 - tb.y0, n = o.y1 - o.y0 + 1;
    Storage s;
    if (!s.Allocate(n, CountRuns(rows + first, n)))
        return kNoMemory;
    CRun* out = s.block.get();
    for (int r = 0; r < n; ++r) {
        const CRunRow& src = rows[first + r];
        s.table[r].runs = out;
        int k = 0;
        for (int i = 0; i < src.count; ++i) {
            const CRun& run = src.runs[i];
            // For a rectangle with x from 0 to 10, a run [10, 15] is dropped although it shares
            // column 10. A one-pixel run is kept strictly inside and dropped on either border
            // column.
            if (run.x1 > rect.x0 && run.x0 < rect.x1)
                out[k++] = {static_cast<int16_t>(Max(run.x0, rect.x0)),
                            static_cast<int16_t>(Min(run.x1, rect.x1))};
        }
        s.table[r].count = static_cast<int16_t>(k);
        out += k;
    }
    s.block.release();
    Adopt(s.table.release(), o);
    return 0;
}

int CRunRegion::Intersect(const CRunRegion& other) {
    // An empty operand empties the result before orientation is compared, so this case succeeds
    // even for mixed orientations.
    if (!rows || !other.rows) {
        Free();
        return 0;
    }
    if (byRows != other.byRows)
        return kInvalid;
    const CIntRect tb = TableBounds(), ob = other.TableBounds();
    CIntRect o;
    if (!BoundsOverlap(tb, ob, o)) {
        Free();
        bounds = CIntRect();
        return 0;
    }
    // fa and fb are the indices of the first shared row in each table.
    const int n = o.y1 - o.y0 + 1, fa = o.y0 - tb.y0, fb = o.y0 - ob.y0;
    Storage s;
    if (!s.Allocate(n, CountRuns(rows + fa, n) + CountRuns(other.rows + fb, n)))
        return kNoMemory;
    CRun* out = s.block.get();
    for (int r = 0; r < n; ++r) {
        const CRunRow &ra = rows[fa + r], &rb = other.rows[fb + r];
        s.table[r].runs = out;
        int k = 0, i = 0, j = 0;
        while (i < ra.count && j < rb.count) {
            const CRun &A = ra.runs[i], &B = rb.runs[j];
            if (B.x0 < A.x1 && A.x0 < B.x1) {
                out[k++] = {static_cast<int16_t>(Max(A.x0, B.x0)), static_cast<int16_t>(Min(A.x1, B.x1))};
                // The run that ends first can meet nothing further and is passed; equal ends pass
                // both. [0, 10] with [2, 4] and [6, 12] gives [2, 4], then [6, 10].
                const bool advA = A.x1 <= B.x1, advB = B.x1 <= A.x1;
                i += advA;
                j += advB;
            } else if (A.x1 <= B.x0) {
                ++i;
            } else {
                ++j;
            }
        }
        s.table[r].count = static_cast<int16_t>(k);
        out += k;
    }
    s.block.release();
    Adopt(s.table.release(), o);
    return 0;
}

int CRunRegion::Subtract(const CRunRegion& other) {
    if (!other.rows)
        return 0;
    if (!rows)
        return kInvalid;
    if (byRows != other.byRows)
        return kInvalid;
    const CIntRect tb = TableBounds(), ob = other.TableBounds();
    CIntRect o;
    if (!BoundsOverlap(tb, ob, o))
        return 0;
    const int n = tb.y1 - tb.y0 + 1, no = o.y1 - o.y0 + 1;
    const int fa = o.y0 - tb.y0, fb = o.y0 - ob.y0;
    Storage s;
    // A cut can split a run in two, so each run of other may add one to the total.
    if (!s.Allocate(n, CountRuns(rows, n) + CountRuns(other.rows + fb, no) + 1))
        return kNoMemory;
    RowWriter w(s);
    for (int r = 0; r < n; ++r) {
        // Rows that other does not reach keep their runs exactly.
        if (r < fa || r >= fa + no) {
            w.CopyRow(s.table[r], rows[r]);
            continue;
        }
        const CRunRow &ra = rows[r], &rb = other.rows[fb + r - fa];
        w.BeginRow(s.table[r]);
        int i = 0, j = 0;
        while (i < ra.count && j < rb.count) {
            const CRun &A = ra.runs[i], &B = rb.runs[j];
            switch (RunRelation(A, B)) {
            case 0:
                w.Append(A.x0, A.x1);
                break;
            case 1:
                // While B has more runs, one of them may still cut A, so A is written whole only
                // after the last.
                if (j == rb.count - 1)
                    w.Append(A.x0, A.x1);
                break;
            case 2:
                w.Append(A.x0, B.x0);
                break;
            case 4:
                w.Append(A.x0, B.x0);
                w.Append(B.x1, A.x1);
                break;
            case 3:
                w.Append(B.x1, A.x1);
                break;
            default:
                break;
            }
            const bool advB = B.x1 <= A.x1, advA = A.x1 <= B.x1;
            j += advB;
            i += advA;
        }
        // The first run left may already be partly written. Appending it again only sets the last
        // piece's right end to A's own end, so [4, 10] left from [0, 10] stays [4, 10].
        for (; i < ra.count; ++i)
            w.Append(ra.runs[i].x0, ra.runs[i].x1);
        w.EndRow();
    }
    s.block.release();
    // The bounds stay as they were, even when border rows have become empty.
    Adopt(s.table.release(), tb);
    return 0;
}

int CRunRegion::Combine(const CRunRegion& other, int mode) {
    if (!other.rows)
        return 0;
    // An empty region also takes over the orientation of other, so no orientation check is needed
    // before this.
    if (!rows)
        return CopyFrom(other);
    if (byRows != other.byRows)
        return kInvalid;
    const CIntRect tb = TableBounds(), ob = other.TableBounds();
    const CIntRect u = BoundsUnion(tb, ob);
    const int n = u.y1 - u.y0 + 1;
    const int na = tb.y1 - tb.y0 + 1, nb = ob.y1 - ob.y0 + 1;
    Storage s;
    if (!s.Allocate(n, CountRuns(rows, na) + CountRuns(other.rows, nb) + 1))
        return kNoMemory;
    RowWriter w(s);
    // Any mode other than kXor acts as a union.
    const bool xorMode = mode == kXor;
    // Row ranges related with inclusive ends: rows that only one region covers are copied, rows
    // that both cover are merged, and rows between two separate ranges stay empty.
    for (int r = 0; r < n; ++r) {
        const int y = u.y0 + r;
        const bool inA = y >= tb.y0 && y <= tb.y1;
        const bool inB = y >= ob.y0 && y <= ob.y1;
        if (!inA && !inB) {
            w.EmptyRow(s.table[r]);
        } else if (!inB) {
            w.CopyRow(s.table[r], rows[y - tb.y0]);
        } else if (!inA) {
            w.CopyRow(s.table[r], other.rows[y - ob.y0]);
        } else {
            const CRunRow &rr = rows[y - tb.y0], &rs = other.rows[y - ob.y0];
            w.BeginRow(s.table[r]);
            int i = 0, j = 0;
            while (i < rr.count && j < rs.count) {
                const CRun &R = rr.runs[i], &S = rs.runs[j];
                switch (RunRelation(R, S)) {
                case 0:
                    w.Append(R.x0, R.x1);
                    break;
                case 1:
                    w.Append(S.x0, S.x1);
                    break;
                case 2:
                    if (xorMode) {
                        // The two parts outside the overlap: [0, 5] with [3, 8] leaves [0, 3] and
                        // [5, 8]. If a next R of [6, 7] follows, the last piece is cut to [5, 6]
                        // and [7, 8] is added.
                        w.Append(R.x0, S.x0);
                        w.Append(R.x1, S.x1);
                    } else {
                        // Append replaces the right end, so each union case passes the larger one
                        // itself: [0, 5] with [3, 8] appends (0, 8).
                        w.Append(R.x0, S.x1);
                    }
                    break;
                case 3:
                    if (xorMode) {
                        w.Append(S.x0, R.x0);
                        w.Append(S.x1, R.x1);
                    } else {
                        w.Append(S.x0, R.x1);
                    }
                    break;
                case 4:
                    if (xorMode) {
                        w.Append(R.x0, S.x0);
                        w.Append(S.x1, R.x1);
                    } else {
                        w.Append(R.x0, R.x1);
                    }
                    break;
                default:
                    if (xorMode) {
                        w.Append(S.x0, R.x0);
                        w.Append(R.x1, S.x1);
                    } else {
                        w.Append(S.x0, S.x1);
                    }
                    break;
                }
                const bool advS = S.x1 <= R.x1, advR = R.x1 <= S.x1;
                j += advS;
                i += advR;
            }
            for (; i < rr.count; ++i)
                w.Append(rr.runs[i].x0, rr.runs[i].x1);
            for (; j < rs.count; ++j)
                w.Append(rs.runs[j].x0, rs.runs[j].x1);
            w.EndRow();
        }
    }
    s.block.release();
    Adopt(s.table.release(), u);
    return 0;
}

int CRunRegion::CopyFrom(const CRunRegion& other) {
    // Must come before Free, which would otherwise destroy the source.
    if (&other == this)
        return 0;
    Free();
    if (!other.rows)
        return kNoMemory;
    const int n = other.RowCount();
    const int m = CountRuns(other.rows, n);
    if (!RegionAllocate(n, m, false))
        return kNoMemory;
    CRun* out = rows[0].runs;
    for (int r = 0; r < n; ++r) {
        // Packs the rows tightly, whatever gaps the source block has between them.
        rows[r].runs = out;
        rows[r].count = other.rows[r].count;
        if (other.rows[r].count > 0)
            std::memcpy(out, other.rows[r].runs, other.rows[r].count * sizeof(CRun));
        out += other.rows[r].count;
    }
    bounds = other.bounds;
    byRows = other.byRows;
    return 0;
}

int CRunRegion::AssignRows(const CRunRegion& other) {
    if (&other == this)
        return kInvalid;
    if (other.byRows)
        return CopyFrom(other);
    Free();
    // Set before Adopt, which would otherwise swap the bounds.
    byRows = true;
    if (!other.rows)
        return kNoMemory;
    const CIntRect& b = other.bounds;
    const int n = b.y1 - b.y0 + 1, columns = b.x1 - b.x0 + 1;
    // Paint the columns into a mask, then read the mask back by rows.
    std::vector<uint8_t> mask(size_t(n) * columns, 0);
    for (int c = 0; c < columns; ++c)
        for (int i = 0; i < other.rows[c].count; ++i) {
            const CRun& run = other.rows[c].runs[i];
            // In a column table the run ends are y values; clamping them to the bounds keeps the
            // writes inside the mask.
            for (int y = Max(run.x0, b.y0); y <= Min(run.x1, b.y1); ++y)
                mask[size_t(y - b.y0) * columns + c] = 1;
        }
    std::vector<CRun> runs;
    std::vector<int> counts(n, 0);
    for (int r = 0; r < n; ++r) {
        const uint8_t* line = &mask[size_t(r) * columns];
        for (int c = 0; c < columns; ++c) {
            if (!line[c])
                continue;
            // Extends to the last set pixel in a row of neighbours. With b.x0 = 10, the mask 1 1 0
            // 1 gives [10, 11] and [13, 13].
            int e = c;
            while (e + 1 < columns && line[e + 1])
                ++e;
            runs.push_back({static_cast<int16_t>(b.x0 + c), static_cast<int16_t>(b.x0 + e)});
            ++counts[r];
            c = e;
        }
    }
    Storage s;
    if (!s.Allocate(n, static_cast<int>(runs.size())))
        return kNoMemory;
    if (!runs.empty())
        std::memcpy(s.block.get(), runs.data(), runs.size() * sizeof(CRun));
    CRun* out = s.block.get();
    for (int r = 0; r < n; ++r) {
        s.table[r] = {out, static_cast<int16_t>(counts[r])};
        out += counts[r];
    }
    s.block.release();
    Adopt(s.table.release(), b);
    return 0;
}

CRunRegion& CRunRegion::Assign(const CRunRegion& other) {
    if (&other != this) {
        Free();
        // The result code is dropped here, so a caller sees a failed copy only as an empty region.
        CopyFrom(other);
    }
    return *this;
}

int CRunRegion::AssignReduced(const CRunRegion& other, int shift) {
    if (shift == 0) {
        Assign(other);
        return 0;
    }
    if (&other == this || shift < 0 || shift > 15)
        return kInvalid;
    Free();
    if (!other.rows)
        return 0;
    byRows = other.byRows;
    const CIntRect ob = other.TableBounds();
    const CIntRect nb(ob.x0 >> shift, ob.y0 >> shift, ob.x1 >> shift, ob.y1 >> shift);
    const int n = nb.y1 - nb.y0 + 1, last = ob.y1 - ob.y0;
    // Each reduced row samples a single source row. With shift 2, rows 5 to 14 become 1 to 3 and
    // read table entries 0, 4 and 8. The clamp matters for rows 3 to 4: they become 0 to 1, and
    // entry 4 is limited to 1.
    auto source = [&](int i) { return Min(i << shift, last); };
    int m = 0;
    for (int i = 0; i < n; ++i)
        m += other.rows[source(i)].count;
    Storage s;
    if (!s.Allocate(n, m))
        return kNoMemory;
    CRun* out = s.block.get();
    for (int i = 0; i < n; ++i) {
        const CRunRow& src = other.rows[source(i)];
        s.table[i] = {out, src.count};
        for (int k = 0; k < src.count; ++k)
            *out++ = {static_cast<int16_t>(src.runs[k].x0 >> shift),
                      static_cast<int16_t>(src.runs[k].x1 >> shift)};
    }
    s.block.release();
    Adopt(s.table.release(), nb);
    return 0;
}

int CRunRegion::FromSymmetricChain(bool byRows, const CArcPoints& arc, const uint8_t* chain, int length,
                                   CPackedPoint low, CPackedPoint high, int startIndex, CPackedPoint start) {
    Free();
    this->byRows = byRows;
    // Indices into the chain wrap at this number, so the walk can start anywhere and run past the
    // chain's end.
    const int codes = length - 1;
    const int n = byRows ? high.y - low.y + 1 : high.x - low.x + 1;
    if (codes <= 0 || n <= 0 || !RegionAllocate(n, n, false))
        return kNoMemory;
    // Walk the far half from the start event, recording one end per row (per column); the
    // other ends follow from the centre's symmetry. The column walk is the row walk with y
    // negated and every code turned a quarter: column code c acts as row code (c + 2) % 8.
    std::vector<int> end(n, byRows ? start.x : -start.y);
    auto codeAt = [&](int k) {
        const int c = chain[(startIndex + k) % codes];
        return byRows ? c : (c + 2) % 8;
    };
    auto endsWalk = [&](int k) {
        const int c = chain[(startIndex + k) % codes];
        return byRows ? c >= 5 : c >= 3;
    };
    int v = byRows ? start.x : -start.y;
    int line = 0, k = 0;
    // While v grows, the last pixel in a line is the far one, so the end is recorded on leaving
    // the line. The limit of two rounds stops a chain that never reaches the last line.
    for (; k < 2 * codes && line < n; ++k) {
        const int c = codeAt(k);
        if (c == 0) {
            ++v;
        } else if (c == 1 || c == 2) {
            end[line++] = v;
            if (c == 1)
                ++v;
        } else {
            // v is about to shrink for the first time, so the current pixel is the far end of this
            // line.
            end[line] = v;
            --v;
            if (c == 3 && line + 1 < n)
                end[++line] = v;
            // break skips the loop's own increment, so the code just used is passed by hand.
            ++k;
            break;
        }
    }
    // Now v shrinks, so the first pixel met in a line is the far one and the end is recorded on
    // entering. The walk stops when the codes turn back towards earlier lines.
    for (; k < 2 * codes && line + 1 < n; ++k) {
        if (endsWalk(k))
            break;
        const int c = codeAt(k);
        if (c == 4) {
            --v;
        } else if (c == 3) {
            --v;
            end[++line] = v;
        } else {
            end[++line] = v;
        }
    }
    const int centre2 = byRows ? 2 * arc.centre.x : 2 * arc.centre.y;
    CRun* block = rows[0].runs;
    for (int m = 0; m < n; ++m) {
        const int far = byRows ? end[m] : -end[m];
        // Point symmetry maps line m to line n - 1 - m. With centre.x = 10, n = 5 and end[4] = 12,
        // the near end of row 0 is 20 - 12 = 8.
        const int near = centre2 - (byRows ? end[n - 1 - m] : -end[n - 1 - m]);
        rows[m].runs = block + m;
        rows[m].count = 1;
        if (byRows)
            block[m] = {static_cast<int16_t>(near), static_cast<int16_t>(far)};
        else
            block[m] = {static_cast<int16_t>(far), static_cast<int16_t>(near)};
    }
    bounds = CIntRect(low.x, low.y, high.x, high.y);
    return n;
}

#pragma once
// Run-length pixel mask of a region of interest: for every row of its bounding rectangle the
// horizontal runs of pixels that belong to it.
//
// Two readings of the same numbers coexist and stored products rely on both. Builders, Contains,
// CopyFrom and AssignReduced read a run [x0, x1] as the columns x0..x1 inclusive. The set
// operations (ClipToRect, Intersect, Subtract, Unite, Xor) compare run ends strictly, reading a
// run as x0 <= x < x1, so a single-pixel run [x, x] counts as empty in their overlap rows; and
// ClipToRect, Intersect and Subtract see two bounding rectangles as overlapping only when the
// overlap has low < high on both axes.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CPolyline;
struct CArcPoints;

struct CRun {
    int16_t x0;
    int16_t x1;
};

struct CRunRow {
    CRun* runs;
    int16_t count;
};

class CRunRegion {
public:
    enum { kUnion = 0, kXor = 1 };

    CRunRegion() = default;
    ~CRunRegion() { Free(); }
    CRunRegion(const CRunRegion&) = delete;
    CRunRegion& operator=(const CRunRegion&) = delete;

    // Releases the storage; bounds are left as they are.
    void Free();
    bool IsEmpty() const { return rows == nullptr; }
    // Entries in the run table: rows, or columns for a region built by columns.
    int RowCount() const { return rows ? (byRows ? bounds.y1 - bounds.y0 : bounds.x1 - bounds.x0) + 1 : 0; }
    // The bounds in the table's own orientation (x and y swapped for a region built by columns).
    CIntRect TableBounds() const {
        return byRows ? bounds : CIntRect(bounds.y0, bounds.x0, bounds.y1, bounds.x1);
    }

    bool FromRect(const CIntRect& rect, bool byRows);
    // Even-odd fill of the closed polygon in which the outline's own pixels belong to the region.
    bool FromPolygon(const CPolyline& polygon, bool byRows);
    bool FromPoints(const CPackedPoint* points, int count, bool byRows);
    // One run per row (or column) from the clockwise chain of a whole ellipse, its centre's
    // symmetry giving the other ends. Returns the number of rows or columns, -64 on failure.
    // The start is the chain's top event by rows, its left event by columns (GetChainExtremes).
    int FromSymmetricChain(bool byRows, const CArcPoints& arc, const uint8_t* chain, int length,
                           CPackedPoint low, CPackedPoint high, int startIndex, CPackedPoint start);

    bool Contains(int x, int y) const;
    int ClipToRect(const CIntRect& rect);
    int Intersect(const CRunRegion& other);
    int Subtract(const CRunRegion& other);
    int Unite(const CRunRegion& other) { return Combine(other, kUnion); }
    int Xor(const CRunRegion& other) { return Combine(other, kXor); }
    int Combine(const CRunRegion& other, int mode);
    int CopyFrom(const CRunRegion& other);
    // The same pixels as a region by rows, for readers that walk image rows.
    int AssignRows(const CRunRegion& other);
    CRunRegion& Assign(const CRunRegion& other);
    // Region for an image reduced by 2^shift in both directions.
    int AssignReduced(const CRunRegion& other, int shift);

    CRunRow* rows = nullptr;
    CIntRect bounds;
    // False when the table holds columns whose runs are y ranges; the set operations combine
    // only regions of one orientation (-75 otherwise), since the tables would not line up.
    bool byRows = true;

private:
    bool RegionAllocate(int n, int m, bool clear);
    void Adopt(CRunRow* table, const CIntRect& newBounds);
};

// Relation of run b to run a under the strict reading (0 b right of a, 1 b left of a,
// 2 a sticks out left only, 3 right only, 4 both sides, 5 a covered).
int RunRelation(const CRun& a, const CRun& b);

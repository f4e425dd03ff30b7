#pragma once
// Run-length form of the blob work image. Each row is a sequence of maximal runs starting at
// column 0 and ending at column width - 1; a run records its last column (0-based, inclusive)
// and its value: the pixel value before labelling, the blob label afterwards. The rows' runs are
// stored one after another.

#include <cstdint>
#include <memory>

struct CRLERun {
    uint16_t end;
    int16_t value;
};

class CRLEImage {
public:
    CRLEImage() = default;
    virtual ~CRLEImage() = default;
    CRLEImage(const CRLEImage&) = delete;
    CRLEImage& operator=(const CRLEImage&) = delete;

    // Frees the previous runs and sizes the store for the image; false (left empty) without memory.
    bool Allocate(int32_t width, int32_t rows);
    void Free();

    // The runs of row r are [RowBegin(r), RowEnd(r)).
    CRLERun* RowBegin(int32_t r) const { return rowTable[r]; }
    CRLERun* RowEnd(int32_t r) const { return r + 1 < rows ? rowTable[r + 1] : runs.get() + used; }

    // Run capacity the store gets for an image: enough for typical binary images, but a
    // speckled image with more runs than this fails to encode (extraction then answers -64),
    // which callers have always seen.
    static int64_t RunCapacityFor(int32_t width, int32_t rows);

    std::unique_ptr<CRLERun[]> runs;
    int32_t capacity = 0;
    int32_t used = 0;
    int32_t width = 0;
    int32_t rows = 0;
    std::unique_ptr<CRLERun*[]> rowTable;
};

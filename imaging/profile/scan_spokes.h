#pragma once
// Scan sets: short integer lines ("spokes") across an image, each a start pixel and an array of
// pixel-address steps, so a histogram or edge search walks a spoke with one addition per pixel.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CScanSet {
public:
    virtual ~CScanSet() = default;
    virtual int32_t Reserved(int32_t) { return 0; }
    virtual bool GetSpoke(int index, const int32_t*& steps, int& pixelCount) const = 0;
    virtual bool GetStart(CPackedPoint& start, int index) const = 0;
    virtual int GetCount() const = 0;
};

struct CSpoke {
    int16_t startX = 0, startY = 0;
    int16_t endX = 0, endY = 0;
    int32_t pixelCount = 0;
    int32_t* steps = nullptr;
};

class CScanSpokes : public CScanSet {
public:
    CScanSpokes() = default;
    ~CScanSpokes() override { Clear(); }
    CScanSpokes(const CScanSpokes&) = delete;
    CScanSpokes& operator=(const CScanSpokes&) = delete;

    void Clear();
    // 0, or -64 on no memory.
    int SetSingle(int pitch, CPackedPoint start, CPackedPoint end);
    // Angles in Q14 degrees (0x5A0000 a turn), the step in hundredths of a degree; radii packs
    // the start radius in its low and the end radius in its high 16 bits. 0, -64 on no memory,
    // -65 when a spoke leaves the window (the spokes before it remain).
    int SetRadial(int pitch, CPackedPoint centre, uint32_t radii, int32_t, int32_t, int32_t,
                  int32_t angleOffset, const CIntRect& window, int rangeCount, const int32_t* rangeStarts,
                  const int32_t* rangeEnds, int32_t angleStep);
    // Copies of the template spoke origin -> templateEnd along the base line origin -> baseEnd;
    // spacing in ten-thousandths of a pixel step. 0, or -64 on no memory.
    int SetParallel(int pitch, CPackedPoint origin, CPackedPoint templateEnd, CPackedPoint baseEnd,
                    int spacing);

    bool GetSpoke(int index, const int32_t*& steps, int& pixelCount) const override;
    bool GetStart(CPackedPoint& start, int index) const override;
    int GetCount() const override { return count; }
    const CSpoke* GetRecord(int index) const {
        return index >= 0 && index < count ? &spokes[index] : nullptr;
    }

    bool shared = false;
    int32_t count = 0;
    CSpoke* spokes = nullptr;

private:
    bool MakeSpoke(CSpoke& spoke, int pitch, CPackedPoint start, CPackedPoint end);
};

// Up to requested points spread evenly from (x0, y0) to (x1, y1); returns the count.
int EvenPointsOnLine(CPackedPoint from, CPackedPoint to, int requested, CPackedPoint* out);

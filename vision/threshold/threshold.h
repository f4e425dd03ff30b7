#pragma once
// Threshold objects: a parameter record turned into a grey level (or local levels) and the
// binarisers for the shapes of data tools hand over. Created and driven by the threshold
// manager, which owns the histogram the automatic methods read.
//
// Row tables are indexed by absolute image row and address pixel x directly. A path is a start
// pixel address and `count` address steps; it visits the start pixel and the pixels after each
// of the first count - 1 steps.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CAlarm;
class CBitImage;
class CImageDraw;
class CRLEImage;
class CRunRegion;
class CScanSet;
class CSensor;
class CThresholdMgr;
class CThrParams;
class CZORImage;
class ISmoothLine;
struct CChannelStatistics;

enum : uint32_t {
    THR_STAT_MEAN = 0x01,
    THR_STAT_RANGE = 0x02,
    THR_STAT_MEDIAN = 0x04,
    THR_STAT_DEVIATION = 0x08,
    THR_STAT_MODE = 0x10,
    THR_STAT_COUNTS = 0x20,
};

enum : int {
    THR_ERR_NOT_OFFERED = -2,
    THR_ERR_NO_LEVEL = -3,
    THR_ERR_NO_OUTPUT = -4,
    THR_ERR_OUTPUT_SIZE = -7,
    THR_ERR_NO_OBJECT = -8,
    THR_ERR_NO_REFERENCE = -9,
    THR_ERR_NO_BLOCK_CONTRAST = -10,
    THR_ERR_CANCELLED = -70,
};

class CGenericThreshold {
public:
    CGenericThreshold() = default;
    virtual ~CGenericThreshold() = default;
    CGenericThreshold(const CGenericThreshold&) = delete;
    CGenericThreshold& operator=(const CGenericThreshold&) = delete;

    // Grey level, -1 when none, or a negative error.
    virtual int GetLevel() { return -1; }
    virtual int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline);
    virtual int ComputeOverPath(CImageDraw&, const uint8_t*, const int32_t*, int, int) { return 0; }
    virtual int ComputeOverProfile(CImageDraw&, const ISmoothLine&) { return 0; }
    virtual int ComputeOverSpokes(CImageDraw&, const CScanSet&, int) { return 0; }
    virtual int ComputeOverRegion(CImageDraw&, const CRunRegion&, CPackedPoint, CPackedPoint, int, int) {
        return 0;
    }
    virtual int ComputeOverRows(const uint8_t* const*, const CIntRect&) { return 0; }
    virtual int ComputeOverRect(CImageDraw&, const CIntRect&) { return 0; }
    virtual void SetLevel(int) {}
    // Maps each grey value to below or above.
    virtual int BuildLut(uint8_t*, uint8_t, uint8_t) { return THR_ERR_NOT_OFFERED; }
    virtual void Forget() {}
    virtual uint32_t ProvidedStatistics() { return 0; }
    virtual uint32_t StatisticsCapability() { return 0; }
    virtual uint32_t NeededStatistics() { return 0; }
    // Fills what the object holds of the requested flags; returns the flags filled.
    virtual uint32_t GetStatistics(CChannelStatistics&, uint32_t) { return 0; }

    // Runs over the region's box, row by row: pixels outside the region's runs are below, and an
    // above run ends where a region run ends.
    virtual int BinarizeRegionToRLE(CImageDraw&, CRLEImage&, const CRunRegion&, uint8_t, uint8_t) {
        return THR_ERR_NOT_OFFERED;
    }
    // Bits: 1 for above, eight pixels a byte, most significant first.
    virtual int BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect) = 0;
    int BinarizeImageRectToBits(CImageDraw& context, CBitImage& bits, const CIntRect& rect);
    virtual int BinarizePath(CImageDraw& context, const int32_t* steps, int count, const uint8_t* start,
                             CZorArray<uint8_t>& out, uint8_t below, uint8_t above) = 0;
    // Output rows are rowStep ints apart (negative: bottom-up).
    virtual int BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep,
                                   const CIntRect& rect, int below, int above) = 0;
    virtual int BinarizeRegionToImage(CImageDraw& context, CZORImage& target, CPackedPoint origin,
                                      const CRunRegion& region, uint8_t below, uint8_t above);
    // Writes the region's box, moved to the origin, into the target rows.
    virtual int BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                               const CRunRegion& region, uint8_t below, uint8_t above) = 0;

    void SetCancel(CAlarm* deadline) { m_deadline = deadline; }
    CAlarm* GetCancel() const { return m_deadline; }
    bool IsCancelled() const;

protected:
    CAlarm* m_deadline = nullptr;
};

// One level for the whole data: binarisation by lookup table.
class CGlobalThreshold : public CGenericThreshold {
public:
    int BuildLut(uint8_t* table, uint8_t below, uint8_t above) override;
    int BinarizeRegionToRLE(CImageDraw& context, CRLEImage& image, const CRunRegion& region, uint8_t below,
                            uint8_t above) override;
    int BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect) override;
    int BinarizePath(CImageDraw& context, const int32_t* steps, int count, const uint8_t* start,
                     CZorArray<uint8_t>& out, uint8_t below, uint8_t above) override;
    int BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep, const CIntRect& rect,
                           int below, int above) override;
    int BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                       const CRunRegion& region, uint8_t below, uint8_t above) override;

protected:
    // Called with the lowest and highest grey value a measuring binariser saw (any false: none).
    virtual void Measured(bool, uint8_t, uint8_t) {}
    virtual bool Measures() const { return false; }
};

class CFixedThreshold : public CGlobalThreshold {
public:
    // Levels are grey values; high 0 means no upper level.
    int GetLevel() override { return m_low; }
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    void SetLevel(int level) override { m_low = level; }
    void SetWindow(int low, int high) {
        m_low = low;
        m_high = high;
    }
    int BuildLut(uint8_t* table, uint8_t below, uint8_t above) override;
    void Forget() override { m_first = m_last = m_contrast = -1; }
    uint32_t ProvidedStatistics() override { return m_first >= 0 ? uint32_t(THR_STAT_RANGE) : 0u; }
    uint32_t StatisticsCapability() override { return THR_STAT_RANGE; }
    uint32_t GetStatistics(CChannelStatistics& record, uint32_t flags) override;
    int GetHigh() const { return m_high; }

protected:
    void Measured(bool any, uint8_t lowest, uint8_t highest) override;
    bool Measures() const override { return true; }

    int m_low = 5000;
    int m_high = -1;
    int m_first = -1, m_last = -1, m_contrast = -1;
};

// A single level computed from the histogram the manager has already gathered, whatever the
// data was sampled from.
class CHistogramLevelThr : public CGlobalThreshold {
public:
    explicit CHistogramLevelThr(CThresholdMgr* manager) : m_manager(manager) {}
    int GetLevel() override { return m_level; }
    int ComputeOverPath(CImageDraw&, const uint8_t*, const int32_t*, int, int) override { return Compute(); }
    int ComputeOverProfile(CImageDraw&, const ISmoothLine&) override { return Compute(); }
    int ComputeOverSpokes(CImageDraw&, const CScanSet&, int) override { return Compute(); }
    int ComputeOverRegion(CImageDraw&, const CRunRegion&, CPackedPoint, CPackedPoint, int, int) override {
        return Compute();
    }
    int ComputeOverRows(const uint8_t* const*, const CIntRect&) override { return Compute(); }
    int ComputeOverRect(CImageDraw&, const CIntRect&) override { return Compute(); }
    void SetLevel(int level) override { m_level = level; }
    int BuildLut(uint8_t* table, uint8_t below, uint8_t above) override;
    void Forget() override { m_level = -1; }

protected:
    virtual int Compute() = 0;

    CThresholdMgr* m_manager;
    int m_level = -1;
};

class CPercentContrastThr : public CHistogramLevelThr {
public:
    explicit CPercentContrastThr(CThresholdMgr* manager) : CHistogramLevelThr(manager) {}
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    uint32_t NeededStatistics() override { return THR_STAT_RANGE; }
    // Percent above 10000 is ignored.
    void SetPercent(int percent) {
        if (percent >= 0 && percent <= 10000)
            m_percent = percent;
    }
    int GetPercent() const { return m_percent; }

private:
    int Compute() override;

    int m_percent = 5000;
    uint8_t m_contrast = 0, m_maximum = 0, m_minimum = 0;
};

// The level that minimises the within-class sum of squares of the histogram.
class CAutobimodalThr : public CHistogramLevelThr {
public:
    explicit CAutobimodalThr(CThresholdMgr* manager) : CHistogramLevelThr(manager) {}
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    uint32_t NeededStatistics() override { return THR_STAT_COUNTS; }
    // The level of a 256-bin histogram (255 bins with the top bin excluded); -70 when cancelled.
    static int BimodalLevel(const int32_t* bins, bool excludeTopBin, CAlarm* deadline);

private:
    int Compute() override;

    bool m_excludeTopBin = false;
};

// The level is result 21 of another tool.
class CReferenceThr : public CGlobalThreshold {
public:
    int GetLevel() override;
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    void SetLevel(int level) override { m_level = level; }
    void Forget() override { m_level = -1; }

private:
    int m_level = -1;
    CSensor* m_owner = nullptr;
    int m_selector = 0;
    int m_referenceId = -1;
};

// Local levels from blocks (rectangles) or segments (paths) of the data.
class CAdaptiveThreshold : public CGenericThreshold {
public:
    // The percent expressed in grey levels; not a level.
    int GetLevel() override { return m_percent * 255 / 10000; }
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    // Block levels have no run form.
    int BinarizeRegionToRLE(CImageDraw&, CRLEImage&, const CRunRegion&, uint8_t, uint8_t) override {
        return THR_ERR_NO_LEVEL;
    }
    int BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect) override;
    int BinarizePath(CImageDraw& context, const int32_t* steps, int count, const uint8_t* start,
                     CZorArray<uint8_t>& out, uint8_t below, uint8_t above) override;
    int BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep, const CIntRect& rect,
                           int below, int above) override;
    int BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                       const CRunRegion& region, uint8_t below, uint8_t above) override;
    int GetBlockSize() const { return m_blockSize; }

    // Block levels of a rectangle, row by row (-1: none): > 0 blocks with a level, 0 none,
    // -8 unusable parameters, -7 no memory or cancelled.
    int ComputeBlockLevels(const uint8_t* const* rows, const CIntRect& rect, bool fillGaps,
                           CZorArray<int>& levels, int& blocksX, int& blocksY);

private:
    template <class Put>
    int BinarizeBlocks(const uint8_t* const* rows, const CIntRect& rect, bool fillGaps, Put&& put);

    int m_minContrast = 2500;
    int16_t m_percent = 3500;
    int16_t m_blockSize = 10;
    uint8_t m_fillGaps = 1;
};

class CGradientEdgeThr : public CGenericThreshold {
public:
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    uint32_t GetStatistics(CChannelStatistics& record, uint32_t flags) override;
    int BinarizeRegionToRLE(CImageDraw&, CRLEImage&, const CRunRegion&, uint8_t, uint8_t) override {
        return 0;
    }
    int BinarizeRectToBits(const uint8_t* const*, CBitImage&, const CIntRect&) override { return 0; }
    int BinarizePath(CImageDraw&, const int32_t*, int, const uint8_t*, CZorArray<uint8_t>&, uint8_t,
                     uint8_t) override {
        return 0;
    }
    int BinarizeRectToInts(const uint8_t* const*, int32_t*, int, const CIntRect&, int, int) override {
        return 0;
    }
    int BinarizeRegion(CImageDraw&, uint8_t* const*, CPackedPoint, const CRunRegion&, uint8_t,
                       uint8_t) override {
        return 0;
    }
    // Edge detection over the target's whole window; the region and below are not used.
    int BinarizeRegionToImage(CImageDraw& context, CZORImage& target, CPackedPoint origin,
                              const CRunRegion& region, uint8_t below, uint8_t above) override;
    int GetStrength() const { return m_strength; }
    int GetPolarity() const { return m_polarity; }

private:
    int16_t m_strength = 10;
    uint8_t m_polarity = 1;
};

// The text reader thresholds itself: only the raw grey values are handed over.
class COCRThreshold : public CGenericThreshold {
public:
    int GetLevel() override { return m_level; }
    int Init(const CThrParams* params, CSensor* owner, int selector, CAlarm* deadline) override;
    void SetLevel(int level) override { m_level = level; }
    int BinarizeRectToBits(const uint8_t* const*, CBitImage&, const CIntRect&) override {
        return THR_ERR_NOT_OFFERED;
    }
    int BinarizePath(CImageDraw&, const int32_t*, int, const uint8_t*, CZorArray<uint8_t>&, uint8_t,
                     uint8_t) override {
        return THR_ERR_NOT_OFFERED;
    }
    int BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep, const CIntRect& rect,
                           int below, int above) override;
    int BinarizeRegion(CImageDraw&, uint8_t* const*, CPackedPoint, const CRunRegion&, uint8_t,
                       uint8_t) override {
        return THR_ERR_NOT_OFFERED;
    }

private:
    int m_level = -1;
};

#pragma once
// CClusterData: a taught colour, a CColorData plus a table that says for every quantised colour
// (65536 5-6-5 cells, or 256 grey levels) whether it belongs to the colour. The table is explicit
// (a grey range, a clustering result, runs from a client), an RGB box, or grown automatically from
// the statistics by the colour-space region model.

#include "imaging/draw/color_match_model.h"
#include "vision/color/color_data.h"

#include <cstdint>
#include <memory>

class CClusterData : public CColorData, public CColorMatchModel {
public:
    enum : int8_t { TEACH_AUTOMATIC = -1, TEACH_EXPLICIT = 1, TEACH_BOX = 2 };
    static constexpr int kColorTableSize = 65536;
    static constexpr int kGreyTableSize = 256;

    // 5-6-5 cell of a colour.
    static constexpr int CellOf(int red, int green, int blue) {
        return (red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3);
    }

    CClusterData();
    ~CClusterData() override = default;

    bool Init(uint8_t colorMode, int32_t number);
    bool AllocateTable(uint8_t colorMode);
    bool CopyFrom(const CClusterData& other, bool copyName);

    bool SetTableRange(int first, int last);
    bool TeachGreyRange(int* lowOut, int* highOut);
    bool SetRgbBox(int redMin, int redMax, int greenMin, int greenMax, int blueMin, int blueMax);
    bool TeachFromStatistics(int32_t tolerance, bool useCylinder, int8_t lowerTolerance, int8_t upperTolerance,
                             bool useCone, int8_t coneLimit);
    bool BuildTableFromStatistics();
    bool MergeFrom(const CClusterData& other);

    // Parameter record (teaching settings, box, then the colour record).
    int WriteParams(CZorOStream& stream);
    int ReadParams(CZorIStream& stream);
    // Parameter record and the raw table.
    int Write(CZorOStream& stream) override;
    int Read(CZorIStream& stream) override;
    // A table update from a client: -2 rebuild, -1 parameters and a cleared table, else runs.
    bool ReadLookupTable(CZorIStream& stream);

    uint8_t* Table() const { return lookupTable.get(); }
    int TableLength() const { return tableLength; }

    // CColorMatchModel: what the overlay marking reads.
    bool IsColorModel() const override { return colorMode == 1; }
    uint8_t GetRedLevel() const override { return MeanLevel(redStats.get()); }
    uint8_t GetGreenLevel() const override { return MeanLevel(greenStats.get()); }
    uint8_t GetBlueLevel() const override { return MeanLevel(blueStats.get()); }
    uint8_t GetGreyLevel() const override { return MeanLevel(greyStats.get()); }
    uint8_t GetMarkColor() const override { return 0; }
    bool Contains(uint8_t red, uint8_t green, uint8_t blue) const override {
        const int i = CellOf(red, green, blue);
        return i < tableLength && lookupTable[i] != 0;
    }
    bool GreyMatches(uint8_t value) const override { return value < tableLength && lookupTable[value] != 0; }

    int8_t teachKind = TEACH_AUTOMATIC;
    int32_t tolerance = 200;
    bool useCylinder = false;
    bool useCone = false;
    int8_t lowerTolerance = 50;
    int8_t upperTolerance = 50;
    int8_t coneLimit = 50;
    uint8_t boxRedMin = 0, boxRedMax = 0, boxGreenMin = 0, boxGreenMax = 0, boxBlueMin = 0, boxBlueMax = 0;
    uint8_t boxReserved = 0;

private:
    static uint8_t MeanLevel(const CChannelStatistics* s) {
        return s && s->mean > 0 ? static_cast<uint8_t>(s->mean > 255 ? 255 : s->mean) : 0;
    }
    void ClearTable();
    bool Teachable() const { return !failed && valid; }

    std::unique_ptr<uint8_t[]> lookupTable;
    int tableLength = 0;
};

// True on camera models whose imager delivers colour.
bool IsColorCameraModel();

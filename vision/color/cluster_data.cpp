/*
 * Builds, merges and streams the membership table of a taught colour. Init makes the colour record
 * and a zeroed table; teaching then sets cells to 1, either directly over an index range or
 * through a CColorRegion that is handed the table's memory. teachKind decides what a rebuild does:
 * an explicit table is refused, a box is drawn again from its stored bounds, and an automatic one
 * is derived from the modes and deviations. When reading, the parameters come before the table,
 * because the colour mode among them sets the table's size.
 */
#include "vision/color/cluster_data.h"

#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "vision/color/color_region.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Box bounds snap to whole 5-6-5 cells: lower bounds down to the cell's start, upper to its end.
int LowRB(int v) { return v & 0xF8; }
// Red and blue keep five bits, so a cell spans 8 levels: 77 becomes 72 as a lower bound and 79 as
// an upper one.
int HighRB(int v) { return (v & 0xF8) | 7; }
int LowG(int v) { return v & 0xFC; }
// Green keeps six bits, so a cell spans 4 levels: 77 becomes 76 or 79.
int HighG(int v) { return (v & 0xFC) | 3; }

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A deviation below 5.1 levels counts as 5.1.
int HalfWidth(int32_t deviation, int32_t tolerance) {
    // Deviation is in thousandths of a level and tolerance in percent, hence the 100000: a
    // deviation of 12000 at tolerance 200 gives 24 levels, and one of 0 still gives 10. The
    // product is taken in 64 bits.
    return static_cast<int>(static_cast<int64_t>(std::max(deviation, 5100)) * tolerance / 100000);
}

} // namespace

// An imager type not listed counts as grey, and BuildTableFromStatistics then refuses to work, so
// a new colour imager has to be added here.
bool IsColorCameraModel() {
    switch (GetModelIdentity().imagerType) {
    case 6:
    case 8:
    case 10:
    case 12:
    case 17:
        return true;
    default:
        return false;
    }
}

CClusterData::CClusterData() { m_objectType = 1; }

bool CClusterData::Init(uint8_t mode, int32_t number) {
    // Has to come first: it clears the failed flag, and AllocateTable refuses while that is set.
    CColorData::Init(mode, number);
    return valid && AllocateTable(mode);
}

bool CClusterData::AllocateTable(uint8_t mode) {
    if (failed)
        return false;
    const int n = mode == 1 ? kColorTableSize : kGreyTableSize;
    // The trailing () zeroes the cells, so a new table contains no colour. When memory runs out
    // the length becomes 0, which keeps Contains and GreyMatches from touching the null table, and
    // failed blocks further teaching until the next Clear.
    lookupTable.reset(new (std::nothrow) uint8_t[n]());
    tableLength = lookupTable ? n : 0;
    if (!lookupTable) {
        failed = true;
        return false;
    }
    return true;
}

void CClusterData::ClearTable() {
    if (lookupTable)
        std::memset(lookupTable.get(), 0, static_cast<size_t>(tableLength));
}

bool CClusterData::CopyFrom(const CClusterData& other, bool copyName) {
    // The number -2 leaves this object's id and name as they are.
    const bool ok = Init(other.colorMode == 1 ? 1 : 0, -2);
    if (!ok)
        return false;
    if (other.lookupTable)
        std::memcpy(lookupTable.get(), other.lookupTable.get(),
                    static_cast<size_t>(std::min(tableLength, other.tableLength)));
    // The base copy runs the base Init again, which renews the statistics but does not touch the
    // table filled above.
    CColorData::CopyFrom(other, copyName);
    teachKind = other.teachKind;
    tolerance = other.tolerance;
    useCylinder = other.useCylinder;
    useCone = other.useCone;
    lowerTolerance = other.lowerTolerance;
    upperTolerance = other.upperTolerance;
    coneLimit = other.coneLimit;
    boxRedMin = other.boxRedMin;
    boxRedMax = other.boxRedMax;
    boxGreenMin = other.boxGreenMin;
    boxGreenMax = other.boxGreenMax;
    boxBlueMin = other.boxBlueMin;
    boxBlueMax = other.boxBlueMax;
    boxReserved = other.boxReserved;
    return ok;
}

bool CClusterData::SetTableRange(int first, int last) {
    if (!Teachable() || first < 0 || last < 0 || !lookupTable)
        return false;
    // A reversed range leaves the table alone and still answers true. Otherwise the new range
    // replaces the old contents, cut off at the table's end.
    if (last >= first) {
        ClearTable();
        for (int i = first; i <= last && i < tableLength; ++i)
            lookupTable[i] = 1;
    }
    return true;
}

bool CClusterData::TeachGreyRange(int* lowOut, int* highOut) {
    if (!Teachable() || !greyStats)
        return false;
    // Marks the table as explicit, so that a later rebuild from the statistics does not overwrite
    // it.
    teachKind = TEACH_EXPLICIT;
    const int mode = greyStats->mode;
    // The window reaches 26 levels to each side of the mode and stops at the ends of the scale:
    // mode 100 gives 74 to 126, mode 10 gives 0 to 36, mode 240 gives 214 to 255.
    const int low = mode < 26 ? 0 : mode - 26;
    const int high = mode >= 230 ? 255 : mode + 26;
    if (lowOut)
        *lowOut = low;
    if (highOut)
        *highOut = high;
    return SetTableRange(low, high);
}

bool CClusterData::SetRgbBox(int redMin, int redMax, int greenMin, int greenMax, int blueMin, int blueMax) {
    if (!Teachable() || !lookupTable || tableLength != kColorTableSize)
        return false;
    useCylinder = useCone = false;
    teachKind = TEACH_BOX;
    // Bounds must already lie in 0..255, as the casts keep just the low eight bits.
    boxRedMin = static_cast<uint8_t>(redMin);
    boxRedMax = static_cast<uint8_t>(redMax);
    boxGreenMin = static_cast<uint8_t>(greenMin);
    boxGreenMax = static_cast<uint8_t>(greenMax);
    boxBlueMin = static_cast<uint8_t>(blueMin);
    boxBlueMax = static_cast<uint8_t>(blueMax);
    CColorRegion region;
    region.Init(lookupTable.get(), tableLength);
    // The fields keep the bounds as given and the region gets the snapped ones: red 77 to 90
    // covers 72 to 95.
    region.SetBox(LowRB(boxRedMin), HighRB(boxRedMax), LowG(boxGreenMin), HighG(boxGreenMax), LowRB(boxBlueMin),
                  HighRB(boxBlueMax));
    const int seed[3] = {redStats ? redStats->mode : 0, greenStats ? greenStats->mode : 0,
                         blueStats ? blueStats->mode : 0};
    region.Build(seed[0], seed[1], seed[2]);
    return true;
}

bool CClusterData::TeachFromStatistics(int32_t tol, bool cylinder, int8_t lower, int8_t upper, bool cone,
                                       int8_t limit) {
    // A box or explicit colour is refused before any setting changes. Past this point the settings
    // stay stored even if the build fails.
    if (teachKind != TEACH_AUTOMATIC)
        return false;
    tolerance = tol;
    useCylinder = cylinder;
    lowerTolerance = lower;
    upperTolerance = upper;
    useCone = cone;
    coneLimit = limit;
    return BuildTableFromStatistics();
}

bool CClusterData::BuildTableFromStatistics() {
    // The camera model is tested before anything else, so on a grey model neither a stored box nor
    // a grey colour is rebuilt.
    if (!IsColorCameraModel() || teachKind == TEACH_EXPLICIT)
        return false;
    if (teachKind == TEACH_BOX)
        return SetRgbBox(boxRedMin, boxRedMax, boxGreenMin, boxGreenMax, boxBlueMin, boxBlueMax);
    if (!Teachable() || !lookupTable)
        return false;
    // From here on a false answer leaves an empty table, not the previous one.
    ClearTable();
    if (colorMode != 1) {
        if (!greyStats)
            return false;
        const int w = HalfWidth(greyStats->deviation, tolerance);
        // Mode 100 with deviation 8000 and tolerance 200 marks the levels 84 to 116.
        const int low = Clamp255(greyStats->mode - w), high = Clamp255(greyStats->mode + w);
        for (int i = low; i <= high && i < tableLength; ++i)
            lookupTable[i] = 1;
        return true;
    }
    if (tableLength != kColorTableSize)
        return false;
    int lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        const CChannelStatistics* s = Channel(c);
        const int w = HalfWidth(s->deviation, tolerance);
        lo[c] = Clamp255(s->mode - w);
        hi[c] = Clamp255(s->mode + w);
    }
    // Unlike in SetRgbBox, the fields themselves take the snapped bounds. Limits of 84 and 116 are
    // stored as 80 and 119 for red or blue, and as 84 and 119 for green.
    boxRedMin = static_cast<uint8_t>(LowRB(lo[0]));
    boxRedMax = static_cast<uint8_t>(HighRB(hi[0]));
    boxGreenMin = static_cast<uint8_t>(LowG(lo[1]));
    boxGreenMax = static_cast<uint8_t>(HighG(hi[1]));
    boxBlueMin = static_cast<uint8_t>(LowRB(lo[2]));
    boxBlueMax = static_cast<uint8_t>(HighRB(hi[2]));
    CColorRegion region;
    region.Init(lookupTable.get(), tableLength);
    region.useCylinder = useCylinder;
    region.useCone = useCone;
    region.lowerTolerance = lowerTolerance;
    region.upperTolerance = upperTolerance;
    region.coneLimit = coneLimit;
    region.SetBox(boxRedMin, boxRedMax, boxGreenMin, boxGreenMax, boxBlueMin, boxBlueMax);
    // The three modes are the seed; the box was laid around them above.
    region.Build(redStats->mode, greenStats->mode, blueStats->mode);
    return true;
}

bool CClusterData::MergeFrom(const CClusterData& other) {
    if (colorMode != other.colorMode || failed || other.failed)
        return false;
    if (lookupTable && other.lookupTable) {
        const int n = std::min(tableLength, other.tableLength);
        // The union of both tables: a cell set in either one ends up as exactly 1.
        for (int i = 0; i < n; ++i)
            lookupTable[i] = lookupTable[i] || other.lookupTable[i] ? 1 : 0;
    }
    // teachKind is kept, so an automatic colour that is rebuilt later gets a table from the merged
    // statistics in place of this union.
    return Merge(other);
}

int CClusterData::WriteParams(CZorOStream& stream) {
    // Results are ORed together, so one failed write is enough for -78. ReadParams must follow the
    // same field order.
    int r = stream.WriteChar(teachKind);
    r |= stream.WriteInt(tolerance);
    r |= stream.WriteBool(useCylinder);
    r |= stream.WriteBool(useCone);
    r |= stream.WriteChar(lowerTolerance);
    r |= stream.WriteChar(upperTolerance);
    r |= stream.WriteChar(coneLimit);
    for (uint8_t v : {boxRedMin, boxRedMax, boxGreenMin, boxGreenMax, boxBlueMin, boxBlueMax, boxReserved})
        r |= stream.WriteUChar(v);
    if (r)
        return -78;
    return CColorData::Write(stream);
}

int CClusterData::ReadParams(CZorIStream& stream) {
    // ReadChar fills a plain char, a different type from int8_t, so these values go through
    // locals.
    char kind = 0, lower = 0, upper = 0, limit = 0;
    int r = stream.ReadChar(&kind);
    r |= stream.ReadInt(&tolerance);
    r |= stream.ReadBool(&useCylinder);
    r |= stream.ReadBool(&useCone);
    r |= stream.ReadChar(&lower);
    r |= stream.ReadChar(&upper);
    r |= stream.ReadChar(&limit);
    for (uint8_t* v : {&boxRedMin, &boxRedMax, &boxGreenMin, &boxGreenMax, &boxBlueMin, &boxBlueMax, &boxReserved})
        r |= stream.ReadUChar(v);
    teachKind = static_cast<int8_t>(kind);
    lowerTolerance = static_cast<int8_t>(lower);
    upperTolerance = static_cast<int8_t>(upper);
    coneLimit = static_cast<int8_t>(limit);
    if (r)
        return -78;
    return CColorData::Read(stream);
}

int CClusterData::Write(CZorOStream& stream) {
    int r = WriteParams(stream);
    if (r == 0 && lookupTable && stream.Write(lookupTable.get(), tableLength) != 0)
        r = -78;
    return r;
}

int CClusterData::Read(CZorIStream& stream) {
    int r = ReadParams(stream);
    if (r != 0)
        return r;
    // A colour stored as invalid drops its old table, and with length 0 it matches nothing.
    if (!valid) {
        lookupTable.reset();
        tableLength = 0;
        return 0;
    }
    // -64 tells a failed allocation from the stream error -78.
    if (!AllocateTable(colorMode))
        return -64;
    return stream.Read(lookupTable.get(), tableLength) == 0 ? 0 : -78;
}

bool CClusterData::ReadLookupTable(CZorIStream& stream) {
    int32_t selector = 0;
    if (stream.ReadInt(&selector) != 0)
        return false;
    // The comma discards the rebuild's answer: the update counts as handled even when the rebuild
    // is refused.
    if (selector == -2)
        return BuildTableFromStatistics(), true;
    if (selector == -1) {
        if (ReadParams(stream) != 0)
            return false;
        return AllocateTable(colorMode);
    }
    // Any other selector introduces pairs of first cell and length, ended by a zero length or a
    // failed read. Runs are added to what the table already holds: 10 and 5 set cells 10 to 14.
    // The sum is formed as int, so a run near 65535 does not wrap but stops at the table's end.
    for (;;) {
        uint16_t first = 0, length = 0;
        if (stream.ReadUShort(&first) != 0 || stream.ReadUShort(&length) != 0 || length == 0)
            break;
        for (int i = first; i < first + length && i < tableLength; ++i)
            lookupTable[i] = 1;
    }
    return true;
}

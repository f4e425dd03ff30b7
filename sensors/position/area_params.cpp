/*
 * Stores and restores the parameter records of a 2D Position tool field by field through a stream.
 * Each Read mirrors its Write in field order and width, and nothing in the stream marks a field,
 * so a change on one side has to be made on the other. The counting flag is not stored yet decides
 * which fields exist, so a record must be read by an object built with the same flag as its
 * writer. Both directions return 0, or -75 when the stream broke.
 */
#include "sensors/position/area_params.h"

#include "foundation/stream/zor_stream.h"

namespace {

// Failed reads keep the previous values; the record's result is the stream's state.
int StreamResult(const CZorStream& s) {
    return StreamBroken(s) ? -75 : 0;
}

} // namespace

bool StreamBroken(const CZorStream& s) {
    return s.HasFailed() || s.AtEnd();
}

int CAreaBlobParams::Read(CZorIStream& s) {
    // The &= operator does not short-circuit: the later reads still run after a failed one, and
    // the failure stays remembered in ok.
    bool ok = true;
    ok &= s.ReadUShort(&minScore) == 0;
    ok &= s.ReadUChar(&spare) == 0;
    ok &= s.ReadUShort(&featureMask) == 0;
    ok &= s.ReadUChar(&angleKind) == 0;
    ok &= s.ReadUShort(&sortKey) == 0;
    // Without the counting flag the record ends at sortKey, and the tolerances, useModelScore and
    // both counts keep their current values.
    if (counting) {
        CBlobFeatureLimits& t = tolerances;
        ok &= s.ReadDouble(&t.areaMin) == 0;
        ok &= s.ReadDouble(&t.areaMax) == 0;
        ok &= s.ReadDouble(&t.perimeterMin) == 0;
        ok &= s.ReadDouble(&t.perimeterMax) == 0;
        ok &= s.ReadInt(&t.intensityMin) == 0;
        ok &= s.ReadInt(&t.intensityMax) == 0;
        ok &= s.ReadDouble(&t.eccentricityMin) == 0;
        ok &= s.ReadDouble(&t.eccentricityMax) == 0;
        ok &= s.ReadDouble(&t.compactnessMin) == 0;
        ok &= s.ReadDouble(&t.compactnessMax) == 0;
        ok &= s.ReadDouble(&t.radiusMin) == 0;
        ok &= s.ReadDouble(&t.radiusMax) == 0;
        ok &= s.ReadInt(&t.redMin) == 0;
        ok &= s.ReadInt(&t.redMax) == 0;
        ok &= s.ReadInt(&t.greenMin) == 0;
        ok &= s.ReadInt(&t.greenMax) == 0;
        ok &= s.ReadInt(&t.blueMin) == 0;
        ok &= s.ReadInt(&t.blueMax) == 0;
        ok &= s.ReadBool(&useModelScore) == 0;
        ok &= s.ReadInt(&minCount) == 0;
        ok &= s.ReadInt(&maxCount) == 0;
    }
    return ok && !StreamBroken(s) ? 0 : -75;
}

int CAreaBlobParams::Write(CZorOStream& s) const {
    s.WriteUShort(minScore);
    s.WriteUChar(spare);
    s.WriteUShort(featureMask);
    s.WriteUChar(angleKind);
    s.WriteUShort(sortKey);
    if (counting) {
        const CBlobFeatureLimits& t = tolerances;
        s.WriteDouble(t.areaMin);
        s.WriteDouble(t.areaMax);
        s.WriteDouble(t.perimeterMin);
        s.WriteDouble(t.perimeterMax);
        s.WriteInt(t.intensityMin);
        s.WriteInt(t.intensityMax);
        s.WriteDouble(t.eccentricityMin);
        s.WriteDouble(t.eccentricityMax);
        s.WriteDouble(t.compactnessMin);
        s.WriteDouble(t.compactnessMax);
        s.WriteDouble(t.radiusMin);
        s.WriteDouble(t.radiusMax);
        s.WriteInt(t.redMin);
        s.WriteInt(t.redMax);
        s.WriteInt(t.greenMin);
        s.WriteInt(t.greenMax);
        s.WriteInt(t.blueMin);
        s.WriteInt(t.blueMax);
        s.WriteBool(useModelScore);
        s.WriteInt(minCount);
        s.WriteInt(maxCount);
    }
    return StreamResult(s);
}

int CAreaTemplateParams::Read(CZorIStream& s) {
    bool ok = true;
    // The fields go into locals that start from the current settings. A record refused for its
    // score therefore changes nothing, and fields skipped because counting is off are written back
    // unchanged.
    uint16_t score = minScore, objects = maxObjects, gap = spacing;
    uint8_t spareByte = spare;
    int32_t low = minCount, high = maxCount;
    ok &= s.ReadUShort(&score) == 0;
    ok &= s.ReadUChar(&spareByte) == 0;
    if (counting)
        ok &= s.ReadUShort(&objects) == 0;
    // In a counting record spacing follows maxObjects; otherwise it comes right after the spare
    // byte.
    ok &= s.ReadUShort(&gap) == 0;
    if (counting) {
        ok &= s.ReadInt(&low) == 0;
        ok &= s.ReadInt(&high) == 0;
    }
    // The score is a percentage the correlation search scales into its 16-bit scores: a record
    // with more is refused whole and the tool keeps its settings.
    if (score > 100)
        return -75;
    minScore = score;
    spare = spareByte;
    maxObjects = objects;
    spacing = gap;
    minCount = low;
    maxCount = high;
    return ok && !StreamBroken(s) ? 0 : -75;
}

int CAreaTemplateParams::Write(CZorOStream& s) const {
    s.WriteUShort(minScore);
    s.WriteUChar(spare);
    if (counting)
        s.WriteUShort(maxObjects);
    s.WriteUShort(spacing);
    if (counting) {
        s.WriteInt(minCount);
        s.WriteInt(maxCount);
    }
    return StreamResult(s);
}

int CAreaExtraParams::Read(CZorIStream& s) {
    bool ok = true;
    // ReadChar fills a plain char while b is an int8_t, so the value passes through c. Starting c
    // from b lets b keep its value when the read stores nothing.
    char c = static_cast<char>(b);
    ok &= s.ReadFloat(&f) == 0;
    ok &= s.ReadChar(&c) == 0;
    b = static_cast<int8_t>(c);
    ok &= s.ReadShort(&s1) == 0;
    ok &= s.ReadShort(&s2) == 0;
    ok &= s.ReadShort(&s3) == 0;
    ok &= s.ReadUChar(&u) == 0;
    ok &= s.ReadInt(&i) == 0;
    return ok && !StreamBroken(s) ? 0 : -75;
}

int CAreaExtraParams::Write(CZorOStream& s) const {
    s.WriteFloat(f);
    s.WriteChar(static_cast<char>(b));
    s.WriteShort(s1);
    s.WriteShort(s2);
    s.WriteShort(s3);
    s.WriteUChar(u);
    s.WriteInt(i);
    return StreamResult(s);
}

#include "sensors/position/area_params.h"

#include "foundation/stream/zor_stream.h"

namespace {

// Failed reads keep the previous values; the record's result is the stream's state.
int StreamResult(const CZorStream& s) {
    return s.HasFailed() ? -75 : 0;
}

} // namespace

int CAreaBlobParams::Read(CZorIStream& s) {
    s.ReadUShort(&minScore);
    s.ReadUChar(&spare);
    s.ReadUShort(&featureMask);
    s.ReadUChar(&angleKind);
    s.ReadUShort(&sortKey);
    if (counting) {
        CBlobFeatureLimits& t = tolerances;
        s.ReadDouble(&t.areaMin);
        s.ReadDouble(&t.areaMax);
        s.ReadDouble(&t.perimeterMin);
        s.ReadDouble(&t.perimeterMax);
        s.ReadInt(&t.intensityMin);
        s.ReadInt(&t.intensityMax);
        s.ReadDouble(&t.eccentricityMin);
        s.ReadDouble(&t.eccentricityMax);
        s.ReadDouble(&t.compactnessMin);
        s.ReadDouble(&t.compactnessMax);
        s.ReadDouble(&t.radiusMin);
        s.ReadDouble(&t.radiusMax);
        s.ReadInt(&t.redMin);
        s.ReadInt(&t.redMax);
        s.ReadInt(&t.greenMin);
        s.ReadInt(&t.greenMax);
        s.ReadInt(&t.blueMin);
        s.ReadInt(&t.blueMax);
        s.ReadBool(&useModelScore);
        s.ReadInt(&minCount);
        s.ReadInt(&maxCount);
    }
    return StreamResult(s);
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
    s.ReadUShort(&minScore);
    s.ReadUChar(&spare);
    if (counting)
        s.ReadUShort(&maxObjects);
    s.ReadUShort(&spacing);
    if (counting) {
        s.ReadInt(&minCount);
        s.ReadInt(&maxCount);
    }
    return StreamResult(s);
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
    char c = static_cast<char>(b);
    s.ReadFloat(&f);
    s.ReadChar(&c);
    b = static_cast<int8_t>(c);
    s.ReadShort(&s1);
    s.ReadShort(&s2);
    s.ReadShort(&s3);
    s.ReadUChar(&u);
    s.ReadInt(&i);
    return StreamResult(s);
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

/*
 * Checks, hands over and stores the parameter records for training, locating and flaw finding.
 * Minimum area, edge handling and connectivity live twice, in the flaw settings and in the blob
 * parameters: Assign copies them to the blob side, Write stores the blob side, and Read copies
 * them back. Changed settings therefore have to pass through Assign before a Write. Neither Assign
 * nor Read checks ranges, so calling Validate is left to the caller.
 */
#include "vision/flaw/flaw_params.h"

#include "foundation/stream/zor_stream.h"
#include "vision/contour/model_locator.h"

int CFfdTrainParams::Validate() const {
    // Both ends of each range are accepted, for example 1 and 254 learn images. The two byte flags
    // are not checked.
    if (mode < 0 || mode > 2 || learnImageCount < 1 || learnImageCount > 254 || minContourLength < 10 ||
        edgeThreshold < 10 || edgeThreshold > 255 || level < 0 || level > 2)
        return -75;
    return 0;
}

void CFfdLocateParams::CopyTo(CModelLocator& l) const {
    l.field1 = field1;
    l.field2 = field2;
    l.field3 = field3;
    l.field4 = field4;
    l.field5 = field5;
    l.field6 = field6;
    l.field7 = field7;
    l.field8 = field8;
    l.field9 = field9;
    l.field10 = field10;
    l.field11 = field11;
    l.field12 = field12;
    l.field13 = field13;
    l.field14 = field14;
    l.field15 = field15;
    l.field16 = field16;
    l.field17 = field17;
    l.field18 = field18;
    l.field19 = field19;
    l.field20 = field20;
    l.field21 = field21;
    l.field22 = field22;
    l.field23 = field23;
    l.field24 = field24;
    l.field25 = field25;
    l.field26 = field26;
    l.field27 = field27;
    l.field28 = field28;
    l.field29 = field29;
    l.field30 = field30;
    l.field31 = field31;
    l.field32 = field32;
}

int CFfdFlawSettings::Validate() const {
    // maxFlawCount may be 0, while both areas have to be at least 1; the areas are not compared
    // with each other.
    if (diffThreshold < 1 || diffThreshold > 255 || polarity < 0 || polarity > 2 || minFlawArea <= 0 ||
        erodeCount < 0 || erodeCount > 10 || maxFlawCount < 0 || maxFlawArea <= 0)
        return -75;
    return 0;
}

CFfdFlawParams::CFfdFlawParams() {
    blobParams.eightConnected = 1;
    blobParams.keepEdgeBlobs = 1;
    blobParams.minimumArea = 30;
    blobParams.maximumArea = -1;
    blobParams.polarity = 1;
    blobParams.maximumBlobCount = 2000;
}

void CFfdFlawParams::Assign(const CFfdFlawSettings& settings) {
    // The cast assigns the base part alone, so displayImage, markFlaws and the change flags keep
    // their values. It comes first because the lines below read the new members.
    static_cast<CFfdFlawSettings&>(*this) = settings;
    blobParams.minimumArea = minFlawArea;
    blobParams.keepEdgeBlobs = fillOutside;
    blobParams.eightConnected = eightConnected;
}

int CFfdFlawParams::Write(CZorOStream& out) {
    // Results are or-ed together, so later fields are still attempted after a failure and one bad
    // write makes the whole result -78. Order and widths have to match Read.
    int r = out.WriteInt(erodeCount);
    r |= out.WriteUChar(buildTolerance);
    r |= out.WriteUChar(markFlaws);
    r |= out.WriteInt(displayImage);
    r |= blobParams.Write(out);
    r |= out.WriteInt(diffThreshold);
    r |= out.WriteUChar(normalizeBrightness);
    r |= out.WriteUChar(checkFlawCount);
    r |= out.WriteUChar(checkFlawArea);
    r |= out.WriteInt(maxFlawCount);
    r |= out.WriteInt(maxFlawArea);
    r |= out.WriteUChar(static_cast<uint8_t>(polarity));
    return r == 0 ? 0 : -78;
}

int CFfdFlawParams::Read(CZorIStream& in) {
    uint8_t b[7] = {};
    uint8_t pol = 0;
    int r = in.ReadInt(&erodeCount);
    r |= in.ReadUChar(&b[0]);
    r |= in.ReadUChar(&b[1]);
    r |= in.ReadInt(&displayImage);
    r |= blobParams.Read(in);
    r |= in.ReadInt(&diffThreshold);
    r |= in.ReadUChar(&b[2]);
    r |= in.ReadUChar(&b[3]);
    r |= in.ReadUChar(&b[4]);
    r |= in.ReadInt(&maxFlawCount);
    r |= in.ReadInt(&maxFlawArea);
    r |= in.ReadUChar(&pol);
    // Flag bytes are reduced to 0 or 1. The members are assigned even when a read failed, so after
    // -78 the record is partly overwritten.
    buildTolerance = b[0] != 0;
    markFlaws = b[1] != 0;
    normalizeBrightness = b[2] != 0;
    checkFlawCount = b[3] != 0;
    checkFlawArea = b[4] != 0;
    polarity = pol;
    minFlawArea = blobParams.minimumArea;
    fillOutside = blobParams.keepEdgeBlobs;
    eightConnected = blobParams.eightConnected;
    // Whatever blob polarity the stream held, the record ends up with 0.
    blobParams.polarity = 0;
    return r == 0 ? 0 : -78;
}

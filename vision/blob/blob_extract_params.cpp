/*
 * Loads and stores blob settings in one fixed field order, and runs an extraction from them.
 * ExtractBlobs lets ApplyMorphology prepare the extractor (window corners, morphology steps,
 * marking outside the ROI, run encoding) and labels the runs if that returned 0. The extractor
 * must arrive with its region set and its work image sized and filled, since neither is done here.
 * An expiry seen between stages returns -70 and leaves the extractor half done.
 */
#include "vision/blob/blob_extract_params.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stream/zor_stream.h"
#include "vision/blob/blob_feature_extractor.h"

namespace {

bool Cancelled(CAlarm* cancel) { return cancel && cancel->IsExpired(); }

} // namespace

int CBlobExtractParams::Read(CZorIStream& stream) {
    // The locals start from the current settings and are copied back after a read that returned 0,
    // so a failed flag read keeps the old flag.
    bool eight = eightConnected != 0, keep = keepEdgeBlobs != 0;
    stream.ReadInt(&minimumContrast);
    if (stream.ReadBool(&eight) == 0)
        eightConnected = eight ? 1 : 0;
    if (stream.ReadBool(&keep) == 0)
        keepEdgeBlobs = keep ? 1 : 0;
    stream.ReadInt(&minimumArea);
    stream.ReadInt(&maximumArea);
    stream.ReadUChar(&polarity);
    for (int i = 0; i < kSteps; ++i) {
        char kind = static_cast<char>(stepKind[i]);
        if (stream.ReadChar(&kind) == 0)
            stepKind[i] = static_cast<int8_t>(kind);
        stream.ReadInt(&stepSizeX[i]);
        stream.ReadInt(&stepSizeY[i]);
    }
    stream.ReadInt(&maximumBlobCount);
    stream.ReadUChar(&displaySetting);
    if (maximumBlobCount < 50)
        maximumBlobCount = 50;
    return 0;
}

int CBlobExtractParams::Write(CZorOStream& stream) {
    stream.WriteInt(minimumContrast);
    stream.WriteBool(eightConnected != 0);
    stream.WriteBool(keepEdgeBlobs != 0);
    stream.WriteInt(minimumArea);
    stream.WriteInt(maximumArea);
    stream.WriteUChar(polarity);
    for (int i = 0; i < kSteps; ++i) {
        stream.WriteChar(static_cast<char>(stepKind[i]));
        stream.WriteInt(stepSizeX[i]);
        stream.WriteInt(stepSizeY[i]);
    }
    stream.WriteInt(maximumBlobCount);
    stream.WriteUChar(displaySetting);
    if (maximumBlobCount < 50)
        maximumBlobCount = 50;
    return 0;
}

int CBlobExtractParams::ApplyMorphology(CBlobFeatureExtractor& x, CAlarm* cancel) const {
    const CIntRect& box = x.region.bounds;
    // x goes in the low half, y in the high half: (3, 2) packs to 0x00020003. The uint16_t casts
    // keep a negative x from spilling into y.
    x.windowStart = static_cast<uint16_t>(box.x0) | static_cast<uint32_t>(static_cast<uint16_t>(box.y0)) << 16;
    x.windowEnd = static_cast<uint16_t>(box.x1) | static_cast<uint32_t>(static_cast<uint16_t>(box.y1)) << 16;
    if (Cancelled(cancel))
        return -70;
    int first = 0;
    while (first < kSteps && stepKind[first] == -1)
        ++first;
    for (int i = first; i < kSteps; ++i) {
        if (Cancelled(cancel))
            return -70;
        if (stepKind[i] < 0)
            continue;
        // Clears what an earlier dilation pushed past the ROI, so that it cannot grow back in.
        x.FillOutsideRoi(0);
        if (stepKind[i] > 3)
            return -75;
        const int r = x.work.Morphology(stepSizeX[i], stepSizeY[i], stepKind[i], cancel);
        if (r != 0)
            return r;
    }
    if (Cancelled(cancel))
        return -70;
    // Has to follow the steps: Morphology turns each non-zero byte into 1 and would make 3 plain
    // foreground. With 3 outside, Label draws touching blobs into the outside label; with 0 they
    // stay blobs.
    x.FillOutsideRoi(keepEdgeBlobs ? 0 : CBlobFeatureExtractor::kLabelOutside);
    if (Cancelled(cancel))
        return -70;
    if (!x.work.BuildRuns())
        return -64;
    if (Cancelled(cancel))
        return -70;
    return 0;
}

int CBlobExtractParams::ExtractBlobs(CBlobFeatureExtractor& x, CAlarm* cancel) const {
    int r = ApplyMorphology(x, cancel);
    if (r == 0)
        r = x.Label(maximumBlobCount, eightConnected != 0, keepEdgeBlobs != 0, minimumArea, maximumArea, cancel);
    // An expiry at the very end turns any result into a cancel.
    if (Cancelled(cancel))
        return -70;
    return r;
}

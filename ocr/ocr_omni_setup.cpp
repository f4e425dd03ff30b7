/*
 * Translates the tool's stored settings into calls on the omni-font reader and picks the boxes a
 * learn request trains. OcrOmniSetup works down the settings, puts fallbacks in place of
 * switched-off values, and turns each non-empty field string into a character set through
 * OcrFieldStringRanges. OcrLearnOmniCharacters takes the results of a finished read and pairs them
 * with the learn string by position.
 */
#include "ocr/ocr_omni_setup.h"

#include <algorithm>
#include <cstring>

std::string OcrFieldStringRanges(const char* field) {
    std::string ranges;
    if (!field)
        return ranges;
    const size_t length = std::min<size_t>(std::strlen(field), 128);
    // -1 marks that no range is open; codes are taken as unsigned bytes, so none can be negative.
    int low = -1, high = -1;
    for (size_t i = 0; i < length; ++i) {
        const int code = uint8_t(field[i]);
        // Only the direct successor extends a range; repeats and descending codes open a new one,
        // so "AAB" gives "AAAB" and "BA" gives "BBAA".
        if (low >= 0 && code == high + 1) {
            high = code;
            continue;
        }
        if (low >= 0) {
            ranges += char(low);
            ranges += char(high);
        }
        low = high = code;
    }
    if (low >= 0) {
        ranges += char(low);
        ranges += char(high);
    }
    return ranges;
}

int32_t OcrReaderMaxCharacterCount(int32_t count) {
    return (count <= 0 || count >= 256) ? 255 : count;
}

void OcrOmniSetup(COfoReaderIntensityThresholding& reader, const COCROmniFontParams& omni,
                  const COCRFieldStrings& fields, const OcrReaderThreshold& threshold,
                  bool applyConstraints) {
    const int32_t t = threshold.type;
    int32_t mode = 0;
    // Types 64 to 66 map to modes 1 to 3 and set no fixed thresholds. The rest stay at mode 0 with
    // a fixed band: level to 255 with polarity set, 0 to level without.
    if (t >= 64 && t <= 66) {
        mode = t - 63;
    } else if (omni.polarity) {
        reader.SetFixedThresholds(threshold.level, 255);
    } else {
        reader.SetFixedThresholds(0, threshold.level);
    }
    // The test looks at bits 5 to 7 alone, which hold 2 for types 64 to 95. For those the
    // threshold record supplies blocks and option; without a record these four settings stay as
    // the reader has them.
    if (((t >> 5) & 7) != 2) {
        reader.SetThresholdMode(mode);
        reader.SetPolarity(omni.polarity);
        reader.SetThresholdBlocks(4);
        reader.SetProcessingFlags(0);
    } else if (threshold.hasOcrParams) {
        reader.SetThresholdMode(mode);
        reader.SetPolarity(omni.polarity);
        reader.SetThresholdBlocks(threshold.blocks);
        reader.SetProcessingFlags(threshold.option ? 1 : 0);
    }
    reader.SetMinStrokeWidth(omni.useMinStrokeWidth ? omni.minStrokeWidth : 1);
    reader.SetMinStrokeSize(int32_t(std::max<uint32_t>(omni.minStrokeSize, 1)));
    reader.SetMaxCharacterGap(omni.maxCharacterGap);
    reader.SetMaxVerticalGap(omni.maxVerticalGap);
    reader.SetMinCharacterMass(int32_t(std::min<uint32_t>(omni.minCharacterMass, INT32_MAX)));
    reader.SetGapRegularityWeight(omni.gapWeight);
    reader.SetWidthRegularityWeight(omni.widthWeight);
    reader.SetPitchRegularityWeight(omni.pitchWeight);
    reader.SetSizeTolerance(omni.sizeTolerance);
    reader.SetCharacterWidthRange(std::max(omni.minCharacterWidth, 0),
                                  omni.useMaxCharacterWidth ? omni.maxCharacterWidth : 999);
    reader.SetCharacterHeightRange(std::max(omni.minCharacterHeight, 0),
                                   omni.useMaxCharacterHeight ? omni.maxCharacterHeight : 999);
    reader.SetDropTallBoxes(omni.dropTallBoxes);
    reader.SetDropShortBoxes(omni.dropShortBoxes);
    reader.SetMinCharacterSpacing(
        omni.useMinCharacterSpacing ? int32_t(std::min<uint32_t>(omni.minCharacterSpacing, INT32_MAX)) : 1);
    // A stored 150 reaches the reader as 50; with the tolerance switched off it gets 400.
    reader.SetAspectTolerance(omni.useAspectTolerance ? int32_t(omni.aspectTolerance) - 100 : 400);
    const uint8_t feature = omni.featureMode;
    // Feature mode 2 and anything above 3 fall back to 1.
    reader.SetFeatureMode((feature == 0 || feature == 1 || feature == 3) ? feature : 1);
    reader.SetSubstituteCharacter(omni.substituteCharacter);
    // The setter takes percent; the tool keeps tenths of a percent.
    reader.SetMinCharacterScore(omni.minCharacterScore / 10);
    reader.SetCharacterConstraint(nullptr, 0, 0);
    if (applyConstraints) {
        for (int32_t i = 0; i < kOcrFieldCount; ++i) {
            const CZORString& field = fields.FieldStrings[i];
            if (field.IsEmpty())
                continue;
            const std::string ranges = OcrFieldStringRanges(field);
            reader.SetCharacterConstraint(ranges.c_str(), i, 1);
        }
    }
    if (omni.scanMode <= 2)
        reader.SetScanMode(omni.scanMode);
    reader.SetMinScanScore(omni.minScanScore);
    reader.SetScanMargin(omni.scanMargin);
}

int OcrLearnOmniCharacters(COfoReaderIntensityThresholding& reader, const uint8_t* image, int32_t stride,
                           const OfoCharResult* results, int32_t count, const COCROmniFontParams& omni) {
    const char* s = omni.learnString;
    const int32_t length = int32_t(std::strlen(s));
    const bool every = omni.learnEveryCharacter == 1;
    auto boxOf = [](const OfoCharResult& r) { return OfoRect{r.left, r.top, r.right, r.bottom}; };
    // A single box with several learn characters is trained as one multi-character label; pairing
    // by position would use the first character alone.
    if (count == 1 && length >= 2) {
        // The minimum is compared in the tool's own scale, not divided by 10 as it is for the
        // reader's setter.
        if (every || results[0].score < omni.minCharacterScore) {
            const OfoRect box = boxOf(results[0]);
            reader.Train(image, nullptr, stride, &box, nullptr, length, s, 1);
        }
        return 0;
    }
    const char substitute = char(omni.substituteCharacter);
    // Boxes beyond the learn string, and learn characters beyond the boxes, are left out.
    for (int32_t i = 0; i < std::min(count, length); ++i) {
        if (s[i] == substitute)
            continue;
        const OfoCharResult& r = results[i];
        const bool readAsSubstitute = r.labelLength == 1 && r.label[0] == substitute;
        if (every || r.score < omni.minCharacterScore || readAsSubstitute) {
            const OfoRect box = boxOf(r);
            reader.Train(image, nullptr, stride, &box, nullptr, 1, &s[i], 1);
        }
    }
    return 0;
}

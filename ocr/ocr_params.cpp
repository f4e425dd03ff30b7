/*
 * Reads and writes the OCR tool's parameter records as a plain sequence of fields without tags, so
 * each Read must take its fields in the order and width its Write puts them out. The three
 * parameter records are read into a local copy that is assigned only once the last field is in.
 * Texts travel quoted, through WriteText and ReadText. SetOcrMatchString changes the match string
 * and keeps automatic field strings in step with it.
 */
#include "ocr/ocr_params.h"

#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"

#include <cstring>
#include <string>

namespace {

constexpr int kStreamFailed = -78;

// The quotes are what lets ReadText find the end of the text, as no length is stored.
void WriteText(CZorOStream& stream, const char* text) {
    const CZORString quoted = QuoteString(text);
    stream.WriteString(quoted);
}

// Reads a quoted text; false when the data ends before its closing quote. (The shared
// reader returns what it has at the end of the data, which would let a cut record pass.)
bool ReadText(CZorIStream& stream, CZORString& text) {
    char c = 0;
    do {
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1)
            return false;
    } while (c != '"');
    std::string collected = "\"";
    // The bound counts every byte read, NULs and the closing quote included, so a text that never
    // closes fails instead of growing without limit.
    for (int count = 0; count < kOcrMaxTextRead; ++count) {
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1)
            return false;
        // A NUL is left out because it would cut collected.c_str() short of its closing quote.
        if (c != '\0')
            collected += c;
        if (c == '"') {
            text = UnquoteString(collected.c_str());
            return true;
        }
    }
    return false;
}

} // namespace

int COCRFixedFontParams::Read(CZorIStream& s) {
    COCRFixedFontParams p;
    // Results are gathered with |= and looked at once at the end; a failure does not stop the
    // later reads, but what they deliver goes no further than p.
    int bad = 0;
    bad |= s.ReadFloat(&p.XScale);
    bad |= s.ReadFloat(&p.YScale);
    bad |= s.ReadChar(&p.CalibrationChar);
    bad |= s.ReadUChar(&p.ImageCondition);
    bad |= s.ReadUChar(&p.ChecksumType);
    bad |= s.ReadUChar(&p.ContrastType);
    char score = 0;
    bad |= s.ReadChar(&score);
    // Goes through int8_t because plain char is unsigned on some platforms, where a stored -1
    // would come back as 255.
    p.MinCharacterScore = int8_t(score);
    // The lPP and fPP fields do not come in numeric order. Write uses this same sequence, and
    // reordering one side alone would swap values without any error.
    bad |= s.ReadInt(&p.lPP2);
    bad |= s.ReadInt(&p.lPP4);
    bad |= s.ReadInt(&p.lPP3);
    bad |= s.ReadInt(&p.lPP5);
    bad |= s.ReadFloat(&p.fPP5);
    bad |= s.ReadFloat(&p.fPP0);
    bad |= s.ReadFloat(&p.fPP1);
    bad |= s.ReadFloat(&p.fPP2);
    bad |= s.ReadFloat(&p.fPP3);
    bad |= s.ReadFloat(&p.fPP4);
    bad |= s.ReadUInt(&p.calibrationFlags);
    // The text is read only when every number came in, and a failure in either leaves *this
    // untouched.
    if (bad || !ReadText(s, p.fieldingLayout))
        return kStreamFailed;
    *this = p;
    return 0;
}

int COCRFixedFontParams::Write(CZorOStream& s) const {
    s.WriteFloat(XScale);
    s.WriteFloat(YScale);
    s.WriteChar(CalibrationChar);
    s.WriteUChar(ImageCondition);
    s.WriteUChar(ChecksumType);
    s.WriteUChar(ContrastType);
    s.WriteChar(char(MinCharacterScore));
    s.WriteInt(lPP2);
    s.WriteInt(lPP4);
    s.WriteInt(lPP3);
    s.WriteInt(lPP5);
    s.WriteFloat(fPP5);
    s.WriteFloat(fPP0);
    s.WriteFloat(fPP1);
    s.WriteFloat(fPP2);
    s.WriteFloat(fPP3);
    s.WriteFloat(fPP4);
    s.WriteUInt(calibrationFlags);
    WriteText(s, fieldingLayout);
    return 0;
}

int COCROmniFontParams::Read(CZorIStream& s) {
    COCROmniFontParams p;
    int bad = 0;
    bad |= s.ReadUChar(&p.polarity);
    bad |= s.ReadUChar(&p.maxCharacterGap);
    bad |= s.ReadUChar(&p.maxVerticalGap);
    bad |= s.ReadBool(&p.useAspectTolerance);
    bad |= s.ReadUChar(&p.featureMode);
    uint16_t score = 0;
    bad |= s.ReadUShort(&score);
    // The stream holds a tenth of the value kept in memory: 85 becomes 850.
    p.minCharacterScore = int32_t(score) * 10;
    bad |= s.ReadUInt(&p.minCharacterMass);
    bad |= s.ReadUInt(&p.minStrokeSize);
    bad |= s.ReadBool(&p.useMaxCharacterWidth);
    bad |= s.ReadInt(&p.maxCharacterWidth);
    bad |= s.ReadInt(&p.minCharacterWidth);
    bad |= s.ReadBool(&p.useMaxCharacterHeight);
    bad |= s.ReadInt(&p.maxCharacterHeight);
    bad |= s.ReadInt(&p.minCharacterHeight);
    bad |= s.ReadBool(&p.dropTallBoxes);
    bad |= s.ReadBool(&p.dropShortBoxes);
    bad |= s.ReadBool(&p.useMinCharacterSpacing);
    bad |= s.ReadUInt(&p.minCharacterSpacing);
    bad |= s.ReadUChar(&p.substituteCharacter);
    bad |= s.ReadUShort(&p.aspectTolerance);
    bad |= s.ReadUShort(&p.sizeTolerance);
    bad |= s.ReadBool(&p.useMinStrokeWidth);
    bad |= s.ReadUShort(&p.minStrokeWidth);
    bad |= s.ReadUChar(&p.scanMode);
    bad |= s.ReadUChar(&p.minScanScore);
    bad |= s.ReadUChar(&p.scanMargin);
    bad |= s.ReadInt(&p.maxCharacterCount);
    bad |= s.ReadUChar(&p.gapWeight);
    bad |= s.ReadUChar(&p.pitchWeight);
    bad |= s.ReadUChar(&p.widthWeight);
    unsigned char every = 0;
    bad |= s.ReadUChar(&every);
    // The byte is kept as read, not reduced to 0 or 1; OcrLearnOmniCharacters takes 1 alone as
    // yes.
    p.learnEveryCharacter = every;
    char bit = 0;
    bad |= s.ReadChar(&bit);
    p.learnInputBit = int8_t(bit);
    bad |= s.ReadBool(&p.clearFontBeforeLearning);
    if (bad || !ReadText(s, p.learnString))
        return kStreamFailed;
    *this = p;
    return 0;
}

int COCROmniFontParams::Write(CZorOStream& s) const {
    s.WriteUChar(polarity);
    s.WriteUChar(maxCharacterGap);
    s.WriteUChar(maxVerticalGap);
    s.WriteBool(useAspectTolerance);
    s.WriteUChar(featureMode);
    // The division drops the last digit: 857 is stored as 85 and read back as 850.
    s.WriteUShort(uint16_t(minCharacterScore / 10));
    s.WriteUInt(minCharacterMass);
    s.WriteUInt(minStrokeSize);
    s.WriteBool(useMaxCharacterWidth);
    s.WriteInt(maxCharacterWidth);
    s.WriteInt(minCharacterWidth);
    s.WriteBool(useMaxCharacterHeight);
    s.WriteInt(maxCharacterHeight);
    s.WriteInt(minCharacterHeight);
    s.WriteBool(dropTallBoxes);
    s.WriteBool(dropShortBoxes);
    s.WriteBool(useMinCharacterSpacing);
    s.WriteUInt(minCharacterSpacing);
    s.WriteUChar(substituteCharacter);
    s.WriteUShort(aspectTolerance);
    s.WriteUShort(sizeTolerance);
    s.WriteBool(useMinStrokeWidth);
    s.WriteUShort(minStrokeWidth);
    s.WriteUChar(scanMode);
    s.WriteUChar(minScanScore);
    s.WriteUChar(scanMargin);
    s.WriteInt(maxCharacterCount);
    s.WriteUChar(gapWeight);
    s.WriteUChar(pitchWeight);
    s.WriteUChar(widthWeight);
    s.WriteUChar(uint8_t(learnEveryCharacter));
    s.WriteChar(char(learnInputBit));
    s.WriteBool(clearFontBeforeLearning);
    WriteText(s, learnString);
    return 0;
}

int COCRReaderParams::Read(CZorIStream& s) {
    COCRReaderParams p;
    int bad = 0;
    bad |= s.ReadShort(&p.MinContrast);
    bad |= s.ReadShort(&p.Score);
    bad |= s.ReadShort(&p.NumChar);
    char c = 0;
    bad |= s.ReadChar(&c);
    p.NoSub = int8_t(c);
    bad |= s.ReadChar(&c);
    p.EnableString = int8_t(c);
    bad |= s.ReadChar(&c);
    // The sign has to survive, as OcrCheckPass never relearns when this bit is negative.
    p.MatchStringDigitalRelearnBit = int8_t(c);
    if (bad || !ReadText(s, p.MatchString))
        return kStreamFailed;
    *this = p;
    return 0;
}

int COCRReaderParams::Write(CZorOStream& s) const {
    s.WriteShort(MinContrast);
    s.WriteShort(Score);
    s.WriteShort(NumChar);
    s.WriteChar(char(NoSub));
    s.WriteChar(char(EnableString));
    s.WriteChar(char(MatchStringDigitalRelearnBit));
    WriteText(s, MatchString);
    return 0;
}

int COCRFieldStrings::Read(CZorIStream& s) {
    bool automatic = false;
    if (s.ReadBool(&automatic) != 0)
        return kStreamFailed;
    // FieldStrings keep their present content in this case; SetOcrMatchString is what refills
    // them.
    if (automatic) {
        // The strings follow the match string and are not stored.
        AutoFielding = true;
        return 0;
    }
    // All strings are read before the first is assigned, so a cut record leaves the object as it
    // was, AutoFielding included.
    CZORString strings[kOcrFieldCount];
    for (auto& text : strings)
        if (!ReadText(s, text))
            return kStreamFailed;
    AutoFielding = false;
    for (int i = 0; i < kOcrFieldCount; ++i)
        FieldStrings[i] = strings[i];
    return 0;
}

int COCRFieldStrings::Write(CZorOStream& s) const {
    // The flag goes first because it tells Read whether kOcrFieldCount strings follow or none.
    s.WriteBool(AutoFielding);
    if (!AutoFielding)
        for (const auto& text : FieldStrings)
            WriteText(s, text);
    return 0;
}

bool SetOcrMatchString(COCRReaderParams& reader, COCRFieldStrings& fields, const char* text) {
    if (!text)
        return false;
    const size_t length = std::strlen(text);
    // Refused before anything is changed; a length equal to the limit is still accepted.
    if (length > size_t(kOcrMaxMatchLength))
        return false;
    reader.MatchString = text;
    // Position i gets character i alone: "AB1" gives "A", "B", "1" and empty strings after that,
    // which OcrOmniSetup leaves without a constraint. Characters past kOcrFieldCount get no field,
    // and an empty text empties them all.
    if (fields.AutoFielding) {
        for (int i = 0; i < kOcrFieldCount; ++i)
            fields.FieldStrings[i] = size_t(i) < length ? CZORString(text + i, 1) : CZORString("");
    }
    return true;
}

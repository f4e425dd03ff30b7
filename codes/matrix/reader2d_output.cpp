/*
 * Builds, saves and answers queries on the result record of one 2-D read. CreateReaderOutput picks
 * the record's class from the reader kind, the inspection fills it, and Save and GetResult reach
 * it through virtual calls. The derived records add their own fields to what CReaderOutput writes
 * and answers, and the outer class stands in the same relation to CSensorOutput. The output owns
 * the record, so a pointer handed out dies with the next CreateReaderOutput, Clear or destruction.
 */
#include "codes/matrix/reader2d_output.h"

#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"

#include <new>

const char* CReader2DOutput::GradeLetter(int grade) {
    static const char* const kLetters[] = {"F", "D", "C", "B", "A"};
    // A grade outside 0..4, such as -1 or 5, answers "F" instead of indexing past the table.
    return grade >= 0 && grade <= 4 ? kLetters[grade] : "F";
}

int CReader2DOutput::CReaderOutput::Save(CZorOStream& s) {
    // The kind goes first, so whoever reads the stream can tell from this byte which fields follow
    // the text.
    s.WriteUChar(ReaderKind);
    s.WriteString(QuoteString(Text));
    return 0;
}

bool CReader2DOutput::CReaderOutput::GetResult(CResultValue& value, int resultId, int) {
    if (resultId != 128)
        return false;
    value.string = Text;
    return true;
}

int CReader2DOutput::CDMOutput::Save(CZorOStream& s) {
    // The order and width of these writes are the stream layout, so a field moved or widened here
    // shifts everything behind it.
    CReaderOutput::Save(s);
    s.WriteShort(SymbolType);
    s.WriteShort(SymbolSize);
    s.WriteShort(BorderIntegrity);
    s.WriteShort(NumErrors);
    s.WriteShort(CorrectedBits);
    s.WriteDouble(SymbolContrast);
    s.WriteDouble(PrintGrowth);
    s.WriteDouble(AxialNonuniformity);
    s.WriteDouble(UnusedErrorCorrection);
    s.WriteDouble(SpareFigure);
    s.WriteShort(Polarity);
    s.WriteChar(static_cast<char>(Mirrored));
    s.WriteChar(GradeFlag);
    s.WriteShort(SymbolSkew);
    s.WriteDouble(SymbolAngle);
    s.WriteShort(SideLengthMin);
    s.WriteShort(SideLengthMax);
    for (uint8_t g : {DecodeGrade, ContrastGrade, PrintGrowthGrade, AxialNonuniformityGrade,
                      UnusedErrorCorrectionGrade, OverallGrade})
        s.WriteUChar(g);
    s.WriteShort(MinSideLength);
    s.WriteShort(MaxSideLength);
    s.WriteChar(static_cast<char>(SamplingStepUsed));
    s.WriteChar(static_cast<char>(BinarizeMethodUsed));
    return 0;
}

bool CReader2DOutput::CDMOutput::GetResult(CResultValue& value, int resultId, int secondId) {
    auto letter = [&](int grade) {
        value.string = GradeLetter(grade);
        return true;
    };
    switch (resultId) {
    case 32:
        value.number.i32 = NumErrors;
        return true;
    case 36:
        value.number.i32 = SymbolSize;
        return true;
    case 117:
        value.number.d = SymbolContrast;
        return true;
    case 118:
        value.number.d = PrintGrowth;
        return true;
    case 119:
        value.number.d = AxialNonuniformity;
        return true;
    case 120:
        value.number.d = UnusedErrorCorrection;
        return true;
    case 121:
        // Held as int16_t but answered in the double member, as the result table's "D" for id 121
        // announces: 87 becomes 87.0.
        value.number.d = BorderIntegrity;
        return true;
    case 124:
        value.number.d = SpareFigure;
        return true;
    case 125:
        value.number.d = SymbolSkew;
        return true;
    case 129:
        return letter(AxialNonuniformityGrade);
    case 130:
        return letter(PrintGrowthGrade);
    case 131:
        return letter(ContrastGrade);
    case 132:
        return letter(UnusedErrorCorrectionGrade);
    case 133:
        return letter(OverallGrade);
    case 134:
        return letter(DecodeGrade);
    default:
        return CReaderOutput::GetResult(value, resultId, secondId);
    }
}

int CReader2DOutput::CSFOutput::Save(CZorOStream& s) {
    CReaderOutput::Save(s);
    s.WriteChar(static_cast<char>(ECC));
    s.WriteChar(static_cast<char>(DensityIndex));
    s.WriteChar(static_cast<char>(Format));
    return 0;
}

int CReader2DOutput::CAXOutput::Save(CZorOStream& s) {
    CReaderOutput::Save(s);
    s.WriteInt(NumErrors32);
    return 0;
}

bool CReader2DOutput::CAXOutput::GetResult(CResultValue& value, int resultId, int secondId) {
    if (resultId == 32) {
        // The count comes from the 32-bit field, not from the int16_t NumErrors that this record
        // also inherits.
        value.number.i32 = NumErrors32;
        return true;
    }
    return CReaderOutput::GetResult(value, resultId, secondId);
}

CReader2DOutput::CReader2DOutput() {
    m_frameValid = 1;
}

CReader2DOutput::~CReader2DOutput() {
    ReaderRecord.reset();
}

int CReader2DOutput::Save(CZorOStream& s) {
    // The common part comes first, and its failure stops the save before anything of the record is
    // written.
    if (const int r = CSensorOutput::Save(s); r != 0)
        return r;
    return ReaderRecord ? ReaderRecord->Save(s) : 0;
}

bool CReader2DOutput::GetResult(CResultValue& value, int resultId, int secondId) {
    // The record is asked first; an id it declines, such as 1701 for the frame, goes on to the
    // common output.
    if (ReaderRecord && ReaderRecord->GetResult(value, resultId, secondId))
        return true;
    return CSensorOutput::GetResult(value, resultId, secondId);
}

void CReader2DOutput::Clear() {
    ReaderRecord.reset();
    CSensorOutput::Clear();
}

CReader2DOutput::CReaderOutput* CReader2DOutput::CreateReaderOutput(int kind) {
    // Dropped before the kind is looked at, so an unknown kind or a failed allocation returns null
    // and leaves no record of an earlier read.
    ReaderRecord.reset();
    switch (kind) {
    case kDataMatrix:
        ReaderRecord.reset(new (std::nothrow) CDMOutput);
        break;
    case kSnowFlake:
        ReaderRecord.reset(new (std::nothrow) CSFOutput);
        break;
    case kAmbrotex:
        ReaderRecord.reset(new (std::nothrow) CAXOutput);
        break;
    default:
        break;
    }
    return ReaderRecord.get();
}

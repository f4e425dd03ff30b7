#pragma once
// The 2-D reader's output: the common sensor output and one result record whose class follows the
// reader that filled it (DataMatrix, SnowFlake, Ambrotex). Grades are kept as 0..4 and answered as
// the letters "F" to "A".

#include "foundation/base/zor_string.h"
#include "inspection/sensor/sensor.h"

#include <cstdint>
#include <memory>

class CReader2DOutput : public CSensorOutput {
public:
    enum Kind : uint8_t { kDataMatrix = 0, kSnowFlake = 1, kAmbrotex = 2 };

    class CReaderOutput {
    public:
        explicit CReaderOutput(uint8_t kind) : ReaderKind(kind) {}
        virtual ~CReaderOutput() = default;
        CReaderOutput(const CReaderOutput&) = delete;
        CReaderOutput& operator=(const CReaderOutput&) = delete;

        virtual int Save(CZorOStream& stream);
        virtual bool GetResult(CResultValue& value, int resultId, int secondId);

        CReader2DOutput* Owner = nullptr;
        const uint8_t ReaderKind;
        CZORString Text;
    };

    // What the DataMatrix finder delivers, shared by the DataMatrix and Ambrotex records.
    class CDMAXOutput : public CReaderOutput {
    public:
        using CReaderOutput::CReaderOutput;
        struct Corner {
            float x = 0.0f;
            float y = 0.0f;
        };
        int16_t BorderIntegrity = -1;
        int16_t NumErrors = -1;
        int16_t MinSideLength = -1;
        int16_t MaxSideLength = -1;
        int16_t SideLengthMin = -1;
        int16_t SideLengthMax = -1;
        int16_t SpareValue = -1;
        int16_t SymbolSkew = -1;
        double AxialNonuniformity = -1.0;
        int16_t Polarity = 0;
        uint8_t SamplingStepUsed = 255;
        uint8_t BinarizeMethodUsed = 255;
        Corner Corners[4];
        uint8_t CornersValid = 0;
    };

    class CDMOutput : public CDMAXOutput {
    public:
        CDMOutput() : CDMAXOutput(kDataMatrix) { Polarity = -1; }
        int Save(CZorOStream& stream) override;
        bool GetResult(CResultValue& value, int resultId, int secondId) override;

        int16_t SymbolType = -1;
        int16_t SymbolSize = -1;
        int16_t CorrectedBits = -1;
        double SymbolContrast = -1.0;
        double PrintGrowth = 0.0;
        double UnusedErrorCorrection = -1.0;
        double SpareFigure = -1.0;
        uint8_t Mirrored = 255;
        double SymbolAngle = 0.0;
        uint8_t DecodeGrade = 0;
        uint8_t ContrastGrade = 0;
        uint8_t PrintGrowthGrade = 0;
        uint8_t AxialNonuniformityGrade = 0;
        uint8_t UnusedErrorCorrectionGrade = 0;
        uint8_t OverallGrade = 0;
        int8_t GradeFlag = 0;
    };

    class CSFOutput : public CReaderOutput {
    public:
        CSFOutput() : CReaderOutput(kSnowFlake) {}
        int Save(CZorOStream& stream) override;

        uint8_t ECC = 0;
        uint8_t DensityIndex = 0;
        uint8_t Format = 0;
    };

    class CAXOutput : public CDMAXOutput {
    public:
        CAXOutput() : CDMAXOutput(kAmbrotex) {}
        int Save(CZorOStream& stream) override;
        bool GetResult(CResultValue& value, int resultId, int secondId) override;

        int32_t NumErrors32 = 0;
    };

    CReader2DOutput();
    ~CReader2DOutput() override;

    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;

    // Replaces the record with an empty one of the kind (none for another kind, or without memory).
    CReaderOutput* CreateReaderOutput(int kind);
    CReaderOutput* GetReaderRecord() const { return ReaderRecord.get(); }

    // The letter of a grade 0..4.
    static const char* GradeLetter(int grade);

private:
    std::unique_ptr<CReaderOutput> ReaderRecord;
};

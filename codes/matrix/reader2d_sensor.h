#pragma once
// The "2D Reader" tool (type 41): one DataMatrix, SnowFlake or Ambrotex symbol per run, chosen by
// ReaderType, its text compared with the match string. Records: tag 2 relearn bit and reader,
// 3 DataMatrix, 4 SnowFlake, 5 Ambrotex settings, 6 the match string and its start.

#include "codes/matrix/data_matrix_find.h"
#include "codes/matrix/reader2d_output.h"
#include "imaging/geometry/packed_point.h"
#include "inspection/params/named_param.h"
#include "inspection/sensor/sensor.h"

#include <cstdint>

class CScaleFilter;
class CSnowFlakeReader;
class CThresholdMgr;
class CRunRegion;
class CBorderedImage;
class CImageDraw;
struct AxSymbolRecord;
struct AxOptionsRecord;
struct AxDrawRecord;

enum : int { kReader2DType = 41 };

struct DataMatrixReaderParams {
    uint8_t ModuleType = 0;
    uint8_t SymbolSize = 30;
    uint8_t SymbolType = 15;
    uint8_t MaxSkew = 5;
    int16_t MinSideLength = 25;
    int16_t MaxSideLength = 10000;
    uint8_t MirrorImage = 0;
    int16_t SpareWord = 0;
    int16_t KeepIndex = -1;
    uint32_t FinderDrawFlags = 4;
    uint8_t MinBorderScore = 70;
    uint8_t SparePercent = 85;
    uint8_t MaxAxialNonuniformity = 25;
    uint8_t BinarizeMethod = 4;
    uint8_t SamplingStep = 0;
    uint8_t ScanProbeWidth = 6;
    uint8_t EdgeGap = 10;
    uint16_t MinEdgeStrength = 500;
    uint8_t LearnedOptionA = 1;
    uint8_t LearnedOptionB = 1;
    uint8_t ScaledWarping = 1;
    uint8_t LearnPending = 0;
    uint32_t LearnFlags = 0x4F;
    uint8_t SizeTolerance = 10;
    uint8_t AngleTolerance = 0;
    uint8_t FixedFarSides = 0;
    int16_t MinOverallGrade = -1;
    double ModuleSize = 5.0;
    double SideLengthA = 10.0;
    double SideLengthB = 10.0;
    double ExpectedAngle = 0.0;
    int8_t GradeFlag = 0;

    int Read(CZorIStream& stream);
    void Write(CZorOStream& stream) const;
};

struct SnowFlakeReaderParams {
    uint32_t DrawFlags = 0;
    uint8_t SizeUpper = 10;
    uint8_t SizeLower = 8;
    uint8_t ScaleA = 150;
    uint8_t ScaleB = 150;
    uint8_t Option[4] = {1, 0, 1, 0};
    uint8_t Density = 0;
    uint8_t Format = 255;
    uint8_t ECC = 255;
    uint8_t Color = 0;
    uint8_t DensityOption = 1;
    uint8_t Mode = 1;
    int16_t SpareShort = -1;

    int Read(CZorIStream& stream);
    void Write(CZorOStream& stream) const;
};

struct AmbrotexReaderParams {
    int16_t FixedSize = 0;
    int16_t MatrixSize = 16;
    int16_t SpareA = 0;
    int16_t IndexContrast = 0;
    int16_t LocateMode = 1;
    int16_t EDACLevel = 0;
    int16_t SymbolCount = 1;
    int16_t SpareC = 0;
    int16_t Compression = 0;
    double SpareDouble = 0.0;
    int16_t SymbolType = 0;
    int16_t OptionA = 2;
    int16_t OptionB = 3;
    int16_t BitsPerCell = 8;
    int16_t SampleWidth = 3;
    int16_t WindowLeft = 10;
    int16_t WindowRight = 562;
    int16_t WindowTop = 50;
    int16_t WindowBottom = 460;
    int16_t OptionC = 0;
    int16_t OptionD = 0;
    int16_t OptionE = 0;
    int16_t OptionF = 0;
    int16_t OptionG = 1;
    int16_t OptionH = 99;
    int16_t OptionI = 13;
    int16_t OptionJ = 10;
    char NoReadText[80] = "NO READ";
    int16_t SpareD = 0;
    uint32_t BaudRate = 9600;
    char Parity = 'N';
    int16_t DataBits = 8;
    int16_t StopBits = 1;
    int16_t SpareE = 1;
    int16_t DrawColors[4] = {0, 0, 0, 0};
    int16_t DrawSpare[9] = {};

    int Read(CZorIStream& stream);
    void Write(CZorOStream& stream) const;
};

// Index of a SnowFlake density value in the density table (0 when absent), and the value of an index.
int SnowFlakeDensityIndex(int density);
int SnowFlakeDensityOfIndex(int index);

class CReader2DSensor : public CSensor {
public:
    enum : uint8_t { TAG_READER = 2, TAG_DATAMATRIX = 3, TAG_SNOWFLAKE = 4, TAG_AMBROTEX = 5, TAG_MATCH = 6 };
    static const uint8_t kOwnTags[6];
    static constexpr int kMaxMatchRead = 200;
    // The output flag bit of a match-string mismatch.
    static constexpr uint32_t kMismatchBit = 0x1000;
    enum : int { kErrMismatch = -4, kErrNoReader = -1 };

    // The nested-table selector of the named parameters: works on the enclosing sensor.
    class CReaderSelector : public INamedParamSelector {
    public:
        explicit CReaderSelector(CReader2DSensor& sensor) : m_sensor(sensor) {}
        bool GetKind(const CNamedParamTable** table, void** object, const char** kind) override;
        bool MakeKind(const char* kind) override;

    private:
        CReader2DSensor& m_sensor;
    };

    explicit CReader2DSensor(CSensorModule* module);
    ~CReader2DSensor() override;

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw* imageManager, CSensorOutput* output, int kind, TMState* session,
                 CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool RebuildRoiOnLoad() override { return true; }
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;
    const CNamedParamTable* GetNamedParams() override;
    bool SetMatchString(const char* text) override;

    // After a successful read: 0, or -4 with the mismatch bit raised in ctx.setBits.
    int CheckMatchString(CInspectionContext& ctx, CReader2DOutput::CReaderOutput& record);

    // The reading paths: DataMatrix through the finder, SnowFlake through the dot-code reader, Ambrotex
    // through the finder (fixed size) or directly through the Ambrotex decoder.
    int InspectDM(CInspectionContext& ctx, CReader2DOutput::CDMOutput& record);
    // One pyramid level bound to the finder with the settings transferred: 0, -64, -65.
    int SetupFinderLevel(CDataMatrixFind& finder, CScaleFilter& pyramid, CInspectionContext& ctx,
                         CIntRect& window, int& factor, int level, const DataMatrixReaderParams& p);
    // Reader type 2: the symbol size from a fixed MatrixSize and a new Ambrotex decoder context.
    int SetupAmbrotexFinder(CDataMatrixFind& finder, const DataMatrixReaderParams& p);
    static int TransferFinderSettings(CDataMatrixFind& finder, const DataMatrixReaderParams& p, bool learning,
                                      int factor, uint8_t readerType);
    // Pyramid levels to search, coarsest first: from the expected module size, or (learning) from
    // the region's smaller side.
    static void ChooseLevels(const DataMatrixReaderParams& p, int boxWidth, int boxHeight, uint8_t readerType,
                             int& level, int& minLevel);
    // The print-quality grades of a DataMatrix record from its figures (4 A .. 0 F).
    static void GradeDataMatrix(CReader2DOutput::CDMOutput& record, bool found);
    // The learned values of a find, into p.
    static int LearnFromResult(const CDataMatrixFind& finder, int factor, DataMatrixReaderParams& p);
    int InspectSF(CInspectionContext& ctx, CReader2DOutput::CSFOutput& record);
    int InspectAX(CInspectionContext& ctx, CReader2DOutput::CAXOutput& record);
    // The SnowFlake settings onto a reader; 0.
    int SetupSnowFlakeReader(CSnowFlakeReader& reader);
    // The region binarised into target (dots 1 when dark, else light dots 1), 0 outside its runs.
    int BinarizeSnowFlakeRegion(CInspectionContext& ctx, CThresholdMgr& manager, const CRunRegion& region,
                                CBorderedImage& target, bool dark);
    // The binarised region and the reader's marks into the overlay, coloured by DrawFlags.
    void DrawBinarizedRegion(CImageDraw& view, const CBorderedImage& image);
    // The decoder's records from the Ambrotex settings.
    static void MakeAmbrotexRecords(const AmbrotexReaderParams& p, AxSymbolRecord& symbol, AxOptionsRecord& options,
                                    AxDrawRecord& draw);

    uint8_t ReaderType = 0;
    int8_t DigitalRelearnBit = -1;
    DataMatrixReaderParams DataMatrix;
    SnowFlakeReaderParams SnowFlake;
    AmbrotexReaderParams Ambrotex;
    int16_t MatchStart = 0;
    CZORString MatchString;
    CReaderSelector Reader{*this};
};

// Enters the "2D Reader" type into the sensor registry; the program's composition calls it once
// (later calls do nothing).
void RegisterReader2DSensorModule();

#pragma once
// The DataMatrix finder: locates one symbol in a window of an 8-bit image by scanning search lines
// for edges and tracing the symbol's borders from them, samples and binarises its modules and hands
// the bit matrix to the decoder; it keeps the best attempt across the pyramid levels it is given.

#include "codes/matrix/ambrotex_decoder.h"
#include "codes/matrix/data_matrix140_decoder.h"
#include "codes/matrix/data_matrix200_decoder.h"
#include "codes/matrix/probe.h"
#include "foundation/base/zor_array.h"
#include "foundation/base/zor_string.h"

#include <cstdint>
#include <memory>
#include <vector>

class CAlarm;

struct DMLineStart {
    int32_t x = 0;
    int32_t y = 0;
};

struct CDMQuad {
    ProbePoint corners[4]; // P3 lies between the two solid sides

    // The worst corner's deviation from a right angle, whole degrees.
    int32_t GetSkewDegrees() const;
    void Clear() { *this = CDMQuad{}; }
    // r = 1: new Pk = old P(k + 1); 2: P0 with P2, P1 with P3; 3: new Pk = old P(k - 1).
    void Rotate(int r);
    // Every corner moved inward by half a grid sample along both sides, for sampling centres.
    void Inset(CDMQuad& out, int step, int rows, int columns) const;
};

// A line a x + b y + c = 0 with (a, b) a unit normal.
struct CDMLine {
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;

    // x regressed on y (steep lines), y regressed on x (flat lines); false for fewer than two
    // points or no direction.
    bool FitXOnY(const ProbePoint* points, int count);
    bool FitYOnX(const ProbePoint* points, int count);
    bool Fit(const ProbePoint* points, int count) { return FitXOnY(points, count); }
    bool Intersect(const CDMLine& other, ProbePoint& out) const;
};

struct CDMFindResult {
    CDMQuad quad;
    int32_t score = -1;
    float moduleSize = 5.0f;
    ProbePoint centre;
    float sideLengths[2] = {-1.0f, -1.0f};
    int32_t samplingStep = 1;
    float angle = -10000.0f;
    int32_t figures[2] = {-1, -1};
    int32_t eccType = -1;
    int32_t rows = 10;
    int32_t columns = 10;
    int32_t sizeIndex = -1;
    uint8_t mirrored = 0;
    uint8_t darkOnLight = 0;
    float symbolContrast = -1.0f;
    float axialNonuniformity = -1.0f;
    float printGrowth = -20000.0f;
    float unusedErrorCorrection = -1.0f;
    int32_t level = 0;
    int32_t windowStart = 0;
    int32_t windowEnd = 0;
    CZORString text;
    // The attempt ran in the finder's mirrored window; its corners, angle and mirror flag are mapped
    // back to the bound window once the pass ends.
    uint8_t fromMirroredPass = 0;
    uint8_t mappedBack = 0;

    // False when the score is below 1; otherwise the corners, level and window words.
    bool GetCorners(CDMQuad& out, int32_t& outLevel, int32_t& outStart, int32_t& outEnd) const;
};

class CDataMatrixFind {
public:
    static constexpr int kWorkImageBytes = 1015040;
    static constexpr int kModuleBytes = 144 * 144;
    static constexpr int kBorderPoints = 300;
    static constexpr int kScratchBytes = 20740;
    enum : int { kFound = 1, kNotFound = 0, kTimeout = -21 };

    CDataMatrixFind();
    ~CDataMatrixFind();
    CDataMatrixFind(const CDataMatrixFind&) = delete;
    CDataMatrixFind& operator=(const CDataMatrixFind&) = delete;

    // The work image and the module buffers; -1 when any is missing afterwards. Clears the deadline.
    int Init();
    void ReleaseBuffers();
    // Binds the window [start, end] (x in the low 16 bits, y in the high) whose origin is pixels.
    void SetImage(const uint8_t* pixels, int32_t windowStart, int32_t windowEnd, int pitch, void* drawTarget,
                  int level);
    void SetSymbolSize(int sizeIndex, bool allowRectangular, int ambrotexColumns, int ambrotexRows);
    // Module colour code to probe polarity; 0 or 1 for the known codes, code - 5 otherwise.
    int SetSymbolPolarity(int code);

    // 1 found and decoded, 0 not found, -21 when the deadline passed.
    int FindMatrix(bool learn);
    // One search over the bound window (or its mirror image during the mirrored pass).
    int FindMatrixPass(bool learn);
    bool BeginMirroredPass();
    void EndMirroredPass();
    // Corners, centre and angle reflected across the window's vertical centre line, the mirror flag
    // of a decoded result turned.
    void MirrorResult(CDMFindResult& r) const;
    void BuildSearchLines();
    // One byte (0 or 1) per module, outer ring removed, of a symbol of columns x rows modules; 0 on
    // success, else the decoder's error. The matrix is compacted in place for several data regions.
    int DecodeMatrix(int columns, int rows, uint8_t* matrix);
    // Ambrotex (symbology 2): copies of the decoder's records and the context the hand-over uses; a
    // context handed over while one is held replaces and frees it.
    void SetAmbrotexContext(const AxSymbolRecord& symbol, const AxOptionsRecord& options,
                            const AxDrawRecord& draw, AxContext* context);
    // The stripped module matrix of a columns x rows symbol to the Ambrotex decoder: 0, -1 not
    // decoded (a side above 48 modules is refused before anything is copied), -64 no memory.
    int DecodeAmbrotex(int columns, int rows, const uint8_t* matrix);
    // The odd sizes: square 9..49 through the ECC 000-140 decoder with the expected type.
    int DecodeMatrix140(int columns, int rows, uint8_t* matrix);
    // After an attempt: the current result becomes the kept one when the keep index names this
    // attempt, or (keep index negative) when it scores higher; counts the attempt.
    void KeepResult();

    // The result the reader reads: the current one after a find, else the kept one.
    const CDMFindResult& GetResult(bool found) const { return found ? m_current : m_kept; }

    // Traces the symbol's borders from an edge of the scan line: 1 found, 0 not, -21 time-out.
    int BorderSearch(int edgePolarity, bool backward);
    // The first straight side through the scan edge (try 0 or 1 to either side): 1, 0, -21.
    int FirstSide(int attempt, bool backward);
    // Learning: walks the first side both ways from the scan edge to measure the symbol's side and
    // centre.
    bool ExternalBorderSearch();
    // Up to 10 clean edges of the side probe; their count. least/greatest: edge positions.
    int CollectEdges(float* least, float* greatest, ProbePoint* set, bool orderByStrength, bool integerProbe);
    bool WalkBorder(ProbePoint step);
    // The four side lines from the first side, intersected and handed to WarpAndDecode: 1 decoded,
    // 0 not, -21 time-out.
    int InternalBorderSearch();
    void SetSideOrientations(float angle);
    // The current corners' sides within the side limits and their skew within the maximum.
    bool CheckCorners() const;
    // False when the sizing is sure to refuse the current corners: a square grid's axial
    // non-uniformity is the same for every module count, so the clock spectra need not be taken.
    bool SquareGridCanPass() const;
    // False when the sizing is sure to refuse the current corners as a rectangle: no shape its clock
    // spectra can give passes the axial limit, so they need not be taken.
    bool RectangleGridCanPass() const;
    void SetBorderDirection(const CDMLine& line);

    // Sizing and warping. GetMatrixSize sets rows, columns, side lengths, module size and axial
    // non-uniformity of the current result and may turn its corners by one place.
    bool GetMatrixSize();
    static void GetLeftRightPoints(ProbePoint* out, ProbePoint from, ProbePoint to, int count);
    enum WarpKind { kWarpFloat, kWarpScaled, kWarpInt };
    // The quadrilateral resampled into columns x step by rows x step bytes (columns along P0 to P1);
    // ring > 0 samples only that many modules around the border. False when the grid or the work
    // image would be too large, or a corner lies outside the bound window.
    bool Warp(WarpKind kind, uint8_t* work, const CDMQuad& quad, int columns, int rows, int step,
              int ring = 0);
    WarpKind WarpKindFor() const {
        return m_current.moduleSize <= 3.0f ? kWarpFloat : scaledWarping ? kWarpScaled : kWarpInt;
    }

    // Classification, orientation and learning.
    struct Trial {
        CDMQuad inset;
        CDMQuad found;
        int32_t score = -1;
        int32_t rotation = 0;
        uint8_t flag = 0;
        int32_t step = 1;
    };
    // The module threshold over the work image of the current size; sets the class contrast and
    // the result's symbol contrast.
    int ComputeModuleThreshold(bool darkOnLightSymbol, int columns, int rows, int blockSide);
    int EncodeMatrixBorder(bool darkOnLightSymbol, int threshold, int step, int& rotation);
    void EncodeMatrix(int rotation, int threshold, int step, bool darkOnLightSymbol);
    void ClassifyModules(int ring, int threshold, bool darkOnLightSymbol);
    int FindRotationUsingBorderPixels(const uint8_t* bits, int columns, int rows, int& rotation) const;
    int ScoreBorderRotations(int columns, int rows, int& rotation, const uint8_t* ring) const;
    bool ScoreBorder(CDMQuad& inset, CDMQuad& found, int32_t& score, int32_t& rotation, int step);
    bool LearnMatrixParams(Trial trials[3], int& count);
    float ComputePrintGrowth(bool darkOnLightSymbol, int threshold, int step);
    // Warps, binarises and decodes the current quadrilateral's trials; true when one decoded.
    bool WarpAndDecode(bool retry);
    // Outline mode in place of WarpAndDecode: the border told by its run counts, then the
    // candidate matrices of the row and column ridge scans; true when one decoded.
    bool WarpAndDecodeOutline(bool retry);
    // The four sides' module runs: the quadrilateral turned so that P3 is the L's corner, the
    // score set from how well the counts fit; false when no turn fits.
    bool CheckMatrixBorderOutline(CDMQuad& quad);
    // One ridge scan of the work image (imageWidth x imageHeight) along row y or column x = at: the
    // runs between accepted ridges into forward and backward run arrays of N bytes (a column's
    // positions counted from its bottom); the number of module runs.
    int OutlineScan(uint8_t* forward, uint8_t* backward, int N, int modules, bool vertical, int imageWidth,
                    int imageHeight, int at, int scanWidth, uint8_t first);
    // The forward and backward candidate matrices of the row (or column) scans of the warped symbol.
    bool OutlineDecoder(uint8_t* forward, uint8_t* backward, bool vertical);
    // Decodes a candidate, line by line turning a line whose polarity disagrees with the L or clock.
    void OutlineDecodeBinMatrix(const uint8_t* matrix, bool solidTest, bool vertical);
    // The bit matrix (full size) stripped and decoded; counts the attempt and keeps the result.
    void DecodeMatrixOutline();
    // After a failed search (drawing flag 0x40): one more decode of the kept attempt's corners,
    // drawing what it samples. True when it decoded.
    bool RetryWithSavedCorners();
    // The sampled matrix (stripped and compacted as the decoder took it) marked in the drawing
    // target's overlay over the grid of the inset quadrilateral; with flag 0x04 the modules that
    // differ from the decoded symbol's ideal ones stand out.
    void DrawSampledMatrix(const uint8_t* matrix, const CDMQuad& inset, int columns, int rows, int step);

    int32_t classContrast = 0; // shared with the modulation figure: the last writer wins
    int32_t bestMethod = 0;

    uint8_t* WorkImage() { return m_workImage.get(); }
    uint8_t* ModuleValues() { return m_moduleValues.get(); }
    uint8_t* BitMatrix() { return m_bitMatrix.get(); }

    // Setters the reader tool uses.
    void SetMaxSideLength(int n) { maxSide = n <= minSide || n <= 0 ? 10000 : n; }
    void SetAspectLimit(int tolerance, bool rect8x32);
    void SetAngleTolerance(int degrees) {
        angleTolerance =
            degrees == 0 ? 3.1415927f : static_cast<float>(degrees * 3.14159265358979323846 / 180);
    }

    // Parameters, as the reader tool sets them.
    uint8_t learnedOptionA = 1; // module values by block means
    uint8_t learnedOptionB = 1;
    CAlarm* deadline = nullptr;
    int32_t maxSkew = 7;
    int32_t sizeTolerance = 10;
    int32_t minBorderScore = 80;
    int32_t eccType = 15;
    int32_t mirrorMode = 0;
    uint8_t fixedFarSides = 0;
    int32_t edgeGap = 10;
    int32_t scaledWarping = 1;
    int32_t minEdgeStrength = 100;
    int32_t scanProbeWidth = 3;
    float moduleSize = 5.0f;
    uint8_t autoSize = 1;
    int32_t knownColumns = 10;
    int32_t knownRows = 10;
    float expectedSides[2] = {50.0f, 50.0f};
    uint8_t aspectLimit = 90;
    int32_t aspectRatio = 100;
    int32_t samplingStep = 3;
    int32_t keepIndex = -1;
    void* drawTarget = nullptr;
    int32_t level = 0;
    int32_t windowStart = 0;
    int32_t windowEnd = 0;
    int32_t pyramidMargin = 0;
    uint8_t drawFlags = 0;
    uint8_t binarizeMethod = 2;
    int32_t minSide = 25;
    int32_t maxSide = 1000;
    uint8_t maxAxialNonuniformity = 0;
    float expectedAngle = 0.0f;
    float angleTolerance = 3.1415927f;
    uint8_t symbology = 0;

    // Mode fields.
    uint8_t outlineMode = 0;
    uint8_t squareOnly = 1;
    uint8_t learning = 0;
    uint8_t externalSearch = 0;
    int32_t scanSign = 1;
    uint8_t darkOnLight = 0;
    uint8_t mirrored = 0;
    uint8_t mirroredPass = 0; // the bound window is searched as its mirror image

    // Image binding.
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;

    CDataMatrix140Decoder decoder140;
    CDataMatrix200Decoder decoder200;
    CSearchProbe scanProbe;
    CProbe sideProbe;
    CZorArray<DMLineStart> searchLines;
    int32_t borderPointCount = 0;
    ProbePoint borderPoints[kBorderPoints];
    ProbePoint borderDirection{1.0f, 0.0f};
    CDMLine lines[6];
    float sideReference = 0.0f;
    float perpendicularReference = 0.0f;
    float measuredSides[2] = {0.0f, 0.0f}; // learning: along the columns, along the rows
    int32_t attempts = 0;
    uint8_t decoded = 0;

    CDMFindResult m_current;
    CDMFindResult m_kept;

private:
    struct AxContextDeleter {
        void operator()(AxContext* c) const { AxFreeContext(c); }
    };
    AxSymbolRecord m_axSymbol;
    AxOptionsRecord m_axOptions;
    AxDrawRecord m_axDraw;
    std::unique_ptr<AxContext, AxContextDeleter> m_axContext;
    std::unique_ptr<uint8_t[]> m_workImage;
    std::unique_ptr<uint8_t[]> m_moduleValues;
    std::unique_ptr<uint8_t[]> m_bitMatrix;
    std::vector<uint8_t> m_mirrorImage;
    const uint8_t* m_boundPixels = nullptr;
    int32_t m_boundPitch = 0;
    int32_t m_boundMirrorMode = 0;
};

// Module reductions over the work image: one value per step x step block.
float ComputeSymbolContrast(const int32_t histogram[256]);
void SampleModulesMean(uint8_t* values, const uint8_t* work, int columns, int rows, int ring, int step);
int GetBlockMean(const uint8_t* block, int step, int pitch);
int GetBlockMedian(const uint8_t* block, int step, int pitch);
void GetBlockHistogram(const uint8_t* block, int step, int pitch, int32_t histogram[256]);
void GetBlockQuartileMeans(const uint8_t* block, int step, int pitch, int means[4]);
int CountBrightPixels(const uint8_t* block, int side, int pitch, int level);

// The row and column candidates joined: where they differ, the vertical one wins in rows that
// disagree more often than the module's column does.
void MergeOutlineMatrices(uint8_t* out, const uint8_t* horizontal, const uint8_t* vertical, int rows,
                          int columns);
// The outer ring of a rows x columns bit matrix removed in place.
void StripBorderModules(uint8_t* matrix, int rows, int columns);
// The stripped matrix of a symbol with V x U data regions compacted to the regions' modules.
void RemoveRegionGaps(uint8_t* matrix, int rows, int columns, int regionRows, int regionColumns);
// The inverse for drawing: out (rows x columns) is 255 on the outer ring and between the regions and
// takes the compacted modules at their places.
void InsertRegionGaps(uint8_t* out, const uint8_t* compacted, int rows, int columns, int regionRows,
                      int regionColumns);

#pragma once
// The SnowFlake dot-code reader: binarises a window (or takes a two-level work image), finds the four
// corner dots, lays or measures the dot grid between them, orients it by twelve reserved dots, reads
// the data bits, removes the error-correction coding of the symbol's level (checksum, then block
// codes) and decodes the data format into at most 255 characters.

#include <cstdint>

struct SfPoint {
    int x = 0;
    int y = 0;
};

class CSnowFlakeReader {
public:
    static constexpr int kMaxGrid = 24;
    static constexpr int kBitCount = 453;
    static constexpr int kFloodLimit = 1019;

    CSnowFlakeReader();

    // Defaults; the window becomes the current image size.
    void SetDefaults();
    void SetMinContrast(int v) { m_minContrast = static_cast<uint8_t>(v); }
    void SetPolarity(int v) { m_polarity = static_cast<uint8_t>(v ? 1 : 0); }
    // Width and height from the density value (0 automatic); returns them as width | height << 8.
    int SetDensity(int value);
    void SetFormat(int v) { m_format = static_cast<uint8_t>(v); }
    void SetEccLevel(int v) { m_ecc = static_cast<uint8_t>(v); }
    void SetMode(int v) { m_mode = static_cast<uint8_t>(v >= 0 && v <= 5 ? v : 0); }
    void SetDensitySearch(int v);
    void SetSizeUpper(int v);
    void SetSizeLower(int v);
    void SetBinarization(int method, int threshold) {
        m_method = static_cast<uint8_t>(method);
        m_threshold = static_cast<uint8_t>(threshold);
    }
    void SetOption1(int v) { SetOption(1, v); }
    void SetOption2(int v) { SetOption(2, v); }
    void SetOption4(int v) { SetOption(4, v); }
    void SetOption8(int v) { SetOption(8, v); }
    void SetScaleA(int percent) { m_scaleA = (percent - 100) / 100.0; }
    void SetScaleB(int percent) { m_scaleB = (percent - 100) / 100.0; }
    void SetImageSize(int width, int height);
    void SetWindow(int left, int top, int right, int bottom);
    void SetPacked(uint32_t a, uint32_t b);

    // 1 when a non-empty text was decoded, else 0. grey may be null for a two-level work image
    // (binarisation methods other than 0 and 1); both are width x height bytes.
    int Decode(const uint8_t* grey, uint8_t* work);

    const char* GetText() const { return m_text; }
    const char* GetMessage() const { return m_message; }
    // Width = height: that value; the five rectangles: 1..5; else -1.
    int GetDensityType() const { return DensityOf(m_foundW, m_foundH); }
    int GetEccLevel() const { return m_eccFound; }
    int GetFormat() const { return m_formatFound; }
    int GetOptions() const { return m_options; }
    int GetSizeUpper() const { return m_upper; }
    int GetSizeLower() const { return m_lower; }
    int GetScaleA() const { return ScalePercent(m_scaleA); }
    int GetScaleB() const { return ScalePercent(m_scaleB); }
    int GetMode() const { return m_mode; }
    int GetMinContrast() const { return m_minContrast; }
    int GetThreshold() const { return m_threshold; }
    int GetMethod() const { return m_method; }
    int GetPolarity() const { return m_polarity; }
    int GetDensitySearch() const { return m_densitySearch; }
    int GetExpectedFormat() const { return m_format; }
    int GetExpectedEcc() const { return m_ecc; }
    int GetDensityWidth() const { return m_densityW; }
    int GetDensityHeight() const { return m_densityH; }
    int GetOrientation() const { return m_orientation; }
    int GetFoundWidth() const { return m_foundW; }
    int GetFoundHeight() const { return m_foundH; }
    SfPoint GetCorner(int i) const { return m_corners[i & 3]; }
    static const char* GetVersion() { return "2.1b"; }

    // Density value of a grid (square: its side; the rectangles 1..5; else -1), and its dimensions.
    static int DensityOf(int width, int height);
    static bool DimensionsOf(int value, int& width, int& height);
    // Data capacity in bits of a density value and ECC level (0..4); -1 when unknown.
    static int DataCapacity(int density, int level);
    static int RawCapacity(int width, int height);
    // Checksum length and word width of a density and level 1..4.
    static bool ChecksumParams(int density, int level, int& length, int& wordWidth);
    static int InterleaveStride(int width);
    static const uint16_t kOrientation[4];

    // Block codes (levels 2, 3, 4): n, k, generator rows, parity-check rows.
    struct BlockCode {
        int n;
        int k;
        uint16_t generator[6];
        uint16_t parity[4];
        int parityRows;
        // syndrome -> error pattern (0: not correctable)
        uint16_t pattern[16];
    };
    static const BlockCode& Code(int level);
    // Corrects and decodes one n-bit block: its k-bit value, or -1 when the syndrome is unknown.
    static int DecodeBlock(const BlockCode& code, int block, int& corrected);

    // Steps, public for the tests. Bits are one per byte.
    int Binarize(const uint8_t* grey);
    bool AnalyzeDot(int x, int y, int direction, uint8_t mark, SfPoint& centre);
    bool FindCorners();
    bool BuildGrid();
    int Orient();
    int ExtractBits(uint8_t* bits);
    static int Checksum(const uint8_t* bits, int dataBits, int length, int wordWidth);
    static int Deinterleave(const uint8_t* in, uint8_t* out, int count, int stride);
    int DecodeData(const uint8_t* bits, int count);

private:
    void SetOption(int bit, int v) {
        m_options = static_cast<uint8_t>(v ? (m_options | bit) : (m_options & ~bit));
    }
    static int ScalePercent(double v);
    bool Fail(const char* message);
    uint8_t& Pix(int x, int y) { return m_work[y * m_width + x]; }
    bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < m_width && y < m_height; }
    bool IsDot(int x, int y) const { return Inside(x, y) && (m_work[y * m_width + x] & 1); }
    int Flood(int x, int y, uint8_t mark, int box[4]);
    bool AreaTests(const int box[4], int direction);
    bool ScanDiagonal(const SfPoint& from, const SfPoint& to, int dx, int dy, int direction, SfPoint& found);
    bool DiagonalCase();
    bool MeasureGrid();
    bool LayGrid();
    int ApplyEcc(const uint8_t* raw, int rawCount, int level, uint8_t* data);
    int Sample(int r, int c) const;

    // Settings.
    uint8_t m_minContrast = 40;
    uint8_t m_polarity = 0;
    int m_densityW = 0;
    int m_densityH = 0;
    uint8_t m_density = 0;
    uint8_t m_format = 255;
    uint8_t m_ecc = 255;
    uint8_t m_mode = 1;
    uint8_t m_densitySearch = 1;
    int m_upper = 10;
    int m_lower = 8;
    int m_extentMin = 2;
    int m_extentMax = 18;
    uint8_t m_method = 0;
    uint8_t m_threshold = 70;
    uint8_t m_options = 0x0F;
    uint8_t m_packedFlag = 0;
    double m_scaleA = 0.0;
    double m_scaleB = 0.0;
    int m_width = 0;
    int m_height = 0;
    int m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;

    // Results.
    char m_text[256] = {};
    char m_message[64] = {};
    int m_eccFound = 0;
    int m_formatFound = 0;
    int m_foundW = 0;
    int m_foundH = 0;
    int m_orientation = 0;
    int m_found = 0;
    SfPoint m_corners[4]; // A top, B bottom, C left, D right

    // Work state.
    uint8_t* m_work = nullptr;
    int m_gridW = 0; // positions along A-D
    int m_gridH = 0; // positions along A-C
    // Interior grid points in image pixels, (gridH - 2) x (gridW - 2).
    SfPoint m_points[kMaxGrid * kMaxGrid];
    uint8_t m_grid[kMaxGrid * kMaxGrid] = {};
    int m_stack[kFloodLimit + 1];
};

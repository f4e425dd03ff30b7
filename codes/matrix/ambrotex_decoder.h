#pragma once
// The Ambrotex decoder: square or rectangular cell matrices whose data are protected by a
// Reed-Solomon code over GF(16) and a CRC-16. A plain function library with one context per decode:
// AxDecodeImage locates, samples and decodes in a grey image; AxDecodeMatrix decodes a cell matrix
// that the DataMatrix finder sampled. The bit buffers live in the context, so decodes on different
// contexts may run side by side.

#include <cstdint>

// Words of the 32-byte symbol record.
enum AxSymbolWord : int {
    AX_FIXED_SIZE = 0,
    AX_MATRIX_SIZE = 1,
    AX_INDEX_CONTRAST = 3,
    AX_LOCATE_MODE = 4,
    AX_EDAC_LEVEL = 5,
    AX_SYMBOL_COUNT = 6,
    AX_COMPRESSION = 8,
};
// Words of the 128-byte options record.
enum AxOptionWord : int {
    AX_SYMBOL_TYPE = 0,
    AX_BITS_PER_CELL = 3,
    AX_SAMPLE_WIDTH = 4,
    AX_WINDOW_LEFT = 5,
    AX_WINDOW_RIGHT = 6,
    AX_WINDOW_TOP = 7,
    AX_WINDOW_BOTTOM = 8,
    AX_OPTION_D = 10,
};

struct AxSymbolRecord {
    int16_t w[16] = {};
};
struct AxOptionsRecord {
    int16_t w[64] = {};
};
// Four DrawColors words, eight further words and a thirteenth kept apart.
struct AxDrawRecord {
    int16_t w[13] = {};
};
struct AxExtraRecord {
    uint8_t b[72] = {};
};

enum : int {
    kAxMaxCells = 48,
    kAxMatrixStride = 48,
    kAxMatrixBytes = 6 + kAxMaxCells * kAxMatrixStride, // a 16-bit zero, columns, rows, then the cells
    kAxMaxWidth = 640,
    kAxMaxHeight = 480,
    kAxBitBytes = 534,
    kAxTextBytes = 8192,
};

// Decoder results.
enum : int {
    AX_ERR_CRC = -1,
    AX_ERR_UNCORRECTABLE = -2,
    AX_ERR_NO_MATRIX = -3,
    AX_ERR_NOT_ATTEMPTED = -4,
    AX_ERR_EMPTY = -5,
    AX_ERR_SIZE = -7,
};

struct AxPoint {
    int32_t x = 0;
    int32_t y = 0;
};

struct AxComponent {
    int16_t state = -1; // -1 free, 1 active, 0 used
    int16_t left = 0, right = 0, top = 0, bottom = 0;
    int32_t score = -1;
};

struct AxLine {
    int16_t angle = 0; // steps of pi / 128
    int16_t radius = 0;
    int16_t votes = 0;
};

struct AxContext {
    AxSymbolRecord symbol;
    AxOptionsRecord options;
    AxDrawRecord draw;
    AxExtraRecord extra;
    // The image being decoded: rows from the top, width x height bytes.
    uint8_t* image = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    char* text = nullptr;
    int32_t textCapacity = 0;
    // Edge strengths, then component labels, in decoder coordinates (row 0 is the image's last row).
    uint8_t labels[kAxMaxWidth * kAxMaxHeight];
    AxPoint corners[4];
    int32_t triedColumns = 0;
    int32_t triedRows = 0;
    uint8_t cells[kAxMaxCells * kAxMatrixStride];
    int32_t rotation = 0;
    int32_t pass = 0;
    int32_t level = 0;
    int32_t payloadLength = 0;
    double errorCount = 0.0;
    double previousCount = 0.0;
    double outputFigure = 0.0;
    int32_t lastCode = AX_ERR_NOT_ATTEMPTED;
    int32_t symbolsDecoded = 0;
    int32_t rememberedChoice = 4;
    // Location state.
    int32_t shift = 3;
    int32_t edgeThreshold = 0;
    int32_t window[4] = {}; // left, right, top, bottom in decoder coordinates
    AxComponent components[100];
    int32_t bestScore = 0;
    int32_t boxLeft = 0, boxRight = 0, boxTop = 0, boxBottom = 0;
    int32_t candidateLabel = 0;
    int32_t weights[4] = {1024, 1024, 1024, 1024};
    int32_t marks = 0;
    int32_t collisions = 0;
    // Bit stream and payload work areas (one bit per data cell, most significant first).
    uint8_t bits[kAxBitBytes];
    uint8_t turned[kAxBitBytes];
    uint8_t payload[kAxBitBytes];
};

AxContext* AxAllocContext();
void AxFreeContext(AxContext* context);

int16_t AxDecodeImage(int width, int height, uint8_t* image, char* text, const AxSymbolRecord* symbol,
                      const AxOptionsRecord* options, const AxDrawRecord* draw, const AxExtraRecord* extra,
                      AxContext* context);
int16_t AxDecodeImageCore(int width, int height, uint8_t* image, char* text, AxContext* context);
// The matrix record is kAxMatrixBytes long: 16-bit 0, columns, rows, then rows of 48 cell bytes.
int16_t AxDecodeMatrix(const uint8_t* matrix, char* text, const AxSymbolRecord* symbol,
                       const AxOptionsRecord* options, const AxDrawRecord* draw, const AxExtraRecord* extra,
                       AxContext* context);
// cells: row stride 48; 0 when a text was decoded, -2 otherwise.
int AxDecodeMatrixCore(const uint8_t* cells, int columns, int rows, AxContext* context);
void AxGetCorners(const AxContext* context, int16_t corners[8]);
double AxGetErrorCount(const AxContext* context);

// Error correction and data decoding.
int AxGfExp(int i);
int AxGfLog(int a);
int AxGfMul(int a, int b);
// CRC-16, polynomial 0x8005, initial 0, most significant bit first. check 0 appends the CRC behind
// the bytes (high byte first) and returns 0; check 1 runs over bytes and CRC and gives 0 or -1.
int AxCrc16(int length, uint8_t* bytes, int check);
// The raw CRC value of the bytes.
uint16_t AxCrc16Value(int length, const uint8_t* bytes);
// Corrects one 16-nibble block in place: the number of corrected nibbles, or -2.
int AxCorrectWord(uint8_t word[16], int t);
int AxUnpackNibbles(int size, const uint8_t* bits, uint8_t* nibbles);
int AxDecodeData(int size, int t, const uint8_t* bits, char* text, AxContext* context);
int AxDecodeRotations(int size, int t, const uint8_t* bits, char* text, AxContext* context);
// Expands text in place (capacity at least 300): 0 unchanged, -1 digit pairs, -2 six-bit text.
void AxExpandText(int length, int mode, char* text);

// The block geometry of a square data area of side size - 2.
struct AxLayout {
    int d = 0;         // data cells per side
    int n = 0;         // data bits
    int full = 0;      // B: full 16-nibble blocks
    int rest = 0;      // R: nibbles of the short block
    int restBytes = 0; // G
    int shortData = 0; // S: data bytes of the short block
    int payload = 0;   // L: data bytes before the CRC (negative: no room)
};
AxLayout AxGetLayout(int size, int t);

// Columns and rows of a size of the chosen list (1 DataMatrix-compatible, 4 Ambrotex): 0, -7 for an
// odd size not in the list, or 1 when the size is to be skipped.
int AxSizeShape(int size, int choice, bool bothLists, int remembered, int& columns, int& rows);
extern const int16_t kAxAmbrotexSizes[25];
extern const int16_t kAxDataMatrixSizes[30];

// Phase hooks: empty here, kept as seams for timing.
int AxHookPreprocessBegin();
int AxHookPreprocessEnd();
int AxHookSearchBegin();
int AxHookSearchEnd();
int AxHookFindBegin();
int AxHookFindEnd();
int AxHookStepABegin();
int AxHookStepAEnd();
int AxHookStepBBegin();
int AxHookStepBEnd();
int AxHookStepCBegin();
int AxHookStepCEnd();
int AxHookStepDBegin();
int AxHookStepDEnd();
int AxHookSampleBegin();
int AxHookSampleEnd();
int AxHookDecodeBegin();
int AxHookDecodeEnd();

#pragma once
// DataMatrix ECC 200: module placement, Reed-Solomon correction of the interleaved blocks and the
// six data encodations (ASCII, C40, Text, X12, EDIFACT, Base 256) with FNC1, macros, upper shift
// and ECI. Works on the mapping matrix: the data regions joined, finder and clock patterns removed.

#include "codes/matrix/matrix_decoder.h"

#include <cstdint>
#include <memory>

class CReedSolomonCodec;

class CDataMatrix200Decoder : public CMatrixDecoder {
public:
    enum : int {
        kErrPrepare = -1,
        kErrSize = -2,
        kErrBlock = -4,
        kErrData = -6,
        kErrNoBlocks = -10,
    };
    static constexpr int kSizeCount = 30;
    static constexpr int kMaxCodewords = 2178;
    static constexpr int kMaxText = 8712;

    CDataMatrix200Decoder();
    ~CDataMatrix200Decoder() override;

    // Codec and buffers; -1 when any cannot be had (Decode then answers -1).
    int Prepare();
    // -2 when no size has these rows and columns (or the index is not 0..29).
    int SetSize(int rows, int columns);
    int SetSizeIndex(int index);
    int GetSizeIndex() const { return m_sizeIndex; }

    // Size look-ups by index: 10 rows or columns and 1 region above 29.
    static int RowsOfIndex(int index);
    static int ColumnsOfIndex(int index);
    static int VerticalRegionsOfIndex(int index);
    static int HorizontalRegionsOfIndex(int index);
    static int MappingRowsOfIndex(int index);
    static int MappingColumnsOfIndex(int index);
    static int CodewordsOfIndex(int index);
    static int CheckCodewordsOfIndex(int index);
    static int BlocksOfIndex(int index);

    int MappingRows() const { return MappingRowsOfIndex(m_sizeIndex); }
    int MappingColumns() const { return MappingColumnsOfIndex(m_sizeIndex); }

    // 0, -1 not prepared, -4 a block failed correction, -6 data encodation error, -10 no size.
    int Decode(const uint8_t* matrix, int mirrored) override;
    // The codeword buffer's bits into a mapping matrix of the current size, fixed corner included.
    int Encode(uint8_t* matrix, int mirrored) const;

    // Placement only: the codewords as read from the matrix, before correction; -10 without a size.
    int ReadCodewords(const uint8_t* matrix, int mirrored);
    // For the test tools: the module index of bit (0 least significant) of codeword.
    int ModuleOf(int codeword, int bit) const;

    uint8_t* GetCodewords() { return m_codewords.get(); }
    int GetCodewordCount() const { return m_codewordCount; }
    const char* GetText() const { return m_text.get(); }
    int GetTextLength() const { return m_textLength; }
    int GetWorstBlockErrors() const { return m_worstBlock; }
    int GetCheckPerBlock() const { return m_checkPerBlock; }
    uint32_t GetStageTime(int stage) const { return m_stageTimes[stage]; }

private:
    int Correct();
    int DecodeData();
    int DecodeAscii(int& pos, int end, int& mode, bool& upperShift, int& modifier, bool& fnc1First,
                    int& macro);
    int DecodeTriplets(int& pos, int end, int mode, bool& upperShift);
    int DecodeEdifact(int& pos, int end);
    int DecodeBase256(int& pos, int end);
    int DecodeEci(int& pos, int end);
    bool Put(int c);
    bool PutData(int c); // doubles a backslash while an ECI is in force
    int Mirror(int module) const;

    std::unique_ptr<uint8_t[]> m_codewords;
    std::unique_ptr<char[]> m_text;
    int m_errors = 0;
    int m_bits = 0;
    int m_worstBlock = 0;
    int m_checkPerBlock = 0;
    int m_sizeIndex = -1;
    int m_codewordCount = 0;
    int m_mappingRows = 0;
    int m_mappingColumns = 0;
    const int* m_placement = nullptr;
    std::unique_ptr<CReedSolomonCodec> m_codec;
    int m_textLength = 0;
    bool m_eci = false;
    uint32_t m_stageTimes[3] = {0, 0, 0};
};

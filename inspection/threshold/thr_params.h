#pragma once
// A tool's threshold selection: the method's type code, the statistics the tool asks for, and the
// method's parameter record, stored inside the tool's record under its threshold tag. The
// threshold manager (vision/) turns a selection into a live threshold.
//
// Levels and percentages are in 1/10000 of full scale. Type codes: 0 fixed, 1 percent of
// contrast, 3 automatic bimodal, 4 adaptive blocks, 5 reference, 8 window, 9 gradient edge,
// 10 fixed (low default), 64-66 text reading; -1 none. Bit 0x20 is carried in the stored code and
// ignored when the class is chosen (for type 0 it selects the lower default level).

#include <cstdint>
#include <memory>

class CZorIStream;
class CZorOStream;
class CSensorIdList;

enum : int {
    THR_TYPE_NONE = -1,
    THR_TYPE_FIXED = 0,
    THR_TYPE_PERCENT_CONTRAST = 1,
    THR_TYPE_AUTOBIMODAL = 3,
    THR_TYPE_ADAPTIVE = 4,
    THR_TYPE_REFERENCE = 5,
    THR_TYPE_WINDOW = 8,
    THR_TYPE_GRADIENT_EDGE = 9,
    THR_TYPE_FIXED_LOW = 10,
    THR_TYPE_OCR = 64,
    THR_TYPE_OCR_LAST = 66,
    THR_TYPE_FLAG = 0x20,
};

enum : int {
    THR_ERR_INVALID = -75,
    THR_ERR_NO_MEMORY = -64,
    THR_ERR_STREAM = -78,
};

class CThrParams {
public:
    CThrParams() = default;
    virtual ~CThrParams() = default;
    CThrParams(const CThrParams&) = default;
    CThrParams& operator=(const CThrParams&) = default;

    // Same class and the same values.
    virtual bool Equals(const CThrParams& other) const = 0;
    // 0, or an error with the held values unchanged.
    virtual int Read(CZorIStream& stream) = 0;
    virtual int Write(CZorOStream& stream) const = 0;
    virtual void SetLevel(int n) = 0;
    virtual bool CollectReferences(CSensorIdList&) const { return true; }
    virtual std::unique_ptr<CThrParams> Clone() const = 0;

    // Set when a read brings a value different from the one held.
    bool changed = false;
};

class CFixedThrPrm : public CThrParams {
public:
    explicit CFixedThrPrm(int16_t lowLevel = 5000) : level(lowLevel) {}
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    // n is a percentage.
    void SetLevel(int n) override { level = static_cast<int16_t>(n * 100); }
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CFixedThrPrm>(*this); }

    int16_t level;
    int16_t high = 0; // 0: no upper level; not stored
};

// The same two fields as a window: low and high level, both stored.
class CWindowThresholdPrm : public CFixedThrPrm {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CWindowThresholdPrm>(*this); }
};

class CPercentContrastPrm : public CThrParams {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    void SetLevel(int n) override { percent = static_cast<int16_t>(n); }
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CPercentContrastPrm>(*this); }

    int16_t percent = 5000;
};

class CAutobimodalPrm : public CThrParams {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    void SetLevel(int) override {}
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CAutobimodalPrm>(*this); }

    uint8_t excludeTopBin = 0;
};

class CAdaptivePrm : public CThrParams {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    void SetLevel(int n) override { percent = static_cast<int16_t>(n); }
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CAdaptivePrm>(*this); }

    int32_t minContrast = 2500; // only its low 16 bits are stored
    int16_t percent = 3500;
    int16_t blockSize = 10;
    uint8_t fillGaps = 1; // not stored
};

class CReferencePrm : public CThrParams {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    void SetLevel(int) override {}
    bool CollectReferences(CSensorIdList& list) const override;
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CReferencePrm>(*this); }

    uint16_t id = 0xFFFF; // none
};

class CGradientEdgePrm : public CThrParams {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    void SetLevel(int n) override { strength = static_cast<int16_t>(n); }
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<CGradientEdgePrm>(*this); }

    int16_t strength = 10;
    uint8_t polarity = 1;
};

// The option bytes belong to the text reader and are only stored here.
class COCRThrPrm : public CThrParams {
public:
    bool Equals(const CThrParams& other) const override;
    int Read(CZorIStream& stream) override;
    int Write(CZorOStream& stream) const override;
    void SetLevel(int n) override { level = static_cast<uint16_t>(n); }
    std::unique_ptr<CThrParams> Clone() const override { return std::make_unique<COCRThrPrm>(*this); }

    uint16_t level = 5000;
    uint8_t options[3] = {0, 0, 8};
};

// The default record of a type code (bit 0x20 included); null for codes outside the table
// (and for -1).
std::unique_ptr<CThrParams> CreateThrParams(int code);
bool IsKnownThrType(int code);

class CThrMgrParams {
public:
    CThrMgrParams() = default;
    virtual ~CThrMgrParams() = default;
    CThrMgrParams(const CThrMgrParams& other);
    CThrMgrParams& operator=(const CThrMgrParams& other);

    // 0; -75 for a code outside the table and -64 without memory, the old selection kept.
    int SetType(int code);
    int SetDefaultType(int code) { return SetType(code); }
    // The type byte, then the record. A refused type or value leaves the defaults.
    int Load(CZorIStream& stream);
    int Save(CZorOStream& stream) const;
    void SetLevel(int n) {
        if (m_record)
            m_record->SetLevel(n);
    }
    bool IsChanged() const { return m_changed || (m_record && m_record->changed); }
    bool CollectReferences(CSensorIdList& list) const { return m_record ? m_record->CollectReferences(list) : true; }

    int GetType() const { return m_type; }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    CThrParams* GetParams() const { return m_record.get(); }

private:
    int32_t m_type = THR_TYPE_NONE;
    uint32_t m_flags = 0;
    std::unique_ptr<CThrParams> m_record;
    bool m_changed = false;
};

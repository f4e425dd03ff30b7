/*
 * Holds, stores and restores a threshold selection, which is a type code and a parameter record
 * whose class depends on that code. Loading goes from the type byte through SetType and
 * CreateThrParams to a record with defaults, and that record's Read then fills in the values. Each
 * Read fetches all its values into locals, checks them where a range applies, and only then stores
 * them, so a failed read changes nothing in the record. Write must emit the same fields in the
 * same order and width, because the stored form has no field names or lengths.
 */
#include "inspection/threshold/thr_params.h"

#include "foundation/stream/zor_stream.h"
#include "inspection/sensor/sensor.h"

#include <new>
#include <typeinfo>

namespace {

// Returns the other record as T only if both have exactly the same dynamic class. A plain cast
// test would not do: a window record derives from the fixed one and would pass as equal to it.
template <class T> const T* Same(const CThrParams& self, const CThrParams& other) {
    return typeid(self) == typeid(other) ? static_cast<const T*>(&other) : nullptr;
}

// Stores a value read and notes whether it changed the record.
template <class T, class U> void Store(CThrParams& record, T& field, U value) {
    // The comparison uses the value as the field will hold it, after conversion. The mark is only
    // ever set here, so storing an equal value later does not clear it.
    if (field != static_cast<T>(value))
        record.changed = true;
    field = static_cast<T>(value);
}

// Full scale is 10000, and -1 is the one negative level allowed. Thus 10000 passes and 10001 is
// refused.
bool LevelInRange(int16_t v) {
    return v >= -1 && v <= 10000;
}

} // namespace

bool CFixedThrPrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CFixedThrPrm>(*this, other);
    // The upper level counts in the comparison although Read and Write do not carry it for this
    // class.
    return o && o->level == level && o->high == high;
}

int CFixedThrPrm::Read(CZorIStream& stream) {
    int16_t v = 0;
    if (stream.ReadShort(&v) != 0)
        return THR_ERR_STREAM;
    if (!LevelInRange(v))
        return THR_ERR_INVALID;
    Store(*this, level, v);
    return 0;
}

int CFixedThrPrm::Write(CZorOStream& stream) const {
    return stream.WriteShort(level);
}

bool CWindowThresholdPrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CWindowThresholdPrm>(*this, other);
    return o && o->level == level && o->high == high;
}

int CWindowThresholdPrm::Read(CZorIStream& stream) {
    int16_t lo = 0, hi = 0;
    // Low comes first, as in Write. Both levels are read and checked before either is stored, so a
    // bad high level cannot leave a half-updated window.
    if (stream.ReadShort(&lo) != 0 || stream.ReadShort(&hi) != 0)
        return THR_ERR_STREAM;
    if (!LevelInRange(lo) || !LevelInRange(hi))
        return THR_ERR_INVALID;
    Store(*this, level, lo);
    Store(*this, high, hi);
    return 0;
}

int CWindowThresholdPrm::Write(CZorOStream& stream) const {
    const int r = stream.WriteShort(level);
    // If the low level cannot be written, its error is returned and the high level is not
    // attempted.
    return r ? r : stream.WriteShort(high);
}

bool CPercentContrastPrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CPercentContrastPrm>(*this, other);
    return o && o->percent == percent;
}

int CPercentContrastPrm::Read(CZorIStream& stream) {
    int16_t v = 0;
    if (stream.ReadShort(&v) != 0)
        return THR_ERR_STREAM;
    // No range check applies here, so any 16-bit value is taken, negative ones included.
    Store(*this, percent, v);
    return 0;
}

int CPercentContrastPrm::Write(CZorOStream& stream) const {
    stream.WriteShort(percent);
    return 0;
}

bool CAutobimodalPrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CAutobimodalPrm>(*this, other);
    return o && o->excludeTopBin == excludeTopBin;
}

int CAutobimodalPrm::Read(CZorIStream& stream) {
    unsigned char v = 0;
    if (stream.ReadUChar(&v) != 0)
        return THR_ERR_STREAM;
    Store(*this, excludeTopBin, v);
    return 0;
}

int CAutobimodalPrm::Write(CZorOStream& stream) const {
    stream.WriteUChar(excludeTopBin);
    return 0;
}

bool CAdaptivePrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CAdaptivePrm>(*this, other);
    return o && o->minContrast == minContrast && o->percent == percent && o->blockSize == blockSize &&
           o->fillGaps == fillGaps;
}

int CAdaptivePrm::Read(CZorIStream& stream) {
    uint16_t p = 0, c = 0;
    int16_t b = 0;
    // The stored order is percent, block size, minimum contrast, which is not the order of the
    // members in the class.
    if (stream.ReadUShort(&p) != 0 || stream.ReadShort(&b) != 0 || stream.ReadUShort(&c) != 0)
        return THR_ERR_STREAM;
    Store(*this, percent, static_cast<int16_t>(p));
    Store(*this, blockSize, b);
    // The minimum contrast is stored in 16 bits and comes back sign-extended.
    Store(*this, minContrast, static_cast<int16_t>(c));
    return 0;
}

int CAdaptivePrm::Write(CZorOStream& stream) const {
    stream.WriteUShort(static_cast<uint16_t>(percent));
    stream.WriteShort(blockSize);
    // Only 16 bits go out: -2 is written as 65534, and the signed cast in Read turns it back into
    // -2.
    stream.WriteUShort(static_cast<uint16_t>(minContrast));
    return 0;
}

bool CReferencePrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CReferencePrm>(*this, other);
    return o && o->id == id;
}

int CReferencePrm::Read(CZorIStream& stream) {
    // Every read id is taken, so a stored reference survives a save and load.
    int16_t v = 0;
    if (stream.ReadShort(&v) != 0)
        return THR_ERR_STREAM;
    // Going through the unsigned type keeps the upper half of the id range: a stored 0xFFFF is
    // read as -1 and becomes 65535 again, the mark for no reference.
    Store(*this, id, static_cast<uint16_t>(v));
    return 0;
}

int CReferencePrm::Write(CZorOStream& stream) const {
    stream.WriteShort(static_cast<int16_t>(id));
    return 0;
}

bool CReferencePrm::CollectReferences(CSensorIdList& list) const {
    // Having no reference counts as success. Otherwise the result of adding to the list is passed
    // on.
    return id == 0xFFFF ? true : list.Add(id);
}

bool CGradientEdgePrm::Equals(const CThrParams& other) const {
    const auto* o = Same<CGradientEdgePrm>(*this, other);
    return o && o->strength == strength && o->polarity == polarity;
}

int CGradientEdgePrm::Read(CZorIStream& stream) {
    uint16_t s = 0;
    unsigned char p = 0;
    if (stream.ReadUShort(&s) != 0 || stream.ReadUChar(&p) != 0)
        return THR_ERR_STREAM;
    // Read as unsigned and converted back, so a negative strength keeps its bits through Write and
    // Read.
    Store(*this, strength, static_cast<int16_t>(s));
    Store(*this, polarity, p);
    return 0;
}

int CGradientEdgePrm::Write(CZorOStream& stream) const {
    stream.WriteUShort(static_cast<uint16_t>(strength));
    stream.WriteUChar(polarity);
    return 0;
}

bool COCRThrPrm::Equals(const CThrParams& other) const {
    const auto* o = Same<COCRThrPrm>(*this, other);
    return o && o->level == level && o->options[0] == options[0] && o->options[1] == options[1] &&
           o->options[2] == options[2];
}

int COCRThrPrm::Read(CZorIStream& stream) {
    uint16_t l = 0;
    // The options go to a local array first, so a record cut off after the first option leaves the
    // held level and options alone.
    unsigned char o[3] = {0, 0, 0};
    if (stream.ReadUShort(&l) != 0 || stream.ReadUChar(&o[0]) != 0 || stream.ReadUChar(&o[1]) != 0 ||
        stream.ReadUChar(&o[2]) != 0)
        return THR_ERR_STREAM;
    Store(*this, level, l);
    for (int i = 0; i < 3; ++i)
        Store(*this, options[i], o[i]);
    return 0;
}

int COCRThrPrm::Write(CZorOStream& stream) const {
    stream.WriteUShort(level);
    for (uint8_t o : options)
        stream.WriteUChar(o);
    return 0;
}

// Tells whether a code has a parameter record. -1 gives false although it is a valid selection, so
// SetType deals with it before asking.
bool IsKnownThrType(int code) {
    if (code < 0)
        return false;
    // Removing the flag lets each type be stored with or without it: 35 is looked up as 3, and 34
    // as 2, which is refused.
    const int base = code & ~THR_TYPE_FLAG;
    switch (base) {
    case THR_TYPE_FIXED:
    case THR_TYPE_PERCENT_CONTRAST:
    case THR_TYPE_AUTOBIMODAL:
    case THR_TYPE_ADAPTIVE:
    case THR_TYPE_REFERENCE:
    case THR_TYPE_WINDOW:
    case THR_TYPE_GRADIENT_EDGE:
    case THR_TYPE_FIXED_LOW:
        return true;
    default:
        // Accepts 64 to 66, and with the flag set also 96 to 98.
        return base >= THR_TYPE_OCR && base <= THR_TYPE_OCR_LAST;
    }
}

// Builds the default record for a code. A null result means either an unknown code or no memory,
// so SetType checks the code first to tell the two apart.
std::unique_ptr<CThrParams> CreateThrParams(int code) {
    if (!IsKnownThrType(code))
        return nullptr;
    CThrParams* p = nullptr;
    // A new type has to be added here as well as in IsKnownThrType. If it is added only there, it
    // falls to the default branch and gets a text reading record.
    switch (code & ~THR_TYPE_FLAG) {
    case THR_TYPE_FIXED:
        // The flag affects the default only for this type: 0 starts at 5000 and 32 at 1000, while
        // 10 and 42 both start at 1000.
        p = new (std::nothrow) CFixedThrPrm((code & THR_TYPE_FLAG) ? 1000 : 5000);
        break;
    case THR_TYPE_FIXED_LOW:
        p = new (std::nothrow) CFixedThrPrm(1000);
        break;
    case THR_TYPE_PERCENT_CONTRAST:
        p = new (std::nothrow) CPercentContrastPrm;
        break;
    case THR_TYPE_AUTOBIMODAL:
        p = new (std::nothrow) CAutobimodalPrm;
        break;
    case THR_TYPE_ADAPTIVE:
        p = new (std::nothrow) CAdaptivePrm;
        break;
    case THR_TYPE_REFERENCE:
        p = new (std::nothrow) CReferencePrm;
        break;
    case THR_TYPE_WINDOW:
        p = new (std::nothrow) CWindowThresholdPrm;
        break;
    case THR_TYPE_GRADIENT_EDGE:
        p = new (std::nothrow) CGradientEdgePrm;
        break;
    default:
        p = new (std::nothrow) COCRThrPrm;
        break;
    }
    return std::unique_ptr<CThrParams>(p);
}

// Clone keeps the record's real class and gives the copy its own record, so later edits to one
// selection do not reach the other. The changed mark is copied too.
CThrMgrParams::CThrMgrParams(const CThrMgrParams& other)
    : m_type(other.m_type), m_flags(other.m_flags), m_record(other.m_record ? other.m_record->Clone() : nullptr),
      m_changed(other.m_changed) {}

CThrMgrParams& CThrMgrParams::operator=(const CThrMgrParams& other) {
    if (this != &other) {
        m_type = other.m_type;
        m_flags = other.m_flags;
        // The old record is freed here, so pointers obtained earlier from GetParams on this object
        // are no longer valid.
        m_record = other.m_record ? other.m_record->Clone() : nullptr;
        m_changed = other.m_changed;
    }
    return *this;
}

int CThrMgrParams::SetType(int code) {
    // Choosing the current type again keeps the record with its values; it does not go back to the
    // defaults. Loading over a selection of the same type therefore also keeps fields that are not
    // stored, such as fillGaps.
    if (code == m_type)
        return 0;
    if (code == THR_TYPE_NONE) {
        m_record.reset();
    } else {
        if (!IsKnownThrType(code))
            return THR_ERR_INVALID;
        // The new record is complete before the old one is replaced, so a failure leaves both type
        // and record as they were.
        std::unique_ptr<CThrParams> record = CreateThrParams(code);
        if (!record)
            return THR_ERR_NO_MEMORY;
        m_record = std::move(record);
    }
    m_type = code;
    m_changed = true;
    return 0;
}

int CThrMgrParams::Load(CZorIStream& stream) {
    char type = 0;
    if (stream.ReadChar(&type) != 0)
        return THR_ERR_STREAM;
    // The cast matters because plain char may be unsigned: the byte 0xFF has to become -1, not
    // 255.
    if (const int r = SetType(static_cast<signed char>(type)); r != 0)
        return r;
    if (m_record)
        return m_record->Read(stream);
    // A selection of none ends with its type byte, so there is nothing more to read.
    return m_type == THR_TYPE_NONE ? 0 : THR_ERR_NO_MEMORY;
}

// Writes the type byte and then the record's values. The flags and the changed marks are not
// stored.
int CThrMgrParams::Save(CZorOStream& stream) const {
    // Masking turns -1 into 0xFF, the byte that Load maps back to none. The 0x20 bit stays in the
    // byte.
    const int r = stream.WriteChar(static_cast<char>(m_type & 0xFF));
    if (!m_record)
        return r;
    return m_record->Write(stream);
}

/*
 * Sets up, stores and range-checks the settings of a contour-model search. The constructor lays
 * the defaults of one kind over the in-class initial values; Write and Read then share one fixed
 * field order in the sections they both handle. Neither reports a stream failure in its result,
 * and Read accepts values as they come, so a range check has to follow it. Both checks run over
 * the same two tables, but ValidateParams may also change a field between them, while CheckRanges
 * is const.
 */
#include "vision/contour/model_locator.h"

#include "foundation/stream/zor_stream.h"

#include <cstddef>
#include <cstdint>

CModelLocator::CModelLocator(int kind) {
    static constexpr int32_t kField3[4] = {3, 1, 2, 2};
    static constexpr int32_t kField4[4] = {1, 10, 1, 1};
    // A kind outside 0 to 3 counts as 0: kind 7 gets field3 = 3, field4 = 1 and a multi-level
    // model.
    const int k = kind >= 0 && kind <= 3 ? kind : 0;
    field3 = kField3[k];
    field4 = kField4[k];
    // Overrides the in-class values for every kind, so field23, initially 1, ends as 0 unless the
    // kind is 3.
    field20 = field21 = field22 = field23 = k == 3 ? 1 : 0;
    kindIs1 = kind == 1;
    kindIs2 = kind == 2;
    // Kinds 0 and 1 leave workingLevel and weightReference as the model's own constructor set
    // them.
    switch (k) {
    case 0:
        model.multiLevel = true;
        break;
    case 1:
        model.multiLevel = false;
        break;
    case 2:
        model.workingLevel = 1;
        model.weightReference = 10;
        model.multiLevel = false;
        break;
    default:
        model.workingLevel = 0;
        model.weightReference = 1;
        model.multiLevel = true;
        break;
    }
}

// The values go out without tags or field numbers, so order and width are the format: a change
// here needs the same change in Read and makes settings stored earlier unreadable.
int CModelLocator::Write(CZorOStream& out, int section) const {
    switch (section) {
    case 0:
        for (int32_t v : field34)
            out.WriteInt(v);
        // The order is not numeric: field3 goes before field2. Sorting the list would swap the two
        // on reading.
        for (int32_t v : {field8, field9, field3, field2, field4, field38, field39})
            out.WriteInt(v);
        out.WriteBool(field40);
        out.WriteBool(field41);
        out.WriteBool(field42);
        out.WriteInt(field5);
        out.WriteInt(field6);
        out.WriteUChar(field7);
        out.WriteChar(static_cast<char>(field55));
        out.WriteChar(static_cast<char>(field43));
        out.WriteBool(field44);
        for (uint8_t v : {field20, field21, field22, field23})
            out.WriteUChar(v);
        for (int32_t v : {field45, field24, field25, field26, field27, field28, field46})
            out.WriteInt(v);
        out.WriteBool(field47);
        for (uint8_t v : {field10, field12, field15})
            out.WriteUChar(v);
        for (int32_t v : {field11, field13, field16, field17, field14})
            out.WriteInt(v);
        out.WriteUChar(field19);
        out.WriteInt(field18);
        break;
    case 1:
        out.WriteChar(static_cast<char>(field51));
        out.WriteInt(field58);
        break;
    case 2:
        for (float v : field35)
            out.WriteFloat(v);
        out.WriteInt(field36);
        for (float v : field37)
            out.WriteFloat(v);
        break;
    case 3:
        out.WriteUChar(field1);
        out.WriteUChar(field29);
        out.WriteUChar(field31);
        out.WriteInt(field30);
        out.WriteInt(field32);
        break;
    default:
        break;
    }
    return 0;
}

int CModelLocator::Read(CZorIStream& in, int section) {
    // ReadChar needs a char, a type distinct from int8_t, hence the detour. The local starts with
    // the current value, so a read that stores nothing leaves the field unchanged.
    auto readInt8 = [&](int8_t* v) {
        char c = static_cast<char>(*v);
        in.ReadChar(&c);
        *v = static_cast<int8_t>(c);
    };
    switch (section) {
    case 0:
        for (int32_t& v : field34)
            in.ReadInt(&v);
        for (int32_t* v : {&field8, &field9, &field3, &field2, &field4, &field38, &field39})
            in.ReadInt(v);
        in.ReadBool(&field40);
        in.ReadBool(&field41);
        in.ReadBool(&field42);
        in.ReadInt(&field5);
        in.ReadInt(&field6);
        in.ReadUChar(&field7);
        readInt8(&field55);
        readInt8(&field43);
        in.ReadBool(&field44);
        for (uint8_t* v : {&field20, &field21, &field22, &field23})
            in.ReadUChar(v);
        for (int32_t* v : {&field45, &field24, &field25, &field26, &field27, &field28, &field46})
            in.ReadInt(v);
        in.ReadBool(&field47);
        for (uint8_t* v : {&field10, &field12, &field15})
            in.ReadUChar(v);
        for (int32_t* v : {&field11, &field13, &field16, &field17, &field14})
            in.ReadInt(v);
        in.ReadUChar(&field19);
        in.ReadInt(&field18);
        break;
    case 2:
        for (float& v : field35)
            in.ReadFloat(&v);
        in.ReadInt(&field36);
        for (float& v : field37)
            in.ReadFloat(&v);
        section2Read = true;
        break;
    case 3:
        in.ReadUChar(&field1);
        in.ReadUChar(&field29);
        in.ReadUChar(&field31);
        in.ReadInt(&field30);
        in.ReadInt(&field32);
        break;
    default:
        break;
    }
    return 0;
}

namespace {

// A pointer to member instead of an address lets one constant table serve any locator. Both bounds
// are inclusive, and only int32_t fields can be listed.
struct Range {
    int32_t CModelLocator::*field;
    int32_t low, high;
};
// No int32_t exceeds this, so such an entry tests its lower bound alone.
constexpr int32_t kNoUpper = INT32_MAX;
// In field order; validation marks a parameters-only model between the two groups.
constexpr Range kRangesBefore[] = {
    {&CModelLocator::field2, 1, 100},       {&CModelLocator::field3, 1, 10},
    {&CModelLocator::field4, 1, 5},         {&CModelLocator::field5, 0, 180},
    {&CModelLocator::field6, 0, 20},        {&CModelLocator::field8, 1, kNoUpper},
    {&CModelLocator::field9, 1, 255},       {&CModelLocator::field11, 1, 40},
    {&CModelLocator::field13, 1, 20},       {&CModelLocator::field14, 3, kNoUpper},
    {&CModelLocator::field16, 1, 10},       {&CModelLocator::field17, 0, 6},
    {&CModelLocator::field24, 1, kNoUpper}, {&CModelLocator::field25, 1, 255},
};
constexpr Range kRangesAfter[] = {
    {&CModelLocator::field26, 1, kNoUpper}, {&CModelLocator::field27, 1, kNoUpper},
    {&CModelLocator::field28, 1, 255},      {&CModelLocator::field30, 1, 100},
    {&CModelLocator::field32, 1, 100},
};

// N is deduced from the array, so tables of different length go through the same loop.
template <size_t N>
bool AllInRange(const CModelLocator& l, const Range (&ranges)[N], bool withSelectionLevel) {
    for (const Range& r : ranges) {
        // Kind 1 starts with field4 at 10, above the table's limit of 5, so its defaults pass only
        // when this entry is skipped.
        if (!withSelectionLevel && r.field == &CModelLocator::field4)
            continue;
        if (l.*r.field < r.low || l.*r.field > r.high)
            return false;
    }
    return true;
}

} // namespace

int CModelLocator::CheckRanges(bool withSelectionLevel) const {
    return AllInRange(*this, kRangesBefore, withSelectionLevel) &&
                   AllInRange(*this, kRangesAfter, withSelectionLevel)
               ? 0
               : -75;
}

// The order shows in the outcome: a bad value in the first table leaves field23 alone, while a
// parameters-only model with field28 = 0 gets field23 = 1 and still answers -75.
int CModelLocator::ValidateParams() {
    if (!AllInRange(*this, kRangesBefore, true))
        return -75;
    if (model.paramsOnly)
        field23 = 1;
    return AllInRange(*this, kRangesAfter, true) ? 0 : -75;
}

/*
 * Holds five fixed byte arrays and moves values in and out of them with bounds checks. The typed
 * accessors go through WriteAt and ReadAt, which check the range and then convert byte by byte, so
 * a value has the same layout whichever function touches it. Block copies and the implicit
 * exchange move raw bytes under the global lock. In the implicit array, bytes 0-15 are filled from
 * the output state and sent out, while received data lands from byte 16 on and its first two words
 * are passed on as input flags.
 */
#include "comms/eip/eip_data_areas.h"

#include "comms/register/input_flag_source.h"
#include "foundation/base/zor_string.h"
#include "foundation/base/global_lock_guard.h"

#include <algorithm>
#include <cstring>

namespace {

// The four typed arrays have equal sizes: 128 * 2, 64 * 4 and 64 * 4 bytes also make 256, which is
// the length limit of a data block.
uint8_t g_sint[kEipSintBytes];
uint8_t g_int[kEipIntCount * 2];
uint8_t g_dint[kEipDintCount * 4];
uint8_t g_real[kEipRealCount * 4];
uint8_t g_implicit[kEipImplicitBytes];

// Copies the value's bytes into a wide integer and shifts them out low byte first, so floats and
// integers share one path and the target needs no alignment. A 16-bit 0x1234 is stored as 0x34,
// 0x12.
template <typename T> void Store(uint8_t* at, T value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    for (size_t i = 0; i < sizeof value; ++i)
        at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Inverse of Store. It checks no range: sizeof(T) bytes must be readable at the given place.
template <typename T> T Load(const uint8_t* at) {
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= uint64_t{at[i]} << (8 * i);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// An element of size bytes at a byte offset of an area of areaBytes.
template <typename T> int WriteAt(uint8_t* area, uint32_t areaBytes, uint32_t offset, T value) {
    // Subtracting from the area size avoids a sum that could wrap for huge offsets. With 256 bytes
    // and a 4-byte value, offset 252 passes and 253 is refused.
    if (offset > areaBytes - sizeof(T))
        return -1;
    Store(area + offset, value);
    return 0;
}

template <typename T> int ReadAt(const uint8_t* area, uint32_t areaBytes, uint32_t offset, T* value) {
    if (!value || offset > areaBytes - sizeof(T))
        return -1;
    *value = Load<T>(area + offset);
    return 0;
}

struct Block {
    uint8_t* area;
    size_t bytes;
};

// An area has an even number for writing and the next odd one for reading. The direction is
// checked by the callers; an unknown number gives a null area, which they turn into -1.
Block BlockArea(int block) {
    switch (block) {
    case 2:
    case 3:
        return {g_sint, sizeof g_sint};
    case 4:
    case 5:
        return {g_int, sizeof g_int};
    case 6:
    case 7:
        return {g_dint, sizeof g_dint};
    case 8:
    case 9:
        return {g_real, sizeof g_real};
    default:
        return {nullptr, 0};
    }
}

} // namespace

int EipWriteSint8(uint32_t offset, uint8_t value) {
    return WriteAt(g_sint, kEipSintBytes, offset, value);
}
int EipReadSint8(uint32_t offset, uint8_t* value) {
    return ReadAt(g_sint, kEipSintBytes, offset, value);
}
// The SINT area is addressed in bytes whatever the type, so values can overlap: a 32-bit write at
// offset 4 also changes what a 16-bit read at offset 6 returns.
int EipWriteSint16(uint32_t offset, int16_t value) {
    return WriteAt(g_sint, kEipSintBytes, offset, value);
}
int EipReadSint16(uint32_t offset, int16_t* value) {
    return ReadAt(g_sint, kEipSintBytes, offset, value);
}
int EipWriteSint32(uint32_t offset, int32_t value) {
    return WriteAt(g_sint, kEipSintBytes, offset, value);
}
int EipReadSint32(uint32_t offset, int32_t* value) {
    return ReadAt(g_sint, kEipSintBytes, offset, value);
}
int EipWriteSintFloat(uint32_t offset, float value) {
    return WriteAt(g_sint, kEipSintBytes, offset, value);
}
int EipReadSintFloat(uint32_t offset, float* value) {
    return ReadAt(g_sint, kEipSintBytes, offset, value);
}
int EipWriteSint64(uint32_t offset, int64_t value) {
    return WriteAt(g_sint, kEipSintBytes, offset, value);
}
int EipReadSint64(uint32_t offset, int64_t* value) {
    return ReadAt(g_sint, kEipSintBytes, offset, value);
}
int EipWriteSintDouble(uint32_t offset, double value) {
    return WriteAt(g_sint, kEipSintBytes, offset, value);
}
int EipReadSintDouble(uint32_t offset, double* value) {
    return ReadAt(g_sint, kEipSintBytes, offset, value);
}

int EipWriteSintString(uint32_t offset, const char* text, uint32_t length) {
    // The NUL needs room too: at offset 250, 5 characters just fit and 6 are refused. Null text is
    // accepted only with length 0, which writes the NUL alone.
    if (offset >= kEipSintBytes || kEipSintBytes - offset < length + 1u || (length > 0 && !text))
        return -1;
    if (length > 0)
        std::memcpy(g_sint + offset, text, length);
    g_sint[offset + length] = 0;
    return 0;
}

int EipReadSintString(uint32_t offset, CZORString* out, int maxLength) {
    if (!out || offset >= kEipSintBytes)
        return -1;
    const uint8_t* start = g_sint + offset;
    const void* nul = std::memchr(start, 0, kEipSintBytes - offset);
    if (!nul)
        return -1;
    int length = static_cast<int>(static_cast<const uint8_t*>(nul) - start);
    // The limit counts the NUL: maxLength 5 accepts up to 4 characters, and 0 refuses even an
    // empty text.
    if (maxLength >= 0 && length >= maxLength)
        return -1;
    *out = CZORString(reinterpret_cast<const char*>(start), length);
    return 0;
}

int EipReadSintString(uint32_t offset, char* buffer, uint32_t size) {
    if (!buffer || offset >= kEipSintBytes || size < 1)
        return -1;
    uint32_t n = 0;
    // One byte is kept for the NUL, so size 4 copies at most 3 characters. Unlike the CZORString
    // overload, this one cuts a long or unterminated text instead of refusing it.
    while (n + 1 < size && offset + n < kEipSintBytes && g_sint[offset + n] != 0) {
        buffer[n] = static_cast<char>(g_sint[offset + n]);
        ++n;
    }
    buffer[n] = 0;
    return 0;
}

// The index is checked before scaling, because index * 2 can wrap: 0x80000000 * 2 is 0 in 32 bits
// and would hit the first element.
int EipWriteInt(uint32_t index, int16_t value) {
    return index < kEipIntCount ? WriteAt(g_int, sizeof g_int, index * 2, value) : -1;
}
int EipReadInt(uint32_t index, int16_t* value) {
    return index < kEipIntCount ? ReadAt(g_int, sizeof g_int, index * 2, value) : -1;
}
int EipWriteDint(uint32_t index, int32_t value) {
    return index < kEipDintCount ? WriteAt(g_dint, sizeof g_dint, index * 4, value) : -1;
}
int EipReadDint(uint32_t index, int32_t* value) {
    return index < kEipDintCount ? ReadAt(g_dint, sizeof g_dint, index * 4, value) : -1;
}
int EipWriteReal(uint32_t index, float value) {
    return index < kEipRealCount ? WriteAt(g_real, sizeof g_real, index * 4, value) : -1;
}
int EipReadReal(uint32_t index, float* value) {
    return index < kEipRealCount ? ReadAt(g_real, sizeof g_real, index * 4, value) : -1;
}
// Stores the raw bit pattern: 0x3F800000 written here is read as 1.0 by EipReadReal.
int EipWriteRealBits(uint32_t index, uint32_t bits) {
    return index < kEipRealCount ? WriteAt(g_real, sizeof g_real, index * 4, bits) : -1;
}
int EipReadRealBits(uint32_t index, uint32_t* bits) {
    return index < kEipRealCount ? ReadAt(g_real, sizeof g_real, index * 4, bits) : -1;
}

int EipReadImplicit(uint32_t offset, uint8_t* value) {
    return ReadAt(g_implicit, kEipImplicitBytes, offset, value);
}

int EipWriteImplicit(uint32_t offset, uint8_t value) {
    if (offset < kEipImplicitWritableFrom)
        return -1;
    return WriteAt(g_implicit, kEipImplicitBytes, offset, value);
}

int EipReadDataBlock(int block, uint8_t* buffer, size_t length) {
    // Even numbers are write blocks. An odd number without an area, such as 1, passes this test
    // and fails on the null area below.
    if (block % 2 == 0 || !buffer || length > 256)
        return -1;
    Block b = BlockArea(block);
    if (!b.area)
        return -1;
    CGlobalLockGuard guard;
    size_t n = std::min(length, b.bytes);
    std::memcpy(buffer, b.area, n);
    return static_cast<int>(n);
}

int EipWriteDataBlock(int block, const uint8_t* data, size_t length) {
    if (block % 2 != 0 || (length > 0 && !data) || length > 256)
        return -1;
    Block b = BlockArea(block);
    if (!b.area)
        return -1;
    CGlobalLockGuard guard;
    // Data shorter than the area replaces only its leading bytes; the rest keep their values.
    if (length > 0)
        std::memcpy(b.area, data, std::min(length, b.bytes));
    return 0;
}

void EipConsumeImplicit(int flagSource, const uint8_t* data, size_t length) {
    if (!data)
        return;
    size_t n = std::min<size_t>(length, kEipImplicitBytes - 16);
    uint32_t low = 0;
    uint32_t high = 0;
    {
        // Both flag words are loaded under the same lock as the copy, so they belong to this
        // frame. The flags are handed on after the lock is released.
        CGlobalLockGuard guard;
        std::memcpy(g_implicit + 16, data, n);
        low = Load<uint32_t>(g_implicit + 16);
        high = Load<uint32_t>(g_implicit + 20);
    }
    // With fewer than 8 bytes the high word would still contain bytes of an earlier frame, so the
    // flags stay as they were.
    if (length >= 8)
        SetRemoteInputFlags(flagSource, low, high);
}

size_t EipProduceImplicit(uint8_t* buffer, size_t length) {
    size_t n = std::min<size_t>(length, 16);
    CGlobalLockGuard guard;
    std::memcpy(buffer, g_implicit, n);
    return n;
}

// One lock spans all four words, so EipProduceImplicit cannot copy a half-updated record.
void EipStoreOutputState(const OutputStateRecord& record) {
    CGlobalLockGuard guard;
    Store(g_implicit + 0, record.outputFunctionsLow);
    Store(g_implicit + 4, record.outputFunctionsHigh);
    Store(g_implicit + 8, record.productAndCounter);
    Store(g_implicit + 12, record.lastWord);
}

void EipClearDataAreas() {
    CGlobalLockGuard guard;
    std::memset(g_sint, 0, sizeof g_sint);
    std::memset(g_int, 0, sizeof g_int);
    std::memset(g_dint, 0, sizeof g_dint);
    std::memset(g_real, 0, sizeof g_real);
    std::memset(g_implicit, 0, sizeof g_implicit);
}

#include "comms/modbus/modbus_image.h"

#include "comms/register/big_endian.h"
#include "comms/register/input_flag_source.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/base/zor_string.h"
#include "foundation/os/ks_os.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace {

// Under the global lock: the inspection writes registers while Modbus sessions read them, and a
// PLC must never see half of a value.
uint8_t g_image[MODBUS_IMAGE_BYTES];
int g_sourceIndex = -1;
std::atomic<int32_t> g_imageEvent{-1};
bool g_applyingInputs = false; // under the global lock

// Registers [reg, reg + n) lie inside the image; negative numbers are refused.
bool RegistersFit(int32_t reg, int32_t n) {
    return reg >= 0 && reg <= MODBUS_REGISTER_COUNT - n;
}

uint8_t* RegisterBytes(int32_t reg) {
    return g_image + 2 * reg;
}

// count coils from first stay inside the image.
bool BitsFit(int32_t first, int32_t count) {
    return first >= 0 && count >= 0 && (int64_t{first} + count + 15) / 16 <= MODBUS_REGISTER_COUNT - 1;
}

void SignalEvent() {
    int32_t e = g_imageEvent.load();
    if (e >= 0)
        KSSignalEventCounter(e);
}

template <typename U> int WriteRegisters(int32_t reg, U bits, int signal) {
    constexpr int32_t n = sizeof(U) / 2;
    if (!RegistersFit(reg, n))
        return -1;
    {
        CGlobalLockGuard guard;
        StoreBigEndian<U>(RegisterBytes(reg), bits);
    }
    OnModbusImageWritten(signal);
    return 0;
}

template <typename U> int ReadRegisters(int32_t reg, U* bits) {
    constexpr int32_t n = sizeof(U) / 2;
    if (!bits || !RegistersFit(reg, n))
        return -1;
    CGlobalLockGuard guard;
    *bits = LoadBigEndian<U>(RegisterBytes(reg));
    return 0;
}

} // namespace

void InitModbusMaps() {
    {
        CGlobalLockGuard guard;
        std::memset(g_image, 0, sizeof g_image);
    }
    g_sourceIndex = RegisterRemoteInputFlagSource(ModbusIoStateCallback);
    if (g_imageEvent.load() < 0)
        g_imageEvent = KSCreateEventCounter();
}

int32_t GetModbusImageEvent() {
    return g_imageEvent.load();
}

int ModbusReadBits(int32_t first, int32_t count, uint8_t* destination) {
    if (!destination || !BitsFit(first, count))
        return -1;
    if (count == 0)
        return 0;
    std::memset(destination, 0, static_cast<size_t>((count + 7) / 8));
    CGlobalLockGuard guard;
    for (int32_t i = 0; i < count; ++i) {
        int32_t coil = first + i;
        if (g_image[coil / 8] & (1u << (coil % 8)))
            destination[i / 8] = static_cast<uint8_t>(destination[i / 8] | (1u << (i % 8)));
    }
    return 0;
}

int ModbusWriteBits(int32_t first, int32_t count, const uint8_t* source, int signal) {
    if (!source || !BitsFit(first, count))
        return -1;
    {
        CGlobalLockGuard guard;
        for (int32_t i = 0; i < count; ++i) {
            int32_t coil = first + i;
            uint8_t mask = static_cast<uint8_t>(1u << (coil % 8));
            if (source[i / 8] & (1u << (i % 8)))
                g_image[coil / 8] |= mask;
            else
                g_image[coil / 8] &= static_cast<uint8_t>(~mask);
        }
    }
    OnModbusImageWritten(signal);
    return 0;
}

int ModbusWriteCoil(int32_t coil, int value, int signal) {
    if (coil < 0)
        return 0;
    if (coil / 16 > MODBUS_REGISTER_COUNT - 1)
        return -1;
    uint8_t mask = static_cast<uint8_t>(1u << (coil % 8));
    {
        CGlobalLockGuard guard;
        if (value > 0)
            g_image[coil / 8] |= mask;
        else
            g_image[coil / 8] &= static_cast<uint8_t>(~mask);
    }
    OnModbusImageWritten(signal);
    return 0;
}

int ModbusReadRegister(int32_t reg, uint16_t* value) {
    return ReadRegisters(reg, value);
}
int ModbusWriteRegister(int32_t reg, uint16_t value, int signal) {
    return WriteRegisters(reg, value, signal);
}
int ModbusReadInt(int32_t reg, int32_t* value) {
    uint32_t bits;
    if (!value || ReadRegisters(reg, &bits) != 0)
        return -1;
    *value = static_cast<int32_t>(bits);
    return 0;
}
int ModbusWriteInt(int32_t reg, int32_t value, int signal) {
    return WriteRegisters(reg, static_cast<uint32_t>(value), signal);
}
int ModbusReadFloat(int32_t reg, float* value) {
    uint32_t bits;
    if (!value || ReadRegisters(reg, &bits) != 0)
        return -1;
    *value = std::bit_cast<float>(bits);
    return 0;
}
int ModbusWriteFloat(int32_t reg, float value, int signal) {
    return WriteRegisters(reg, std::bit_cast<uint32_t>(value), signal);
}
int ModbusReadLong(int32_t reg, int64_t* value) {
    uint64_t bits;
    if (!value || ReadRegisters(reg, &bits) != 0)
        return -1;
    *value = static_cast<int64_t>(bits);
    return 0;
}
int ModbusWriteLong(int32_t reg, int64_t value, int signal) {
    return WriteRegisters(reg, static_cast<uint64_t>(value), signal);
}
int ModbusReadDouble(int32_t reg, double* value) {
    uint64_t bits;
    if (!value || ReadRegisters(reg, &bits) != 0)
        return -1;
    *value = std::bit_cast<double>(bits);
    return 0;
}
int ModbusWriteDouble(int32_t reg, double value, int signal) {
    return WriteRegisters(reg, std::bit_cast<uint64_t>(value), signal);
}

int ModbusWriteString(int32_t reg, const char* text, int signal) {
    if (!text || reg < 0 || reg >= MODBUS_REGISTER_COUNT)
        return -1;
    size_t length = std::strlen(text);
    if (static_cast<size_t>(MODBUS_IMAGE_BYTES - 2 * reg) < length + 1)
        return -1;
    {
        CGlobalLockGuard guard;
        std::memcpy(RegisterBytes(reg), text, length + 1);
    }
    OnModbusImageWritten(signal);
    return 0;
}

int ModbusReadString(int32_t reg, CZORString* text, int32_t maximumLength) {
    if (!text || reg < 0 || reg >= MODBUS_REGISTER_COUNT)
        return -1;
    CGlobalLockGuard guard;
    const uint8_t* start = RegisterBytes(reg);
    const void* end = std::memchr(start, 0, static_cast<size_t>(MODBUS_IMAGE_BYTES - 2 * reg));
    if (!end)
        return -1;
    int32_t length = static_cast<int32_t>(static_cast<const uint8_t*>(end) - start);
    if (maximumLength >= 0 && length >= maximumLength)
        return -1;
    text->Empty();
    if (length > 0)
        *text = CZORString(reinterpret_cast<const char*>(start), length);
    return 0;
}

int ModbusReadBlock(int32_t first, int32_t length, void* buffer) {
    if (!buffer || length < 0 || first < 0 || first >= MODBUS_REGISTER_COUNT - length)
        return -1;
    KSLock();
    std::memcpy(buffer, RegisterBytes(first), static_cast<size_t>(2 * length));
    KSUnlock();
    return 0;
}

int ModbusWriteBlock(int32_t first, int32_t length, const void* buffer) {
    if (!buffer || length < 0 || first < 0 || first >= MODBUS_REGISTER_COUNT - length)
        return -1;
    KSLock();
    std::memcpy(RegisterBytes(first), buffer, static_cast<size_t>(length));
    KSUnlock();
    OnModbusImageWritten(0);
    return 0;
}

void OnModbusImageWritten(int signal) {
    KSLock();
    if (!g_applyingInputs) {
        g_applyingInputs = true;
        uint64_t word = LoadBigEndian<uint64_t>(RegisterBytes(8));
        SetRemoteInputFlags(g_sourceIndex, static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32));
        g_applyingInputs = false;
    }
    KSUnlock();
    if (signal)
        SignalEvent();
}

void ModbusIoStateCallback(const OutputStateRecord* record) {
    if (!record)
        return;
    {
        CGlobalLockGuard guard;
        StoreBigEndian<uint32_t>(RegisterBytes(0), record->outputFunctionsHigh);
        StoreBigEndian<uint32_t>(RegisterBytes(2), record->outputFunctionsLow);
        StoreBigEndian<uint32_t>(RegisterBytes(4), record->lastWord);
        StoreBigEndian<uint32_t>(RegisterBytes(6), record->productAndCounter);
    }
    SignalEvent();
}

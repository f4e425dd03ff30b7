#include "comms/modbus/modbus_image.h"

#include "comms/register/big_endian.h"
#include "comms/register/input_flag_source.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/base/zor_string.h"
#include "foundation/os/ks_os.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

// The image has a module lock of its own, so that Modbus sessions reading and writing it run in
// parallel: readers share it, writers hold it alone, and no value is ever seen half written. It
// is taken alone or inside the global lock, never the other way round.
std::shared_mutex g_imageLock;
uint8_t g_image[MODBUS_IMAGE_BYTES];
int g_sourceIndex = -1;
std::atomic<int32_t> g_imageEvent{-1};
bool g_applyingInputs = false; // under the global lock
// The command word (registers 8-11) as last handed on for application, under the image lock: a
// write that leaves the word as it was needs no trip through the global lock.
uint64_t g_commandWordSeen = 0;

// Holds last a few stores, so a thread that finds the lock taken retries for a while before it
// sleeps: a sleep and its wake-up cost far more than the hold, and on a busy machine the wake-up can
// wait for a time slice while every other session queues behind the sleeper.
constexpr int kSpinTries = 200;

template <bool kShared> class SpinThenBlock {
public:
    explicit SpinThenBlock(std::shared_mutex& lock) : lock_(lock) {
        for (int i = 0; i < kSpinTries; ++i) {
            if (TryTake())
                return;
            Relax();
        }
        if constexpr (kShared)
            lock_.lock_shared();
        else
            lock_.lock();
    }
    ~SpinThenBlock() {
        if constexpr (kShared)
            lock_.unlock_shared();
        else
            lock_.unlock();
    }
    SpinThenBlock(const SpinThenBlock&) = delete;
    SpinThenBlock& operator=(const SpinThenBlock&) = delete;

private:
    bool TryTake() {
        if constexpr (kShared)
            return lock_.try_lock_shared();
        else
            return lock_.try_lock();
    }
    static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::shared_mutex& lock_;
};

using SharedHold = SpinThenBlock<true>;
using ExclusiveHold = SpinThenBlock<false>;

// Registers [reg, reg + n) lie inside the image; negative numbers are refused.
bool RegistersFit(int32_t reg, int32_t n) {
    return reg >= 0 && reg <= MODBUS_REGISTER_COUNT - n;
}

uint8_t* RegisterBytes(int32_t reg) {
    return g_image + 2 * reg;
}

uint64_t CommandWord() {
    return LoadBigEndian<uint64_t>(RegisterBytes(8));
}

// Under the exclusive image lock, after a write: true when the command word changed since it was
// last handed on, so the flags must be applied again.
bool CommandWordChanged() {
    const uint64_t word = CommandWord();
    if (word == g_commandWordSeen)
        return false;
    g_commandWordSeen = word;
    return true;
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

// Takes the global lock (outside the image lock) and applies the command word as it is now.
void ApplyCommandWord() {
    CGlobalLockGuard guard;
    if (g_applyingInputs)
        return;
    g_applyingInputs = true;
    uint64_t word;
    {
        SharedHold hold(g_imageLock);
        word = CommandWord();
    }
    SetRemoteInputFlags(g_sourceIndex, static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32));
    g_applyingInputs = false;
}

// The end of every write: the input flags follow a changed command word, then the waiters are told.
void Written(bool commandChanged, int signal) {
    if (commandChanged)
        ApplyCommandWord();
    if (signal)
        SignalEvent();
}

template <typename U> int WriteRegisters(int32_t reg, U bits, int signal) {
    constexpr int32_t n = sizeof(U) / 2;
    if (!RegistersFit(reg, n))
        return -1;
    bool changed;
    {
        ExclusiveHold hold(g_imageLock);
        StoreBigEndian<U>(RegisterBytes(reg), bits);
        changed = CommandWordChanged();
    }
    Written(changed, signal);
    return 0;
}

template <typename U> int ReadRegisters(int32_t reg, U* bits) {
    constexpr int32_t n = sizeof(U) / 2;
    if (!bits || !RegistersFit(reg, n))
        return -1;
    SharedHold hold(g_imageLock);
    *bits = LoadBigEndian<U>(RegisterBytes(reg));
    return 0;
}

} // namespace

void InitModbusMaps() {
    {
        ExclusiveHold hold(g_imageLock);
        std::memset(g_image, 0, sizeof g_image);
        g_commandWordSeen = 0;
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
    SharedHold hold(g_imageLock);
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
    bool changed;
    {
        ExclusiveHold hold(g_imageLock);
        for (int32_t i = 0; i < count; ++i) {
            int32_t coil = first + i;
            uint8_t mask = static_cast<uint8_t>(1u << (coil % 8));
            if (source[i / 8] & (1u << (i % 8)))
                g_image[coil / 8] |= mask;
            else
                g_image[coil / 8] &= static_cast<uint8_t>(~mask);
        }
        changed = CommandWordChanged();
    }
    Written(changed, signal);
    return 0;
}

int ModbusWriteCoil(int32_t coil, int value, int signal) {
    if (coil < 0)
        return 0;
    if (coil / 16 > MODBUS_REGISTER_COUNT - 1)
        return -1;
    uint8_t mask = static_cast<uint8_t>(1u << (coil % 8));
    bool changed;
    {
        ExclusiveHold hold(g_imageLock);
        if (value > 0)
            g_image[coil / 8] |= mask;
        else
            g_image[coil / 8] &= static_cast<uint8_t>(~mask);
        changed = CommandWordChanged();
    }
    Written(changed, signal);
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
    bool changed;
    {
        ExclusiveHold hold(g_imageLock);
        std::memcpy(RegisterBytes(reg), text, length + 1);
        changed = CommandWordChanged();
    }
    Written(changed, signal);
    return 0;
}

int ModbusReadString(int32_t reg, CZORString* text, int32_t maximumLength) {
    if (!text || reg < 0 || reg >= MODBUS_REGISTER_COUNT)
        return -1;
    SharedHold hold(g_imageLock);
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
    SharedHold hold(g_imageLock);
    std::memcpy(buffer, RegisterBytes(first), static_cast<size_t>(2 * length));
    return 0;
}

int ModbusWriteBlock(int32_t first, int32_t length, const void* buffer) {
    if (!buffer || length < 0 || first < 0 || first >= MODBUS_REGISTER_COUNT - length)
        return -1;
    bool changed;
    {
        ExclusiveHold hold(g_imageLock);
        std::memcpy(RegisterBytes(first), buffer, static_cast<size_t>(length));
        changed = CommandWordChanged();
    }
    Written(changed, 0);
    return 0;
}

void OnModbusImageWritten(int signal) {
    {
        ExclusiveHold hold(g_imageLock);
        g_commandWordSeen = CommandWord();
    }
    Written(true, signal);
}

int ModbusReadRegisterRange(int32_t first, int32_t count, uint8_t* bigEndian) {
    if (!bigEndian || count < 0 || !RegistersFit(first, count))
        return -1;
    SharedHold hold(g_imageLock);
    std::memcpy(bigEndian, RegisterBytes(first), static_cast<size_t>(2 * count));
    return 0;
}

int ModbusWriteRegisterRange(int32_t first, int32_t count, const uint8_t* bigEndian, int signal) {
    if (!bigEndian || count < 0 || !RegistersFit(first, count))
        return -1;
    bool changed;
    {
        ExclusiveHold hold(g_imageLock);
        std::memcpy(RegisterBytes(first), bigEndian, static_cast<size_t>(2 * count));
        changed = CommandWordChanged();
    }
    Written(changed, signal);
    return 0;
}

void ModbusIoStateCallback(const OutputStateRecord* record) {
    if (!record)
        return;
    {
        ExclusiveHold hold(g_imageLock);
        StoreBigEndian<uint32_t>(RegisterBytes(0), record->outputFunctionsHigh);
        StoreBigEndian<uint32_t>(RegisterBytes(2), record->outputFunctionsLow);
        StoreBigEndian<uint32_t>(RegisterBytes(4), record->lastWord);
        StoreBigEndian<uint32_t>(RegisterBytes(6), record->productAndCounter);
    }
    SignalEvent();
}

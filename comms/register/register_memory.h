// Register memory: one byte-addressed block in which the camera and its
// peers exchange typed values, every multi-byte value most significant byte
// first. Bytes 0-15 mirror the output state and are never written from
// outside; bytes 16-23 are the command word applied to the camera's inputs
// after every write. Every accessor returns 0, or -1 without effect.
#pragma once

#include <cstdint>

class CZORString;
struct OutputStateRecord;
struct TMState;

constexpr int32_t REGMEM_MIN_SIZE = 0x4000;
constexpr int32_t REGMEM_MAX_SIZE = 0x200000;
constexpr int32_t REGMEM_FIRST_WRITABLE = 16;
constexpr int32_t REGMEM_COMMAND_WORD = 16;

// Right needed to write register memory from a terminal.
constexpr uint32_t RIGHT_REGISTER_WRITE = 4096;

// Sizes outside the limits become the minimum.
void InitRegisterMemory(int32_t requestedSize);
int32_t RegMemGetSize();
int32_t RegMemGetConfiguredSize();
bool RegMemSetConfiguredSize(int32_t size);

int RegMemReadU8(int32_t index, uint8_t* value);
int RegMemReadS8(int32_t index, int8_t* value);
int RegMemReadU16(int32_t index, uint16_t* value);
int RegMemReadS16(int32_t index, int16_t* value);
int RegMemReadU32(int32_t index, uint32_t* value);
int RegMemReadS32(int32_t index, int32_t* value);
int RegMemReadFloat(int32_t index, float* value);
int RegMemReadU64(int32_t index, uint64_t* value);
int RegMemReadS64(int32_t index, int64_t* value);
int RegMemReadDouble(int32_t index, double* value);
// Copies at most length - 1 bytes up to a zero byte or the end; always terminated.
int RegMemReadCString(int32_t index, char* buffer, int32_t length);
// The text up to the next zero byte; refused when none follows before the end.
int RegMemReadString(int32_t index, CZORString* text);
int RegMemReadBytes(int32_t index, int32_t length, void* destination);

int RegMemWriteU8(int32_t index, uint8_t value);
int RegMemWriteS8(int32_t index, int8_t value);
int RegMemWriteU16(int32_t index, uint16_t value);
int RegMemWriteS16(int32_t index, int16_t value);
int RegMemWriteU32(int32_t index, uint32_t value);
int RegMemWriteS32(int32_t index, int32_t value);
int RegMemWriteFloat(int32_t index, float value);
int RegMemWriteU64(int32_t index, uint64_t value);
int RegMemWriteS64(int32_t index, int64_t value);
int RegMemWriteDouble(int32_t index, double value);
// Writes the text and its terminating zero.
int RegMemWriteString(int32_t index, const char* text);
int RegMemWriteBytes(int32_t index, int32_t length, const void* source);

// Listener of the register memory's input-flag source.
void RegMemWriteOutputStatus(const OutputStateRecord* record);

// Writes the system parameter file that holds the configured size; 0 when written.
using SystemParamsWriter = int (*)();
void SetSystemParamsWriter(SystemParamsWriter writer);

// Command letter 'R'; returns the status byte.
int RegisterMemoryCommand(TMState* session);

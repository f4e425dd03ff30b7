// ModbusImage: the camera's Modbus data area, 8192 registers most significant
// byte first, also seen as 65536 coils (coil n is bit n%8 of byte n/8).
// Registers 0-7 mirror the output state, registers 8-11 hold the remote input
// word that peers write to trigger inspections and select products. Every
// accessor returns 0, or -1 without touching the image.
#pragma once

#include <cstdint>

class CZORString;
struct OutputStateRecord;

constexpr int MODBUS_IMAGE_BYTES = 16384;
constexpr int MODBUS_REGISTER_COUNT = 8192;

void InitModbusMaps();
// Event counter signalled after signalling writes and output-state updates; -1 before init.
int32_t GetModbusImageEvent();

int ModbusReadBits(int32_t first, int32_t count, uint8_t* destination);
int ModbusWriteBits(int32_t first, int32_t count, const uint8_t* source, int signal);
int ModbusWriteCoil(int32_t coil, int value, int signal);
int ModbusReadRegister(int32_t reg, uint16_t* value);
int ModbusWriteRegister(int32_t reg, uint16_t value, int signal);
int ModbusReadInt(int32_t reg, int32_t* value);
int ModbusWriteInt(int32_t reg, int32_t value, int signal);
int ModbusReadFloat(int32_t reg, float* value);
int ModbusWriteFloat(int32_t reg, float value, int signal);
int ModbusReadLong(int32_t reg, int64_t* value);
int ModbusWriteLong(int32_t reg, int64_t value, int signal);
int ModbusReadDouble(int32_t reg, double* value);
int ModbusWriteDouble(int32_t reg, double value, int signal);
int ModbusWriteString(int32_t reg, const char* text, int signal);
// maximumLength < 0: no maximum.
int ModbusReadString(int32_t reg, CZORString* text, int32_t maximumLength);
// Reads length registers, writes length bytes.
int ModbusReadBlock(int32_t first, int32_t length, void* buffer);
int ModbusWriteBlock(int32_t first, int32_t length, const void* buffer);

// count registers from first as they lie in the image (most significant byte first), read or
// written as one: no other reader or writer sees part of the range changed.
int ModbusReadRegisterRange(int32_t first, int32_t count, uint8_t* bigEndian);
int ModbusWriteRegisterRange(int32_t first, int32_t count, const uint8_t* bigEndian, int signal);

// Re-applies the remote input word; signals the image event when signal != 0.
void OnModbusImageWritten(int signal);
// Listener of the Modbus input-flag source.
void ModbusIoStateCallback(const OutputStateRecord* record);

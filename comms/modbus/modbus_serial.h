// Modbus ASCII (':' hex pairs, LRC, CR LF) and Modbus RTU (binary, CRC-16,
// frames delimited by 10 ms of silence) as terminal drivers. Neither checks
// the slave address: every valid frame is answered. "\r*T-\r" hands the
// session back to the system terminal driver.
#pragma once

#include "comms/modbus/modbus_slave.h"

#include <cstdint>

struct TMState;

constexpr int MODBUS_SERIAL_MAX_FRAME = 1000;
constexpr int16_t MODBUS_ASCII_DRIVER_ID = 3;
constexpr int16_t MODBUS_RTU_DRIVER_ID = 4;

enum : int {
    MODBUS_FRAME_OK = 0,
    MODBUS_FRAME_COMMAND_MODE = 1, // "\r*T-\r" received
    MODBUS_FRAME_NONE = 2,         // RTU: nothing arrived
    MODBUS_FRAME_FAILED = -1,
};

// Where the frame readers take their bytes: getByte answers 0..255 or a
// negative code (time-out or a closed channel); flush drops pending input.
struct ModbusByteSource {
    void* context = nullptr;
    int (*getByte)(void* context) = nullptr;
    void (*flush)(void* context) = nullptr;
};

struct ModbusSerialFrame {
    int32_t length = 0; // address, PDU and checksum
    uint8_t bytes[MODBUS_SERIAL_MAX_FRAME] = {};
};

uint16_t ModbusCrc16(const uint8_t* data, int n);
// Two's complement of the 8-bit sum.
uint8_t ModbusLrc(const uint8_t* data, int n);

int ReadModbusAsciiFrame(const ModbusByteSource& source, ModbusSerialFrame& frame);
int ReadModbusRtuFrame(const ModbusByteSource& source, ModbusSerialFrame& frame);
// The request PDU of a valid frame (between the address and the checksum).
void ModbusSerialRequestPdu(const ModbusSerialFrame& frame, int checksumBytes, ModbusPdu& pdu);
// The answer to a request address; the encoded length, 0 when it does not fit.
int EncodeModbusAsciiFrame(uint8_t address, const ModbusPdu& response, char* out, int capacity);
int EncodeModbusRtuFrame(uint8_t address, const ModbusPdu& response, uint8_t* out, int capacity);

void ModbusAsciiDriver(TMState* state);
void ModbusRtuDriver(TMState* state);

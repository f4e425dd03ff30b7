// The Modbus slave's protocol data units: one request in, one response out,
// whatever the transport that carried them.
#pragma once

#include <cstdint>

constexpr int MODBUS_PDU_CAPACITY = 256;

// Exception codes.
enum : uint8_t {
    MODBUS_ILLEGAL_FUNCTION = 1,
    MODBUS_ILLEGAL_ADDRESS = 2,
    MODBUS_ILLEGAL_VALUE = 3,
};

struct ModbusPdu {
    int32_t length = 0; // bytes in data, the function code first
    uint8_t data[MODBUS_PDU_CAPACITY] = {};
};

// Always leaves a response: the normal one or an exception.
int ModbusSlaveDispatch(const ModbusPdu& request, ModbusPdu& response);
void ModbusExceptionResponse(ModbusPdu& response, uint8_t code);

#include "comms/modbus/modbus_slave.h"

#include "comms/modbus/modbus_image.h"
#include "comms/register/big_endian.h"

namespace {

constexpr int kMaxReadBits = 2000;
constexpr int kMaxRegisters = 125;

uint16_t Field(const ModbusPdu& pdu, int offset) {
    return LoadBigEndian<uint16_t>(pdu.data + offset);
}

// A request shorter than its function's fixed fields is refused before any
// field is read, so nothing beyond the received bytes is ever looked at.
int Exception(ModbusPdu& response, uint8_t code) {
    ModbusExceptionResponse(response, code);
    return -1;
}

// The answer of the write functions: the address and the value or count fields of the request.
int EchoAddressFields(const ModbusPdu& request, ModbusPdu& response) {
    for (int i = 1; i < 5; ++i)
        response.data[i] = request.data[i];
    response.length = 5;
    return 0;
}

int ReadBits(const ModbusPdu& request, ModbusPdu& response) {
    if (request.length < 5)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    uint16_t start = Field(request, 1);
    uint16_t count = Field(request, 3);
    if (count < 1 || count > kMaxReadBits)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    int bytes = (count + 7) / 8;
    response.data[1] = static_cast<uint8_t>(bytes);
    if (ModbusReadBits(start, count, response.data + 2) != 0)
        return Exception(response, MODBUS_ILLEGAL_ADDRESS);
    response.length = 2 + bytes;
    return 0;
}

int ReadRegisters(const ModbusPdu& request, ModbusPdu& response) {
    if (request.length < 5)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    uint16_t start = Field(request, 1);
    uint16_t count = Field(request, 3);
    if (count > kMaxRegisters)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    if (start + count > MODBUS_REGISTER_COUNT)
        return Exception(response, MODBUS_ILLEGAL_ADDRESS);
    response.data[1] = static_cast<uint8_t>(2 * count);
    // The image holds the registers in the order they are sent.
    if (ModbusReadRegisterRange(start, count, response.data + 2) != 0)
        return Exception(response, MODBUS_ILLEGAL_ADDRESS);
    response.length = 2 + 2 * count;
    return 0;
}

int WriteSingleCoil(const ModbusPdu& request, ModbusPdu& response) {
    if (request.length < 5)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    uint16_t coil = Field(request, 1);
    ModbusWriteCoil(coil, request.data[3] == 0xFF ? 1 : 0, 0);
    return EchoAddressFields(request, response);
}

int WriteSingleRegister(const ModbusPdu& request, ModbusPdu& response) {
    if (request.length < 5)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    uint16_t reg = Field(request, 1);
    if (reg > MODBUS_REGISTER_COUNT - 1)
        return Exception(response, MODBUS_ILLEGAL_ADDRESS);
    ModbusWriteRegister(reg, Field(request, 3), 0);
    return EchoAddressFields(request, response);
}

int WriteMultipleRegisters(const ModbusPdu& request, ModbusPdu& response) {
    if (request.length < 6)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    uint16_t start = Field(request, 1);
    uint16_t count = Field(request, 3);
    if (count > kMaxRegisters)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    // The byte count must match, and the values it announces must all be there.
    if (request.data[5] != 2 * count || request.length < 6 + 2 * count)
        return Exception(response, MODBUS_ILLEGAL_VALUE);
    if (start + count > MODBUS_REGISTER_COUNT)
        return Exception(response, MODBUS_ILLEGAL_ADDRESS);
    // All the values in one step: a command word sent in one request is applied whole.
    if (ModbusWriteRegisterRange(start, count, request.data + 6, 0) != 0)
        return Exception(response, MODBUS_ILLEGAL_ADDRESS);
    return EchoAddressFields(request, response);
}

} // namespace

void ModbusExceptionResponse(ModbusPdu& response, uint8_t code) {
    response.data[0] = static_cast<uint8_t>(response.data[0] | 0x80);
    response.data[1] = code;
    response.length = 2;
}

int ModbusSlaveDispatch(const ModbusPdu& request, ModbusPdu& response) {
    if (request.length < 1 || request.length > MODBUS_PDU_CAPACITY) {
        // No function code to answer to: an illegal function.
        response.data[0] = 0;
        ModbusExceptionResponse(response, MODBUS_ILLEGAL_FUNCTION);
        return 0;
    }
    response.data[0] = request.data[0];
    switch (request.data[0]) {
    case 1:
    case 2:
        ReadBits(request, response);
        break;
    case 3:
    case 4:
        ReadRegisters(request, response);
        break;
    case 5:
        WriteSingleCoil(request, response);
        break;
    case 6:
        WriteSingleRegister(request, response);
        break;
    case 7:
        response.data[1] = 0;
        response.length = 2;
        break;
    case 16:
        WriteMultipleRegisters(request, response);
        break;
    default:
        ModbusExceptionResponse(response, MODBUS_ILLEGAL_FUNCTION);
        break;
    }
    return 0;
}

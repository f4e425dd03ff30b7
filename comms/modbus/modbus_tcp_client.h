// CModbusTcpClient: one connection to a Modbus TCP server (port 502) that
// runs single request/response transactions, moving data between the server
// and a caller's buffer or the camera's Modbus image. Used by the Modbus
// master, the QNT gateway client and the Ethernet I/O couplers.
#pragma once

#include "foundation/base/zor_string.h"

#include <cstdint>

enum : int {
    MBC_OK = 0,
    MBC_FAILED = -1,       // send or receive failed, connection lost, already connected, connect failed
    MBC_BAD_LENGTH = -2,   // response MBAP length 256 or more
    MBC_BAD_PROTOCOL = -3, // response protocol id not 0
    MBC_MISMATCH = -4,     // byte count, echoed value, count or address differ from the request
    MBC_EXCEPTION = -5,    // response function code differs (exception response)
    MBC_RANGE = -6,        // local range outside the image, or count not 1..120 for image-sourced writes
    MBC_NO_MEMORY = -7,
};

struct ModbusTransaction {
    uint16_t id = 0;
    uint8_t functionCode = 0;
    uint16_t localAddress = 0;
    uint16_t remoteStart = 0;
    uint16_t count = 0;
    uint16_t secondLocalAddress = 0;
    uint16_t readStart = 0;
    uint16_t readCount = 0;
    CZORString name;
};

class CModbusTcpClient {
public:
    CModbusTcpClient() = default;
    virtual ~CModbusTcpClient();
    CModbusTcpClient(const CModbusTcpClient&) = delete;
    CModbusTcpClient& operator=(const CModbusTcpClient&) = delete;

    int Connect();
    void Close();
    bool IsConnected() const { return m_connected != 0; }
    void SetAddress(const uint8_t address[4]);
    void SetTimeouts(uint16_t connectMs, uint16_t sendMs, uint16_t receiveMs);
    // The server's port: 502 unless a test points it elsewhere.
    void SetPort(uint16_t port) { m_port = port; }

    // A null buffer moves the data to or from the image at the local address;
    // caller buffers hold host-order values (bits packed least significant first).
    // timeoutMs > 0 replaces the socket's send (writes) or receive (reads) time-out first.
    int ReadCoils(uint16_t local, uint16_t start, uint16_t count, uint8_t* bits = nullptr, int timeoutMs = 0);
    int ReadDiscreteInputs(uint16_t local, uint16_t start, uint16_t count, uint8_t* bits = nullptr,
                           int timeoutMs = 0);
    int ReadHoldingRegisters(uint16_t local, uint16_t start, uint16_t count, uint16_t* values = nullptr,
                             int timeoutMs = 0);
    int ReadInputRegisters(uint16_t local, uint16_t start, uint16_t count, uint16_t* values = nullptr,
                           int timeoutMs = 0);
    int WriteSingleCoil(uint16_t address, bool on, int timeoutMs = 0);
    int WriteSingleRegister(uint16_t local, uint16_t address, const uint16_t* value = nullptr,
                            int timeoutMs = 0);
    int ReadExceptionStatus(uint16_t local, uint8_t* status = nullptr, int timeoutMs = 0);
    int WriteMultipleRegisters(uint16_t local, uint16_t start, uint16_t count,
                               const uint16_t* values = nullptr, int timeoutMs = 0);
    int ReadWriteMultipleRegisters(uint16_t writeLocal, uint16_t writeStart, uint16_t writeCount,
                                   const uint16_t* writeValues, uint16_t readLocal, uint16_t readStart,
                                   uint16_t readCount, uint16_t* readValues = nullptr, int timeoutMs = 0);

    uint8_t m_address[4] = {};
    uint16_t m_sendTimeout = 500;
    uint16_t m_receiveTimeout = 500;
    uint16_t m_connectTimeout = 10000;
    ModbusTransaction m_transaction;

private:
    // Sends the request PDU and reads the response PDU (function code first)
    // into response; its length, or a negative code.
    int Transact(const uint8_t* pdu, int length, uint8_t* response, int capacity);
    int ReadBits(uint8_t function, uint16_t local, uint16_t start, uint16_t count, uint8_t* bits,
                 int timeoutMs);
    int ReadRegisters(uint8_t function, uint16_t local, uint16_t start, uint16_t count, uint16_t* values,
                      int timeoutMs);
    void ApplyTimeout(int option, int ms);

    int m_socket = -1;
    uint8_t m_connected = 0;
    uint16_t m_port = 502;
};

// Response check of a transaction, apart from the connection: the response
// PDU's function code and byte count against the request. 0 or a code above.
int CheckModbusResponse(uint8_t function, const uint8_t* response, int length, int expectedBytes);

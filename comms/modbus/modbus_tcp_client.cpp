/*
 * Sends Modbus requests over one TCP connection and checks each answer before its data is handed
 * on. Connect must succeed first. A request method then builds a PDU, sets a socket time-out and
 * lets Transact frame it and wait for the answer, which CheckModbusResponse examines. Reads and
 * register writes work on the caller's array or, when that pointer is null, on the shared Modbus
 * image at the index given as local.
 */
#include "comms/modbus/modbus_tcp_client.h"

#include "comms/modbus/modbus_image.h"
#include "foundation/net/ks_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int kMaxRegisters = 125;
// With 120 values the longest requests are 6 + 240 = 246 and 10 + 240 = 250 bytes, both within the
// 254 that Transact accepts.
constexpr int kMaxWriteRegisters = 120;
// Holds the longest answer a read expects: function code, byte count and 250 data bytes, 252 in
// all.
constexpr int kPduCapacity = 256;

// Modbus sends the high byte first, so 0x1234 is stored as 0x12, 0x34 whatever the host's byte
// order.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Exactly n bytes; false on a short or failed receive.
bool ReceiveAll(int s, uint8_t* p, int n) {
    // TCP may deliver an answer in pieces, so receives repeat until n bytes are in. With n of 0
    // nothing is received and the result is true.
    int have = 0;
    while (have < n) {
        int r = KSRecv(s, p + have, n - have, 0);
        if (r <= 0)
            return false;
        have += r;
    }
    return true;
}

// The write values of an image-sourced or caller-sourced register write.
int CollectValues(uint16_t local, uint16_t count, const uint16_t* values, uint8_t* out) {
    // The image bound matters only without a caller's array; with one, local is ignored. The sum
    // is computed as int, so a high local cannot wrap round to a small index.
    if (!values && (count < 1 || count > kMaxWriteRegisters || local + count > MODBUS_REGISTER_COUNT))
        return MBC_RANGE;
    if (values && (count < 1 || count > kMaxWriteRegisters))
        return MBC_RANGE;
    for (int i = 0; i < count; ++i) {
        uint16_t v = 0;
        if (values)
            v = values[i];
        else
            ModbusReadRegister(local + i, &v);
        Put16(out + 2 * i, v);
    }
    return MBC_OK;
}

} // namespace

// An exception answer carries the function code with its top bit set (0x83 for function 3), so it
// fails the first comparison, as does an empty answer or one to another function. A negative
// expectedBytes skips the byte count check, for answers that carry no such count.
int CheckModbusResponse(uint8_t function, const uint8_t* response, int length, int expectedBytes) {
    if (length < 1 || response[0] != function)
        return MBC_EXCEPTION;
    // Both the announced count and the bytes received must fit: reading 10 bits expects 2 data
    // bytes, so response[1] must be 2 and length at least 4. This lets callers read the data
    // without further bounds checks.
    if (expectedBytes >= 0 && (length < 2 || response[1] != expectedBytes || length < 2 + expectedBytes))
        return MBC_MISMATCH;
    return MBC_OK;
}

CModbusTcpClient::~CModbusTcpClient() {
    Close();
}

// An object that is already connected answers MBC_FAILED and keeps its present connection; Close
// has to come first.
int CModbusTcpClient::Connect() {
    if (m_connected)
        return MBC_FAILED;
    int s = KSSocket(AF_INET, SOCK_STREAM);
    if (s < 0)
        return MBC_FAILED;
    int send = m_sendTimeout;
    int receive = m_receiveTimeout;
    // With lingering off, closing the socket does not wait for unsent data.
    linger off{0, 0};
    KSSetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    KSSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    KSSetSockOpt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_port);
    // The cast comes before the shift because a first byte of 128 or more would otherwise be
    // shifted into the sign bit of an int.
    server.sin_addr.s_addr = htonl(static_cast<uint32_t>(m_address[0]) << 24 | m_address[1] << 16 |
                                   m_address[2] << 8 | m_address[3]);
    if (KSConnect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        KSCloseSocket(s);
        return MBC_FAILED;
    }
    // The members change only after the connect succeeded, so a failed attempt leaves the object
    // unconnected and Connect can be called again.
    m_socket = s;
    m_connected = 1;
    return MBC_OK;
}

// Can be called repeatedly: the -1 left in m_socket keeps a descriptor from being closed twice,
// which could hit one reused elsewhere.
void CModbusTcpClient::Close() {
    m_connected = 0;
    if (m_socket >= 0)
        KSCloseSocket(m_socket);
    m_socket = -1;
}

// Read by Connect only, so a change does not affect a connection already open.
void CModbusTcpClient::SetAddress(const uint8_t address[4]) {
    for (int i = 0; i < 4; ++i)
        m_address[i] = address[i];
}

// The send and receive values reach a socket in Connect; one already open keeps its own.
void CModbusTcpClient::SetTimeouts(uint16_t connectMs, uint16_t sendMs, uint16_t receiveMs) {
    m_connectTimeout = connectMs;
    m_sendTimeout = sendMs;
    m_receiveTimeout = receiveMs;
}

// Zero or a negative ms leaves the socket's present time-out alone. A positive one stays in force
// for later requests too, until it is set again.
void CModbusTcpClient::ApplyTimeout(int option, int ms) {
    if (ms > 0 && m_socket >= 0)
        KSSetSockOpt(m_socket, SOL_SOCKET, option, &ms, sizeof ms);
}

// Returns the length of the answer's PDU, function code first, or an error code. Callers test for
// n < 0, so the error codes returned here must stay negative. Nothing here locks, so calls on one
// object must not overlap, or their bytes would mix on the socket.
int CModbusTcpClient::Transact(const uint8_t* pdu, int length, uint8_t* response, int capacity) {
    if (!m_connected || length < 1 || length > 254)
        return MBC_FAILED;
    uint8_t request[7 + 254];
    Put16(request, 0);
    Put16(request + 2, 0);
    // The length field counts the unit id and the PDU but not the six bytes before them: a 5-byte
    // read request announces 6.
    Put16(request + 4, static_cast<uint16_t>(1 + length));
    request[6] = 0;
    for (int i = 0; i < length; ++i)
        request[7 + i] = pdu[i];
    if (KSSend(m_socket, request, 7 + length, 0) != 7 + length)
        return MBC_FAILED;
    uint8_t head[6];
    if (!ReceiveAll(m_socket, head, 6))
        return MBC_FAILED;
    int size = Get16(head + 4);
    if (Get16(head + 2) != 0 || size >= 256) {
        // The announced body is read and dropped, so that the next answer is read from its start.
        uint8_t scrap[256];
        // A size of 600 is dropped in pieces of 256, 256 and 88 bytes.
        for (int left = size; left > 0;) {
            int n = left < static_cast<int>(sizeof scrap) ? left : static_cast<int>(sizeof scrap);
            if (!ReceiveAll(m_socket, scrap, n))
                return MBC_FAILED;
            left -= n;
        }
        return Get16(head + 2) != 0 ? MBC_BAD_PROTOCOL : MBC_BAD_LENGTH;
    }
    // The size is at most 255 here, so the body always fits.
    uint8_t body[256];
    if (!ReceiveAll(m_socket, body, size))
        return MBC_FAILED;
    // The unit id and the transaction id are not compared.
    int n = size > 0 ? size - 1 : 0;
    // The whole body has already been received, so cutting the copy to capacity leaves nothing
    // behind in the stream.
    if (n > capacity)
        n = capacity;
    for (int i = 0; i < n; ++i)
        response[i] = body[1 + i];
    return n;
}

int CModbusTcpClient::ReadBits(uint8_t function, uint16_t local, uint16_t start, uint16_t count,
                               uint8_t* bits, int timeoutMs) {
    // The image has 65536 bits. Checking before the request is sent means a refused range causes
    // no traffic.
    if (!bits && local + count > 65536)
        return MBC_RANGE;
    if (count < 1 || count > 2000)
        return MBC_RANGE;
    uint8_t pdu[5] = {function};
    Put16(pdu + 1, start);
    Put16(pdu + 3, count);
    ApplyTimeout(SO_RCVTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 5, response, sizeof response);
    if (n < 0)
        return n;
    // Bits are packed eight to a byte and rounded up: 1 to 8 bits take one byte, 9 take two.
    int bytes = (count + 7) / 8;
    int check = CheckModbusResponse(function, response, n, bytes);
    if (check != 0)
        return check;
    if (bits) {
        for (int i = 0; i < bytes; ++i)
            bits[i] = response[2 + i];
        return MBC_OK;
    }
    return ModbusWriteBits(local, count, response + 2, 0) == 0 ? MBC_OK : MBC_RANGE;
}

// The answer's byte count must be exactly twice count before a value is stored, so a mismatched
// answer changes neither the array nor the image.
int CModbusTcpClient::ReadRegisters(uint8_t function, uint16_t local, uint16_t start, uint16_t count,
                                    uint16_t* values, int timeoutMs) {
    if (count < 1 || count > kMaxRegisters || (!values && local + count > MODBUS_REGISTER_COUNT))
        return MBC_RANGE;
    uint8_t pdu[5] = {function};
    Put16(pdu + 1, start);
    Put16(pdu + 3, count);
    ApplyTimeout(SO_RCVTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 5, response, sizeof response);
    if (n < 0)
        return n;
    int check = CheckModbusResponse(function, response, n, 2 * count);
    if (check != 0)
        return check;
    for (int i = 0; i < count; ++i) {
        uint16_t v = Get16(response + 2 + 2 * i);
        if (values)
            values[i] = v;
        else
            ModbusWriteRegister(local + i, v, 0);
    }
    return MBC_OK;
}

// This and the next three methods differ only in the function code, 1 to 4, which the answer must
// repeat.
int CModbusTcpClient::ReadCoils(uint16_t local, uint16_t start, uint16_t count, uint8_t* bits,
                                int timeoutMs) {
    return ReadBits(1, local, start, count, bits, timeoutMs);
}

int CModbusTcpClient::ReadDiscreteInputs(uint16_t local, uint16_t start, uint16_t count, uint8_t* bits,
                                         int timeoutMs) {
    return ReadBits(2, local, start, count, bits, timeoutMs);
}

int CModbusTcpClient::ReadHoldingRegisters(uint16_t local, uint16_t start, uint16_t count, uint16_t* values,
                                           int timeoutMs) {
    return ReadRegisters(3, local, start, count, values, timeoutMs);
}

int CModbusTcpClient::ReadInputRegisters(uint16_t local, uint16_t start, uint16_t count, uint16_t* values,
                                         int timeoutMs) {
    return ReadRegisters(4, local, start, count, values, timeoutMs);
}

int CModbusTcpClient::WriteSingleCoil(uint16_t address, bool on, int timeoutMs) {
    uint8_t pdu[5] = {5};
    Put16(pdu + 1, address);
    // On is sent as 0xFF00 and off as 0x0000.
    pdu[3] = on ? 0xFF : 0x00;
    pdu[4] = 0;
    ApplyTimeout(SO_SNDTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 5, response, sizeof response);
    if (n < 0)
        return n;
    int check = CheckModbusResponse(5, response, n, -1);
    if (check != 0)
        return check;
    // A normal answer repeats the request; the address and the high byte of the value are
    // compared.
    return n >= 4 && Get16(response + 1) == address && response[3] == pdu[3] ? MBC_OK : MBC_MISMATCH;
}

int CModbusTcpClient::WriteSingleRegister(uint16_t local, uint16_t address, const uint16_t* value,
                                          int timeoutMs) {
    // Without a value pointer, the image register at local supplies the value; with one, local is
    // ignored.
    uint16_t v = 0;
    if (value)
        v = *value;
    else if (local > MODBUS_REGISTER_COUNT - 1 || ModbusReadRegister(local, &v) != 0)
        return MBC_RANGE;
    uint8_t pdu[5] = {6};
    Put16(pdu + 1, address);
    Put16(pdu + 3, v);
    ApplyTimeout(SO_SNDTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 5, response, sizeof response);
    if (n < 0)
        return n;
    int check = CheckModbusResponse(6, response, n, -1);
    if (check != 0)
        return check;
    return n >= 5 && Get16(response + 3) == v ? MBC_OK : MBC_MISMATCH;
}

int CModbusTcpClient::ReadExceptionStatus(uint16_t local, uint8_t* status, int timeoutMs) {
    uint8_t pdu[1] = {7};
    ApplyTimeout(SO_RCVTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 1, response, sizeof response);
    if (n < 0)
        return n;
    int check = CheckModbusResponse(7, response, n, -1);
    if (check != 0)
        return check;
    // An answer with the function code alone passes the check above, since no byte count was asked
    // for, so the status byte's presence is tested here.
    if (n < 2)
        return MBC_MISMATCH;
    if (status) {
        *status = response[1];
        return MBC_OK;
    }
    return ModbusWriteRegister(local, response[1], 0) == 0 ? MBC_OK : MBC_RANGE;
}

int CModbusTcpClient::WriteMultipleRegisters(uint16_t local, uint16_t start, uint16_t count,
                                             const uint16_t* values, int timeoutMs) {
    // Six bytes precede the values: function code, start, count and the byte count.
    uint8_t pdu[6 + 2 * kMaxWriteRegisters] = {16};
    int r = CollectValues(local, count, values, pdu + 6);
    if (r != 0)
        return r;
    Put16(pdu + 1, start);
    Put16(pdu + 3, count);
    pdu[5] = static_cast<uint8_t>(2 * count);
    ApplyTimeout(SO_SNDTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 6 + 2 * count, response, sizeof response);
    if (n < 0)
        return n;
    int check = CheckModbusResponse(16, response, n, -1);
    if (check != 0)
        return check;
    // The answer holds start and count rather than the values, so the count confirms the write.
    return n >= 5 && Get16(response + 3) == count ? MBC_OK : MBC_MISMATCH;
}

int CModbusTcpClient::ReadWriteMultipleRegisters(uint16_t writeLocal, uint16_t writeStart,
                                                 uint16_t writeCount, const uint16_t* writeValues,
                                                 uint16_t readLocal, uint16_t readStart, uint16_t readCount,
                                                 uint16_t* readValues, int timeoutMs) {
    // The read range is checked here and the write range in CollectValues, both before anything is
    // sent, so a bad read range cannot leave the write half done on the server.
    if (readCount < 1 || readCount > kMaxRegisters ||
        (!readValues && readLocal + readCount > MODBUS_REGISTER_COUNT))
        return MBC_RANGE;
    uint8_t pdu[10 + 2 * kMaxWriteRegisters] = {23};
    int r = CollectValues(writeLocal, writeCount, writeValues, pdu + 10);
    if (r != 0)
        return r;
    // The read fields come before the write fields in the request, the reverse of this method's
    // parameters.
    Put16(pdu + 1, readStart);
    Put16(pdu + 3, readCount);
    Put16(pdu + 5, writeStart);
    Put16(pdu + 7, writeCount);
    pdu[9] = static_cast<uint8_t>(2 * writeCount);
    ApplyTimeout(SO_RCVTIMEO, timeoutMs);
    uint8_t response[kPduCapacity];
    int n = Transact(pdu, 10 + 2 * writeCount, response, sizeof response);
    if (n < 0)
        return n;
    // The answer has the form of a register read: a byte count, then the values.
    int check = CheckModbusResponse(23, response, n, 2 * readCount);
    if (check != 0)
        return check;
    for (int i = 0; i < readCount; ++i) {
        uint16_t v = Get16(response + 2 + 2 * i);
        if (readValues)
            readValues[i] = v;
        else
            ModbusWriteRegister(readLocal + i, v, 0);
    }
    return MBC_OK;
}

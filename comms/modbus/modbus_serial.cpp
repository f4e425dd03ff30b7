/*
 * Runs a serial port session as a Modbus slave, in ASCII or RTU framing. RunSerialSlave reads a
 * frame, strips address and checksum into a PDU, hands it to ModbusSlaveDispatch and writes the
 * answer back in the same framing. The frame readers take their bytes through a ModbusByteSource
 * and so do not depend on a port. Broken frames get no answer, and the command-mode sequence ends
 * the loop with a restart request.
 */
#include "comms/modbus/modbus_serial.h"

#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/stream/text_encoding.h"

#include <cstring>

namespace {

constexpr char kCommandMode[] = "\r*T-\r";
constexpr int kAsciiTimeoutMs = 1000;
constexpr int kRtuTimeoutMs = 10;
constexpr int kSetupTimeoutMs = 100;

uint8_t Sum(const uint8_t* data, int n) {
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

} // namespace

// Starts at 0xFFFF and takes the bits lowest first. Run over a frame together with its own CRC,
// low byte first, it yields 0, which is what ReadModbusRtuFrame tests.
uint16_t ModbusCrc16(const uint8_t* data, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The negated byte sum, so data and LRC add up to 0 modulo 256: bytes 01 and 03 give FC, and 4 +
// 252 = 256.
uint8_t ModbusLrc(const uint8_t* data, int n) {
    return static_cast<uint8_t>(-Sum(data, n));
}

int ReadModbusAsciiFrame(const ModbusByteSource& source, ModbusSerialFrame& frame) {
    frame.length = 0;
    int c = source.getByte(source.context);
    // The command sequence starts with the carriage return just read, so the comparison goes on
    // from its second character.
    if (c == '\r') {
        for (const char* p = kCommandMode + 1; *p; ++p)
            if (source.getByte(source.context) != *p)
                return MODBUS_FRAME_FAILED;
        return MODBUS_FRAME_COMMAND_MODE;
    }
    if (c != ':')
        return MODBUS_FRAME_FAILED;
    for (;;) {
        int high = source.getByte(source.context);
        if (high == '\r') {
            if (source.getByte(source.context) != '\n')
                return MODBUS_FRAME_FAILED;
            break;
        }
        int h = HexDigitValue(high);
        int l = h < 0 ? -1 : HexDigitValue(source.getByte(source.context));
        if (l < 0 || frame.length >= MODBUS_SERIAL_MAX_FRAME)
            return MODBUS_FRAME_FAILED;
        frame.bytes[frame.length++] = static_cast<uint8_t>(h << 4 | l);
    }
    // The shortest frame has address, function code and LRC. The sum includes the LRC and must
    // therefore be 0.
    if (frame.length < 3 || Sum(frame.bytes, frame.length) != 0)
        return MODBUS_FRAME_FAILED;
    return MODBUS_FRAME_OK;
}

// RTU has no end mark: the frame ends at the first read that yields no byte. Silence right at the
// start is reported as no frame rather than a failed one.
int ReadModbusRtuFrame(const ModbusByteSource& source, ModbusSerialFrame& frame) {
    frame.length = 0;
    int c = source.getByte(source.context);
    if (c < 0)
        return MODBUS_FRAME_NONE;
    while (c >= 0) {
        if (frame.length >= MODBUS_SERIAL_MAX_FRAME) {
            // Drops the rest of an overlong frame, so that its tail is not read as a new one.
            if (source.flush)
                source.flush(source.context);
            return MODBUS_FRAME_FAILED;
        }
        frame.bytes[frame.length++] = static_cast<uint8_t>(c);
        c = source.getByte(source.context);
    }
    if (frame.length <= 3)
        return MODBUS_FRAME_FAILED;
    // Tested before the CRC, because the sequence carries none.
    if (frame.length == 5 && std::memcmp(frame.bytes, kCommandMode, 5) == 0)
        return MODBUS_FRAME_COMMAND_MODE;
    return ModbusCrc16(frame.bytes, frame.length) == 0 ? MODBUS_FRAME_OK : MODBUS_FRAME_FAILED;
}

void ModbusSerialRequestPdu(const ModbusSerialFrame& frame, int checksumBytes, ModbusPdu& pdu) {
    int n = frame.length - 1 - checksumBytes;
    if (n < 0)
        n = 0;
    if (n > MODBUS_PDU_CAPACITY)
        n = MODBUS_PDU_CAPACITY; // longer than any request: the slave refuses it
    // A length of capacity + 1 marks a PDU that was cut, while only capacity bytes are copied. An
    // 8-byte RTU frame gives 8 - 1 - 2 = 5.
    pdu.length = frame.length - 1 - checksumBytes > MODBUS_PDU_CAPACITY ? MODBUS_PDU_CAPACITY + 1 : n;
    std::memcpy(pdu.data, frame.bytes + 1, static_cast<size_t>(n));
}

int EncodeModbusAsciiFrame(uint8_t address, const ModbusPdu& response, char* out, int capacity) {
    static const char kDigits[] = "0123456789abcdef";
    int bytes = response.length + 2;
    // Colon, two digits per byte, CR and LF: a 5-byte response needs 1 + 14 + 2 = 17 characters.
    // No terminator is added, and a buffer too small gives 0 with nothing written.
    int need = 1 + 2 * bytes + 2;
    if (!out || response.length < 0 || response.length > MODBUS_PDU_CAPACITY || need > capacity)
        return 0;
    uint8_t lrc = static_cast<uint8_t>(-(address + Sum(response.data, response.length)));
    int n = 0;
    out[n++] = ':';
    auto put = [&](uint8_t b) {
        out[n++] = kDigits[b >> 4];
        out[n++] = kDigits[b & 15];
    };
    put(address);
    for (int i = 0; i < response.length; ++i)
        put(response.data[i]);
    put(lrc);
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

int EncodeModbusRtuFrame(uint8_t address, const ModbusPdu& response, uint8_t* out, int capacity) {
    int need = response.length + 3;
    if (!out || response.length < 0 || response.length > MODBUS_PDU_CAPACITY || need > capacity)
        return 0;
    out[0] = address;
    std::memcpy(out + 1, response.data, static_cast<size_t>(response.length));
    uint16_t crc = ModbusCrc16(out, response.length + 1);
    // Low byte first, so that the CRC over the complete frame comes out as 0.
    out[response.length + 1] = static_cast<uint8_t>(crc);
    out[response.length + 2] = static_cast<uint8_t>(crc >> 8);
    return need;
}

namespace {

int PortByte(void* context) {
    int c = PortGetByte(static_cast<CPort*>(context));
    return c >= 0 ? c : -1;
}

void PortFlushBytes(void* context) {
    PortFlushInput(static_cast<CPort*>(context));
}

// The session loop both serial framings share.
void RunSerialSlave(TMState* state, bool rtu) {
    CPort* port = state->port;
    PortSetEcho(port, 0);
    PortSetReadTimeout(port, kSetupTimeoutMs);
    PortFlushInput(port);
    // In RTU this timeout is also the gap that ends a frame, so raising it delays each answer.
    PortSetReadTimeout(port, rtu ? kRtuTimeoutMs : kAsciiTimeoutMs);
    ModbusByteSource source;
    source.context = port;
    source.getByte = PortByte;
    source.flush = PortFlushBytes;
    ModbusSerialFrame frame;
    ModbusPdu request;
    ModbusPdu response;
    while (state->runState == TM_RUNNING) {
        int r = rtu ? ReadModbusRtuFrame(source, frame) : ReadModbusAsciiFrame(source, frame);
        if (r == MODBUS_FRAME_OK) {
            ModbusSerialRequestPdu(frame, rtu ? 2 : 1, request);
            ModbusSlaveDispatch(request, response);
            if (rtu) {
                uint8_t out[MODBUS_PDU_CAPACITY + 3];
                int n = EncodeModbusRtuFrame(frame.bytes[0], response, out, sizeof out);
                PortWrite(port, out, n);
            } else {
                char out[2 * (MODBUS_PDU_CAPACITY + 2) + 3];
                int n = EncodeModbusAsciiFrame(frame.bytes[0], response, out, sizeof out);
                PortWrite(port, out, n);
            }
        } else if (r == MODBUS_FRAME_COMMAND_MODE) {
            if (!state->systemDriverOverride)
                PortGetEcho(port, &state->echo);
            state->systemDriverOverride = 1;
            // Ends the loop, which runs only in TM_RUNNING; a port failure found just below still
            // turns it into TM_END.
            state->runState = TM_RESTART;
        }
        // Any sticky port failure (closed, broken connection) ends the session, not only -100.
        if (PortGetStatus(port) < 0 || PortGetId(port) == -2)
            state->runState = TM_END;
        else if (state->portSettingsChanged &&
                 PortGetSessionNumber(port) == static_cast<int>(state->portIndex))
            state->runState = TM_END;
    }
}

} // namespace

// Blocks until the run state leaves TM_RUNNING; without a session or port it returns at once.
void ModbusAsciiDriver(TMState* state) {
    if (state && state->port)
        RunSerialSlave(state, false);
}

void ModbusRtuDriver(TMState* state) {
    if (state && state->port)
        RunSerialSlave(state, true);
}

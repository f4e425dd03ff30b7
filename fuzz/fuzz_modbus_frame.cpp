// Feeds bytes into the Modbus slave as its three transports frame them: the
// first byte picks MBAP, RTU or ASCII, the rest is the byte stream a peer sent.
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_serial.h"
#include "comms/modbus/modbus_tcp.h"
#include "foundation/os/ks_os.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Takes one input through framing, request handling and answer encoding, and drops the answers in
// local buffers. The serial readers pull single bytes from a Cursor through a callback and a
// context pointer, while the MBAP path walks the buffer itself. The entry sets up the Modbus maps
// once, before the first request is served.
struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    static int Get(void* c) {
        auto* k = static_cast<Cursor*>(c);
        // A data byte comes back as 0 to 255, so 0xFF stays distinct from the -1 that marks the
        // end.
        return k->pos < k->size ? k->data[k->pos++] : -1;
    }
};

void ServeSerial(Cursor& cursor, bool rtu) {
    ModbusByteSource source;
    source.context = &cursor;
    source.getByte = Cursor::Get;
    ModbusSerialFrame frame;
    ModbusPdu request;
    ModbusPdu response;
    while (cursor.pos < cursor.size) {
        int r = rtu ? ReadModbusRtuFrame(source, frame) : ReadModbusAsciiFrame(source, frame);
        // A rejected frame does not end the stream; reading goes on from wherever the cursor
        // stopped. The loop ends only because each reader call moves the cursor forward.
        if (r != MODBUS_FRAME_OK)
            continue;
        ModbusSerialRequestPdu(frame, rtu ? 2 : 1, request);
        ModbusSlaveDispatch(request, response);
        // Two hex digits for each address, PDU and LRC byte, plus the colon, CR and LF. The binary
        // form needs only the address and two CRC bytes around the PDU.
        char ascii[2 * (MODBUS_PDU_CAPACITY + 2) + 3];
        uint8_t binary[MODBUS_PDU_CAPACITY + 3];
        if (rtu)
            EncodeModbusRtuFrame(frame.bytes[0], response, binary, sizeof binary);
        else
            EncodeModbusAsciiFrame(frame.bytes[0], response, ascii, sizeof ascii);
    }
}

void ServeMbap(const uint8_t* data, size_t size) {
    uint8_t answer[MBAP_ANSWER_CAPACITY];
    size_t pos = 0;
    // pos only moves past bytes already checked to be present, so this unsigned subtraction cannot
    // wrap.
    while (size - pos >= MBAP_HEADER_BYTES) {
        const uint8_t* head = data + pos;
        pos += MBAP_HEADER_BYTES;
        int length = ParseMbapHeader(head);
        // The sign is tested first because a negative length cast to size_t would be huge. A
        // header announcing 20 bytes with 12 left ends the stream unanswered.
        if (length < 0 || size - pos < static_cast<size_t>(length))
            return; // the slave closes the connection here
        BuildMbapAnswer(head, data + pos, length, answer);
        pos += static_cast<size_t>(length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        KSInit();
        InitModbusMaps();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    Cursor cursor{data + 1, size - 1};
    switch (data[0] % 3) {
    case 0:
        ServeMbap(data + 1, size - 1);
        break;
    case 1:
        ServeSerial(cursor, true);
        break;
    default:
        ServeSerial(cursor, false);
        break;
    }
    return 0;
}

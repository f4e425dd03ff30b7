// Bytes from fieldbus peers: QNT command packets (64 bytes on TCP, 32 through
// the gateway) run through the command handling with a status block built
// after each, and the same bytes read as Modbus response PDUs and as a
// coupler's module list.
#include "comms/coupler/enet_io_device.h"
#include "comms/modbus/modbus_tcp_client.h"
#include "comms/qnt/qnt_client.h"
#include "comms/qnt/qnt_data.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), InitRegisterMemory(-1), true);
    (void)ready;
    if (size > 4096)
        return 0;
    int n = static_cast<int>(size);
    QntLinkState link;
    QntResetLink(link);
    uint8_t status[64];
    for (int at = 0; at < n; at += 64) {
        int length = n - at < 64 ? n - at : 64;
        // Keep the level bits as they are so that the fuzzer does not switch the run and trigger modes.
        uint8_t packet[64];
        std::memcpy(packet, data + at, length);
        packet[0] = static_cast<uint8_t>((packet[0] & ~0x60) | (link.previousCommand & 0x60));
        QntProcessCommand(link, packet, length);
        QntBuildStatus(link, status, length);
    }
    uint16_t registers[QNT_GATEWAY_REGISTERS];
    if (n >= QNT_GATEWAY_BLOCK_BYTES)
        QntBlockToRegisters(data, registers, QNT_GATEWAY_REGISTERS);
    for (uint8_t function : {1, 3, 16, 23})
        CheckModbusResponse(function, data, n, n > 1 ? data[1] : 0);
    uint16_t list[64] = {};
    for (int i = 0; i < 64 && 2 * i + 1 < n; ++i)
        list[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    uint8_t ow[ENET_IO_MAX_WIDTHS], iw[ENET_IO_MAX_WIDTHS];
    int oc = ENET_IO_MAX_WIDTHS, ic = ENET_IO_MAX_WIDTHS;
    ParseCouplerModuleList(list, 64, ow, &oc, iw, &ic);
    return 0;
}

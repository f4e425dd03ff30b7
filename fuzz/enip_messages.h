// Encapsulation messages the EtherNet/IP entries send to open a class 1 connection.
#pragma once

#include "platform/enip/cip_codec.h"
#include "platform/enip/enip_stack.h"

#include <cstdint>
#include <vector>

namespace enip_fuzz {

// RegisterSession, protocol version 1.
inline std::vector<uint8_t> RegisterSession() {
    return {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
}

// The session handle of a RegisterSession reply; 0 when the reply is short.
inline uint32_t SessionHandle(const std::vector<uint8_t>& reply) {
    return reply.size() >= 8
               ? static_cast<uint32_t>(reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24)
               : 0;
}

// SendRRData carrying a Forward Open of a class 1 connection to the I/O assemblies.
inline std::vector<uint8_t> ForwardOpen(uint32_t handle) {
    std::vector<uint8_t> fo;
    LeWriter w(fo);
    w.U8(0x54);
    w.U8(2);
    w.Bytes("\x20\x06\x24\x01", 4);
    w.U8(10);
    w.U8(5);
    w.U32(0);
    w.U32(0x22);
    w.U16(1);
    w.U16(1);
    w.U32(1);
    w.U8(0);
    w.Zeros(3);
    w.U32(10000);
    w.U16(0x4000 | kEnipOtConnectionSize);
    w.U32(10000);
    w.U16(0x4000 | kEnipToConnectionSize);
    w.U8(1);
    w.U8(4);
    w.Bytes("\x20\x04\x24\x97\x2C\x96\x2C\x64", 8);
    std::vector<uint8_t> msg;
    LeWriter m(msg);
    m.U16(0x6F);
    m.U16(static_cast<uint16_t>(16 + fo.size()));
    m.U32(handle);
    m.Zeros(16);
    m.U32(0);
    m.U16(0);
    m.U16(2);
    m.U16(0);
    m.U16(0);
    m.U16(0xB2);
    m.U16(static_cast<uint16_t>(fo.size()));
    m.Bytes(fo.data(), fo.size());
    return msg;
}

} // namespace enip_fuzz

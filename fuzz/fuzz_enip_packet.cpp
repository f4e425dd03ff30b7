// Feeds bytes to the EtherNet/IP engine the way its sockets would: the first
// byte picks a TCP session stream (split in two reads at the second byte), a
// UDP encapsulation datagram, or an I/O datagram for an open class 1
// connection (whose id the input finds at 0x10000001).
#include "fuzz/enip_messages.h"
#include "platform/enip/cip_codec.h"
#include "platform/enip/enip_stack.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

EnipConfig Config() {
    EnipConfig c;
    std::strcpy(c.identity.productName, "ZOR Emulator");
    c.application.consumed = [](void*, const uint8_t*, size_t) {};
    c.application.produce = [](void*, uint8_t* d, size_t n) {
        std::memset(d, 0x5A, n);
        return n;
    };
    c.application.readBlock = [](void*, int block, uint8_t* d, size_t n) {
        if (block % 2 == 0)
            return -1;
        std::memset(d, block, n);
        return static_cast<int>(n);
    };
    c.application.writeBlock = [](void*, int block, const uint8_t*, size_t n) {
        return block % 2 == 0 && n <= 256 ? 0 : -1;
    };
    return c;
}

// Registers a session and opens the class 1 connection.
void OpenClass1(EnipStack& stack, int slot) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> reg = enip_fuzz::RegisterSession();
    stack.SessionData(slot, reg.data(), reg.size(), out);
    const std::vector<uint8_t> msg = enip_fuzz::ForwardOpen(enip_fuzz::SessionHandle(out));
    out.clear();
    stack.SessionData(slot, msg.data(), msg.size(), out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    EnipStack stack(Config());
    stack.SetIoSender([](void*, uint32_t, uint16_t, const uint8_t*, size_t) {}, nullptr);
    int slot = stack.OpenSession(0x7F000001, 0x7F000001);
    std::vector<uint8_t> out;
    const uint8_t* body = data + 2;
    size_t n = size - 2;
    switch (data[0] % 3) {
    case 0: {
        size_t cut = data[1] < n ? data[1] : n;
        if (stack.SessionData(slot, body, cut, out))
            stack.SessionData(slot, body + cut, n - cut, out);
        break;
    }
    case 1:
        stack.EncapsulationDatagram(body, n, 0x7F000001, out);
        break;
    default:
        OpenClass1(stack, slot);
        stack.Tick(1);
        stack.IoDatagram(body, n, 0x7F000001);
        stack.Tick(2);
        break;
    }
    stack.CloseSession(slot);
    return 0;
}

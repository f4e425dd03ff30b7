// Feeds bytes to the multiplexed serial link's receiver as a port device
// would deliver them, with channels 3 and 255's port channel open, then lets
// the link answer.
#include "comms/serial/mux_link.h"
#include "comms/serial/serial_ports.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Plays a fuzz input into CMuxLink through an in-memory device registered on port 2. BytesDevice
// hands out the input from pos onward and reports every write as fully taken, while its waits
// return at once, so nothing blocks. The entry rewinds the device, opens the link, connects two
// channels, and then alternates receiving and transmitting.
class BytesDevice : public CPortDevice {
public:
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    int Open(int, int) override { return 0; }
    int Close() override { return 0; }
    int Status() override { return 0; }
    int Configure(const PortDeviceSettings&) override { return 0; }
    int ReadSettings(PortDeviceSettings*) override { return 0; }
    int Read(void* buffer, int length, int) override {
        // The smaller of the request and the remainder bounds the copy: with 10 bytes left, a
        // request for 64 returns 10, and the next returns 0.
        int n = static_cast<int>(std::min(static_cast<size_t>(length), size - pos));
        std::memcpy(buffer, data + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        return n;
    }
    int Write(const void*, int length, int) override { return length; }
    int TxFree() override { return 4096; }
    int TxHeld() override { return 0; }
    int Available() override { return static_cast<int>(size - pos); }
    int WaitTxSpace(int, int) override { return 0; }
    int WaitRxBytes(int, int) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static BytesDevice device;
    device.data = data;
    device.size = size;
    device.pos = 0;
    // The device is static, so the pointer that stays registered when Open fails still refers to a
    // live object.
    SetPortDevice(2, &device);
    CMuxLink link(2);
    if (link.Open(1080, 1080, false) != 0)
        return 0;
    CLinkChannel* three = link.OpenChannel(3, 1080, 1080);
    CLinkChannel* own = link.OpenChannel(2, 1080, 1080);
    three->Reset();
    own->Reset();
    link.Connect(three, 2, 3);
    link.Connect(own, 2, 255);
    three->SetTimeouts(0, 0);
    three->Write("abc", 3);
    // Four rounds at most, even if bytes are left over; an empty input skips the loop.
    for (int round = 0; round < 4 && device.pos < device.size; ++round) {
        link.ReceiveNow();
        link.TransmitNow();
    }
    char buffer[64];
    // Capped at the buffer's size: 100 waiting bytes give a read of 64.
    three->Read(buffer, three->Available() < 64 ? three->Available() : 64);
    link.Close();
    SetPortDevice(2, nullptr);
    return 0;
}

// SNTP datagrams of any length into the service's receive handler, over a transport that keeps
// nothing. The first byte: bit 0 serving (so requests are answered), bit 1 a server address set;
// then datagrams, each a length byte followed by that many bytes (fewer at the end).
#include "services/sntp/sntp.h"

#include "foundation/os/ks_os.h"

#include <cstddef>
#include <cstdint>

namespace {

class CNullTransport : public ISntpTransport {
public:
    bool Open(int32_t* lastResult) override {
        *lastResult = 0;
        return true;
    }
    void Close() override {}
    int Send(const uint8_t*, int size, uint32_t, uint16_t) override { return size; }
    int Receive(uint8_t*, int, uint32_t*, uint16_t*) override { return -412; }
};

uint32_t g_seconds = 1800000000;
uint32_t Seconds() {
    return g_seconds += 300; // every message comes a while after the last
}
int32_t Milliseconds() {
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = KSInit() == 0;
    if (!ready || size < 1)
        return 0;
    CNullTransport transport;
    CSNTP sntp(&transport);
    sntp.SetClocks(Seconds, Milliseconds);
    if (data[0] & 2)
        sntp.SetServerAddress(0x0A000002);
    if (data[0] & 1) {
        // Serving is only set by a start; the thread is stopped at once and waited for.
        if (sntp.Start(1, 0) == 0) {
            sntp.Stop();
            while (sntp.IsRunning())
                KSSleep(1);
        }
    }
    size_t at = 1;
    while (at < size) {
        const size_t length = data[at++];
        const size_t n = length < size - at ? length : size - at;
        sntp.HandleDatagram(data + at, static_cast<int>(n), 0x0A000002, 123);
        at += n;
        sntp.Tick();
    }
    return 0;
}

// A QNT server session of the composed program, fed what a peer sends on an accepted
// connection: whole and partial 64-byte command packets, which the peer then closes. The
// session answers each packet with a status packet and pushes status on its own; the peer
// drains them.
#include "comms/qnt/qnt_server.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "fuzz/fuzz_net.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Commands can start inspections and products that talk to the network: keep to a network
    // namespace of its own when the system grants one.
    fuzz_net::OwnNetwork();
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    std::thread peer = fuzz_net::SendAllThenDrain(pair[1], data, size);
    QntServerSession(pair[0]); // closes its end
    peer.join();
    close(pair[1]);
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    return 0;
}

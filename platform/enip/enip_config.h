// What the system gives the EtherNet/IP adapter: identity values, link facts,
// the I/O data hooks and the operating-system port. The adapter includes
// nothing of the system; the glue above fills these records.
#pragma once

#include <cstddef>
#include <cstdint>

struct EnipIdentity {
    uint16_t vendorId = 0;
    uint16_t deviceType = 0;
    uint16_t productCode = 0;
    uint8_t majorRevision = 1;
    uint8_t minorRevision = 0;
    uint16_t status = 0;
    uint32_t serialNumber = 0;
    char productName[33] = {}; // at most 32 characters
};

struct EnipLinkFacts {
    uint32_t speedMbps = 100;
    uint32_t flags = 3; // bit 0 link active, bit 1 full duplex
    uint8_t mac[6] = {};
};

// Called by the adapter with its lock held (see EnipPort::lock).
struct EnipApplication {
    void* context = nullptr;
    // Implicit output data received from the scanner (run mode only).
    void (*consumed)(void* context, const uint8_t* data, size_t length) = nullptr;
    // Fills the implicit input data to produce; returns the bytes written.
    size_t (*produce)(void* context, uint8_t* data, size_t capacity) = nullptr;
    // Explicit access to a data block: a read returns the bytes copied, a
    // write 0; -1 refuses (another block or a bad length).
    int (*readBlock)(void* context, int block, uint8_t* data, size_t capacity) = nullptr;
    int (*writeBlock)(void* context, int block, const uint8_t* data, size_t length) = nullptr;
};

struct EnipPort {
    void* context = nullptr;
    // One lock guards the adapter's state and its calls into the application;
    // it must allow recursion. Null: a lock of the adapter's own.
    void (*lock)(void* context) = nullptr;
    void (*unlock)(void* context) = nullptr;
    // Starts a task running entry(argument); false when it cannot start.
    // Null: a plain thread.
    bool (*startTask)(void* context, const char* name, void (*entry)(void*), void* argument,
                      uint32_t stackBytes, int priority) = nullptr;
    // True once the program is ending.
    bool (*stopping)(void* context) = nullptr;
};

struct EnipConfig {
    EnipIdentity identity;
    EnipLinkFacts link;
    EnipApplication application;
    EnipPort port;
    uint16_t encapsulationPort = 44818; // TCP and UDP; 0 picks free ports (tests)
    uint16_t ioPort = 2222;             // class 1 I/O over UDP; 0 picks a free port
};

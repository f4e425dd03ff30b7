// Ethernet I/O bus couplers: remote I/O stations that are Modbus TCP servers.
// Each known type is a CEnetIODevice that recognises the coupler by its
// identification registers, starts it, reads its module configuration and
// exchanges process data; the composition registers them (RegisterEnetIoDevices).
#pragma once

#include "comms/modbus/modbus_tcp_client.h"

#include <cstdint>

constexpr int ENET_IO_MAX_WIDTHS = 126;

class CEnetIODevice {
public:
    explicit CEnetIODevice(const char* displayName);
    virtual ~CEnetIODevice() = default;

    // Connects (5000 ms connect, 1000 ms send and receive) and reads the type's
    // identification registers; remembers the address on success. 0 or -1.
    virtual int Probe(const uint8_t address[4], bool keepConnected);
    // Connects and writes the type's start value. 0 or -1.
    virtual int Start() = 0;
    virtual void Stop();
    // Channel widths in bits; each count holds the capacity on entry and the number of entries after.
    virtual int ReadConfiguration(uint8_t* outputWidths, int* outputCount, uint8_t* inputWidths,
                                  int* inputCount) = 0;
    // Writes the value (0 or 1) into the type's control register over a connection of its own.
    virtual bool Identify(int value);
    // One read/write transfer. 0 or -1.
    virtual int Exchange(const uint16_t* outputs, int outputCount, uint16_t* inputs, int inputCount) = 0;
    virtual bool SupportsIdentify() const { return false; }

    const char* DisplayName() const { return m_displayName; }
    CEnetIODevice* Next() const { return m_next; }
    CModbusTcpClient& Client() { return m_client; }

protected:
    virtual bool ReadIdentification() = 0;
    bool ConnectTo(CModbusTcpClient& client, const uint8_t address[4]);
    // One read/write transfer at the given register starts (function 23; 16 or 3 alone when one side is
    // empty).
    int Transfer(uint16_t writeStart, const uint16_t* outputs, int outputCount, uint16_t readStart,
                 uint16_t* inputs, int inputCount);
    bool WriteControl(uint16_t reg, uint16_t value);

    CModbusTcpClient m_client;
    uint8_t m_foundAddress[4] = {};

private:
    friend void RegisterEnetIODevice(CEnetIODevice* device);
    const char* m_displayName;
    CEnetIODevice* m_next = nullptr;
};

// The registered devices in probing order.
CEnetIODevice* FirstEnetIODevice();
// Puts a type at the head of the probe list; a type already listed stays where it is.
void RegisterEnetIODevice(CEnetIODevice* device);
// The known coupler types: ConIoe, Phoenix, Wago (probed in the reverse order).
void RegisterEnetIoDevices();

// Module lists at holding register 1400: register 1400 holds the count (below 64), one
// register per module follows. Output modules (0xBD) and input modules (0xBE) add entries.
void ParseCouplerModuleList(const uint16_t* registers, int count, uint8_t* outputWidths, int* outputCount,
                            uint8_t* inputWidths, int* inputCount);
// A bit count split into entries of 16 and a last smaller one.
void SplitBitCount(int bits, uint8_t* widths, int* count);

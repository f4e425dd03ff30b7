/*
 * Drives three kinds of bus coupler over Modbus TCP behind one interface. RegisterEnetIoDevices
 * links the static device objects into a list that callers walk from FirstEnetIODevice. A
 * successful Probe stores the address that Start and Identify connect to, so it has to come first.
 * ReadConfiguration then yields the bit width of each process word and, for two of the types, the
 * register addresses Exchange needs. Exchange passes whole 16-bit words through Transfer, and Stop
 * closes the connection.
 */
#include "comms/coupler/enet_io_device.h"

namespace {

CEnetIODevice* g_devices = nullptr;

constexpr uint16_t kModuleListRegister = 1400;
constexpr int kModuleListRegisters = 64;
constexpr uint8_t kOutputModule = 0xBD;
constexpr uint8_t kInputModule = 0xBE;

// Entries beyond the capacity are dropped without an error, so count never passes the end of the
// array.
void AddWidth(uint8_t* widths, int* count, int capacity, int width) {
    if (*count < capacity)
        widths[(*count)++] = static_cast<uint8_t>(width);
}

// The maker's own coupler.
class CConIoeBusCoupler : public CEnetIODevice {
public:
    CConIoeBusCoupler() : CEnetIODevice("ZOR Ethernet I/O Bus Coupler") {}
    // Succeeds only if both the connection and the control write succeed; after a failed write the
    // connection stays open until Stop.
    int Start() override { return ConnectTo(m_client, m_foundAddress) && WriteControl(767, 6) ? 0 : -1; }
    int ReadConfiguration(uint8_t* ow, int* oc, uint8_t* iw, int* ic) override {
        uint16_t list[kModuleListRegisters];
        if (m_client.ReadHoldingRegisters(0, kModuleListRegister, kModuleListRegisters, list) != 0)
            return -1;
        ParseCouplerModuleList(list, kModuleListRegisters, ow, oc, iw, ic);
        return 0;
    }
    bool Identify(int value) override {
        // Uses a connection of its own, so it leaves m_client and a running exchange on it alone.
        // Any nonzero value is written as 1.
        CModbusTcpClient other;
        uint16_t v = value ? 1 : 0;
        return ConnectTo(other, m_foundAddress) && other.WriteSingleRegister(0, 767, &v) == 0;
    }
    int Exchange(const uint16_t* outputs, int oc, uint16_t* inputs, int ic) override {
        return Transfer(384, outputs, oc, 0, inputs, ic);
    }
    bool SupportsIdentify() const override { return true; }

protected:
    // Only checks that both registers can be read; their values don't matter.
    bool ReadIdentification() override {
        uint16_t v;
        return m_client.ReadInputRegisters(0, 767, 1, &v) == 0 &&
               m_client.ReadInputRegisters(0, 1400, 1, &v) == 0;
    }
};

class CPhCoIlBk : public CEnetIODevice {
public:
    CPhCoIlBk() : CEnetIODevice("Phoenix Contact IL ETH BK") {}
    int Start() override { return ConnectTo(m_client, m_foundAddress) && WriteControl(2006, 6) ? 0 : -1; }
    int ReadConfiguration(uint8_t* ow, int* oc, uint8_t* iw, int* ic) override {
        uint16_t list[kModuleListRegisters];
        if (m_client.ReadHoldingRegisters(0, kModuleListRegister, kModuleListRegisters, list) != 0)
            return -1;
        ParseCouplerModuleList(list, kModuleListRegisters, ow, oc, iw, ic);
        // Outputs follow directly after the input words: with 3 input words they start at register
        // 8003. Exchange therefore needs a successful ReadConfiguration before it.
        m_outputStart = static_cast<uint16_t>(8000 + *ic);
        return 0;
    }
    bool Identify(int value) override {
        CModbusTcpClient other;
        uint16_t v = value ? 1 : 0;
        return ConnectTo(other, m_foundAddress) && other.WriteSingleRegister(0, 2006, &v) == 0;
    }
    int Exchange(const uint16_t* outputs, int oc, uint16_t* inputs, int ic) override {
        return Transfer(m_outputStart, outputs, oc, 8000, inputs, ic);
    }
    bool SupportsIdentify() const override { return true; }

protected:
    bool ReadIdentification() override {
        uint16_t v;
        return m_client.ReadInputRegisters(0, 1280, 1, &v) == 0 &&
               m_client.ReadInputRegisters(0, 7996, 1, &v) == 0 &&
               m_client.ReadInputRegisters(0, 8000, 1, &v) == 0;
    }

private:
    uint16_t m_outputStart = 8000;
};

class CWago750 : public CEnetIODevice {
public:
    CWago750() : CEnetIODevice("Wago 750") {}
    int Start() override {
        return ConnectTo(m_client, m_foundAddress) && WriteControl(4104, 0xAA55) ? 0 : -1;
    }
    // Reads the total output and input bits and their start positions, and changes nothing unless
    // all four reads succeed.
    int ReadConfiguration(uint8_t* ow, int* oc, uint8_t* iw, int* ic) override {
        uint16_t outputBits, inputBits, outputStart, inputStart;
        if (m_client.ReadHoldingRegisters(0, 4132, 1, &outputBits) != 0 ||
            m_client.ReadHoldingRegisters(0, 4133, 1, &inputBits) != 0 ||
            m_client.ReadHoldingRegisters(0, 4130, 1, &outputStart) != 0 ||
            m_client.ReadHoldingRegisters(0, 4131, 1, &inputStart) != 0)
            return -1;
        SplitBitCount(outputBits, ow, oc);
        SplitBitCount(inputBits, iw, ic);
        // The start positions count bits while Transfer needs registers of 16 bits: a start of 32
        // becomes register 2.
        m_outputStart = outputStart / 16;
        m_inputStart = inputStart / 16;
        return 0;
    }
    int Exchange(const uint16_t* outputs, int oc, uint16_t* inputs, int ic) override {
        return Transfer(m_outputStart, outputs, oc, m_inputStart, inputs, ic);
    }

protected:
    // The strictest of the three checks: nine registers from 8192 on must hold exactly these
    // constants, and 8208 to 8212 must be readable.
    bool ReadIdentification() override {
        static const uint16_t kConstants[] = {0x0000, 0xFFFF, 0x1234, 0xAAAA, 0x5555,
                                              0x7FFF, 0x8000, 0x3FFF, 0x4000};
        for (int i = 0; i < 9; ++i) {
            uint16_t v;
            if (m_client.ReadInputRegisters(0, static_cast<uint16_t>(8192 + i), 1, &v) != 0 ||
                v != kConstants[i])
                return false;
        }
        for (uint16_t r = 8208; r <= 8212; ++r) {
            uint16_t v;
            if (m_client.ReadInputRegisters(0, r, 1, &v) != 0)
                return false;
        }
        return true;
    }

private:
    uint16_t m_outputStart = 0;
    uint16_t m_inputStart = 0;
};

// Registered in this order by RegisterEnetIoDevices; each goes to the head of the list, so the
// last is probed first.
CConIoeBusCoupler g_conIoe;
CPhCoIlBk g_phoenix;
CWago750 g_wago;

} // namespace

CEnetIODevice::CEnetIODevice(const char* displayName) : m_displayName(displayName) {}

void RegisterEnetIODevice(CEnetIODevice* device) {
    // Registering a device twice would make its m_next point into its own chain and the list
    // endless, so a known device is skipped.
    for (CEnetIODevice* d = g_devices; d; d = d->m_next)
        if (d == device)
            return;
    device->m_next = g_devices;
    g_devices = device;
}

void RegisterEnetIoDevices() {
    RegisterEnetIODevice(&g_conIoe);
    RegisterEnetIODevice(&g_phoenix);
    RegisterEnetIODevice(&g_wago);
}

// Closes first, so that a client still connected from an earlier probe or start can take the new
// address.
bool CEnetIODevice::ConnectTo(CModbusTcpClient& client, const uint8_t address[4]) {
    client.Close();
    client.SetAddress(address);
    client.SetTimeouts(5000, 1000, 1000);
    return client.Connect() == 0;
}

// Returns 0 when the coupler at the address is of this type. The connection stays open only if it
// was recognised and keepConnected is set; in all other cases it is closed.
int CEnetIODevice::Probe(const uint8_t address[4], bool keepConnected) {
    if (!ConnectTo(m_client, address))
        return -1;
    bool found = ReadIdentification();
    // A failed probe keeps the address found before.
    if (found) {
        for (int i = 0; i < 4; ++i)
            m_foundAddress[i] = address[i];
    }
    if (!found || !keepConnected)
        m_client.Close();
    return found ? 0 : -1;
}

void CEnetIODevice::Stop() {
    m_client.Close();
}

// Default for types without this function, such as CWago750; callers see it as a failure.
bool CEnetIODevice::Identify(int) {
    return false;
}

bool CEnetIODevice::WriteControl(uint16_t reg, uint16_t value) {
    return m_client.WriteSingleRegister(0, reg, &value) == 0;
}

// Chooses the Modbus request by the directions in use, because a request for zero registers isn't
// valid. With no words either way it succeeds without any traffic, so such a coupler's connection
// isn't tested here.
int CEnetIODevice::Transfer(uint16_t writeStart, const uint16_t* outputs, int outputCount, uint16_t readStart,
                            uint16_t* inputs, int inputCount) {
    int r;
    if (outputCount > 0 && inputCount > 0)
        r = m_client.ReadWriteMultipleRegisters(0, writeStart, static_cast<uint16_t>(outputCount), outputs, 0,
                                                readStart, static_cast<uint16_t>(inputCount), inputs);
    else if (outputCount > 0)
        r = m_client.WriteMultipleRegisters(0, writeStart, static_cast<uint16_t>(outputCount), outputs);
    else if (inputCount > 0)
        r = m_client.ReadHoldingRegisters(0, readStart, static_cast<uint16_t>(inputCount), inputs);
    else
        r = 0;
    return r == 0 ? 0 : -1;
}

CEnetIODevice* FirstEnetIODevice() {
    return g_devices;
}

// Turns the module list into word widths. Register 0 holds the number of modules and each
// following register describes one, with its length in the high byte and its type in the low byte.
// On entry oc and ic hold the array capacities, on return the entries filled.
void ParseCouplerModuleList(const uint16_t* registers, int count, uint8_t* ow, int* oc, uint8_t* iw,
                            int* ic) {
    int outputCapacity = *oc;
    int inputCapacity = *ic;
    *oc = 0;
    *ic = 0;
    int modules = count > 0 ? registers[0] : 0;
    // The list must fit the registers that were read: with 64 of them at most 63 modules can
    // follow the count. Otherwise both counts stay 0.
    if (modules >= 64 || modules >= count)
        return;
    for (int m = 1; m <= modules; ++m) {
        uint8_t code = static_cast<uint8_t>(registers[m]);
        uint8_t length = static_cast<uint8_t>(registers[m] >> 8);
        bool output = code == kOutputModule;
        // Other module types get no process word here.
        if (!output && code != kInputModule)
            continue;
        static const int kUnitBits[4] = {16, 4, 8, 1};
        // The top two bits of the length choose the unit, the lower six the number of units: 0x81
        // is one unit of 8 bits, 0xC4 four single bits, 0x02 two words or 32 bits.
        int bits = (length & 0x3F) * kUnitBits[length >> 6];
        uint8_t* widths = output ? ow : iw;
        int* n = output ? oc : ic;
        int capacity = output ? outputCapacity : inputCapacity;
        // Up to 16 bits take one word, of which only the used bits count. From 17 to 32 bits take
        // two full words, so 24 bits also become 16 and 16.
        if (bits <= 16) {
            AddWidth(widths, n, capacity, bits);
        } else if (bits <= 32) {
            AddWidth(widths, n, capacity, 16);
            AddWidth(widths, n, capacity, 16);
        } else {
            AddWidth(widths, n, capacity, 16);
        }
    }
}

// Cuts a bit total into words, the last one partly used: 40 bits give 16, 16 and 8. Count is the
// capacity on entry and the number of entries on return; bits that don't fit are left out, and a
// total of 0 gives no entries.
void SplitBitCount(int bits, uint8_t* widths, int* count) {
    int capacity = *count;
    *count = 0;
    while (bits > 0 && *count < capacity) {
        int w = bits > 16 ? 16 : bits;
        widths[(*count)++] = static_cast<uint8_t>(w);
        bits -= w;
    }
}

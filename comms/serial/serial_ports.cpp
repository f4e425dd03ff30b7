/*
 * Keeps one table of devices and one of port records, each with settings and the object running
 * the port. OpenPort builds a plain or multiplexed object, which opens its device; OpenPortChannel
 * then gets a stream from it, whose traffic goes through the device table. Settings live in the
 * record and reach the device when the port opens, or at once when changed while it is present.
 * g_openLock is taken before g_recordLock. ClosePort deletes the object together with its streams.
 */
#include "comms/serial/serial_ports.h"

#include "comms/serial/mux_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <new>

namespace {

// The settings can be stored before a port is opened and stay after it closes. The record owns
// object from a successful OpenObject until ClosePort takes it out.
struct PortRecord {
    PortDeviceSettings settings;
    uint8_t present = 0;
    CSerialPortObject* object = nullptr;
};

CPortDevice* g_devices[kPortDeviceCount] = {};
PortRecord g_ports[kSerialPortCount];
std::mutex g_openLock; // serialises opening and closing
std::mutex g_recordLock;

// Null covers both an index outside the table and an empty slot, so callers need one test.
CPortDevice* Device(int index) {
    return index >= 0 && index < kPortDeviceCount ? g_devices[index] : nullptr;
}

// The rate only has to lie in the range: 12345 passes here, though the serial command would refuse
// it.
bool ValidSettings(int32_t baud, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flow) {
    return baud >= 300 && baud <= 921600 && (dataBits == 7 || dataBits == 8) && parity >= 0 && parity <= 2 &&
           stopBits >= 0 && stopBits <= 2 && flow >= 0 && flow <= 2;
}

// Called with g_recordLock held and a checked port number, which is also the device index.
int ConfigureFrom(int port) {
    const PortDeviceSettings& s = g_ports[port].settings;
    return ConfigurePortDevice(port, s.baud, s.dataBits, s.parity, s.stopBits, s.flow, s.lineFlag);
}

// The plain port's stream: straight through the device.
class CPlainStream : public CSerialStream {
public:
    explicit CPlainStream(int device) : m_device(device) {}
    // 0 means all n bytes came, 2 means fewer. A device failure leaves the status at -1 until
    // ClearStatus, but does not stop later calls; a closed port does.
    int Read(void* buffer, int n) override {
        if (m_status == kPortNoDevice)
            return kPortNoDevice;
        if (n < 0 || n > 32767 || (n > 0 && !buffer))
            return -2;
        int got = ReadPortDevice(m_device, buffer, n, m_readTimeoutMs);
        if (got < 0)
            return m_status = -1;
        bytesRead += got;
        return got == n ? 0 : 2;
    }
    // A short write answers 2 here, where a link channel answers 1.
    int Write(const void* buffer, int n) override {
        if (m_status == kPortNoDevice)
            return kPortNoDevice;
        if (n < 0 || (n > 0 && !buffer))
            return -2;
        int put = WritePortDevice(m_device, buffer, n, m_writeTimeoutMs);
        if (put < 0)
            return m_status = -1;
        bytesWritten += put;
        return put == n ? 0 : 2;
    }
    // Asks the device for one byte at a time, so nothing behind the terminator is consumed. The
    // text so far is kept and zero-terminated on timeout, failure or a full buffer.
    int ReadLine(char* buffer, int n, const char* terminators) override {
        if (n < 2 || !buffer || !terminators)
            return -2;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
        int length = 0;
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            char c = 0;
            // Each byte gets what is left of the line's single deadline. It is held at 0 or more,
            // so a deadline already past is not confused with the -1 passed for no limit.
            int got = ReadPortDevice(m_device, &c, 1, m_readTimeoutMs < 0 ? -1 : std::max(left, 0));
            if (got < 0) {
                buffer[length] = 0;
                return m_status = -1;
            }
            if (got == 0) {
                buffer[length] = 0;
                return 2;
            }
            ++bytesRead;
            // A zero byte is excluded because strchr would match the end of its string. A CR at
            // the start of a line is skipped, so it gives no empty line.
            if (c != 0 && std::strchr(terminators, c)) {
                if (c == '\r' && length == 0)
                    continue;
                buffer[length] = 0;
                return 0;
            }
            buffer[length++] = c;
            if (length >= n - 1) {
                buffer[length] = 0;
                return -4;
            }
        }
    }
    int Status() const override { return m_status; }
    void ClearStatus() override {
        if (m_status != kPortNoDevice)
            m_status = 0;
    }
    // ClearStatus cannot undo this state.
    void MarkClosed() {
        m_status = kPortNoDevice;
        port = -2;
    }

private:
    int m_device;
    int m_status = 0;
};

} // namespace

// Stores the pointer without taking ownership: a device replaced here is not deleted, and null
// empties the slot.
bool SetPortDevice(int index, CPortDevice* device) {
    if (index < 0 || index >= kPortDeviceCount)
        return false;
    g_devices[index] = device;
    return true;
}

// Supplies a whole function body, declaration included, so it can be used only once in a function.
// An empty slot answers kPortNoDevice.
#define DEVICE_CALL(index, call)                                                                              \
    CPortDevice* d = Device(index);                                                                           \
    return d ? d->call : kPortNoDevice

int PortDeviceExists(int index) {
    return Device(index) ? 1 : kPortNoDevice;
}
int OpenPortDevice(int index, int rxSize, int txSize) {
    DEVICE_CALL(index, Open(rxSize, txSize));
}
int ClosePortDevice(int index) {
    DEVICE_CALL(index, Close());
}
int PortDeviceStatus(int index) {
    DEVICE_CALL(index, Status());
}
int ReadPortDevice(int index, void* buffer, int length, int timeoutMs) {
    DEVICE_CALL(index, Read(buffer, length, timeoutMs));
}
int WritePortDevice(int index, const void* buffer, int length, int timeoutMs) {
    DEVICE_CALL(index, Write(buffer, length, timeoutMs));
}
int PortDeviceTxFree(int index) {
    DEVICE_CALL(index, TxFree());
}
int PortDeviceTxHeld(int index) {
    DEVICE_CALL(index, TxHeld());
}
int PortDeviceAvailable(int index) {
    DEVICE_CALL(index, Available());
}
int PortDeviceWaitTxSpace(int index, int count, int timeoutMs) {
    DEVICE_CALL(index, WaitTxSpace(count, timeoutMs));
}
int PortDeviceWaitRxBytes(int index, int count, int timeoutMs) {
    DEVICE_CALL(index, WaitRxBytes(count, timeoutMs));
}
int PortDeviceControl1(int index) {
    DEVICE_CALL(index, Control1());
}
int PortDeviceControl2(int index) {
    DEVICE_CALL(index, Control2());
}
int PortDeviceQuery(int index) {
    DEVICE_CALL(index, Query());
}
#undef DEVICE_CALL

int ConfigurePortDevice(int index, int32_t baud, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flow,
                        uint8_t flag) {
    CPortDevice* d = Device(index);
    if (!d)
        return kPortNoDevice;
    PortDeviceSettings s;
    // Starting from the device's own settings means that a field not overwritten below keeps its
    // present value.
    d->ReadSettings(&s);
    s.baud = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    s.flow = flow;
    s.lineFlag = flag;
    return d->Configure(s);
}

int GetPortDeviceSettings(int index, PortDeviceSettings* out) {
    CPortDevice* d = Device(index);
    if (!d)
        return kPortNoDevice;
    return out ? d->ReadSettings(out) : -2;
}

// ---- Plain port ----

CPlainPort::CPlainPort(int port) : m_port(port) {}

// The stream belongs to the port, so whoever got it from GetStream must not use it after this.
CPlainPort::~CPlainPort() {
    delete m_stream;
}

// The state changes only once the device has opened, so a failed call can be repeated.
int CPlainPort::Open(int rxSize, int txSize) {
    if (m_state != kPortNotOpen)
        return kPortOpen;
    if (OpenPortDevice(m_port, std::clamp(rxSize, 128, 32767), std::clamp(txSize, 128, 32767)) != 0)
        return -1;
    m_state = 0;
    return 0;
}

// The stream is marked before the device closes but stays allocated until the destructor, so Read
// and Write on a stream still held answer kPortNoDevice.
int CPlainPort::Close() {
    if (m_state == kPortNotOpen)
        return kPortNotOpen;
    if (m_stream)
        static_cast<CPlainStream*>(m_stream)->MarkClosed();
    m_state = kPortNotOpen;
    return ClosePortDevice(m_port);
}

// A plain port has one stream, so a second request gives null. Channel -1 means the port's own
// number, and any number from 0 to 31 leads to the same device. The sizes are unused, as Open has
// already passed sizes to the device.
CSerialStream* CPlainPort::GetStream(int channel, int, int) {
    if (channel == -1)
        channel = m_port;
    if (m_state == kPortNotOpen || channel < 0 || channel >= 32 || m_stream)
        return nullptr;
    m_stream = new (std::nothrow) CPlainStream(m_port);
    return m_stream;
}

// ---- Port records ----

void InitSerialPorts() {
    std::lock_guard<std::mutex> lock(g_recordLock);
    for (PortRecord& r : g_ports) {
        // Settings and presence start afresh; the object pointer is not touched.
        r.settings = PortDeviceSettings{};
        r.present = 0;
    }
}

// Stores the values first and passes them on only if the device is present; otherwise they wait
// for the next open. A device that refuses them does not undo the stored copy.
int SetPortSettings(int port, int32_t baud, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flow,
                    uint8_t flag) {
    if (port < 0 || port >= kSerialPortCount)
        return kPortNoDevice;
    if (!ValidSettings(baud, dataBits, parity, stopBits, flow))
        return -2;
    std::lock_guard<std::mutex> lock(g_recordLock);
    PortDeviceSettings& s = g_ports[port].settings;
    s = PortDeviceSettings{baud, dataBits, parity, stopBits, flow, flag};
    return g_ports[port].present ? ConfigureFrom(port) : 0;
}

// Answers from the record, not the device, so it also works for a port that is not open.
int GetPortSettings(int port, PortDeviceSettings* out) {
    if (port < 0 || port >= kSerialPortCount || !out)
        return kPortNoDevice;
    std::lock_guard<std::mutex> lock(g_recordLock);
    *out = g_ports[port].settings;
    return 0;
}

int GetPortFlag(int port, uint8_t* flag) {
    if (port < 0 || port >= kSerialPortCount || !flag)
        return kPortNoDevice;
    std::lock_guard<std::mutex> lock(g_recordLock);
    *flag = g_ports[port].settings.lineFlag;
    return 0;
}

// Unlike SetPortSettings, this stores nothing when the device is absent. The whole record is sent
// again, as ConfigureFrom has no way to pass the flag alone.
int SetPortFlag(int port, uint8_t flag) {
    if (port < 0 || port >= kSerialPortCount)
        return kPortNoDevice;
    std::lock_guard<std::mutex> lock(g_recordLock);
    if (!g_ports[port].present)
        return kPortNoDevice;
    g_ports[port].settings.lineFlag = flag;
    return ConfigureFrom(port);
}

// Kind 0 opens a plain port, 1 a multiplexed link, and other values give -2. The record lock is
// released before the open, because OpenObject locks it again and a std::mutex cannot be locked
// twice by one thread.
int OpenPort(int kind, int port, int rxSize, int txSize) {
    if (port < 0 || port >= kSerialPortCount)
        return -2;
    {
        std::lock_guard<std::mutex> lock(g_recordLock);
        if (g_ports[port].object)
            return kPortOpen;
        g_ports[port].present = PortDeviceExists(port) == 1 ? 1 : 0;
        if (!g_ports[port].present)
            return -2;
    }
    int r = kind == 0 ? OpenPlainPort(port, rxSize, txSize) : kind == 1 ? OpenLinkPort(port, rxSize, txSize) : -2;
    if (r != 0) {
        std::lock_guard<std::mutex> lock(g_recordLock);
        g_ports[port].present = 0;
    }
    return r;
}

namespace {

// Takes over object and deletes it on every failure. It enters the record last, open and
// configured, so GetPortObject and OpenPortChannel do not see it half ready.
int OpenObject(int port, CSerialPortObject* object, int rxSize, int txSize) {
    // Waits up to a second; polled, since a timed lock is invisible to the thread sanitizer.
    std::unique_lock<std::mutex> open(g_openLock, std::try_to_lock);
    // Steps of 5 ms up to 1000 make at most 200 further tries before the call gives up with -1.
    for (int waited = 0; !open.owns_lock() && waited < 1000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        open.try_lock();
    }
    if (!open.owns_lock()) {
        delete object;
        return -1;
    }
    // Null here means that the caller's allocation failed.
    if (!object)
        return -3;
    {
        std::lock_guard<std::mutex> lock(g_recordLock);
        // Looked at again under the open lock, since another thread may have opened the port after
        // OpenPort's own test.
        if (g_ports[port].object) {
            delete object;
            return kPortOpen;
        }
    }
    int r = object->Open(rxSize, txSize);
    if (r != 0) {
        delete object;
        return r;
    }
    std::lock_guard<std::mutex> lock(g_recordLock);
    // Settings stored while the port was closed reach the device here. If it refuses them, the
    // open is undone.
    if (ConfigureFrom(port) != 0) {
        object->Close();
        delete object;
        return -1;
    }
    g_ports[port].object = object;
    return 0;
}

} // namespace

int OpenPlainPort(int port, int rxSize, int txSize) {
    if (port < 0 || port >= kSerialPortCount)
        return -2;
    return OpenObject(port, new (std::nothrow) CPlainPort(port), rxSize, txSize);
}

int OpenLinkPort(int port, int rxSize, int txSize) {
    if (port < 0 || port >= kSerialPortCount)
        return -2;
    return OpenObject(port, new (std::nothrow) CMuxLink(port), rxSize, txSize);
}

// The record lock is held across GetStream, so ClosePort cannot take out and delete the object
// meanwhile. ClearStatus turns a new link channel's -200 into 0, but its frames flow only after
// CMuxLink::Connect.
CSerialStream* OpenPortChannel(int port, int channel, int value, int rxSize, int txSize) {
    if (port < 0 || port >= kSerialPortCount)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_recordLock);
    CSerialPortObject* object = g_ports[port].object;
    CSerialStream* stream = object ? object->GetStream(channel, rxSize, txSize) : nullptr;
    if (!stream)
        return nullptr;
    stream->ClearStatus();
    stream->port = port;
    stream->remoteValue = value;
    return stream;
}

// The object leaves the record first, so no new stream can be opened on it, and is closed without
// the record lock because a link waits for its threads. Its streams are deleted with it. A second
// call finds no object and answers kPortNoDevice.
int ClosePort(int port) {
    if (port < 0 || port >= kSerialPortCount)
        return kPortNoDevice;
    std::lock_guard<std::mutex> open(g_openLock);
    CSerialPortObject* object;
    {
        std::lock_guard<std::mutex> lock(g_recordLock);
        object = g_ports[port].object;
        g_ports[port].object = nullptr;
    }
    if (!object)
        return kPortNoDevice;
    int r = object->Close();
    delete object;
    return r;
}

// The lock covers only the lookup. The pointer is good until ClosePort deletes the object, so
// callers must not keep it beyond that.
CSerialPortObject* GetPortObject(int port) {
    if (port < 0 || port >= kSerialPortCount)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_recordLock);
    return g_ports[port].object;
}

// Serial ports: the line settings of the camera's 8 ports, the table of 10
// port devices that do the transmitting, and the port objects opened on them
// (a plain byte stream or a multiplexed link). The emulated board registers
// no device, so every device call answers -100 and no port opens.
#pragma once

#include <cstdint>

constexpr int kSerialPortCount = 8;
constexpr int kPortDeviceCount = 10;
constexpr int kPortNoDevice = -100;
constexpr int kPortOpen = -101;
constexpr int kPortNotOpen = -102;

struct PortDeviceSettings {
    int32_t baud = 38400;
    int32_t dataBits = 8;
    int32_t parity = 0;
    int32_t stopBits = 0;
    int32_t flow = 2;
    uint8_t lineFlag = 1;
};

// A driver object of the device table, in its operation order.
class CPortDevice {
public:
    virtual ~CPortDevice() = default;
    virtual int Open(int rxSize, int txSize) = 0;
    virtual int Close() = 0;
    virtual int Status() = 0;
    virtual int Configure(const PortDeviceSettings& settings) = 0;
    virtual int ReadSettings(PortDeviceSettings* settings) = 0;
    // Bytes moved, or a negative error; time-outs in ms, -1 waits without end.
    virtual int Read(void* buffer, int length, int timeoutMs) = 0;
    virtual int Write(const void* buffer, int length, int timeoutMs) = 0;
    virtual int TxFree() = 0;
    virtual int TxHeld() = 0;
    virtual int Available() = 0;
    // 0 when the space or the bytes are there, else a time-out code (1, 2).
    virtual int WaitTxSpace(int count, int timeoutMs) = 0;
    virtual int WaitRxBytes(int count, int timeoutMs) = 0;
    virtual int Control1() { return 0; }
    virtual int Control2() { return 0; }
    virtual int Query() { return 0; }
};

// Puts a device in the table (null removes it); false for an index outside it.
bool SetPortDevice(int index, CPortDevice* device);

// Device calls: -100 for an index of 10 or more or no device.
int PortDeviceExists(int index);
int OpenPortDevice(int index, int rxSize, int txSize);
int ClosePortDevice(int index);
int PortDeviceStatus(int index);
int ConfigurePortDevice(int index, int32_t baud, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flow,
                        uint8_t flag);
int GetPortDeviceSettings(int index, PortDeviceSettings* out);
int ReadPortDevice(int index, void* buffer, int length, int timeoutMs);
int WritePortDevice(int index, const void* buffer, int length, int timeoutMs);
int PortDeviceTxFree(int index);
int PortDeviceTxHeld(int index);
int PortDeviceAvailable(int index);
int PortDeviceWaitTxSpace(int index, int count, int timeoutMs);
int PortDeviceWaitRxBytes(int index, int count, int timeoutMs);
int PortDeviceControl1(int index);
int PortDeviceControl2(int index);
int PortDeviceQuery(int index);

// A byte stream of a port: the plain port's single stream or a link channel.
class CSerialStream {
public:
    virtual ~CSerialStream() = default;
    // 0 done, 2 partial (time-out), negative errors (-2 bad argument, -100 closed).
    virtual int Read(void* buffer, int n) = 0;
    // 0 done, 1 partial.
    virtual int Write(const void* buffer, int n) = 0;
    // Until a terminator (CR ends only a non-empty line; it becomes 0), n - 1
    // bytes (-4) or the read time-out (2).
    virtual int ReadLine(char* buffer, int n, const char* terminators) = 0;
    virtual int Status() const = 0;
    virtual void ClearStatus() = 0;
    void SetTimeouts(int readMs, int writeMs) {
        m_readTimeoutMs = readMs;
        m_writeTimeoutMs = writeMs;
    }
    int port = -2;
    int remoteValue = -1;
    int64_t bytesRead = 0;
    int64_t bytesWritten = 0;

protected:
    int m_readTimeoutMs = 1000;
    int m_writeTimeoutMs = 1000;
};

// A port object: the plain port or a multiplexed link.
class CSerialPortObject {
public:
    virtual ~CSerialPortObject() = default;
    virtual int Open(int rxSize, int txSize) = 0;
    virtual int Close() = 0;
    virtual CSerialStream* GetStream(int channel, int rxSize, int txSize) = 0;
};

// The plain port: one stream straight through the device.
class CPlainPort : public CSerialPortObject {
public:
    explicit CPlainPort(int port);
    ~CPlainPort() override;
    int Open(int rxSize, int txSize) override;
    int Close() override;
    // Null while closed, for a channel of 32 or more, or when the stream exists.
    CSerialStream* GetStream(int channel, int rxSize, int txSize) override;
    int State() const { return m_state; }

private:
    int m_port;
    int m_state = kPortNotOpen;
    CSerialStream* m_stream = nullptr;
};

void InitSerialPorts();
int SetPortSettings(int port, int32_t baud, int32_t dataBits, int32_t parity, int32_t stopBits, int32_t flow,
                    uint8_t flag);
int GetPortSettings(int port, PortDeviceSettings* out);
int GetPortFlag(int port, uint8_t* flag);
int SetPortFlag(int port, uint8_t flag);
// kind 0 plain, 1 multiplexed link.
int OpenPort(int kind, int port, int rxSize, int txSize);
int OpenPlainPort(int port, int rxSize, int txSize);
int OpenLinkPort(int port, int rxSize, int txSize);
CSerialStream* OpenPortChannel(int port, int channel, int value, int rxSize, int txSize);
int ClosePort(int port);
// The port object of an open port (tests), null when none.
CSerialPortObject* GetPortObject(int port);

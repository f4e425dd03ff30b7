// CChan: a minimal byte channel with blocking read and write, over a serial
// port device or a connected socket, with helpers for single bytes and
// hexadecimal numbers; and the byte-order probe 'a' of the system terminal.
#pragma once

#include <cstdint>

struct TMState;

class CChan {
public:
    virtual ~CChan() = default;
    // Bytes moved, or a negative error.
    virtual int Read(void* buffer, int length, int timeoutMs) = 0;
    virtual int Write(const void* buffer, int length, int timeoutMs) = 0;
    virtual int SetBaud(int) { return -1; }
    virtual int SetOption(int) { return -1; }

    int word = 0;
    int error = 0; // -1 after a failed single-byte read
};

class CSerialChan : public CChan {
public:
    explicit CSerialChan(int device) : m_device(device) {}
    int Read(void* buffer, int length, int timeoutMs) override;
    int Write(const void* buffer, int length, int timeoutMs) override;
    // index into 300, 1200, ... 230400; 8 data bits, no parity, stop bits 0, no flow control.
    int SetBaud(int index) override;
    // The line flag.
    int SetOption(int value) override;

private:
    int m_device;
};

class CSocketChan : public CChan {
public:
    explicit CSocketChan(int socket) : m_socket(socket) {}
    // With the echo flag set, what is read is sent straight back.
    int Read(void* buffer, int length, int timeoutMs) override;
    int Write(const void* buffer, int length, int timeoutMs) override;
    int SetOption(int value) override {
        m_echo = value;
        return 0;
    }

private:
    int m_socket;
    int m_echo = 1;
};

// The byte, or -1 with the error flag set.
int ReadByte(CChan& chan, int timeoutMs);
int WriteString(CChan& chan, const char* text, int timeoutMs);
int WriteByte(CChan& chan, int value);
int WriteHex4(CChan& chan, uint32_t value);
int WriteHex8(CChan& chan, uint32_t value);
int WriteHex16(CChan& chan, uint32_t value);
int WriteHex32(CChan& chan, uint32_t value);
// Hexadecimal digits, most significant first; any other character counts as 0.
uint32_t ReadHex4(CChan& chan);
uint32_t ReadHex8(CChan& chan);
uint32_t ReadHex16(CChan& chan);
uint32_t ReadHex32(CChan& chan);

// 'a': 'a' writes the memory bytes of 0x0123, a 0 and of 0x456789AB; 'A'
// echoes a value and a byte as text; 'b' does nothing.
int ByteOrderCommand(TMState* session);
// 'C': serial set-up of the session's own port.
int SerialPortCommand(TMState* session);

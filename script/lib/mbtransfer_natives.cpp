/*
 * Gives background scripts a Modbus TCP client: the natives pop their arguments and the
 * jMBtransfer object from the script's frame, use the client inside that object and, New and Init
 * aside, push an int answer. The register, coil and status natives all run through TransferWith,
 * and ReadNative adds one range check shared by the four reads. New takes the port, Init sets an
 * all-zero address and the timeouts, and Connect puts in the real address. Connect and Close go by
 * m_connected.
 */
#include "script/lib/mbtransfer_natives.h"

#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <arpa/inet.h>

#include <atomic>
#include <new>

namespace {

// Read when New makes an object, so a changed port reaches only objects made after the change.
std::atomic<uint16_t> g_port{502};

// Pops n ints (signature order) and `this`, runs the transfer and pushes its answer.
template <int N, class Transfer> int TransferWith(CJVMRunTime* run, Transfer transfer) {
    NATIVE_FRAME
    int32_t v[N > 0 ? N : 1];
    // The last argument lies on top of the stack, so the array is filled from its end and v[0] is
    // the first argument of the signature.
    for (int i = N - 1; i >= 0; --i)
        f->PopInt(&v[i]);
    jMBtransfer* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/MBTransfer;", &self); rc != 0)
        return rc;
    // The popped reference keeps the client alive during the transfer and is given up only
    // afterwards.
    const int answer = transfer(self->m_client, v);
    jObject::Release(self);
    return f->PushInt(answer);
}

// Register-memory words and counts outside 16 bits cannot name a transfer the client accepts.
bool Fits16(int32_t v) {
    return v >= 0 && v <= 0xFFFF;
}

} // namespace

void SetScriptModbusPortForTest(uint16_t port) {
    g_port.store(port);
}

int NativeMBTransferNew(CJVMRunTime* run) {
    NATIVE_FRAME
    if (!run->m_background)
        return JVM_ERR_MISSING;
    jMBtransfer* o = new (std::nothrow) jMBtransfer();
    if (!o)
        return JVM_ERR_NO_MEMORY;
    o->m_client.SetPort(g_port.load());
    return f->PushReference(o);
}

int NativeMBTransferInit(CJVMRunTime* run) {
    NATIVE_FRAME
    jMBtransfer* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/MBTransfer;", &self); rc != 0)
        return rc;
    const int rc = self->MarkInitialized();
    // If MarkInitialized refuses, address and timeouts stay as they were and its code goes back to
    // the caller.
    if (rc == 0) {
        const uint8_t any[4] = {0, 0, 0, 0};
        self->m_client.SetAddress(any);
        self->m_client.SetTimeouts(5000, 1000, 1000);
    }
    jObject::Release(self);
    return rc;
}

int NativeMBTransferConnect(CJVMRunTime* run) {
    NATIVE_FRAME
    jString* text = nullptr;
    jMBtransfer* self = nullptr;
    const int popped = PopStringArg(f, &text);
    // Both pops run even if the string fails, so whichever reference did arrive is released; the
    // string's error wins over the object's.
    if (int rc = PopObjectOf(f, "LZOR/MBTransfer;", &self); rc != 0 || popped != 0) {
        jObject::Release(text);
        jObject::Release(self);
        return popped != 0 ? popped : rc;
    }
    int answer;
    const in_addr_t address = inet_addr(text->m_text);
    // Tested before the parse result, so a second Connect answers -11 even when its text is no
    // address.
    if (self->m_connected) {
        answer = -11;
    } else if (address == INADDR_NONE) {
        answer = -13;
    } else {
        // In host order the first octet is the top byte: 0x01020304 gives 1, 2, 3, 4.
        const uint32_t host = ntohl(address);
        const uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8),
                                  uint8_t(host)};
        self->m_client.SetAddress(bytes);
        answer = self->m_client.Connect() == 0 ? 0 : -1;
        self->m_connected = answer == 0;
    }
    jObject::Release(text);
    jObject::Release(self);
    return f->PushInt(answer);
}

int NativeMBTransferClose(CJVMRunTime* run) {
    NATIVE_FRAME
    jMBtransfer* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/MBTransfer;", &self); rc != 0)
        return rc;
    int answer = -1;
    // Answers -1 unless a Connect has succeeded since the last Close.
    if (self->m_connected) {
        self->m_client.Close();
        self->m_connected = false;
        answer = 0;
    }
    jObject::Release(self);
    return f->PushInt(answer);
}

int NativeMBTransferWrite(CJVMRunTime* run) {
    return TransferWith<4>(run, [](CModbusTcpClient& c, int32_t* v) {
        // Checked before the casts, which would turn 65537 into 1; the fourth int is passed on
        // unchecked. The int() gives both returns of the lambda the same type.
        if (!Fits16(v[0]) || !Fits16(v[1]) || !Fits16(v[2]))
            return int(MBC_RANGE);
        return c.WriteMultipleRegisters(uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), nullptr, v[3]);
    });
}

int NativeMBTransferWriteRegister(CJVMRunTime* run) {
    return TransferWith<3>(run, [](CModbusTcpClient& c, int32_t* v) {
        if (!Fits16(v[0]) || !Fits16(v[1]))
            return int(MBC_RANGE);
        return c.WriteSingleRegister(uint16_t(v[0]), uint16_t(v[1]), nullptr, v[2]);
    });
}

int NativeMBTransferWriteCoil(CJVMRunTime* run) {
    return TransferWith<3>(run, [](CModbusTcpClient& c, int32_t* v) {
        // The second int needs no range check: above 0 means on, 0 or less means off.
        if (!Fits16(v[0]))
            return int(MBC_RANGE);
        return c.WriteSingleCoil(uint16_t(v[0]), v[1] > 0, v[2]);
    });
}

template <class Read> int ReadNative(CJVMRunTime* run, Read read) {
    return TransferWith<4>(run, [&](CModbusTcpClient& c, int32_t* v) {
        if (!Fits16(v[0]) || !Fits16(v[1]) || !Fits16(v[2]))
            return int(MBC_RANGE);
        return read(c, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), v[3]);
    });
}

int NativeMBTransferRead(CJVMRunTime* run) {
    return ReadNative(run, [](CModbusTcpClient& c, uint16_t l, uint16_t r, uint16_t n, int t) {
        return c.ReadHoldingRegisters(l, r, n, nullptr, t);
    });
}

int NativeMBTransferReadInputRegs(CJVMRunTime* run) {
    return ReadNative(run, [](CModbusTcpClient& c, uint16_t l, uint16_t r, uint16_t n, int t) {
        return c.ReadInputRegisters(l, r, n, nullptr, t);
    });
}

int NativeMBTransferReadCoils(CJVMRunTime* run) {
    return ReadNative(run, [](CModbusTcpClient& c, uint16_t l, uint16_t r, uint16_t n, int t) {
        return c.ReadCoils(l, r, n, nullptr, t);
    });
}

int NativeMBTransferReadInputDiscretes(CJVMRunTime* run) {
    return ReadNative(run, [](CModbusTcpClient& c, uint16_t l, uint16_t r, uint16_t n, int t) {
        return c.ReadDiscreteInputs(l, r, n, nullptr, t);
    });
}

int NativeMBTransferReadStatus(CJVMRunTime* run) {
    return TransferWith<2>(run, [](CModbusTcpClient& c, int32_t* v) {
        if (!Fits16(v[0]))
            return int(MBC_RANGE);
        return c.ReadExceptionStatus(uint16_t(v[0]), nullptr, v[1]);
    });
}

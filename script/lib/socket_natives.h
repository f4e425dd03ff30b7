// "LZOR/Socket;": TCP and UDP over IPv4 for background scripts, waiting in short slices so that a
// request to stop the script is noticed.
#pragma once

#include "script/vm/jvm_object.h"

#include <cstdint>

class CJVMRunTime;

class jSocket : public jObject {
public:
    jSocket() : jObject("LZOR/Socket;") {}
    ~jSocket() override;
    int GetField(CJVMRunTime* run, int fieldIndex) override;
    int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) override;

    int m_descriptor = -1;
    uint32_t m_remote = 0;                     // network order
    int32_t m_timeout[3] = {1000, 1000, 5000}; // RecvTO, SendTO, ConnectTO
    uint8_t m_connected = 0;
    int32_t m_type = -1; // 0 stream, 1 datagram
};

int NativeSocketNew(CJVMRunTime* run);
int NativeSocketInitStream(CJVMRunTime* run);
int NativeSocketInitDatagram(CJVMRunTime* run);
int NativeSocketConnect(CJVMRunTime* run);
int NativeSocketClose(CJVMRunTime* run);
int NativeSocketBind(CJVMRunTime* run);
int NativeSocketListen(CJVMRunTime* run);
int NativeSocketAccept(CJVMRunTime* run);
int NativeSocketSend(CJVMRunTime* run);
int NativeSocketSendRange(CJVMRunTime* run);
int NativeSocketRecv(CJVMRunTime* run);
int NativeSocketRecvRange(CJVMRunTime* run);
int NativeSocketSendTo(CJVMRunTime* run);
int NativeSocketRecvFrom(CJVMRunTime* run);

// "LZOR/Socket;": TCP and UDP over IPv4 for background scripts, waiting in short slices so that a
// request to stop the script is noticed.
#pragma once

#include "script/vm/jvm_object.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CJVMRunTime;

// Descriptors that scripts may hold open, per run and for all runs together: a script must not be
// able to take the descriptors that the camera's own services need. A socket past either bound
// gets no descriptor, as when the system has none to give.
constexpr int32_t kMaxSocketsPerScript = 32;
constexpr int32_t kMaxScriptSockets = 128;

class jSocket : public jObject {
public:
    jSocket() : jObject("LZOR/Socket;") {}
    ~jSocket() override;
    int GetField(CJVMRunTime* run, int fieldIndex) override;
    int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) override;
    // Closes the descriptor, if any, and gives its place back.
    void CloseDescriptor();

    int m_descriptor = -1;
    // The count of the run whose place the descriptor takes, while it has one.
    std::shared_ptr<std::atomic<int32_t>> m_place;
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

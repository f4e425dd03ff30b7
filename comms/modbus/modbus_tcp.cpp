#include "comms/modbus/modbus_tcp.h"

#include "comms/modbus/modbus_slave.h"
#include "comms/register/big_endian.h"
#include "comms/services/service_callback.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/users/access_list.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr char kParamsFile[] = "MODBUS_SLAVE_PARAMS.def";
constexpr int kListenerStack = 4096;
constexpr int kSessionStack = 8000;
constexpr int kPriority = 2;
constexpr int kBacklog = 5;
constexpr int kReplyTimeoutMs = 2000;
// Receives wait in slices so that the time limits below are checked while a peer is silent.
constexpr int kReceiveSliceMs = 500;
// Once its first byte has arrived a frame must be complete within this time.
constexpr int32_t kFrameTimeoutMs = 5000;
// While every session slot is taken, a connection that has sent no frame for this long gives its
// slot up for the next client.
constexpr int32_t kIdleWhenFullMs = 5000;

std::atomic<int32_t> g_enabled{1};
std::atomic<int32_t> g_keepAlive{1};
std::atomic<bool> g_listenerRunning{false}; // changed under the global lock
std::atomic<uint16_t> g_listenPort{MODBUS_TCP_PORT};
std::atomic<uint16_t> g_boundPort{0};
int g_sessionCount = 0; // under the global lock

void ListenerStopped(int socket) {
    if (socket >= 0)
        KSCloseSocket(socket);
    KSLock();
    g_boundPort = 0;
    g_listenerRunning = false;
    KSUnlock();
}

int ModbusTcpListener(void*) {
    KSSetThreadName("Modbus TCP Slave");
    int s = KSSocket(AF_INET, SOCK_STREAM);
    if (s < 0) {
        ListenerStopped(-1);
        return s;
    }
    int on = 1;
    KSSetSockOpt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(g_listenPort.load());
    if (KSBind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || KSListen(s, kBacklog) < 0) {
        ListenerStopped(s);
        return -1;
    }
    int len = sizeof address;
    KSGetSockName(s, reinterpret_cast<sockaddr*>(&address), &len);
    g_boundPort = ntohs(address.sin_port);
    KSServeConnections(
        s, [] { return g_enabled.load() != 0; }, ModbusTcpSession, kSessionStack, kPriority);
    ListenerStopped(s);
    return 0;
}

bool TableFull() {
    KSLock();
    const bool full = g_sessionCount >= MODBUS_TCP_MAX_SESSIONS;
    KSUnlock();
    return full;
}

// Bytes are received into one buffer and frames taken from it, so a request costs one receive
// (not one per field), and requests a client sends back to back are served from the buffer.
void ServeConnection(int s) {
    uint8_t in[MBAP_HEADER_BYTES + MODBUS_PDU_CAPACITY];
    uint8_t answer[MBAP_ANSWER_CAPACITY];
    int have = 0;
    int32_t lastFrame = KSGetTicks();
    int32_t frameStart = lastFrame;
    for (;;) {
        if (have >= MBAP_HEADER_BYTES) {
            const int length = ParseMbapHeader(in);
            if (length < 0)
                return;
            const int frame = MBAP_HEADER_BYTES + length;
            if (have >= frame) {
                const int size = BuildMbapAnswer(in, in + MBAP_HEADER_BYTES, length, answer);
                if (KSSend(s, answer, size, 0) != size)
                    return;
                lastFrame = KSGetTicks();
                have -= frame;
                std::memmove(in, in + frame, static_cast<size_t>(have));
                frameStart = lastFrame; // a next frame already begun counts from here
                continue;
            }
        }
        // A frame is at most the buffer's size, so an incomplete one always leaves room. The
        // socket's receive time-out bounds the wait, so a request costs a receive and a send.
        const int r = KSRecvBounded(s, in + have, static_cast<int>(sizeof in) - have, 0);
        if (r == KS_SOCK_TIMEOUT) {
            if (KSIsShuttingDown())
                return;
            // A silent peer is waited for as long as it does not hold a slot another client
            // needs; once a frame has begun it must be complete within its time-out.
            if (have == 0 ? KSGetTicks() - lastFrame > kIdleWhenFullMs && TableFull()
                          : KSGetTicks() - frameStart > kFrameTimeoutMs)
                return;
            continue;
        }
        if (r <= 0)
            return;
        if (have == 0)
            frameStart = KSGetTicks();
        have += r;
    }
}

int ReplyPortSend(TMState* session) {
    return MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, kReplyTimeoutMs);
}

} // namespace

int ParseMbapHeader(const uint8_t* head) {
    uint16_t protocol = LoadBigEndian<uint16_t>(head + 2);
    uint16_t length = LoadBigEndian<uint16_t>(head + 4);
    if (protocol != 0 || length >= MODBUS_PDU_CAPACITY || length < 2)
        return -1;
    return length;
}

int BuildMbapAnswer(const uint8_t* head, const uint8_t* body, int length, uint8_t* answer) {
    ModbusPdu request;
    ModbusPdu response;
    request.length = length - 1;
    std::memcpy(request.data, body + 1, static_cast<size_t>(request.length));
    ModbusSlaveDispatch(request, response);
    std::memcpy(answer, head, 2);
    StoreBigEndian<uint16_t>(answer + 2, 0);
    StoreBigEndian<uint16_t>(answer + 4, static_cast<uint16_t>(response.length + 1));
    answer[6] = body[0];
    std::memcpy(answer + 7, response.data, static_cast<size_t>(response.length));
    return response.length + 7;
}

int ModbusTcpSession(void* socket) {
    int s = static_cast<int>(reinterpret_cast<intptr_t>(socket));
    KSLock();
    if (g_sessionCount >= MODBUS_TCP_MAX_SESSIONS) {
        KSUnlock();
        KSCloseSocket(s);
        return 0;
    }
    ++g_sessionCount;
    KSUnlock();
    KSSetThreadName("ModbusServerThread");
    int keepAlive = g_keepAlive.load();
    KSSetSockOpt(s, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
    // Each answer goes out at once: a client that sends its next request before reading the last
    // answer would otherwise wait for its own delayed acknowledgement (tens of milliseconds).
    int noDelay = 1;
    KSSetSockOpt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    int slice = kReceiveSliceMs;
    KSSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ServeConnection(s);
    KSCloseSocket(s);
    KSLock();
    --g_sessionCount;
    KSUnlock();
    return 0;
}

int StartModbusTcpSlave() {
    KSLock();
    bool wasRunning = g_listenerRunning.exchange(true);
    KSUnlock();
    if (wasRunning)
        return 0;
    if (KSCreateThread(ModbusTcpListener, nullptr, kListenerStack, kPriority) < 0) {
        KSLock();
        g_listenerRunning = false;
        KSUnlock();
        return 1;
    }
    return 0;
}

void StopModbusTcpSlave() {
    g_enabled = 0;
}

void SetModbusTcpListenPort(uint16_t port) {
    g_listenPort = port;
}
uint16_t GetModbusTcpBoundPort() {
    return g_boundPort.load();
}
bool IsModbusTcpListenerRunning() {
    return g_listenerRunning.load();
}
int GetModbusTcpSessionCount() {
    KSLock();
    int n = g_sessionCount;
    KSUnlock();
    return n;
}

bool IsModbusSlaveEnabled() {
    return g_enabled.load() != 0;
}
int GetModbusKeepAlive() {
    return g_keepAlive.load();
}

void LoadModbusSlaveParams() {
    CParamFileStream file;
    g_enabled = 1;
    if (file.Open(kParamsFile, CParamFileStream::Reading) != 0)
        return;
    uint32_t version = 0;
    int32_t enabled = 1;
    int32_t keepAlive = g_keepAlive.load();
    if (file.ReadUInt(&version) == 0 && version == MODBUS_SLAVE_PARAMS_VERSION &&
        file.ReadInt(&enabled) == 0 && file.ReadInt(&keepAlive) == 0) {
        g_enabled = enabled;
        g_keepAlive = keepAlive;
    }
    file.Close();
}

int SaveModbusSlaveParams() {
    CParamFileStream file;
    if (file.Open(kParamsFile, CParamFileStream::Writing) != 0)
        return 1;
    file.WriteUInt(MODBUS_SLAVE_PARAMS_VERSION);
    file.WriteInt(g_enabled.load());
    file.WriteInt(g_keepAlive.load());
    int error = file.GetError();
    int closed = file.Close();
    return error != 0 ? error : closed;
}

namespace {

// Service code 2 and whether the listener runs, for the background terminal's service status.
class CModbusBGCallback : public CServiceCallback {
public:
    int WriteStatus(CZorOStream* stream) override {
        StreamWriteUChar(stream, 2);
        StreamWriteUChar(stream, g_listenerRunning.load() ? 1 : 0);
        return stream->GetState();
    }
};

} // namespace

int InitModbusSlave() {
    static CModbusBGCallback* reporter = nullptr;
    if (!reporter) {
        reporter = new CModbusBGCallback;
        AddServiceCallback(reporter);
    }
    LoadModbusSlaveParams();
    if (IsModbusSlaveEnabled() && StartModbusTcpSlave() == 0) {
        // Up only once it listens (or gave up): the started flag promises that.
        int32_t start = KSGetTicks();
        while (g_boundPort.load() == 0 && g_listenerRunning.load() && !KSIsShuttingDown() &&
               KSGetTicks() - start < 10000)
            KSSleep(1);
    }
    RegisterSaveHook(SaveModbusSlaveParams);
    return 0;
}

int ModbusSlaveCommand(TMState* session) {
    if (!session || !session->request)
        return 1;
    CMsgStream* in = session->request;
    switch (StreamReadByte(in)) {
    case 'G':
        StreamWriteUInt(session->reply, static_cast<uint32_t>(g_enabled.load()));
        ReplyPortSend(session);
        return 0;
    case 'U':
        StreamWriteUInt(session->reply, static_cast<uint32_t>(g_keepAlive.load()));
        ReplyPortSend(session);
        return 0;
    case 'S': {
        if (!HasAccessRights(session, RIGHT_MODBUS_SETTINGS))
            return 2;
        int32_t value = StreamReadInt(in);
        if (value == g_enabled.load())
            return 0;
        int status = 0;
        g_enabled = value;
        if (value != 0 && StartModbusTcpSlave() != 0)
            status = 1;
        session->settingsChanged = 1;
        SaveModbusSlaveParams();
        return status;
    }
    case 'V': {
        if (!HasAccessRights(session, RIGHT_MODBUS_SETTINGS))
            return 2;
        int32_t value = StreamReadInt(in) != 0 ? 1 : 0;
        if (value != g_keepAlive.load()) {
            g_keepAlive = value;
            session->settingsChanged = 1;
            SaveModbusSlaveParams();
        }
        return 0;
    }
    default:
        return 1;
    }
}

#include "comms/qnt/qnt_server.h"

#include "comms/qnt/qnt_data.h"
#include "comms/register/register_list.h"
#include "comms/services/service_callback.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "inspection/acquisition/image_pool.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

namespace {

constexpr char kParamsFile[] = "QNT_SERVER_PARAMS.def";
constexpr int kListenerStack = 4096;
constexpr int kSessionStack = 8000;
constexpr int kPriority = 2;
constexpr int kServiceCode = 6;
constexpr int kPushPeriodMs = 1000;
// Once its first byte has arrived a command packet must be complete within this time.
constexpr int32_t kPacketTimeoutMs = 5000;
// The server holds one session: when another peer has been turned away, a session whose peer has
// sent nothing for this long gives the slot up.
constexpr int32_t kIdleWhenWantedMs = 10000;
// How long a start waits for its listener to bind; far beyond a bind, bounded for a stalled thread.
constexpr auto kBindWait = std::chrono::seconds(5);

// The listener runs from the start call on, but counts as started only once it listens: a peer
// connecting as soon as the start returns is served, and a port it cannot bind fails the start.
enum ListenerState : int { kListenerStopped, kListenerBinding, kListenerListening };

std::atomic<bool> g_enabled{true};
std::atomic<int> g_listener{kListenerStopped}; // changed under the global lock
// A start waits on these for its bind. Never destroyed: the listener may still signal them while
// the process exits.
struct Settled {
    std::mutex mutex;
    std::condition_variable changed;
};
Settled& g_settled = *new Settled;
int g_sessions = 0;                    // under the global lock
std::atomic<uint32_t> g_turnedAway{0}; // peers refused while a session ran

class QntServerStatus : public CServiceCallback {
public:
    int WriteStatus(CZorOStream* stream) override {
        stream->WriteUChar(kServiceCode);
        stream->WriteBool(g_enabled.load());
        return 0;
    }
};

bool SendStatus(int s, QntLinkState& link) {
    uint8_t packet[QNT_PACKET_BYTES];
    QntBuildStatus(link, packet, sizeof packet);
    return KSSend(s, packet, sizeof packet, 0) == QNT_PACKET_BYTES;
}

int SessionTask(void* argument) {
    int s = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    KSLock();
    if (g_sessions > 0) {
        KSUnlock();
        g_turnedAway.fetch_add(1);
        KSCloseSocket(s);
        return 0;
    }
    ++g_sessions;
    KSUnlock();
    KSSetThreadName("QNTServerThread");
    int on = 1;
    int sendTimeout = 100;
    KSSetSockOpt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    KSSetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    QntLinkState link;
    QntResetLink(link);
    int32_t done = GetInspectionDoneEvent();
    int32_t seen = 0;
    KSWaitEventCounter(done, seen, 0);
    int32_t t = KSGetTicks();
    int w = 20;
    uint8_t buffer[QNT_PACKET_BYTES];
    int fill = 0;
    bool failed = false;
    int32_t lastHeard = KSGetTicks();
    int32_t packetStart = 0;
    uint32_t turnedAway = g_turnedAway.load();
    while (!failed && !KSIsShuttingDown()) {
        bool push = KSWaitEventCounter(done, seen, w) == 0;
        if (KSGetTicks() - t > kPushPeriodMs) {
            push = true;
            t = KSGetTicks();
        }
        int packets = 0;
        for (;;) {
            // Receives never wait: a missing byte ends this step.
            int r = KSRecv(s, buffer + fill, QNT_PACKET_BYTES - fill, MSG_DONTWAIT);
            if (r == KS_SOCK_TIMEOUT)
                break;
            if (r <= 0) {
                failed = true;
                break;
            }
            if (fill == 0)
                packetStart = KSGetTicks();
            fill += r;
            lastHeard = KSGetTicks();
            turnedAway = g_turnedAway.load();
            if (fill < QNT_PACKET_BYTES)
                continue;
            ++packets;
            QntProcessCommand(link, buffer, QNT_PACKET_BYTES);
            fill = 0;
            if (!SendStatus(s, link)) {
                failed = true;
                break;
            }
        }
        if (failed)
            break;
        const int32_t now = KSGetTicks();
        if ((fill > 0 && now - packetStart > kPacketTimeoutMs) ||
            (now - lastHeard > kIdleWhenWantedMs && g_turnedAway.load() != turnedAway))
            break;
        if (packets >= 2) {
            // A busy peer is served at the shortest wait; nothing is pushed in this pass.
            w = 1;
            continue;
        }
        if (packets == 0 && w < 20)
            ++w;
        if (push && !SendStatus(s, link))
            failed = true;
    }
    KSLock();
    --g_sessions;
    KSUnlock();
    KSCloseSocket(s);
    return 0;
}

void SettleListener() {
    { std::lock_guard<std::mutex> hold(g_settled.mutex); }
    g_settled.changed.notify_all();
}

void ListenerEnded(int s) {
    // The port is let go and the flag cleared in one step: whoever finds the port free may start
    // the server again.
    KSLock();
    if (s >= 0)
        KSCloseSocket(s);
    g_listener = kListenerStopped;
    KSUnlock();
    SettleListener();
}

int ListenerTask(void*) {
    KSSetThreadName("QNT");
    int s = KSSocket(AF_INET, SOCK_STREAM);
    if (s < 0) {
        ListenerEnded(-1);
        return 0;
    }
    int on = 1;
    KSSetSockOpt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(QNT_SERVER_PORT);
    if (KSBind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || KSListen(s, 5) != 0) {
        ListenerEnded(s);
        return 0;
    }
    KSLock();
    g_listener = kListenerListening;
    KSUnlock();
    SettleListener();
    KSServeConnections(s, [] { return g_enabled.load(); }, SessionTask, kSessionStack, kPriority);
    ListenerEnded(s);
    return 0;
}

void LoadSettings() {
    CParamFileStream file;
    if (file.Open(kParamsFile, CParamFileStream::Reading) != 0)
        return;
    uint32_t version = 0;
    bool enabled = true;
    if (file.ReadUInt(&version) == 0 && version == QNT_SERVER_PARAMS_VERSION && file.ReadBool(&enabled) == 0)
        g_enabled = enabled;
    file.Close();
}

int SaveSettings() {
    CParamFileStream file;
    if (file.Open(kParamsFile, CParamFileStream::Writing) != 0)
        return 1;
    file.WriteUInt(QNT_SERVER_PARAMS_VERSION);
    file.WriteBool(g_enabled.load());
    int error = file.GetError();
    int closed = file.Close();
    return error != 0 ? error : closed;
}

} // namespace

void LoadQntServerSettings() {
    LoadSettings();
}

int SaveQntServerSettings() {
    return SaveSettings();
}

void InitQntServer() {
    SetRegisterAreaWriterFor(LIST_QNT_OUTPUT, QntWriteRegisterToken);
    SetRegisterAreaWriterFor(LIST_QNT_IMPORT, QntWriteRegisterToken);
    SetRegisterAreaReaderFor(LIST_QNT_OUTPUT, QntReadRegisterToken);
    SetRegisterAreaReaderFor(LIST_QNT_IMPORT, QntReadRegisterToken);
    LoadSettings();
    if (g_enabled.load())
        StartQntServer();
    static QntServerStatus status;
    AddServiceCallback(&status);
    RegisterSaveHook(SaveSettings);
}

int StartQntServer() {
    KSLock();
    const bool stopped = g_listener.load() == kListenerStopped;
    if (stopped)
        g_listener = kListenerBinding;
    KSUnlock();
    if (stopped && KSCreateThread(ListenerTask, nullptr, kListenerStack, kPriority) < 0) {
        KSLock();
        g_listener = kListenerStopped;
        KSUnlock();
        SettleListener();
        return 1;
    }
    std::unique_lock<std::mutex> wait(g_settled.mutex);
    g_settled.changed.wait_for(wait, kBindWait, [] { return g_listener.load() != kListenerBinding; });
    return g_listener.load() == kListenerListening ? 0 : 1;
}

int QntServerSession(int socket) {
    return SessionTask(reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
}

bool IsQntServerEnabled() {
    return g_enabled.load();
}

int QntServerCommand(TMState* session) {
    if (!session || !session->request)
        return 6;
    switch (StreamReadByte(session->request)) {
    case 'g':
        StreamWriteUInt(session->reply, g_enabled.load() ? 1 : 0);
        MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, 2000);
        return 0;
    case 's': {
        if (!HasAccessRights(session, RIGHT_QNT_SETTINGS))
            return 2;
        bool enable = StreamReadUInt(session->request) != 0;
        int status = 0;
        if (enable != g_enabled.load()) {
            g_enabled = enable;
            session->settingsChanged = 1;
            if (enable && StartQntServer() != 0)
                status = 1;
        }
        SaveSettings();
        return status;
    }
    default:
        return 6;
    }
}

/*
 * Runs a background thread that connects to a Modbus TCP server, fetches a command block, hands it
 * to the QNT exchange and sends the resulting status block back, once per period. The settings are
 * shared between the command handler and the thread, so both go through the global lock, while
 * atomic flags carry stop and reconnect requests. A lost connection or a changed address ends the
 * exchange loop, and the outer loop connects again with fresh link state. InitQntClient loads the
 * settings before it decides whether to start the thread, and every accepted change is saved at
 * once.
 */
#include "comms/qnt/qnt_client.h"

#include "comms/modbus/modbus_tcp_client.h"
#include "comms/qnt/qnt_data.h"
#include "comms/services/service_callback.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"

#include <atomic>

namespace {

constexpr char kSettingsFile[] = "QNT_FIELDBUS_GATEWAY.def";
constexpr int kStack = 4096;
constexpr int kPriority = 2;
constexpr int kServiceCode = 9;
constexpr uint32_t kRight = 0x100;
constexpr int kTransferTimeoutMs = 100;

struct GatewaySettings {
    bool enabled = false;
    uint8_t address[4] = {};
    uint16_t reserved = 0;
    uint16_t blockWord = QNT_GATEWAY_REGISTERS;
    uint16_t period = 1000;
    uint16_t startRegister = 0;
};

// The settings change under the global lock; the client thread takes a copy each cycle.
GatewaySettings g_settings;
std::atomic<uint8_t> g_state{0};
std::atomic<bool> g_running{false};
std::atomic<bool> g_stopRequest{false};
std::atomic<bool> g_reconnect{false};

// Returns a copy so that callers can do slow work, such as network transfers or file writes,
// without holding the global lock.
GatewaySettings Settings() {
    KSLock();
    GatewaySettings s = g_settings;
    KSUnlock();
    return s;
}

class QntClientStatus : public CServiceCallback {
public:
    int WriteStatus(CZorOStream* stream) override {
        uint8_t state = g_state.load();
        stream->WriteUChar(kServiceCode);
        // State 4 is not stored in g_state: it is reported while a stop has been requested but the
        // thread has not yet set the state to 0.
        stream->WriteUChar(g_stopRequest.load() && state != 0 ? 4 : state);
        return 0;
    }
};

bool Stopping() {
    return g_stopRequest.load() || KSIsShuttingDown();
}

// periodMs >= 0 replaces the configured period.
void Exchange(CModbusTcpClient& client, QntLinkState& link, int periodMs = -1) {
    uint8_t command[QNT_GATEWAY_BLOCK_BYTES];
    uint8_t status[QNT_GATEWAY_BLOCK_BYTES];
    uint16_t registers[QNT_GATEWAY_REGISTERS];
    while (!Stopping() && !g_reconnect.load()) {
        int32_t start = KSGetTicks();
        // Copied anew in each cycle, so a new period or start register takes effect on the next
        // pass without a reconnect.
        GatewaySettings s = Settings();
        if (periodMs >= 0)
            s.period = static_cast<uint16_t>(periodMs);
        int r = client.ReadInputRegisters(0, s.startRegister, QNT_GATEWAY_REGISTERS, registers,
                                          kTransferTimeoutMs);
        // Only MBC_FAILED ends the exchange, because the connection itself is then in doubt. After
        // other errors, such as an exception response, the connection is kept, the command is
        // skipped and the status is still written.
        if (r == MBC_FAILED)
            return;
        if (r == MBC_OK) {
            QntRegistersToBlock(registers, command, QNT_GATEWAY_REGISTERS);
            QntProcessCommand(link, command, QNT_GATEWAY_BLOCK_BYTES);
        }
        // Built after the command has been processed, so the acknowledge and result of a command
        // go out in the same cycle that read it.
        QntBuildStatus(link, status, QNT_GATEWAY_BLOCK_BYTES);
        QntBlockToRegisters(status, registers, QNT_GATEWAY_REGISTERS);
        r = client.WriteMultipleRegisters(0, s.startRegister, QNT_GATEWAY_REGISTERS, registers,
                                          kTransferTimeoutMs);
        if (r == MBC_FAILED)
            return;
        // Slept in short steps so that a stop or a new address is taken at once.
        while (!Stopping() && !g_reconnect.load() && start + s.period - KSGetTicks() > 0) {
            // The period counts from the start of the cycle, so transfer time is part of it. With
            // a period of 1000 ms and 30 ms of transfers, 970 ms remain, slept in steps of at most
            // 100 ms. Transfers that take longer than the period leave no pause.
            int32_t left = start + s.period - KSGetTicks();
            KSSleep(left < 100 ? left : 100);
        }
    }
}

int ClientLoop(void*) {
    KSSetThreadName("QNT Client Thread");
    g_state = 1;
    CModbusTcpClient client;
    while (!Stopping()) {
        GatewaySettings s = Settings();
        client.SetAddress(s.address);
        client.SetTimeouts(5000, 100, 100);
        g_state = 2;
        int r = client.Connect();
        g_reconnect = false;
        if (r != 0) {
            // After a failed connect the thread waits about one second before the next attempt, in
            // 100 ms steps so that a stop request does not have to wait for the full second.
            for (int waited = 0; waited < 1000 && !Stopping(); waited += 100)
                KSSleep(100);
            continue;
        }
        g_state = 3;
        QntLinkState link;
        // Each connection starts with a new link state, so edges, acknowledge and counter base do
        // not carry over from the previous one.
        QntResetLink(link);
        Exchange(client, link);
        client.Close();
    }
    g_state = 0;
    KSLock();
    // Cleared as the thread's last step, since StartQntClient creates a new thread only when this
    // flag is false.
    g_running = false;
    KSUnlock();
    return 0;
}

// Fills a local copy and publishes it only when the stamp and every field were read, so a short
// file leaves the current settings whole. The order of the reads must match the writes in
// SaveSettings.
void LoadSettings() {
    CParamFileStream file;
    if (file.Open(kSettingsFile, CParamFileStream::Reading) != 0)
        return;
    uint32_t stamp = 0;
    GatewaySettings s;
    bool ok = file.ReadUInt(&stamp) == 0 && stamp == QNT_GATEWAY_STAMP && file.ReadBool(&s.enabled) == 0;
    for (int i = 0; ok && i < 4; ++i)
        ok = file.ReadUChar(&s.address[i]) == 0;
    ok = ok && file.ReadUShort(&s.reserved) == 0 && file.ReadUShort(&s.blockWord) == 0 &&
         file.ReadUShort(&s.period) == 0 && file.ReadUShort(&s.startRegister) == 0;
    file.Close();
    if (ok) {
        KSLock();
        g_settings = s;
        KSUnlock();
    }
}

int SaveSettings() {
    GatewaySettings s = Settings();
    CParamFileStream file;
    if (file.Open(kSettingsFile, CParamFileStream::Writing) != 0)
        return 1;
    file.WriteUInt(QNT_GATEWAY_STAMP);
    file.WriteBool(s.enabled);
    for (uint8_t b : s.address)
        file.WriteUChar(b);
    file.WriteUShort(s.reserved);
    file.WriteUShort(s.blockWord);
    file.WriteUShort(s.period);
    file.WriteUShort(s.startRegister);
    // The write error is taken before Close and wins over the result of closing; the file is
    // closed in either case.
    int error = file.GetError();
    int closed = file.Close();
    return error != 0 ? error : closed;
}

CPort* ReplyPort(TMState* s) {
    return s->peer ? s->peer : s->port;
}

int SetCommand(TMState* session) {
    CMsgStream* in = session->request;
    switch (StreamReadByte(in)) {
    case 'E': {
        if (!HasAccessRights(session, kRight))
            return 2;
        bool enable = StreamReadUChar(in) != 0;
        if (enable == Settings().enabled)
            return 0;
        if (enable) {
            // StartQntClient clears this flag only when it creates a thread; if one is still
            // running it returns early, so the flag must be cleared here too.
            g_stopRequest = false;
            if (StartQntClient() != 0)
                return 0;
        } else {
            // Only asks the thread to stop; the command returns without waiting for it to end.
            g_stopRequest = true;
        }
        KSLock();
        g_settings.enabled = enable;
        KSUnlock();
        session->settingsChanged = 1;
        SaveSettings();
        return 0;
    }
    case 'P': {
        if (!HasAccessRights(session, kRight))
            return 2;
        uint8_t address[4];
        for (auto& b : address)
            b = StreamReadUChar(in);
        uint32_t period = StreamReadUInt(in);
        uint8_t slot = StreamReadUChar(in);
        // Slot 0 would put the blocks at register 65520, past every gateway's image.
        if (slot == 0)
            return 1;
        bool changed = false;
        // Address, period and start register change under one lock, so the thread cannot copy a
        // mix of old and new values.
        KSLock();
        GatewaySettings& s = g_settings;
        bool addressChanged = false;
        for (int i = 0; i < 4; ++i)
            addressChanged = addressChanged || s.address[i] != address[i];
        if (addressChanged) {
            for (int i = 0; i < 4; ++i)
                s.address[i] = address[i];
            // Only a new address needs a new connection; Exchange picks up the other fields by
            // itself.
            g_reconnect = true;
        }
        // Each slot owns 16 consecutive registers: slot 1 starts at 0, slot 3 at 32. The 'Q' reply
        // reverses this, 32 / 16 + 1 = 3.
        uint16_t start = static_cast<uint16_t>((slot - 1) * QNT_GATEWAY_REGISTERS);
        changed = addressChanged || s.period != static_cast<uint16_t>(period) || s.startRegister != start;
        s.period = static_cast<uint16_t>(period);
        s.startRegister = start;
        KSUnlock();
        if (changed) {
            session->settingsChanged = 1;
            // Called after the unlock because SaveSettings takes the lock itself to copy the
            // settings. An unchanged request does not write the file.
            SaveSettings();
        }
        return 0;
    }
    default:
        return 1;
    }
}

} // namespace

void QntBlockToRegisters(const uint8_t* block, uint16_t* registers, int count) {
    // Bytes 0x34, 0x12 become register 0x1234. QntRegistersToBlock is the exact inverse, and the
    // block must hold 2 * count bytes.
    for (int k = 0; k < count; ++k)
        registers[k] = static_cast<uint16_t>(block[2 * k] | block[2 * k + 1] << 8);
}

void QntRegistersToBlock(const uint16_t* registers, uint8_t* block, int count) {
    for (int k = 0; k < count; ++k) {
        block[2 * k] = static_cast<uint8_t>(registers[k]);
        block[2 * k + 1] = static_cast<uint8_t>(registers[k] >> 8);
    }
}

// Expects a connected client and leaves closing it to the caller. The loop obeys the same stop and
// reconnect flags as the thread, so it returns at once if one is already set.
void RunQntClientExchange(CModbusTcpClient& client, int periodMs) {
    QntLinkState link;
    QntResetLink(link);
    Exchange(client, link, periodMs);
}

void LoadQntClientSettings() {
    LoadSettings();
}

int SaveQntClientSettings() {
    return SaveSettings();
}

void InitQntClient() {
    LoadSettings();
    if (Settings().enabled)
        StartQntClient();
    // Static because the callback list is given its address, which must stay valid after this
    // function returns.
    static QntClientStatus status;
    AddServiceCallback(&status);
    RegisterSaveHook(SaveSettings);
}

int StartQntClient() {
    KSLock();
    // The exchange claims the running flag in one step, so of two simultaneous callers only one
    // creates a thread.
    bool was = g_running.exchange(true);
    KSUnlock();
    if (was)
        return 0;
    g_stopRequest = false;
    if (KSCreateThread(ClientLoop, nullptr, kStack, kPriority) < 0) {
        KSLock();
        // Given back when no thread was created; otherwise later starts would report success with
        // nothing running.
        g_running = false;
        KSUnlock();
        return 1;
    }
    return 0;
}

uint8_t GetQntClientState() {
    return g_state.load();
}

int QntClientCommand(TMState* session) {
    if (!session || !session->request)
        return 1;
    switch (StreamReadByte(session->request)) {
    case 'Q': {
        GatewaySettings s = Settings();
        StreamWriteUChar(session->reply, s.enabled ? 1 : 0);
        for (uint8_t b : s.address)
            StreamWriteUChar(session->reply, b);
        StreamWriteUInt(session->reply, s.period);
        StreamWriteUChar(session->reply, static_cast<uint8_t>(s.startRegister / QNT_GATEWAY_REGISTERS + 1));
        MsgStreamSendReply(session->reply, ReplyPort(session), 2000);
        return 0;
    }
    case 'S':
        return SetCommand(session);
    default:
        return 1;
    }
}

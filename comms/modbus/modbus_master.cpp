/*
 * Polls Modbus TCP servers and serves the commands that list, edit, start, stop and save their
 * nodes. InitModbusMaster loads the list and calls StartNode, whose MasterThread connects,
 * alternates RunModbusMasterPass with WaitForNextPass, and reconnects after a failure.
 * ModbusMasterCommand checks letter and rights, then calls a handler under the list lock.
 * MasterThread works on its node without that lock, so the parameter, transaction and delete
 * commands refuse a node whose running flag is set. One record layout serves the file, the
 * parameter command and the full query reply.
 */
#include "comms/modbus/modbus_master.h"

#include "comms/modbus/modbus_image.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"
#include "inspection/acquisition/image_pool.h"

#include <memory>

namespace {

constexpr char kListFile[] = "MODBUSMASTER_LIST.lst";
constexpr int kLockTimeoutMs = 1000;
constexpr int kReplyTimeoutMs = 2000;
constexpr int kThreadStack = 2000;
constexpr int kThreadPriority = 3;
constexpr int kStopWaitMs = 20000;
constexpr int kMaxNameChars = 64;

// Held by pointer so that a node keeps its address when the vector grows or another node is
// erased; each MasterThread keeps a raw pointer to its own.
std::vector<std::unique_ptr<ModbusMasterNode>> g_nodes; // under the list lock
int16_t g_nextId = 1;                                   // under the list lock

CKSSemaphore& ListLock() {
    static CKSSemaphore lock;
    return lock;
}

struct ListGuard : CKSTimedLock {
    ListGuard() : CKSTimedLock(ListLock(), kLockTimeoutMs) {}
};

ModbusMasterNode* FindNode(int16_t id) {
    for (auto& n : g_nodes)
        if (n->id == id)
            return n.get();
    return nullptr;
}

bool Stopping(ModbusMasterNode* n) {
    return n->stopRequest.load() || KSIsShuttingDown();
}

// Sleeps ms in steps of 100 ms; false when a stop was requested meanwhile.
bool SleepChecking(ModbusMasterNode* n, int ms) {
    for (int slept = 0; slept < ms; slept += 100) {
        if (Stopping(n))
            return false;
        KSSleep(ms - slept < 100 ? ms - slept : 100);
    }
    return !Stopping(n);
}

// Bounds one wait to 5..100 ms: the upper limit lets callers look at the stop request in time, the
// lower one avoids spinning near the deadline. 250 ms left gives 100, 2 ms left gives 5.
int32_t Remaining(int32_t deadline) {
    int32_t left = deadline - KSGetTicks();
    return left < 5 ? 5 : left > 100 ? 100 : left;
}

bool Passed(int32_t deadline) {
    return deadline - KSGetTicks() <= 0;
}

// Waits until the next pass is due by the node's trigger mode.
void WaitForNextPass(ModbusMasterNode* n, int32_t t0, int32_t& inspectionSeen, int32_t& imageSeen) {
    // The period runs from the start of the pass, so the pass itself counts: with period 50 and a
    // pass of 20 ms, about 30 ms remain to wait.
    int32_t deadline = t0 + n->period;
    int32_t done = GetInspectionDoneEvent();
    int32_t image = GetModbusImageEvent();
    switch (n->triggerMode) {
    // Both modes wait for an image change. Mode 1 also goes on when the period has passed; mode 4
    // has no deadline and wakes every 100 ms just to look at the stop request. Modes 2 and 5 below
    // do the same with the inspection-done event.
    case 1:
    case 4:
        while (!Stopping(n)) {
            if (KSWaitEventCounter(image, imageSeen, n->triggerMode == 4 ? 100 : Remaining(deadline)) == 0)
                break;
            if (n->triggerMode == 1 && Passed(deadline))
                break;
        }
        if (n->settleDelay > 0)
            KSSleep(n->settleDelay);
        KSWaitEventCounter(image, imageSeen, 0); // changes made while settling are absorbed
        break;
    case 2:
    case 5:
        while (!Stopping(n)) {
            if (KSWaitEventCounter(done, inspectionSeen, n->triggerMode == 5 ? 100 : Remaining(deadline)) ==
                0)
                break;
            if (n->triggerMode == 2 && Passed(deadline))
                break;
        }
        break;
    default:
        while (!Stopping(n) && !Passed(deadline))
            KSSleep(Remaining(deadline));
        break;
    }
}

} // namespace

// Runs the transactions in list order and ends at the first MBC_FAILED; other results are passed
// over and the list goes on. A stop request also returns 0, so the caller has to test for it
// separately.
int RunModbusMasterPass(ModbusMasterNode* n) {
    for (const ModbusTransaction& t : n->transactions) {
        if (Stopping(n))
            return 0;
        int r;
        if (t.functionCode == 3)
            r = n->ReadHoldingRegisters(t.localAddress, t.remoteStart, t.count);
        else if (t.functionCode == 16)
            r = n->WriteMultipleRegisters(t.localAddress, t.remoteStart, t.count);
        else
            r = MBC_FAILED;
        if (r == MBC_FAILED)
            return MBC_FAILED;
    }
    return 0;
}

namespace {

// Each turn of the outer loop is one connection attempt, each turn of the inner loop one pass. The
// node must outlive the thread.
int MasterThread(void* argument) {
    ModbusMasterNode* n = static_cast<ModbusMasterNode*>(argument);
    KSSetThreadName("Modbus Client Controller");
    n->running = true;
    int failures = 0;
    while (!Stopping(n)) {
        n->state = MASTER_CONNECTING;
        int r = n->Connect();
        int32_t inspectionSeen = 0, imageSeen = 0;
        while (r == 0 && n->IsConnected() && !Stopping(n)) {
            n->state = MASTER_EXCHANGING;
            int32_t t0 = KSGetTicks();
            // Takes in the events counted so far without waiting. Done before the pass, so that in
            // the event modes an event arriving during the pass is still new to WaitForNextPass.
            KSWaitEventCounter(GetInspectionDoneEvent(), inspectionSeen, 0);
            KSWaitEventCounter(GetModbusImageEvent(), imageSeen, 0);
            r = RunModbusMasterPass(n);
            if (r == MBC_FAILED || Stopping(n))
                break;
            WaitForNextPass(n, t0, inspectionSeen, imageSeen);
        }
        n->Close();
        if (Stopping(n))
            break;
        n->state = MASTER_CONNECTING; // until the retry has connected again
        ++failures;
        // The first two retries come after 1 s, the third and later ones after 10 s, counted since
        // the thread started.
        if (!SleepChecking(n, failures >= 3 ? 10000 : 1000))
            break;
    }
    n->Close();
    // State goes idle before running is cleared: once running is false the node may be changed or
    // deleted, so the thread must not touch it afterwards.
    n->state = MASTER_IDLE;
    n->running = false;
    return 0;
}

int StartNode(ModbusMasterNode* n) {
    if (n->running.load())
        return 0;
    n->stopRequest = false;
    n->running = true; // until the thread takes over; a failed start clears it
    if (KSCreateThread(MasterThread, n, kThreadStack, kThreadPriority) < 0) {
        n->running = false;
        return 1;
    }
    return 0;
}

// Asks the node to stop and waits for its thread to end; false when it did not within the bound.
bool StopNode(ModbusMasterNode* n) {
    if (!n->running.load())
        return true;
    n->stopRequest = true;
    n->state = MASTER_STOPPING;
    // Up to 200 looks, 100 ms apart, make the 20 s. MasterThread does not take the list lock
    // itself, so it can end while the caller holds it.
    for (int waited = 0; waited < kStopWaitMs; waited += 100) {
        if (!n->running.load())
            return true;
        KSSleep(100);
    }
    return !n->running.load();
}

// Reads the fields in the order WriteTransaction writes them, the quoted name last. Change both
// together, or stored lists will be misread.
bool ReadTransaction(CZorIStream& in, ModbusTransaction& t) {
    if (in.ReadUShort(&t.id) != 0 || in.ReadUChar(&t.functionCode) != 0 ||
        in.ReadUShort(&t.remoteStart) != 0 || in.ReadUShort(&t.localAddress) != 0 ||
        in.ReadUShort(&t.count) != 0)
        return false;
    t.name = ReadQuotedString(in, kMaxNameChars + 1);
    return true;
}

void WriteTransaction(CZorOStream& out, const ModbusTransaction& t) {
    out.WriteUShort(t.id);
    out.WriteUChar(t.functionCode);
    out.WriteUShort(t.remoteStart);
    out.WriteUShort(t.localAddress);
    out.WriteUShort(t.count);
    out.WriteString(QuoteString(t.name));
}

void WriteFullRecord(CZorOStream& out, const ModbusMasterNode& n) {
    out.WriteShort(n.id);
    WriteModbusMasterNode(out, n);
}

void WriteShortRecord(CZorOStream& out, const ModbusMasterNode& n) {
    out.WriteShort(n.id);
    out.WriteBool(n.running.load());
    out.WriteUChar(n.state.load());
}

// Runs outside a command, so it takes the list lock itself. A busy list reports 1, just like a
// failed write.
int SaveHook() {
    ListGuard guard;
    return guard.held && SaveModbusMasterList() ? 0 : 1;
}

bool SaveCheck() {
    return SaveHook() == 0;
}

CPort* ReplyPort(TMState* s) {
    return s->peer ? s->peer : s->port;
}

bool HasMore(TMState* s, int n) {
    return MsgStreamAvailable(s->request) >= n;
}

// The id is optional. Giving one that exists succeeds and changes nothing, so an add can be
// repeated.
int CommandAdd(TMState* s) {
    int16_t id = HasMore(s, 2) ? StreamReadShort(s->request) : int16_t(-1);
    if (id >= 0 && FindNode(id))
        return 0;
    if (id < 0) {
        // Skips ids that were added by explicit number: with g_nextId 3 and nodes 3 and 4 present,
        // the new node gets 5. Past 32767 the counter turns negative and the add is refused.
        while (g_nextId > 0 && FindNode(g_nextId))
            ++g_nextId;
        if (g_nextId <= 0)
            return 1;
        id = g_nextId++;
    }
    std::unique_ptr<ModbusMasterNode> node(new (std::nothrow) ModbusMasterNode());
    if (!node)
        return 1;
    node->id = id;
    g_nodes.push_back(std::move(node));
    s->settingsChanged = 1;
    return 0;
}

int CommandDelete(TMState* s) {
    int16_t id = StreamReadShort(s->request);
    ModbusMasterNode* n = id < 0 ? nullptr : FindNode(id);
    // The node has to be stopped first, since erasing it frees the memory its thread works on.
    if (!n || n->running.load() || n->state.load() != MASTER_IDLE)
        return 1;
    for (auto it = g_nodes.begin(); it != g_nodes.end(); ++it)
        if (it->get() == n) {
            g_nodes.erase(it);
            break;
        }
    s->settingsChanged = 1;
    return 0;
}

int CommandParameters(TMState* s) {
    int16_t id = StreamReadShort(s->request);
    if (id < 0)
        return 0;
    ModbusMasterNode* n = FindNode(id);
    if (!n || n->running.load())
        return 1;
    // Read into a scratch node first, so a record that breaks off leaves the real node as it was.
    // Id, running and state are not taken over.
    ModbusMasterNode values;
    if (!ReadModbusMasterNode(*s->request, values))
        return 1;
    n->name = values.name;
    n->SetAddress(values.m_address);
    n->SetTimeouts(values.m_connectTimeout, values.m_sendTimeout, values.m_receiveTimeout);
    n->startAtPowerOn = values.startAtPowerOn;
    n->runRequest = values.runRequest;
    n->triggerMode = values.triggerMode;
    n->period = values.period;
    n->settleDelay = values.settleDelay;
    n->transactions = values.transactions;
    s->settingsChanged = 1;
    return 0;
}

// Without an id it sends a short record of each node, with an id of 0 or more the full record of
// that node, and with a negative id the full record of each node.
int CommandQuery(TMState* s) {
    bool full = HasMore(s, 2);
    int16_t id = full ? StreamReadShort(s->request) : int16_t(-1);
    if (full && id >= 0) {
        ModbusMasterNode* n = FindNode(id);
        if (!n)
            return 1;
        WriteFullRecord(*s->reply, *n);
        MsgStreamSendReply(s->reply, ReplyPort(s), kReplyTimeoutMs);
        return 0;
    }
    for (auto& n : g_nodes) {
        if (full)
            WriteFullRecord(*s->reply, *n);
        else
            WriteShortRecord(*s->reply, *n);
        if (MsgStreamSendReply(s->reply, ReplyPort(s), kReplyTimeoutMs) < 0)
            break;
    }
    return 0;
}

// Stores the request before acting on it. A stop can block for up to 20 s and returns 1 if the
// thread is still running then.
int CommandRun(TMState* s) {
    int16_t id = StreamReadShort(s->request);
    uint8_t run = StreamReadUChar(s->request);
    if (id < 0)
        return 0;
    ModbusMasterNode* n = FindNode(id);
    if (!n)
        return 1;
    n->runRequest = run != 0;
    s->settingsChanged = 1;
    if (run)
        return StartNode(n);
    return StopNode(n) ? 0 : 1;
}

// Overwrites an existing transaction found by its id; adding one takes the parameter command with
// the whole list. The id inside the record is read but ignored.
int CommandTransaction(TMState* s) {
    int16_t nodeId = StreamReadShort(s->request);
    int16_t transactionId = StreamReadShort(s->request);
    ModbusMasterNode* n = FindNode(nodeId);
    if (!n || n->running.load())
        return 1;
    if (transactionId < 0)
        return 0;
    ModbusTransaction values;
    if (!ReadTransaction(*s->request, values))
        return 1;
    for (ModbusTransaction& t : n->transactions) {
        if (t.id == static_cast<uint16_t>(transactionId)) {
            t.functionCode = values.functionCode;
            t.remoteStart = values.remoteStart;
            t.localAddress = values.localAddress;
            t.count = values.count;
            t.name = values.name;
            s->settingsChanged = 1;
            return 0;
        }
    }
    return 1;
}

} // namespace

// Fills the node only after the whole record has been read, so a false return leaves it unchanged.
// Running and state lead the record but are dropped, since they describe the moment of writing.
bool ReadModbusMasterNode(CZorIStream& in, ModbusMasterNode& n) {
    bool running = false, startAtPowerOn = false, runRequest = false;
    uint8_t state = 0, triggerMode = 0, count = 0;
    uint8_t address[4];
    uint16_t send = 0, receive = 0, connect = 0, period = 0, settle = 0;
    if (in.ReadBool(&running) != 0 || in.ReadUChar(&state) != 0)
        return false;
    CZORString name = ReadQuotedString(in, kMaxNameChars + 1);
    for (auto& b : address)
        if (in.ReadUChar(&b) != 0)
            return false;
    if (in.ReadUShort(&send) != 0 || in.ReadUShort(&receive) != 0 || in.ReadUShort(&connect) != 0 ||
        in.ReadBool(&startAtPowerOn) != 0 || in.ReadBool(&runRequest) != 0 ||
        in.ReadUChar(&triggerMode) != 0 || in.ReadUShort(&period) != 0 || in.ReadUShort(&settle) != 0 ||
        in.ReadUChar(&count) != 0)
        return false;
    std::vector<ModbusTransaction> transactions(count);
    for (ModbusTransaction& t : transactions)
        if (!ReadTransaction(in, t))
            return false;
    n.name = name;
    n.SetAddress(address);
    // The record holds send, receive, connect, while SetTimeouts takes connect first.
    n.SetTimeouts(connect, send, receive);
    n.startAtPowerOn = startAtPowerOn;
    n.runRequest = runRequest;
    n.triggerMode = triggerMode;
    n.period = period;
    n.settleDelay = settle;
    n.transactions = std::move(transactions);
    return true;
}

void WriteModbusMasterNode(CZorOStream& out, const ModbusMasterNode& n) {
    out.WriteBool(n.running.load());
    out.WriteUChar(n.state.load());
    out.WriteString(QuoteString(n.name));
    for (uint8_t b : n.m_address)
        out.WriteUChar(b);
    out.WriteUShort(n.m_sendTimeout);
    out.WriteUShort(n.m_receiveTimeout);
    out.WriteUShort(n.m_connectTimeout);
    out.WriteBool(n.startAtPowerOn);
    out.WriteBool(n.runRequest);
    out.WriteUChar(n.triggerMode);
    out.WriteUShort(n.period);
    out.WriteUShort(n.settleDelay);
    // The count is stored in one byte, so at most 255 transactions are written and the count
    // matches the entries that follow.
    size_t count = n.transactions.size() < MODBUS_MASTER_MAX_TRANSACTIONS ? n.transactions.size()
                                                                          : MODBUS_MASTER_MAX_TRANSACTIONS;
    out.WriteUChar(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i)
        WriteTransaction(out, n.transactions[i]);
}

// The caller holds the list lock. Returns false when the file cannot be opened, the stamp differs
// or a node record breaks off; nodes read before the break stay in the list. A missing end mark is
// not an error.
bool LoadModbusMasterList() {
    CParamFileStream file;
    if (file.Open(kListFile, CParamFileStream::Reading) != 0)
        return false;
    uint32_t stamp = 0;
    bool ok = file.ReadUInt(&stamp) == 0 && stamp == MODBUS_MASTER_FILE_STAMP;
    if (ok) {
        for (;;) {
            int16_t id = -1;
            if (file.ReadShort(&id) != 0 || id < 0)
                break;
            ModbusMasterNode values;
            if (!ReadModbusMasterNode(file, values)) {
                ok = false;
                break;
            }
            // An id already in the list is overwritten, so of duplicate records the last one
            // counts.
            ModbusMasterNode* n = FindNode(id);
            if (!n) {
                g_nodes.emplace_back(new (std::nothrow) ModbusMasterNode());
                if (!g_nodes.back()) {
                    g_nodes.pop_back();
                    break;
                }
                n = g_nodes.back().get();
                n->id = id;
            }
            n->name = values.name;
            n->SetAddress(values.m_address);
            n->SetTimeouts(values.m_connectTimeout, values.m_sendTimeout, values.m_receiveTimeout);
            n->startAtPowerOn = values.startAtPowerOn;
            n->runRequest = values.runRequest;
            n->triggerMode = values.triggerMode;
            n->period = values.period;
            n->settleDelay = values.settleDelay;
            n->transactions = std::move(values.transactions);
            // Keeps g_nextId above the loaded ids: ids 2, 7, 4 move it from 1 to 3, then to 8,
            // where it stays. INT16_MAX is left out because the next id would not fit.
            if (id >= g_nextId && id < INT16_MAX)
                g_nextId = static_cast<int16_t>(id + 1);
        }
    }
    file.Close();
    return ok;
}

bool SaveModbusMasterList() {
    CParamFileStream file;
    if (file.Open(kListFile, CParamFileStream::Writing) != 0)
        return false;
    file.WriteUInt(MODBUS_MASTER_FILE_STAMP);
    for (auto& n : g_nodes)
        WriteFullRecord(file, *n);
    file.WriteShort(-1);
    // Single writes are not checked, so the stream's error is fetched before closing and both
    // results must be 0.
    int error = file.GetError();
    return file.Close() == 0 && error == 0;
}

void WriteModbusMasterStatus(CZorOStream& out) {
    ListGuard guard;
    if (!guard.held)
        return;
    for (auto& n : g_nodes)
        WriteShortRecord(out, *n);
}

void InitModbusMaster() {
    ListGuard guard;
    g_nodes.clear();
    RegisterSaveHook(SaveHook);
    RegisterSaveCheck(SaveCheck);
    LoadModbusMasterList();
    // startAtPowerOn alone decides here; runRequest is not looked at.
    for (auto& n : g_nodes)
        if (n->startAtPowerOn)
            StartNode(n.get());
}

// Returns 0 for success, 1 for failure and 2 for missing rights. Letter and rights are tested
// before the lock is taken, so a refused client does not wait for the list.
int ModbusMasterCommand(TMState* s) {
    if (!s || !s->request || !s->reply)
        return 1;
    int letter = StreamReadByte(s->request);
    if (letter != 'Q' && letter != 'F' && letter != 'A' && letter != 'D' && letter != 'P' && letter != 'S' &&
        letter != 'T')
        return 1;
    if (letter == 'F' ? !HasAccessRights(s, RIGHT_MODBUS_MASTER_SAVE)
                      : letter != 'Q' && !HasAccessRights(s, RIGHT_MODBUS_MASTER_EDIT))
        return 2;
    ListGuard guard;
    // A busy list is a failure the client must see, whatever the letter.
    if (!guard.held)
        return 1;
    switch (letter) {
    case 'A':
        return CommandAdd(s);
    case 'D':
        return CommandDelete(s);
    case 'F':
        return SaveModbusMasterList() ? 0 : 1;
    case 'P':
        return CommandParameters(s);
    case 'Q':
        return CommandQuery(s);
    case 'S':
        return CommandRun(s);
    default:
        return CommandTransaction(s);
    }
}

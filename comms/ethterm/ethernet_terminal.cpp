/*
 * Runs configurable terminals that either connect out to a peer or listen for one, and hands each
 * connected socket to a terminal driver session. A terminal has a task that repeats a cycle: wait,
 * make and configure a socket, then act as client or server. A client session runs inside that
 * task, whereas an accepted connection gets a thread of its own. Commands, the settings file and
 * tagged records change the terminal list under the manager lock; the global lock guards the
 * session slots and the links to running sessions.
 */
#include "comms/ethterm/ethernet_terminal.h"

#include "comms/terminal/frame_deadline.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/port/socket_port.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/thread/timing_utils.h"
#include "foundation/users/access_list.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr char kSettingsFile[] = "ENET_TERM_MANAGER.def";
constexpr int kLockTimeoutMs = 1000;
constexpr int kReplyTimeoutMs = 2000;
constexpr int kCycleSleepMs = 1000;
constexpr int kStepMs = 100;
constexpr int kSessionStack = 8000;
constexpr int kSessionPriority = 1;
constexpr int kMaxNameChars = 64;
// A task that does not stop within this is reported as still running.
constexpr int kDeleteWaitMs = 30000;
// How long a newcomer waits for the session that gives its slot up to end.
constexpr int kYieldWaitMs = 3000;

// Held by pointer, so an EthernetTerminal keeps its address while the list grows; tasks and
// callers keep raw pointers to it.
std::vector<std::unique_ptr<EthernetTerminal>> g_terminals; // under the manager lock
// Set by SettingsChanged, cleared by loading and by a successful save.
std::atomic<bool> g_changed{false};
// The number last given out; the search for a free one goes on from here.
uint16_t g_nextId = 0;     // under the manager lock
int32_t g_active = 0;      // under the global lock
int32_t g_connections = 0; // under the global lock

// A running server session that may be asked to give its slot up.
struct ServerSession {
    TMState* state;
    CSocketPort* channel;
    int socket; // valid while listed: the session unlists itself before it closes
    bool yielding;
};
// Points to objects on the session threads' stacks, so a session must remove its entry before
// RunConnection returns.
std::vector<ServerSession*> g_serverSessions; // under the global lock

// Constructed on first use, so it does not depend on the order in which static objects are
// initialised.
CKSSemaphore& ManagerLock() {
    static CKSSemaphore lock;
    return lock;
}

// Gives up after 1000 ms, so a caller has to look at held to know whether it has the lock.
struct ManagerGuard : CKSTimedLock {
    ManagerGuard() : CKSTimedLock(ManagerLock(), kLockTimeoutMs) {}
};

const char* NameOr(const EthernetTerminal& t, const char* fallback) {
    return t.name.IsEmpty() ? fallback : static_cast<const char*>(t.name);
}

// Sleeps ms in short steps; false when the terminal was asked to stop meanwhile.
bool SleepUnlessStopped(EthernetTerminal* t, int ms) {
    // The last step is shortened: 250 ms become sleeps of 100, 100 and 50. A stop request is thus
    // noticed after about one step.
    for (int waited = 0; waited < ms; waited += kStepMs) {
        if (t->stopRequest.load() || KSIsShuttingDown())
            return false;
        KSSleep(ms - waited < kStepMs ? ms - waited : kStepMs);
    }
    return !t->stopRequest.load() && !KSIsShuttingDown();
}

// Under the global lock, with every slot taken: ends the server session that has received nothing
// for the longest time, when that is long enough. Silent peers and peers that stop half-way
// through a frame would otherwise keep real clients out for good.
bool YieldIdlestServerSession() {
    ServerSession* idlest = nullptr;
    int32_t idlestFor = 0;
    const int32_t now = KSGetTicks();
    for (ServerSession* session : g_serverSessions) {
        const int32_t idle = now - session->channel->LastReceiveTicks();
        // Sessions already told to yield are passed over, so two newcomers do not count on the
        // same slot. Among the others, the longest idle time at or above the limit wins; on a tie
        // the earlier entry stays.
        if (!session->yielding && idle >= kTerminalIdleWhenFullMs && (!idlest || idle > idlestFor)) {
            idlest = session;
            idlestFor = idle;
        }
    }
    if (!idlest)
        return false;
    // The end state is set before the socket is shut down, so the driver finds it when its receive
    // returns.
    idlest->yielding = true;
    idlest->state->runState = TM_END;
    // Wakes the driver out of its receive; the session closes the socket itself.
    KSShutdownSocket(idlest->socket, SHUT_RDWR);
    return true;
}

// A session slot for a new connection; a server connection that finds every slot taken may have
// an idle server session give its slot up, and waits a bounded time for it to end.
bool TakeSessionSlot(bool server) {
    // Asks at most one session to yield, then looks for a free slot every 100 ms for up to about
    // 3000 ms. The slot is not reserved: another connection may take it first, and the wait then
    // goes on until the deadline.
    bool asked = false;
    int32_t deadline = 0;
    KSLock();
    for (;;) {
        if (g_active < MAX_ETHERNET_TERMINAL_SESSIONS) {
            ++g_active;
            ++g_connections;
            KSUnlock();
            return true;
        }
        // Client connections never displace a session; when all slots are taken they fail at once.
        if (!server || KSIsShuttingDown())
            break;
        if (!asked) {
            if (!YieldIdlestServerSession())
                break;
            asked = true;
            // Compared later through a difference, so that the test does not depend on the
            // absolute tick value.
            deadline = KSGetTicks() + kYieldWaitMs;
        } else if (KSGetTicks() - deadline > 0) {
            break;
        }
        // The lock must be free during the sleep, because the ending session needs it to unlist
        // itself and to lower g_active.
        KSUnlock();
        KSSleep(kStepMs);
        KSLock();
    }
    KSUnlock();
    return false;
}

// The connection session: the configured driver on the connected socket.
void RunConnection(int socket, int port, int driverId, int socketType, EthernetTerminal* client,
                   EthernetChannelFactory makeChannel = CreateSocketPort) {
    // Without a slot the socket is closed here and nothing is counted. Once a slot is taken, every
    // path below must reach the decrement of g_active at the end, or the slot would be lost for
    // good.
    if (!TakeSessionSlot(client == nullptr)) {
        KSCloseSocket(socket);
        return;
    }

    std::unique_ptr<TMState> state(new (std::nothrow) TMState());
    CSocketPort* channel = nullptr;
    if (!state || !InitTerminalSession(state.get(), driverId, 0, static_cast<uint32_t>(port))) {
        DebugPrintf("TMState failed to allocate");
        KSCloseSocket(socket);
    } else if (!(channel = makeChannel(socketType, socket, port))) {
        // The state does not own a channel yet, so the socket has to be closed separately. In the
        // branch below it goes with the session's resources.
        DebugPrintf("Channel failed to allocate");
        FreeTerminalSessionResources(state.get());
        KSCloseSocket(socket);
    } else {
        state->networkSession = 1;
        state->echo = 0;
        state->port = channel;
        state->peer = channel;
        BeginTerminalSession(state.get());
        char name[40];
        std::snprintf(name, sizeof name, client ? "ETC Client(%d):%d" : "ETC Server(%d):%d", port, driverId);
        KSSetThreadName(name);
        // Publishing the session lets other threads end it: a client through its terminal's
        // clientSession, a server session through the list. Both links are set and removed under
        // the global lock, and removed before the state is torn down, so whoever finds a link
        // under that lock finds a live session.
        ServerSession listed{state.get(), channel, socket, false};
        KSLock();
        if (client)
            client->clientSession = state.get();
        else
            g_serverSessions.push_back(&listed);
        KSUnlock();
        // An unknown driver id runs nothing; "\r*T-\r" switches a known one to the system driver.
        if (FindTerminalDriver(driverId) >= 0)
            RunTerminalDrivers(state.get());
        KSLock();
        if (client)
            client->clientSession = nullptr;
        else
            g_serverSessions.erase(std::find(g_serverSessions.begin(), g_serverSessions.end(), &listed));
        KSUnlock();
        EndTerminalSession(state.get());
        CleanupTerminalSession(state.get());
        FreeTerminalSessionResources(state.get()); // closes the socket with the channel
    }
    KSLock();
    --g_active;
    KSUnlock();
}

// Copies of the settings a server session needs. It holds no pointer to the terminal, so the
// terminal can be changed or deleted while the session runs.
struct ServerSessionStart {
    int socket;
    int port;
    int driverId;
    int socketType;
};

int ServerSessionTask(void* argument) {
    // Takes over the block from RunServerCycle and frees it when the session has ended.
    std::unique_ptr<ServerSessionStart> start(static_cast<ServerSessionStart*>(argument));
    RunConnection(start->socket, start->port, start->driverId, start->socketType, nullptr);
    return 0;
}

bool ConfigureSocket(EthernetTerminal* t, int s) {
    int send = t->sendTimeout;
    int receive = t->receiveTimeout;
    // The linger time is kept in ms like the other time-outs; the socket takes seconds.
    linger l{t->lingerOn ? 1 : 0, (t->lingerTime + 999) / 1000};
    int keepAlive = t->keepAlive ? 1 : 0;
    int noDelay = t->noDelay ? 1 : 0;
    // Stops at the first option that fails, and the caller then drops the socket. TCP_NODELAY
    // applies to stream sockets only, so other types skip it.
    return KSSetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) == 0 &&
           KSSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) == 0 &&
           KSSetSockOpt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 &&
           KSSetSockOpt(s, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive) == 0 &&
           (t->socketType != SOCK_STREAM ||
            KSSetSockOpt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) == 0);
}

void RunClientCycle(EthernetTerminal* t, int s) {
    char name[40];
    std::snprintf(name, sizeof name, "%s(%d):%d", NameOr(*t, "ETC Client"), t->port, t->driverId);
    KSSetThreadName(name);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(t->port));
    peer.sin_addr.s_addr = htonl(static_cast<uint32_t>(t->address[0]) << 24 | t->address[1] << 16 |
                                 t->address[2] << 8 | t->address[3]);
    if (KSConnect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        KSCloseSocket(s);
        return;
    }
    // State 2 is reached only after a successful connect; a failed one leaves state 1 until the
    // next cycle tries again.
    t->state = 2;
    // Blocks until the session ends and closes the socket in every case, so it must not be closed
    // again here.
    RunConnection(s, t->port, t->driverId, t->socketType, t);
    KSSleep(kStepMs);
}

// Accepts at most one connection per cycle and then closes the listening socket. The accepted
// session goes on in its own thread while TerminalTask waits and listens anew.
void RunServerCycle(EthernetTerminal* t, int s) {
    char name[40];
    std::snprintf(name, sizeof name, "%s(%d):%d", NameOr(*t, "ETC Server"), t->port, t->driverId);
    KSSetThreadName(name);
    int on = 1;
    // The listening socket is made anew every cycle; the previous one may still be in TIME_WAIT.
    KSSetSockOpt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(static_cast<uint16_t>(t->port));
    own.sin_addr.s_addr = htonl(INADDR_ANY);
    if (KSBind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || KSListen(s, 5) != 0) {
        KSCloseSocket(s);
        return;
    }
    t->state = 2;
    // The accept wait is cut into short slices so that a stop request is seen.
    int32_t deadline = KSGetTicks() + (t->acceptTimeout > 0 ? t->acceptTimeout : 0);
    for (;;) {
        if (t->stopRequest.load() || KSIsShuttingDown())
            break;
        // With a time-out of 500 ms the waits are about 200, 200 and 100 ms, followed by a last
        // poll with 0. A time-out of 0 or less polls just once.
        int32_t left = deadline - KSGetTicks();
        if (left < 0)
            left = 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait;
        KSMsToTimeval(left < 200 ? left : 200, &wait);
        int r = KSSelect(s + 1, &readable, nullptr, nullptr, &wait);
        if (r < 0)
            break;
        if (r > 0) {
            int connection = KSAccept(s, nullptr, nullptr);
            if (connection >= 0) {
                auto* start =
                    new (std::nothrow) ServerSessionStart{connection, t->port, t->driverId, t->socketType};
                // Once the thread exists it owns both the block and the connection; only when
                // allocation or creation fails are they released here.
                if (!start || KSCreateThread(ServerSessionTask, start, kSessionStack, kSessionPriority) < 0) {
                    delete start;
                    KSCloseSocket(connection);
                }
            }
            break;
        }
        // Tested after the select, so a connection that is pending when the time runs out is still
        // accepted.
        if (left == 0)
            break;
    }
    KSCloseSocket(s);
}

// The state is 1 while waiting or setting up, 2 while connected or listening, and 0 once the task
// has ended. The wait stands at the head of the loop, so failures of the socket, its options, the
// connect or the bind are retried about once a second, not in a tight loop.
int TerminalTask(void* argument) {
    EthernetTerminal* t = static_cast<EthernetTerminal*>(argument);
    KSSetThreadName(t->name.IsEmpty() ? "ETC Term (Non-Init)" : static_cast<const char*>(t->name));
    t->running = true;
    while (!t->stopRequest.load() && !KSIsShuttingDown()) {
        t->state = 1;
        if (!SleepUnlessStopped(t, kCycleSleepMs))
            break;
        int s = KSSocket(AF_INET, t->socketType);
        if (s < 0)
            continue;
        if (!ConfigureSocket(t, s)) {
            KSCloseSocket(s);
            continue;
        }
        t->socket = s;
        if (t->type == ENET_TERM_CLIENT) {
            RunClientCycle(t, s);
        } else if (t->type == ENET_TERM_SERVER) {
            RunServerCycle(t, s);
        } else {
            // A terminal of neither type opens nothing, but its task stays alive and looks at the
            // type again in the next cycle.
            KSSetThreadName(NameOr(*t, "ETC Term"));
            KSCloseSocket(s);
        }
        t->socket = -1;
    }
    t->running = false;
    t->state = 0; // the last touch: a deletion waits for it
    return 0;
}

bool ReadAddress(CZorIStream& in, uint8_t address[4]) {
    for (int i = 0; i < 4; ++i)
        if (in.ReadUChar(&address[i]) != 0)
            return false;
    return true;
}

// Reports success whatever was read. In ReadAllFields a stream that has run out is noticed at the
// type field that follows.
bool ReadName(CZorIStream& in, CZORString& name) {
    name = ReadQuotedString(in, kMaxNameChars + 1);
    return true;
}

bool ReadU32(CZorIStream& in, int32_t& value) {
    uint32_t v = 0;
    if (in.ReadUInt(&v) != 0)
        return false;
    // Values above 0x7FFFFFFF turn negative, so 0xFFFFFFFF becomes -1; the writers cast back to
    // the same 32 bits.
    value = static_cast<int32_t>(v);
    return true;
}

// The whole settings record of tag 10009 into t; false when the stream ran out.
bool ReadAllFields(CZorIStream& in, EthernetTerminal& t) {
    CZORString name;
    uint16_t type = 0;
    int32_t driver = 0, port = 0, socketType = 0, send = 0, receive = 0, accept = 0, priority = 0;
    uint8_t address[4];
    uint16_t lingerOn = 0, lingerTime = 0;
    bool keepAlive = false, noDelay = false, autoStart = false;
    ReadName(in, name);
    // The order of the reads is the record layout and must match the ENET_TAG_ALL case of
    // WriteEthernetTerminalRecord. Everything goes into locals first, so t stays unchanged if a
    // read fails.
    if (in.ReadUShort(&type) != 0 || !ReadU32(in, driver) || !ReadAddress(in, address) ||
        !ReadU32(in, port) || !ReadU32(in, socketType) || in.ReadUShort(&lingerOn) != 0 ||
        in.ReadUShort(&lingerTime) != 0 || in.ReadBool(&keepAlive) != 0 || in.ReadBool(&noDelay) != 0 ||
        !ReadU32(in, send) || !ReadU32(in, receive) || !ReadU32(in, accept) || in.ReadBool(&autoStart) != 0 ||
        !ReadU32(in, priority))
        return false;
    t.name = name;
    t.type = type;
    t.driverId = driver;
    for (int i = 0; i < 4; ++i)
        t.address[i] = address[i];
    t.port = port;
    t.socketType = socketType;
    t.lingerOn = lingerOn;
    t.lingerTime = lingerTime;
    t.keepAlive = keepAlive;
    t.noDelay = noDelay;
    t.sendTimeout = send;
    t.receiveTimeout = receive;
    t.acceptTimeout = accept;
    t.autoStart = autoStart;
    t.priority = priority;
    return true;
}

// Stops the terminal, waits for its task to end and removes it; false when it would not stop.
bool DeleteTerminal(EthernetTerminal* t) {
    EnableEthernetTerminal(t, false);
    // The task uses t until it sets the state to 0, so the object may be freed only after that.
    // The caller keeps the manager lock during the whole wait, and other commands may time out on
    // it meanwhile. On a time-out the terminal stays in the list, disabled.
    for (int waited = 0; t->state.load() != 0 || t->running.load(); waited += 25) {
        if (waited >= kDeleteWaitMs)
            return false;
        KSSleep(25);
    }
    for (auto it = g_terminals.begin(); it != g_terminals.end(); ++it) {
        if (it->get() == t) {
            // This frees the terminal; t is invalid from here on.
            g_terminals.erase(it);
            break;
        }
    }
    return true;
}

// Takes the manager lock that SaveEthernetTerminals expects its caller to hold. If the lock is not
// obtained in time, nothing is written and 1 is returned.
int SaveHook() {
    ManagerGuard guard;
    if (!guard.held)
        return 1;
    return SaveEthernetTerminals() ? 0 : 1;
}

// Performs a complete save and reports whether it worked; g_changed is not consulted.
bool SaveCheck() {
    return SaveHook() == 0;
}

// Replies go to the peer port if the session has one, otherwise to its own port.
CPort* ReplyPort(TMState* s) {
    return s->peer ? s->peer : s->port;
}

void SettingsChanged(TMState* s) {
    s->settingsChanged = 1;
    g_changed = true;
}

int CommandCreate(TMState* s) {
    uint16_t id = StreamReadUShort(s->request);
    // An id with bit 15 set asks for a free number, and the reply tells the caller which one it
    // got. An id already in use is answered with the existing terminal.
    EthernetTerminal* t = FindOrCreateEthernetTerminal(id);
    if (!t)
        return 1;
    SettingsChanged(s);
    StreamWriteShort(s->reply, static_cast<int16_t>(t->id));
    MsgStreamSendReply(s->reply, ReplyPort(s), kReplyTimeoutMs);
    return 0;
}

int CommandDelete(TMState* s) {
    uint16_t id = StreamReadUShort(s->request);
    EthernetTerminal* t = FindEthernetTerminal(id);
    // Unlike the tagged delete record, this command does not stop a running terminal; the caller
    // has to stop it first.
    if (!t || t->running.load() || t->state.load() != 0)
        return 1;
    SettingsChanged(s);
    return DeleteTerminal(t) ? 0 : 1;
}

int CommandParameters(TMState* s) {
    CZorIStream& in = *s->request;
    uint16_t id = StreamReadUShort(s->request);
    // The whole request is read into a temporary before the terminal is looked up or created. This
    // form carries no socket type, so an existing terminal keeps its own and a new one keeps its
    // default.
    EthernetTerminal values;
    values.name = ReadQuotedString(in, kMaxNameChars + 1);
    values.type = StreamReadUShort(s->request);
    values.driverId = static_cast<int32_t>(StreamReadUInt(s->request));
    for (auto& b : values.address)
        b = StreamReadUChar(s->request);
    values.port = static_cast<int32_t>(StreamReadUInt(s->request));
    values.lingerOn = StreamReadUShort(s->request);
    values.lingerTime = StreamReadUShort(s->request);
    values.keepAlive = StreamReadUChar(s->request) != 0;
    values.noDelay = StreamReadUChar(s->request) != 0;
    values.sendTimeout = static_cast<int32_t>(StreamReadUInt(s->request));
    values.receiveTimeout = static_cast<int32_t>(StreamReadUInt(s->request));
    values.acceptTimeout = static_cast<int32_t>(StreamReadUInt(s->request));
    values.autoStart = StreamReadUChar(s->request) != 0;
    values.priority = static_cast<int32_t>(StreamReadUInt(s->request));
    EthernetTerminal* t = FindOrCreateEthernetTerminal(id);
    if (!t)
        return 1;
    t->name = values.name;
    // A running task reads these fields as it goes, so a new port or address takes effect in its
    // next cycle and does not disturb the current session.
    t->type = values.type;
    t->driverId = values.driverId;
    for (int i = 0; i < 4; ++i)
        t->address[i] = values.address[i];
    t->port = values.port;
    t->lingerOn = values.lingerOn;
    t->lingerTime = values.lingerTime;
    t->keepAlive = values.keepAlive;
    t->noDelay = values.noDelay;
    t->sendTimeout = values.sendTimeout;
    t->receiveTimeout = values.receiveTimeout;
    t->acceptTimeout = values.acceptTimeout;
    t->autoStart = values.autoStart;
    t->priority = values.priority;
    SettingsChanged(s);
    return 0;
}

int CommandQuery(TMState* s) {
    // Sends a separate reply for each terminal and stops at the first failed send, yet still
    // returns 0. An empty list sends nothing here.
    CMsgStream* out = s->reply;
    for (const auto& p : g_terminals) {
        const EthernetTerminal& t = *p;
        StreamWriteShort(out, static_cast<int16_t>(t.id));
        StreamWriteUChar(out, t.state.load());
        StreamWriteString(out, QuoteString(t.name));
        StreamWriteUShort(out, t.type);
        StreamWriteUInt(out, static_cast<uint32_t>(t.driverId));
        for (uint8_t b : t.address)
            StreamWriteUChar(out, b);
        StreamWriteUInt(out, static_cast<uint32_t>(t.port));
        StreamWriteUShort(out, t.lingerOn);
        StreamWriteUShort(out, t.lingerTime);
        StreamWriteUChar(out, t.keepAlive);
        StreamWriteUChar(out, t.noDelay);
        StreamWriteUInt(out, static_cast<uint32_t>(t.sendTimeout));
        StreamWriteUInt(out, static_cast<uint32_t>(t.receiveTimeout));
        StreamWriteUInt(out, static_cast<uint32_t>(t.acceptTimeout));
        StreamWriteUChar(out, t.autoStart);
        StreamWriteUInt(out, static_cast<uint32_t>(t.priority));
        StreamWriteUChar(out, t.enable);
        if (MsgStreamSendReply(out, ReplyPort(s), kReplyTimeoutMs) < 0)
            break;
    }
    return 0;
}

int CommandTagged(TMState* s) {
    CZorIStream& in = *s->request;
    // A record starts with a 2-byte tag and a 2-byte id, hence the minimum of 4. An end tag
    // standing alone as the last 2 bytes stops the loop through this test. If a record fails,
    // those applied before it remain in force.
    while (MsgStreamAvailable(s->request) >= 4) {
        uint16_t tag = StreamReadUShort(s->request);
        if (tag == ENET_TAG_END)
            break;
        uint16_t id = StreamReadUShort(s->request);
        if (ApplyEthernetTerminalRecord(in, tag, id) != 0)
            return 1;
        SettingsChanged(s);
    }
    return 0;
}

int CommandStateQuery(TMState* s) {
    for (const auto& p : g_terminals) {
        uint8_t state = p->state.load();
        // State 3, stopping, exists only in this reply: a task asked to stop keeps its own state
        // of 1 or 2 until it ends.
        if (p->stopRequest.load() && state != 0)
            state = 3;
        StreamWriteShort(s->reply, static_cast<int16_t>(p->id));
        StreamWriteUChar(s->reply, state);
        if (MsgStreamSendReply(s->reply, ReplyPort(s), kReplyTimeoutMs) < 0)
            break;
    }
    return 0;
}

int CommandStart(TMState* s) {
    uint16_t id = StreamReadUShort(s->request);
    // Only the value 1 starts; any other value is a stop.
    bool start = StreamReadUChar(s->request) == 1;
    EthernetTerminal* t = FindEthernetTerminal(id);
    if (!t)
        return 1;
    // Taken before the call, because a stopped task may have reached state 0 by the time the
    // result is worked out.
    bool wasRunning = t->running.load() || t->state.load() != 0;
    EnableEthernetTerminal(t, start);
    // Accepted: a start that started the task, or a stop that reached a running one.
    return start ? (t->state.load() != 0 || wasRunning ? 0 : 1) : (wasRunning ? 0 : 1);
}

int CommandTaggedQuery(TMState* s) {
    uint16_t tag = ENET_TAG_ALL;
    // A request without a tag gets complete records. They are collected in one reply, which is not
    // sent from here.
    if (MsgStreamAvailable(s->request) >= 2)
        tag = StreamReadUShort(s->request);
    for (const auto& p : g_terminals)
        WriteEthernetTerminalRecord(*s->reply, tag, *p);
    return 0;
}

} // namespace

// The manager lock must be held for the search and for as long as the result is used, since a
// deletion frees the object.
EthernetTerminal* FindEthernetTerminal(uint16_t id) {
    for (auto& p : g_terminals)
        if (p->id == id)
            return p.get();
    return nullptr;
}

EthernetTerminal* FindOrCreateEthernetTerminal(uint16_t id) {
    if (id & 0x8000) {
        // Skips numbers in use and those with bit 15 set, which would again mean "choose one". The
        // first number given out is 1 unless that is taken; after 0x7FFF the counter runs through
        // the upper half and wraps to 0.
        do {
            ++g_nextId;
        } while (FindEthernetTerminal(g_nextId) || (g_nextId & 0x8000));
        id = g_nextId;
    } else if (EthernetTerminal* existing = FindEthernetTerminal(id)) {
        return existing;
    }
    std::unique_ptr<EthernetTerminal> t(new (std::nothrow) EthernetTerminal());
    if (!t)
        return nullptr;
    t->id = id;
    // Gives each new terminal a port of its own by default: id 3 gets the base plus 3.
    t->port = ENET_TERM_DEFAULT_PORT_BASE + id;
    g_terminals.push_back(std::move(t));
    return g_terminals.back().get();
}

// Returns true only when a running terminal was told to stop. A start returns false whether it
// worked or not, so callers that need to know look at the state, as CommandStart does.
bool EnableEthernetTerminal(EthernetTerminal* t, bool enable) {
    if (!t)
        return false;
    t->enable = enable;
    if (t->running.load() || t->state.load() != 0) {
        if (!enable) {
            // RunConnection clears clientSession under this lock before it frees the session, so
            // the pointer cannot go stale between the test and the write.
            KSLock();
            if (t->clientSession)
                t->clientSession->runState = TM_END;
            KSUnlock();
            // Ending the session is not enough: without this request the task would begin another
            // cycle and connect again.
            t->stopRequest = true;
            return true;
        }
        return false;
    }
    if (enable) {
        t->stopRequest = false;
        // Set before the thread is created, so that a second call sees the terminal as started
        // even before the task has set running. It goes back to 0 if creation fails.
        t->state = 1;
        uint32_t stack = t->stackSize > 0 ? static_cast<uint32_t>(t->stackSize) : 8000u;
        if (KSCreateThread(TerminalTask, t, stack, t->priority) < 0)
            t->state = 0;
    }
    return false;
}

// Returns 0 when applied, 1 for an unknown tag or values that cannot be read, and 2 when the
// terminal is missing, exists already, or could not be made or deleted. The first switch handles
// the tags without values; the others are read in a second switch and stored in a third.
int ApplyEthernetTerminalRecord(CZorIStream& in, uint16_t tag, uint16_t id) {
    if (tag < ENET_TAG_CREATE || tag >= ENET_TAG_CREATE + 50)
        return 1;
    switch (tag) {
    case ENET_TAG_CREATE:
        // Creating an id that exists is an error here, unlike CommandCreate, which returns the
        // existing terminal.
        if (FindEthernetTerminal(id))
            return 2;
        return FindOrCreateEthernetTerminal(id) ? 0 : 2;
    case ENET_TAG_DELETE: {
        EthernetTerminal* t = FindEthernetTerminal(id);
        return t && DeleteTerminal(t) ? 0 : 2;
    }
    case ENET_TAG_START:
    case ENET_TAG_STOP: {
        EthernetTerminal* t = FindEthernetTerminal(id);
        if (!t)
            return 2;
        EnableEthernetTerminal(t, tag == ENET_TAG_START);
        return 0;
    }
    default:
        break;
    }
    if (tag > ENET_TAG_PRIORITY || (tag > ENET_TAG_STOP && tag < ENET_TAG_ALL))
        return 1;
    // Read the values first, so that a cut-short record creates nothing.
    EthernetTerminal v;
    bool ok = true;
    switch (tag) {
    case ENET_TAG_ALL:
        ok = ReadAllFields(in, v);
        break;
    case ENET_TAG_NAME:
        ok = ReadName(in, v.name);
        break;
    case ENET_TAG_TYPE:
        ok = in.ReadUShort(&v.type) == 0;
        break;
    case ENET_TAG_DRIVER:
        ok = ReadU32(in, v.driverId);
        break;
    case ENET_TAG_ADDRESS:
        ok = ReadAddress(in, v.address);
        break;
    case ENET_TAG_PORT:
        ok = ReadU32(in, v.port);
        break;
    case ENET_TAG_SOCKET_TYPE:
        ok = ReadU32(in, v.socketType);
        break;
    case ENET_TAG_LINGER:
        ok = in.ReadUShort(&v.lingerOn) == 0 && in.ReadUShort(&v.lingerTime) == 0;
        break;
    case ENET_TAG_KEEP_ALIVE:
        ok = in.ReadBool(&v.keepAlive) == 0;
        break;
    case ENET_TAG_NO_DELAY:
        ok = in.ReadBool(&v.noDelay) == 0;
        break;
    case ENET_TAG_SEND_TIMEOUT:
        ok = ReadU32(in, v.sendTimeout);
        break;
    case ENET_TAG_RECEIVE_TIMEOUT:
        ok = ReadU32(in, v.receiveTimeout);
        break;
    case ENET_TAG_ACCEPT_TIMEOUT:
        ok = ReadU32(in, v.acceptTimeout);
        break;
    case ENET_TAG_AUTO_START:
        ok = in.ReadBool(&v.autoStart) == 0;
        break;
    case ENET_TAG_PRIORITY:
        ok = ReadU32(in, v.priority);
        break;
    default:
        return 1;
    }
    if (!ok)
        return 1;
    // Clearing bit 15 means that a settings record never asks for a free number: 0x8005 addresses
    // terminal 5. That terminal is created if it does not exist, so a saved file needs no create
    // records.
    EthernetTerminal* t = FindOrCreateEthernetTerminal(id & 0x7FFF);
    if (!t)
        return 2;
    switch (tag) {
    case ENET_TAG_ALL:
        t->name = v.name;
        t->type = v.type;
        t->driverId = v.driverId;
        for (int i = 0; i < 4; ++i)
            t->address[i] = v.address[i];
        t->port = v.port;
        t->socketType = v.socketType;
        t->lingerOn = v.lingerOn;
        t->lingerTime = v.lingerTime;
        t->keepAlive = v.keepAlive;
        t->noDelay = v.noDelay;
        t->sendTimeout = v.sendTimeout;
        t->receiveTimeout = v.receiveTimeout;
        t->acceptTimeout = v.acceptTimeout;
        t->autoStart = v.autoStart;
        t->priority = v.priority;
        break;
    case ENET_TAG_NAME:
        t->name = v.name;
        break;
    case ENET_TAG_TYPE:
        t->type = v.type;
        break;
    case ENET_TAG_DRIVER:
        t->driverId = v.driverId;
        break;
    case ENET_TAG_ADDRESS:
        for (int i = 0; i < 4; ++i)
            t->address[i] = v.address[i];
        break;
    case ENET_TAG_PORT:
        t->port = v.port;
        break;
    case ENET_TAG_SOCKET_TYPE:
        t->socketType = v.socketType;
        break;
    case ENET_TAG_LINGER:
        t->lingerOn = v.lingerOn;
        t->lingerTime = v.lingerTime;
        break;
    case ENET_TAG_KEEP_ALIVE:
        t->keepAlive = v.keepAlive;
        break;
    case ENET_TAG_NO_DELAY:
        t->noDelay = v.noDelay;
        break;
    case ENET_TAG_SEND_TIMEOUT:
        t->sendTimeout = v.sendTimeout;
        break;
    case ENET_TAG_RECEIVE_TIMEOUT:
        t->receiveTimeout = v.receiveTimeout;
        break;
    case ENET_TAG_ACCEPT_TIMEOUT:
        t->acceptTimeout = v.acceptTimeout;
        break;
    case ENET_TAG_AUTO_START:
        t->autoStart = v.autoStart;
        break;
    case ENET_TAG_PRIORITY:
        t->priority = v.priority;
        break;
    default:
        break;
    }
    return 0;
}

// Writes the tag and id followed by the values in the order ApplyEthernetTerminalRecord reads
// them; both must change together. An unknown tag leaves just the 4-byte head.
void WriteEthernetTerminalRecord(CZorOStream& out, uint16_t tag, const EthernetTerminal& t) {
    out.WriteUShort(tag);
    out.WriteUShort(t.id);
    switch (tag) {
    case ENET_TAG_ALL:
        out.WriteString(QuoteString(t.name));
        out.WriteUShort(t.type);
        out.WriteUInt(static_cast<uint32_t>(t.driverId));
        for (uint8_t b : t.address)
            out.WriteUChar(b);
        out.WriteUInt(static_cast<uint32_t>(t.port));
        out.WriteUInt(static_cast<uint32_t>(t.socketType));
        out.WriteUShort(t.lingerOn);
        out.WriteUShort(t.lingerTime);
        out.WriteBool(t.keepAlive);
        out.WriteBool(t.noDelay);
        out.WriteUInt(static_cast<uint32_t>(t.sendTimeout));
        out.WriteUInt(static_cast<uint32_t>(t.receiveTimeout));
        out.WriteUInt(static_cast<uint32_t>(t.acceptTimeout));
        out.WriteBool(t.autoStart);
        out.WriteUInt(static_cast<uint32_t>(t.priority));
        break;
    case ENET_TAG_NAME:
        out.WriteString(QuoteString(t.name));
        break;
    case ENET_TAG_TYPE:
        out.WriteUShort(t.type);
        break;
    case ENET_TAG_DRIVER:
        out.WriteUInt(static_cast<uint32_t>(t.driverId));
        break;
    case ENET_TAG_ADDRESS:
        for (uint8_t b : t.address)
            out.WriteUChar(b);
        break;
    case ENET_TAG_PORT:
        out.WriteUInt(static_cast<uint32_t>(t.port));
        break;
    case ENET_TAG_SOCKET_TYPE:
        out.WriteUInt(static_cast<uint32_t>(t.socketType));
        break;
    case ENET_TAG_LINGER:
        out.WriteUShort(t.lingerOn);
        out.WriteUShort(t.lingerTime);
        break;
    case ENET_TAG_KEEP_ALIVE:
        out.WriteBool(t.keepAlive);
        break;
    case ENET_TAG_NO_DELAY:
        out.WriteBool(t.noDelay);
        break;
    case ENET_TAG_SEND_TIMEOUT:
        out.WriteUInt(static_cast<uint32_t>(t.sendTimeout));
        break;
    case ENET_TAG_RECEIVE_TIMEOUT:
        out.WriteUInt(static_cast<uint32_t>(t.receiveTimeout));
        break;
    case ENET_TAG_ACCEPT_TIMEOUT:
        out.WriteUInt(static_cast<uint32_t>(t.acceptTimeout));
        break;
    case ENET_TAG_AUTO_START:
        out.WriteBool(t.autoStart);
        break;
    case ENET_TAG_PRIORITY:
        out.WriteUInt(static_cast<uint32_t>(t.priority));
        break;
    // Can be queried but not set: ApplyEthernetTerminalRecord refuses this tag.
    case ENET_TAG_STATE:
        out.WriteUChar(t.state.load());
        break;
    default:
        break;
    }
}

bool LoadEthernetTerminals() {
    CParamFileStream file;
    if (file.Open(kSettingsFile, CParamFileStream::Reading) != 0)
        return false;
    uint32_t stamp = 0;
    // A file with another stamp is not parsed at all. The result tells only whether the stamp was
    // right: a bad or cut-short record ends the loop, but the terminals read before it stay.
    bool ok = file.ReadUInt(&stamp) == 0 && stamp == ENET_TERM_FILE_STAMP;
    if (ok) {
        for (;;) {
            uint16_t tag = 0, id = 0;
            if (file.ReadUShort(&tag) != 0 || tag == ENET_TAG_END || file.ReadUShort(&id) != 0)
                break;
            if (ApplyEthernetTerminalRecord(file, tag, id) != 0)
                break;
        }
    }
    file.Close();
    g_changed = false;
    return ok;
}

bool SaveEthernetTerminals() {
    CParamFileStream file;
    if (file.Open(kSettingsFile, CParamFileStream::Writing) != 0)
        return false;
    file.WriteUInt(ENET_TERM_FILE_STAMP);
    // No end tag is written; the loader stops when it can read no further tag. The enable flag is
    // not stored, so after a restart autoStart decides what runs.
    for (const auto& p : g_terminals)
        WriteEthernetTerminalRecord(file, ENET_TAG_ALL, *p);
    int error = file.GetError();
    // Close stands first so that it runs even after a write error. g_changed stays set unless both
    // steps succeeded.
    bool written = file.Close() == 0 && error == 0;
    if (written)
        g_changed = false;
    return written;
}

void RunEthernetTerminalConnection(int socket, int port, int driverId, int socketType,
                                   EthernetChannelFactory makeChannel) {
    // Runs the session on the calling thread and returns when it has ended; the socket is closed
    // in every case. With no client given it counts as a server session and may displace an idle
    // one.
    RunConnection(socket, port, driverId, socketType, nullptr, makeChannel);
}

void InitEthernetTerminals() {
    ManagerLock();
    RegisterSaveHook(SaveHook);
    RegisterSaveCheck(SaveCheck);
    // Held while loading and starting, as the terminal list requires.
    ManagerGuard guard;
    LoadEthernetTerminals();
    for (auto& p : g_terminals)
        if (p->autoStart)
            EnableEthernetTerminal(p.get(), true);
}

int EthernetTerminalCommand(TMState* s) {
    if (!s || !s->request || !s->reply)
        return 1;
    // Held for the whole command, so the handlers and the terminals they look up need no further
    // locking of the list. Result 2 stands for a busy lock as well as for missing rights.
    ManagerGuard guard;
    if (!guard.held)
        return 2;
    int letter = StreamReadByte(s->request);
    // Rights are checked before a handler reads its arguments. The query letters Q, q and t need
    // none. Case matters: s starts or stops a terminal, S saves the settings.
    switch (letter) {
    case 'A':
    case 'D':
    case 'P':
    case 's':
    case 'T': // creates, deletes, starts and stops terminals like the letters above
        if (!HasAccessRights(s, RIGHT_ENET_TERM_EDIT))
            return 2;
        break;
    case 'S':
        if (!HasAccessRights(s, RIGHT_ENET_TERM_SAVE))
            return 2;
        break;
    default:
        break;
    }
    switch (letter) {
    case 'A':
        return CommandCreate(s);
    case 'D':
        return CommandDelete(s);
    case 'P':
        return CommandParameters(s);
    case 'Q':
        return CommandQuery(s);
    case 'S':
        // Called directly and not through SaveHook, because the manager lock is already held here.
        return SaveEthernetTerminals() ? 0 : 1;
    case 'T':
        return CommandTagged(s);
    case 'q':
        return CommandStateQuery(s);
    case 's':
        return CommandStart(s);
    case 't':
        return CommandTaggedQuery(s);
    default:
        return 1;
    }
}

/*
 * Spreads script debug text to every attached listener and serves a small console command group on
 * a terminal session. Post puts a message into each listener's ring and signals that listener's
 * event counter; Listen drains its own ring from the session's side and sends the entries to the
 * client as records. The listener list and the rings are shared and change under the global lock,
 * while sending is done outside it, so a slow client does not hold up a printing script. Texts are
 * reference counted: a filled ring slot holds one reference, which passes to whoever takes the
 * entry.
 */
#include "script/console/script_console.h"

#include "comms/terminal/system_terminal.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/stream/quoted_string.h"
#include "inspection/sensor/sensor.h"
#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"
#include "script/vm/native_registry.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Bounds how long an idle listen loop goes without looking at its client and channel.
constexpr int kWaitSliceMs = 100;
// Caps one burst, so that a script printing without pause cannot keep the loop from seeing "#J-"
// or a lost connection.
constexpr int kRecordsPerPass = 100;
constexpr int kSendTimeoutMs = 10000;
constexpr int kMaxClientText = 20;

struct DebugEntry {
    jString* text = nullptr; // one reference while held
    int32_t tick = 0;
    int32_t sourceId = 0;
    uint32_t sourceKind = 0;
};

} // namespace

// The ring has SCRIPT_DEBUG_RING entries from attach to detach. read and write are equal both when
// it is empty and when it is full, so count alone tells the two apart.
struct ScriptDebugListener {
    ScriptDebugListener* next = nullptr;
    std::vector<DebugEntry> ring;
    int count = 0;
    int write = 0;
    int read = 0;
    int32_t events = -1;
};

namespace {

using DebugListener = ScriptDebugListener;

// Changed, and every ring, under the global lock.
DebugListener* g_listeners = nullptr;

// The tick is read once, before the lock, so every listener sees the same time for a message. The
// caller keeps its own reference; each ring that accepts the text adds another.
void Post(jString* text, int32_t sourceId, uint32_t sourceKind) {
    const int32_t tick = KSGetTicks();
    CGlobalLockGuard lock;
    for (DebugListener* l = g_listeners; l; l = l->next) {
        if (l->count >= SCRIPT_DEBUG_RING)
            continue; // full: this listener loses the message, the script goes on
        DebugEntry& e = l->ring[static_cast<size_t>(l->write)];
        jObject::Release(e.text);
        jObject::AddRef(text);
        e = DebugEntry{text, tick, sourceId, sourceKind};
        l->count++;
        // Wraps at the end of the ring: with 500 entries, index 499 is followed by 0.
        l->write = (l->write + 1) % SCRIPT_DEBUG_RING;
        KSSignalEventCounter(l->events);
    }
}

// Walks the links rather than the nodes, so the head needs no case of its own. Once this returns,
// Post can no longer reach the listener.
void Unlink(DebugListener* listener) {
    CGlobalLockGuard lock;
    for (DebugListener** link = &g_listeners; *link; link = &(*link)->next)
        if (*link == listener) {
            *link = listener->next;
            break;
        }
}

// Takes the oldest entry; false when the ring is empty.
bool TakeOldest(DebugListener* l, DebugEntry* out) {
    CGlobalLockGuard lock;
    if (l->count == 0)
        return false;
    DebugEntry& e = l->ring[static_cast<size_t>(l->read)];
    *out = e;
    e.text = nullptr; // the reference moves to the caller
    l->read = (l->read + 1) % SCRIPT_DEBUG_RING;
    l->count--;
    return true;
}

int RingCount(DebugListener* l) {
    CGlobalLockGuard lock;
    return l->count;
}

// Replies go to the peer port when the session has one, while client input is still read from the
// session's own port.
CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

// One record is one message: tick, source id, source kind, text, zero byte. The caller still owns
// the entry's reference afterwards.
void SendRecord(TMState* session, const DebugEntry& e) {
    CMsgStream* out = session->reply;
    MsgStreamReset(out);
    StreamWriteUInt(out, static_cast<uint32_t>(e.tick));
    StreamWriteInt(out, e.sourceId);
    StreamWriteUInt(out, e.sourceKind);
    // The text up to its first zero byte, then the terminating zero.
    StreamWriteString(out, e.text ? static_cast<const char*>(e.text->m_text) : "NULL");
    StreamWriteUChar(out, 0);
    MsgStreamSendReply(out, ReplyPort(session), kSendTimeoutMs);
}

// A client message without waiting: true when it is "#J-".
bool ClientEnds(TMState* session) {
    CMsgStream* in = session->request;
    // An unfinished message stays in the request stream, which is not reset on this path; any
    // other failure discards the input and clears the port's status.
    const int r = MsgStreamReceive(in, session->port, 0);
    if (r == MSG_RECV_INCOMPLETE)
        return false;
    if (r != 0) {
        MsgStreamReset(in);
        PortResetStatus(session->port);
        return false;
    }
    char text[kMaxClientText + 1] = {};
    // The whole text before the carriage return must match, so "#J-" with something after it does
    // not end listening.
    in->ReadUntilChar(text, sizeof text, '\r');
    MsgStreamReset(in);
    return std::strcmp(text, "#J-") == 0;
}

// The same tests the terminal applies to its own session.
bool ChannelGone(TMState* session) {
    if (KSIsShuttingDown() || !PortIsConnected(session->port))
        return true;
    // A network session is judged by its connection alone; the port status and session number
    // tests below are for the other sessions.
    if (session->networkSession)
        return false;
    return PortGetStatus(session->port) == -100 ||
           PortGetSessionNumber(session->port) != static_cast<int>(session->portIndex);
}

int Listen(TMState* session) {
    DebugListener* listener = AttachScriptDebugListener();
    if (!listener)
        return TERM_STATUS_DONE;
    PortFlushInput(session->port);
    MsgStreamReset(session->request);
    int32_t seen = 0;
    KSWaitEventCounter(listener->events, seen, 0); // takes the current count
    // The ring is checked before the counter because a capped pass can leave entries whose signals
    // are already used up. With 250 waiting, passes send 100, 100 and 50, and the last two start
    // without any new signal.
    while (session->runState.load() == TM_RUNNING) {
        // An empty ring waits for a message a while; without one the client is looked at.
        const bool pending =
            RingCount(listener) > 0 || KSWaitEventCounter(listener->events, seen, kWaitSliceMs) == 0;
        if (pending) {
            DebugEntry e;
            // The cap is tested before TakeOldest, so no entry is taken that would then go unsent.
            for (int n = 0; n < kRecordsPerPass && TakeOldest(listener, &e); ++n) {
                SendRecord(session, e);
                jObject::Release(e.text);
            }
        }
        if (ClientEnds(session))
            break;
        if (ChannelGone(session)) {
            // A lost channel ends the whole session, whereas "#J-" only leaves this loop and the
            // session goes on.
            session->runState = TM_END;
            break;
        }
    }
    // Every way out of the loop comes through here; entries still unread are dropped with the
    // ring.
    DetachScriptDebugListener(listener);
    return TERM_STATUS_DONE;
}

// Sends one reply message per registered method, the stream being reset before each.
int ListRegistry(TMState* session) {
    CMsgStream* out = session->reply;
    for (const CNativeMethod* m = FirstNativeMethod(); m; m = m->next) {
        MsgStreamReset(out);
        StreamWriteUInt(out, m->flags);
        StreamWriteUInt(out, m->kind);
        StreamWriteString(out, QuoteString(m->classDescriptor));
        StreamWriteString(out, QuoteString(m->memberName));
        StreamWriteString(out, QuoteString(m->signature));
        MsgStreamSendReply(out, ReplyPort(session), kSendTimeoutMs);
    }
    return TERM_STATUS_DONE;
}

// Pops the text argument of DebugPrint or Print; -21 for null.
int PopText(CJVMRunTime* run, jString** text) {
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;
    if (!f)
        return JVM_ERR_EMPTY;
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    // The popped reference is ours: it is released on a wrong type and handed to the caller on
    // success.
    if (!o->IsClass("LZOR/String;")) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *text = static_cast<jString*>(o);
    return 0;
}

} // namespace

// The ring gets its full size and the counter exists before the listener is linked, because Post
// may index and signal it as soon as the lock is released.
ScriptDebugListener* AttachScriptDebugListener() {
    auto* listener = new (std::nothrow) DebugListener();
    if (!listener)
        return nullptr;
    listener->ring.resize(SCRIPT_DEBUG_RING);
    listener->events = KSCreateEventCounter();
    if (listener->events < 0) {
        delete listener;
        return nullptr;
    }
    CGlobalLockGuard lock;
    listener->next = g_listeners;
    g_listeners = listener;
    return listener;
}

// Unlinking comes first: after it no Post can touch the ring, so the texts can be released without
// the lock. The caller must make sure nobody is still taking messages from this listener.
void DetachScriptDebugListener(ScriptDebugListener* listener) {
    if (!listener)
        return;
    Unlink(listener);
    for (DebugEntry& e : listener->ring)
        jObject::Release(e.text);
    KSDeleteEventCounter(static_cast<uint32_t>(listener->events));
    delete listener;
}

// Copies the text out and releases the entry's reference, so the message stays valid after the
// listener is detached.
bool TakeScriptDebugMessage(ScriptDebugListener* listener, ScriptDebugMessage* message) {
    DebugEntry e;
    if (!TakeOldest(listener, &e))
        return false;
    message->text = e.text ? e.text->m_text : CZORString("NULL");
    message->tick = e.tick;
    message->sourceId = e.sourceId;
    message->sourceKind = e.sourceKind;
    jObject::Release(e.text);
    return true;
}

// A null text is posted as an empty one, and the message is dropped when memory runs out. The
// reference made here is released at the end; the rings keep their own.
void PostScriptDebugMessage(const char* text, int32_t sourceId, uint32_t sourceKind) {
    jString* s = new (std::nothrow) jString(text ? text : "");
    if (!s)
        return;
    Post(s, sourceId, sourceKind);
    jObject::Release(s);
}

int ScriptDebugListenerCount() {
    CGlobalLockGuard lock;
    int n = 0;
    for (DebugListener* l = g_listeners; l; l = l->next)
        ++n;
    return n;
}

// A run that is neither a background one nor tied to a sensor posts with source id 0 and kind 0.
int NativeDebugPrint(CJVMRunTime* run) {
    jString* text = nullptr;
    if (int rc = PopText(run, &text); rc != 0)
        return rc;
    int32_t id = 0;
    uint32_t kind = 0;
    if (run->m_background) {
        id = run->m_scriptNumber;
        kind = 2;
    } else if (run->m_sensor) {
        // Keeps the low 16 bits as a signed number, so an id with all of them set is reported as
        // -1.
        id = static_cast<int16_t>(run->m_sensor->m_id);
    }
    Post(text, id, kind);
    jObject::Release(text);
    return 0;
}

// Without a background run that has a stream, the text is popped and dropped and the script goes
// on. The answer of Write is not passed on either: an output that refuses text, such as
// CGatheredScriptOutput, asks the run to stop by itself.
int NativePrint(CJVMRunTime* run) {
    jString* text = nullptr;
    if (int rc = PopText(run, &text); rc != 0)
        return rc;
    // The text's bytes alone: a zero byte after it would break the HTTP header or SOAP text it is part of.
    if (run->m_background && run->m_stream)
        run->m_stream->Write(static_cast<const char*>(text->m_text), text->m_text.GetLength());
    jObject::Release(text);
    return 0;
}

// The first byte of the request picks the command. '+' keeps the caller here until listening ends.
int ScriptConsoleCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return TERM_STATUS_BAD_REQUEST;
    switch (StreamReadByte(session->request)) {
    case '+':
        return Listen(session);
    case 'Q':
        return ListRegistry(session);
    case 'T':
        return TERM_STATUS_DONE;
    default:
        return TERM_STATUS_BAD_REQUEST;
    }
}

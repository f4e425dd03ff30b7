/*
 * Lets scripts use TCP and UDP sockets, with transfers and accepts waiting in short slices so that
 * a stop request is seen between them. A socket object starts empty; an init native then takes a
 * place under both descriptor bounds and opens the descriptor, and connect or accept marks it
 * connected. Sends and receives share the loop in Transfer, and CloseDescriptor gives a descriptor
 * and its place back. Socket failures are pushed to the script as negative ints, while wrong
 * operands are returned to the caller as error codes.
 */
#include "script/lib/socket_natives.h"

#include "foundation/net/ks_socket.h"
#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

namespace {

constexpr int kSliceMs = 50;
constexpr int kAcceptSliceMs = 500;
// Answer to the script when the socket is in the wrong state or a system call failed. A failed
// bind answers -12, a failed listen -13 and a wait that ran out -14.
constexpr int kState = -11;

// Descriptors held by every script's sockets together.
std::atomic<int32_t> g_scriptSockets{0};

// A place for one more descriptor of self within the run's and the camera's bounds; false when
// either is used up.
bool TakePlace(CJVMRunTime* run, jSocket* self) {
    // The count is made with the run's first socket and held by shared pointer, so a socket that
    // outlives the run can still decrement it.
    if (!run->m_openSockets) {
        run->m_openSockets.reset(new (std::nothrow) std::atomic<int32_t>(0));
        if (!run->m_openSockets)
            return false;
    }
    // Adding first and undoing afterwards keeps threads that ask at once from passing the bound
    // together. fetch_add returns the old value: the 32nd socket reads 31 and passes, the 33rd
    // reads 32 and is undone.
    if (run->m_openSockets->fetch_add(1) >= kMaxSocketsPerScript) {
        run->m_openSockets->fetch_sub(1);
        return false;
    }
    if (g_scriptSockets.fetch_add(1) >= kMaxScriptSockets) {
        g_scriptSockets.fetch_sub(1);
        run->m_openSockets->fetch_sub(1);
        return false;
    }
    self->m_place = run->m_openSockets;
    return true;
}

int PopSocket(CJVMFrame* f, jSocket** out) {
    return PopObjectOf(f, "LZOR/Socket;", out);
}

bool SetTimeoutOption(int s, int option, int ms) {
    timeval tv;
    KSMsToTimeval(ms, &tv);
    return KSSetSockOpt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Failure is not reported to the constructor's caller: m_descriptor stays negative, and a later
// connect, for one, answers kState.
void Create(CJVMRunTime* run, jSocket* self, bool datagram) {
    self->m_type = datagram ? 1 : 0;
    if (!TakePlace(run, self))
        return;
    self->m_descriptor = KSSocket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM);
    if (self->m_descriptor < 0) {
        self->CloseDescriptor();
        return;
    }
    // Blocking calls start with the 50 ms slice, so they return in time for Transfer to look for a
    // stop request.
    SetTimeoutOption(self->m_descriptor, SO_SNDTIMEO, kSliceMs);
    SetTimeoutOption(self->m_descriptor, SO_RCVTIMEO, kSliceMs);
    linger off{0, 0};
    KSSetSockOpt(self->m_descriptor, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

// The dotted address in network order, or false (the all-ones address is the parser's failure).
bool ParseAddress(const CZORString& text, uint32_t* out) {
    const in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE)
        return false;
    *out = a;
    return true;
}

sockaddr_in Address(uint32_t address, int32_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(port));
    return to;
}

// The slice loop of sends and receives over buffer[offset, offset + length).
int Transfer(CJVMRunTime* run, jSocket* self, jArray* buffer, int32_t offset, int32_t length, bool send,
             const sockaddr_in* to) {
    // A negative offset or length counts as 0, and the length is cut at the buffer's end: offset
    // 90 and length 50 in an array of 100 move at most 10 bytes. An empty array is refused with
    // kState, since even offset 0 is past its end.
    if (offset < 0)
        offset = 0;
    if (offset >= buffer->m_length)
        return kState;
    if (length < 0)
        length = 0;
    length = std::min(length, buffer->m_length - offset);
    const int32_t timeout = self->m_timeout[send ? 1 : 0];
    const int option = send ? SO_SNDTIMEO : SO_RCVTIMEO;
    const bool limited = timeout >= 0;
    int32_t remaining = 0;
    bool single = false;
    if (timeout >= 0 && timeout < kSliceMs) {
        // A wait shorter than a slice is a single attempt with exactly that time-out, so 30 ms
        // does not grow to 50.
        if (!SetTimeoutOption(self->m_descriptor, option, timeout))
            return kState;
        single = true;
    } else if (timeout >= kSliceMs) {
        SetTimeoutOption(self->m_descriptor, option, kSliceMs);
        remaining = timeout;
    }
    // A zero time-out option means "wait for ever" to the socket layer: a 0 ms attempt is one that
    // does not wait.
    const int flags = single && timeout == 0 ? MSG_DONTWAIT : 0;
    int32_t transferred = 0;
    int last = 0;
    // Partial transfers add up until length is reached. Only expired slices use up the time
    // allowed: with 120 ms, remaining goes 120, 70, 20, -30, so three silent slices end the call,
    // while calls that move data cost nothing.
    for (;;) {
        uint8_t* at = buffer->m_data + offset + transferred;
        const int missing = length - transferred;
        if (send) {
            if (self->m_type == 1 && to)
                last = KSSendTo(self->m_descriptor, at, missing, flags, reinterpret_cast<const sockaddr*>(to),
                                sizeof *to);
            else
                last = KSSend(self->m_descriptor, at, missing, flags);
        } else if (self->m_type == 1) {
            last = KSRecvFrom(self->m_descriptor, at, missing, flags, nullptr, nullptr);
        } else {
            last = KSRecv(self->m_descriptor, at, missing, flags);
        }
        // A result of 0 ends the loop as an error does; on a stream, receiving 0 means the peer
        // has closed.
        if (last > 0)
            transferred += last;
        else if (last == KS_SOCK_TIMEOUT)
            remaining -= kSliceMs;
        else
            break;
        if (transferred >= length)
            return transferred;
        if (single || run->StopRequested() || (limited && remaining <= 0))
            break;
    }
    // Bytes moved before the time-out are reported in preference to -14, so the script learns how
    // far it got.
    if (last == KS_SOCK_TIMEOUT)
        return transferred > 0 ? transferred : -14;
    if (last >= 0)
        return transferred;
    return kState;
}

// Pops (buffer[, offset, length]) and `this`, then transfers.
int TransferNative(CJVMRunTime* run, bool send, bool range, bool datagramOnly) {
    NATIVE_FRAME
    Popped popped;
    jArray* buffer = nullptr;
    int32_t offset = 0, length = -1;
    if (int rc = PopBufferArgs(f, range, popped, &buffer, &offset, &length); rc != 0)
        return rc;
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    popped.Keep(self);
    if (f->m_error != 0)
        return f->m_error;
    if (datagramOnly && self->m_type != 1)
        return f->PushInt(kState);
    return f->PushInt(Transfer(run, self, buffer, offset, length, send, nullptr));
}

} // namespace

jSocket::~jSocket() {
    CloseDescriptor();
}

// May be called in any state and repeatedly, as each half is skipped when it has nothing to give
// back. The place is returned even without a descriptor, which Create needs after a failed open.
// m_connected is left to the caller.
void jSocket::CloseDescriptor() {
    if (m_descriptor >= 0)
        KSCloseSocket(m_descriptor);
    m_descriptor = -1;
    if (m_place) {
        m_place->fetch_sub(1);
        m_place.reset();
        g_scriptSockets.fetch_sub(1);
    }
}

// Fields 0 to 2 are the time-outs in ms for receiving, sending and, in NativeSocketAccept, waiting
// for a client.
int jSocket::GetField(CJVMRunTime* run, int fieldIndex) {
    if (fieldIndex < 0 || fieldIndex > 2)
        return jObject::GetField(run, fieldIndex);
    return run->CurrentFrame()->PushInt(m_timeout[fieldIndex]);
}

int jSocket::PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) {
    if (fieldIndex < 0 || fieldIndex > 2)
        return jObject::PutField(run, fieldIndex, value);
    if (value.tag != JVM_TAG_INT32) {
        // The reference in a refused value is owned here and has to be released.
        if (value.tag == JVM_TAG_REFERENCE)
            jObject::Release(value.AsReference());
        return JVM_ERR_TYPE;
    }
    m_timeout[fieldIndex] = value.AsInt() < 0 ? -1 : value.AsInt();
    return 0;
}

// Refused outside background runs. The object pushed has no descriptor until an init native has
// run on it.
int NativeSocketNew(CJVMRunTime* run) {
    NATIVE_FRAME
    if (!run->m_background)
        return JVM_ERR_MISSING;
    jSocket* s = new (std::nothrow) jSocket();
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

namespace {

int InitSocket(CJVMRunTime* run, bool datagram) {
    NATIVE_FRAME
    if (datagram) {
        int32_t unused = 0;
        f->PopInt(&unused);
    }
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    // Create overwrites m_descriptor and m_place without closing anything, so it runs only when
    // the object could be marked as initialized.
    const int rc = self->MarkInitialized();
    if (rc == 0)
        Create(run, self, datagram);
    jObject::Release(self);
    return rc;
}

} // namespace

int NativeSocketInitStream(CJVMRunTime* run) {
    return InitSocket(run, false);
}

int NativeSocketInitDatagram(CJVMRunTime* run) {
    return InitSocket(run, true);
}

int NativeSocketConnect(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t port = 0;
    f->PopInt(&port);
    Popped popped;
    jString* host = nullptr;
    if (int rc = PopStringArg(f, &host); rc != 0)
        return rc;
    popped.Keep(host);
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    popped.Keep(self);
    // The result of PopInt was not tested above, so the frame's error is looked at before the
    // socket is touched.
    if (f->m_error != 0)
        return f->m_error;
    uint32_t address = 0;
    if (!ParseAddress(host->m_text, &address) || port < 0)
        return f->PushInt(JVM_ERR_NULL);
    if (self->m_connected)
        return f->PushInt(kState);
    self->m_remote = address;
    const sockaddr_in to = Address(address, port);
    if (self->m_descriptor < 0 ||
        KSConnect(self->m_descriptor, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // A failed connect uses the socket up: descriptor and place are gone, and another connect
        // on this object answers kState.
        self->CloseDescriptor();
        return f->PushInt(kState);
    }
    self->m_connected = 1;
    return f->PushInt(0);
}

int NativeSocketClose(CJVMRunTime* run) {
    NATIVE_FRAME
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    int answer = kState;
    // Only a connected socket is closed here; one that merely listens answers kState and keeps its
    // descriptor. Clearing the flag makes a second close answer kState too.
    if (self->m_connected) {
        self->CloseDescriptor();
        self->m_connected = 0;
        answer = 0;
    }
    jObject::Release(self);
    return f->PushInt(answer);
}

int NativeSocketBind(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t port = 0;
    f->PopInt(&port);
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    int answer = kState;
    if (!self->m_connected) {
        const sockaddr_in any = Address(htonl(INADDR_ANY), port);
        // The range is tested before KSBind is called. Port 0 passes and lets the system choose
        // one; a port out of range answers -12.
        answer = port >= 0 && port <= 0xFFFF &&
                         KSBind(self->m_descriptor, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0
                     ? 0
                     : -12;
    }
    jObject::Release(self);
    return f->PushInt(answer);
}

int NativeSocketListen(CJVMRunTime* run) {
    NATIVE_FRAME
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    int answer = kState;
    if (!self->m_connected)
        answer = KSListen(self->m_descriptor, 5) == 0 ? 0 : -13;
    jObject::Release(self);
    return f->PushInt(answer);
}

int NativeSocketAccept(CJVMRunTime* run) {
    NATIVE_FRAME
    Popped popped;
    jSocket* client = nullptr;
    if (int rc = PopSocket(f, &client); rc != 0)
        return rc;
    popped.Keep(client);
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    popped.Keep(self);
    if (self->m_connected || client->m_connected)
        return f->PushInt(kState);
    // The client's own descriptor goes first: TakePlace overwrites m_place, and the place held
    // until now would never be given back.
    client->CloseDescriptor();
    int32_t wait = self->m_timeout[2];
    const bool limited = wait >= 0;
    while (!run->StopRequested()) {
        // With 1200 ms the slices are 500, 500 and 200, then the answer is -14. With 0 ms there is
        // one poll, and a negative time-out sets no limit.
        const int slice = limited ? std::min(wait, kAcceptSliceMs) : kAcceptSliceMs;
        // FD_SET past FD_SETSIZE would write outside the set. The test also catches a socket
        // passed as its own client, which was closed just above.
        if (self->m_descriptor < 0 || self->m_descriptor >= FD_SETSIZE)
            return f->PushInt(kState);
        fd_set read;
        FD_ZERO(&read);
        FD_SET(self->m_descriptor, &read);
        timeval tv;
        tv.tv_sec = slice / 1000;
        tv.tv_usec = (slice % 1000) * 1000;
        const int ready = KSSelect(self->m_descriptor + 1, &read, nullptr, nullptr, &tv);
        if (ready > 0) {
            // Past the bounds the client stays unconnected, as when the accept itself fails.
            if (!TakePlace(run, client))
                return f->PushInt(kState);
            const int s = KSAccept(self->m_descriptor, nullptr, nullptr);
            if (s < 0) {
                client->CloseDescriptor();
                return f->PushInt(kState);
            }
            client->m_descriptor = s;
            client->m_connected = 1;
            return f->PushInt(0);
        }
        if (ready < 0)
            return f->PushInt(kState);
        if (limited) {
            wait -= slice;
            if (wait <= 0)
                return f->PushInt(-14);
        }
    }
    return f->PushInt(kState);
}

int NativeSocketSend(CJVMRunTime* run) {
    return TransferNative(run, true, false, false);
}

int NativeSocketSendRange(CJVMRunTime* run) {
    return TransferNative(run, true, true, false);
}

int NativeSocketRecv(CJVMRunTime* run) {
    return TransferNative(run, false, false, false);
}

int NativeSocketRecvRange(CJVMRunTime* run) {
    return TransferNative(run, false, true, false);
}

int NativeSocketRecvFrom(CJVMRunTime* run) {
    return TransferNative(run, false, true, true);
}

int NativeSocketSendTo(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t port = 0, offset = 0, length = 0;
    // Arguments come off in reverse order: length, offset, buffer, port, host and finally the
    // socket.
    f->PopInt(&length);
    f->PopInt(&offset);
    Popped popped;
    jArray* buffer = nullptr;
    if (int rc = PopByteArray(f, &buffer); rc != 0)
        return rc;
    popped.Keep(buffer);
    f->PopInt(&port);
    jString* host = nullptr;
    if (int rc = PopStringArg(f, &host); rc != 0)
        return rc;
    popped.Keep(host);
    jSocket* self = nullptr;
    if (int rc = PopSocket(f, &self); rc != 0)
        return rc;
    popped.Keep(self);
    if (f->m_error != 0)
        return f->m_error;
    if (self->m_type != 1)
        return f->PushInt(kState);
    uint32_t address = 0;
    if (!ParseAddress(host->m_text, &address) || port < 0)
        return f->PushInt(JVM_ERR_NULL);
    self->m_remote = address;
    const sockaddr_in to = Address(address, port);
    return f->PushInt(Transfer(run, self, buffer, offset, length, true, &to));
}

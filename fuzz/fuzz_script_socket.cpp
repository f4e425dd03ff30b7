// What a peer sends to a script's Socket, read through the class's natives as a script calls them.
//   byte 0: bit 0 set: a datagram socket bound to a free port, else a stream socket connected to a
//           listener of the entry's; bits 1-2 pick RecvTO (0, 1, 30, 100 ms);
//   byte 1: the count of reads (% 8, plus one), then four bytes per read:
//           [array length][offset][count][call: Recv(b), Recv(b, off, n), RecvFrom(b, off, n)];
//   the rest is what the peer sends: on a stream all of it, then the peer's end; as datagrams,
//   pieces of [length][bytes] (a short length takes what remains).
#include "foundation/os/ks_os.h"
#include "fuzz/fuzz_net.h"
#include "script/lib/jstring.h"
#include "script/lib/native_table.h"
#include "script/lib/socket_natives.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_runtime.h"
#include "script/vm/native_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kMaxInput = 16384;

int Call(CJVMRunTime& run, const char* name, const char* signature) {
    const CNativeMethod* m = FindNativeMethod("LZOR/Socket;", name, signature);
    return m ? m->handler(&run) : -1;
}

// Pushes a reference of the caller's that the native pops and releases.
void PushKept(CJVMFrame* f, jObject* o) {
    jObject::AddRef(o);
    f->PushReference(o);
}

// Clears what a native left on the stack (its answer, or its arguments after a refusal) and the
// error it left; the answer does not matter to the entry.
void Drop(CJVMFrame* f) {
    f->Reuse(16, 0, 0, nullptr);
    f->m_error = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    RegisterScriptNatives();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput)
        return 0;
    const bool datagram = data[0] & 1;
    static const int32_t kTimeouts[] = {0, 1, 30, 100};
    const int reads = data[1] % 8 + 1;
    size_t at = 2 + 4 * static_cast<size_t>(reads);
    if (at > size)
        return 0;
    const uint8_t* readArgs = data + 2;

    CJVMRunTime run;
    run.m_background = true;
    if (run.m_frames.Push(16, 0, 0, nullptr) != 0)
        return 0;
    CJVMFrame* f = run.CurrentFrame();
    if (Call(run, "<new>", "()LZOR/Socket;") != 0)
        return 0;
    jObject* object = nullptr;
    if (f->PopReference(&object) != 0)
        return 0;
    auto* self = static_cast<jSocket*>(object);
    PushKept(f, self);
    if (datagram)
        f->PushInt(0);
    Call(run, "<init>", datagram ? "(I)V" : "()V");
    Drop(f);
    self->m_timeout[0] = kTimeouts[(data[0] >> 1) & 3];

    int peer = -1;
    if (datagram) {
        PushKept(f, self);
        f->PushInt(0);
        Call(run, "Bind", "(I)I");
        Drop(f);
        sockaddr_in to{};
        socklen_t length = sizeof to;
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        if (self->m_descriptor >= 0 && peer >= 0 &&
            getsockname(self->m_descriptor, reinterpret_cast<sockaddr*>(&to), &length) == 0) {
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (at < size) {
                size_t n = data[at++];
                n = n < size - at ? n : size - at;
                sendto(peer, data + at, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                at += n;
            }
        }
    } else {
        uint16_t port = 0;
        const int listener = fuzz_net::ListenOnLoopback(1, &port);
        if (listener >= 0) {
            PushKept(f, self);
            f->PushReference(new jString("127.0.0.1"));
            f->PushInt(port);
            Call(run, "Connect", "(LZOR/String;I)I");
            Drop(f);
            peer = accept(listener, nullptr, nullptr);
            close(listener);
        }
        if (peer >= 0) {
            fuzz_net::WideSendBuffer(peer);
            send(peer, data + at, size - at, MSG_NOSIGNAL);
            shutdown(peer, SHUT_WR);
        }
    }

    for (int i = 0; i < reads; ++i) {
        const uint8_t* r = readArgs + 4 * i;
        jArray* buffer = jArray::Create(JARRAY_BYTE, r[0]);
        if (!buffer)
            break;
        PushKept(f, self);
        f->PushReference(buffer);
        switch (r[3] % 3) {
        case 0:
            Call(run, "Recv", "([B)I");
            break;
        case 1:
            f->PushInt(r[1]);
            f->PushInt(r[2]);
            Call(run, "Recv", "([BII)I");
            break;
        default:
            f->PushInt(r[1]);
            f->PushInt(r[2]);
            Call(run, "RecvFrom", "([BII)I");
            break;
        }
        Drop(f);
    }
    PushKept(f, self);
    Call(run, "Close", "()I");
    Drop(f);
    jObject::Release(self);
    if (peer >= 0)
        close(peer);
    return 0;
}

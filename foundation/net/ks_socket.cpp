/*
 * Wraps the Linux socket calls so that their failures come back as KS_SOCK codes: a wrapper passes
 * its result to KSMapSocketError, which turns -1 plus errno into a code through MapErrno. Socket
 * time-outs travel as int milliseconds and become a timeval only inside KSSetSockOpt and
 * KSGetSockOpt. KSRecvFrom reads the process-wide wait mode, may wait with PollReadable or
 * KSWaitReadable for the time-out stored on the socket, and then lets DoRecv do the transfer. Host
 * lookups leave their result in per-thread storage. KSServeConnections builds on the select,
 * accept and close wrappers to run one thread per connection.
 */
#include "foundation/net/ks_socket.h"

#include "foundation/os/ks_os.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Selects how KSRecvFrom waits: 1 polls for the socket's time-out first, 2 checks the queued byte
// count in sleeping steps, other values go straight to the receive. Relaxed access is enough
// because no other data is published through it.
std::atomic<uint8_t> g_recvTimeoutMode{1};

// Errors without a case, such as the EINVAL the wrappers set for a negative size, end up as
// KS_SOCK_OTHER.
int MapErrno(int err) {
    switch (err) {
    case EMSGSIZE:
        return KS_SOCK_EMSGSIZE;
    case ENOBUFS:
        return KS_SOCK_ENOBUFS;
    case EADDRINUSE:
        return KS_SOCK_EADDRINUSE;
    case ENOTCONN:
        return KS_SOCK_ENOTCONN;
    case EISCONN:
        return KS_SOCK_EISCONN;
    case EALREADY:
        return KS_SOCK_EALREADY;
    case EOPNOTSUPP:
        return KS_SOCK_EOPNOTSUPP;
    case ECONNREFUSED:
        return KS_SOCK_ECONNREFUSED;
    // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN, just like a non-blocking call with
    // nothing to do, so both share the time-out code. The guard below keeps the switch compiling
    // where EWOULDBLOCK has the same value, since duplicate case labels are an error.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINPROGRESS: // a non-blocking connect under way: callers poll as after "would block"
        return KS_SOCK_TIMEOUT;
    case ECONNRESET:
        return KS_SOCK_ECONNRESET;
    case ECONNABORTED:
        return KS_SOCK_ECONNABORTED;
    case ESHUTDOWN:
    case EPIPE: // a send on a socket whose sending side is gone
        return KS_SOCK_ESHUTDOWN;
    case EHOSTUNREACH:
        return KS_SOCK_EHOSTUNREACH;
    case ENETUNREACH:
        return KS_SOCK_ENETUNREACH;
    case ENOPROTOOPT:
        return KS_SOCK_ENOPROTOOPT;
    case ENOTSOCK:
    case EBADF:
        return KS_SOCK_ENOTSOCK;
    case EFAULT:
        return KS_SOCK_EFAULT;
    default:
        return KS_SOCK_OTHER;
    }
}

// Marks the two options whose values KSSetSockOpt and KSGetSockOpt convert between milliseconds
// and a timeval.
bool IsTimeOption(int level, int option) {
    return level == SOL_SOCKET && (option == SO_RCVTIMEO || option == SO_SNDTIMEO);
}

// The socket's receive time-out in milliseconds; 0 when none or unreadable.
int RecvTimeoutMs(int s) {
    int ms = 0;
    // The size of an int is what makes KSGetSockOpt answer in milliseconds; any other length would
    // get the raw option.
    int len = sizeof ms;
    if (KSGetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &ms, &len) != 0)
        return 0;
    return ms;
}

// Waits until the socket is readable: 1 readable, 0 time-out, negative code.
// poll instead of select so that descriptors above FD_SETSIZE stay safe.
int PollReadable(int s, int ms) {
    // The start is kept so that a signal does not restart the full wait: with 500 ms asked and an
    // interruption after 200, the next poll gets 300. A negative ms leaves the remainder negative,
    // and poll then waits without limit.
    int32_t start = KSGetTicks();
    int left = ms;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        int r = poll(&p, 1, left);
        // Also true for a hang-up or socket error, so that the receive that follows reports the
        // end of stream or the error itself.
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return MapErrno(errno);
        if (ms >= 0) {
            left = ms - (KSGetTicks() - start);
            if (left <= 0)
                return 0;
        }
    }
}

int DoRecv(int s, void* buf, int size, int flags, sockaddr* from, int* len) {
    ssize_t r;
    do {
        // The sender's address is requested only when both pointers are given, and the length is
        // written back only on success.
        if (from && len) {
            socklen_t l = static_cast<socklen_t>(*len);
            r = recvfrom(s, buf, static_cast<size_t>(size), flags, from, &l);
            if (r >= 0)
                *len = static_cast<int>(l);
        } else {
            r = recv(s, buf, static_cast<size_t>(size), flags);
        }
    } while (r < 0 && errno == EINTR);
    // A result of 0, the end of a stream or an empty datagram, passes through unchanged.
    return KSMapSocketError(r < 0 ? -1 : static_cast<int>(r));
}

// Fills the interface list: first non-loopback IPv4 interface (the loopback
// one when there is no other). false when the list cannot be obtained.
bool FirstInterface(uint32_t* addr, uint32_t* mask, uint32_t* bcast) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    const ifaddrs* pick = nullptr;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // Interfaces without an address are listed with a null ifa_addr, so that test has to come
        // before the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        if (!(i->ifa_flags & IFF_LOOPBACK)) {
            pick = i;
            break;
        }
        // Remembers the first loopback interface as a fallback while the search for another one
        // goes on.
        if (!pick)
            pick = i;
    }
    if (pick) {
        *addr = reinterpret_cast<const sockaddr_in*>(pick->ifa_addr)->sin_addr.s_addr;
        *mask = pick->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(pick->ifa_netmask)->sin_addr.s_addr
                                  : 0xFFFFFFFFu;
        // Without a broadcast address of its own, the interface gets one with all host bits set:
        // address byte 5 under mask byte 0 becomes 255. Working bit by bit, this is correct in
        // network byte order too.
        if ((pick->ifa_flags & IFF_BROADCAST) && pick->ifa_broadaddr)
            *bcast = reinterpret_cast<const sockaddr_in*>(pick->ifa_broadaddr)->sin_addr.s_addr;
        else
            *bcast = *addr | ~*mask;
    }
    // The picked entry points into this list, so its values are copied out before the list is
    // freed.
    freeifaddrs(list);
    return pick != nullptr;
}

} // namespace

// Only -1 counts as failure; descriptors, byte counts and codes already mapped pass through. It
// reads errno, so no other call that may change errno can come between the failing call and this
// one.
int KSMapSocketError(int result) {
    if (result != -1)
        return result;
    return MapErrno(errno);
}

void KSSetRecvTimeoutMode(uint8_t mode) {
    g_recvTimeoutMode.store(mode, std::memory_order_relaxed);
}

uint8_t KSGetRecvTimeoutMode() {
    return g_recvTimeoutMode.load(std::memory_order_relaxed);
}

// Zero or negative gives an all-zero timeval, which the kernel takes as no time-out. For 1500 ms
// the result is 1 s and 500000 us.
void KSMsToTimeval(int ms, timeval* tv) {
    if (ms <= 0) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return;
    }
    tv->tv_sec = ms / 1000;
    // The product is taken in 64 bits because ms * 1000 leaves the int range once ms exceeds
    // 2147483.
    tv->tv_usec = static_cast<suseconds_t>((static_cast<int64_t>(ms) * 1000) % 1000000);
}

int KSTimevalToMs(const timeval* tv) {
    // Microseconds round up, so a time-out of 1 us reads as 1 ms and not as 0, which would mean
    // none. Values beyond the int range are capped at its maximum.
    int64_t ms = static_cast<int64_t>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int KSSocket(int family, int type) {
    return KSMapSocketError(socket(family, type, 0));
}

int KSBind(int s, const sockaddr* addr, int len) {
    return KSMapSocketError(bind(s, addr, static_cast<socklen_t>(len)));
}

int KSListen(int s, int backlog) {
    return KSMapSocketError(listen(s, backlog));
}

int KSAccept(int s, sockaddr* addr, int* len) {
    // A null len means the caller does not want the peer's address, and addr is then ignored as
    // well.
    socklen_t l = len ? static_cast<socklen_t>(*len) : 0;
    int r;
    do {
        r = accept(s, len ? addr : nullptr, len ? &l : nullptr);
    } while (r < 0 && errno == EINTR);
    if (r >= 0 && len)
        *len = static_cast<int>(l);
    return KSMapSocketError(r < 0 ? -1 : r);
}

// On a non-blocking socket the usual first answer is KS_SOCK_TIMEOUT. The outcome is known once
// the socket turns writable; SO_ERROR read through KSGetSockOpt then holds a plain errno value,
// not a KS_SOCK code.
int KSConnect(int s, const sockaddr* addr, int len) {
    return KSMapSocketError(connect(s, addr, static_cast<socklen_t>(len)));
}

// May send fewer bytes than asked and returns the number taken; sending the rest is up to the
// caller.
int KSSend(int s, const void* data, int count, int flags) {
    // Cast to size_t, a negative count would become a huge length.
    if (count < 0) {
        errno = EINVAL;
        return KSMapSocketError(-1);
    }
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, hence KS_SOCK_ESHUTDOWN,
        // where SIGPIPE would by default end the process.
        r = send(s, data, static_cast<size_t>(count), flags | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return KSMapSocketError(r < 0 ? -1 : static_cast<int>(r));
}

int KSSendTo(int s, const void* data, int count, int flags, const sockaddr* to, int len) {
    if (count < 0) {
        errno = EINVAL;
        return KSMapSocketError(-1);
    }
    ssize_t r;
    do {
        r = sendto(s, data, static_cast<size_t>(count), flags | MSG_NOSIGNAL, to,
                   static_cast<socklen_t>(len));
    } while (r < 0 && errno == EINTR);
    return KSMapSocketError(r < 0 ? -1 : static_cast<int>(r));
}

int KSSendGather(int s, const KSMsgHdr* msg, int flags) {
    // A null buffer list is accepted when the count is 0.
    if (!msg || (msg->bufferCount && !msg->buffers))
        return KS_SOCK_EFAULT;
    // KSBuffer holds a 32-bit length before its pointer while iovec starts with the pointer, so
    // the entries are converted one by one and the array cannot simply be cast. The bytes
    // themselves are not copied.
    std::vector<iovec> iov(msg->bufferCount);
    for (uint32_t i = 0; i < msg->bufferCount; ++i) {
        // Dropping const is harmless here because sendmsg only reads through iov_base.
        iov[i].iov_base = const_cast<void*>(msg->buffers[i].buf);
        iov[i].iov_len = msg->buffers[i].len;
    }
    msghdr h{};
    h.msg_iov = iov.data();
    h.msg_iovlen = iov.size();
    ssize_t r;
    do {
        r = sendmsg(s, &h, flags | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return KSMapSocketError(r < 0 ? -1 : static_cast<int>(r));
}

int KSSendVector(int s, KSBuffer* buffers, int count) {
    // Tested before the cast below, which would turn -1 into 4294967295 buffers.
    if (count < 0)
        return KS_SOCK_EFAULT;
    KSMsgHdr h{nullptr, 0, buffers, static_cast<uint32_t>(count)};
    return KSSendGather(s, &h, 0);
}

int KSRecvFrom(int s, void* buf, int size, int flags, sockaddr* from, int* len) {
    if (size < 0) {
        errno = EINVAL;
        return KSMapSocketError(-1);
    }
    // The mode decides only how to wait; with no time-out on the socket each mode goes directly to
    // DoRecv, which then blocks or not as the socket is set.
    switch (KSGetRecvTimeoutMode()) {
    case 1: {
        int ms = RecvTimeoutMs(s);
        // Waiting in poll makes the time-out hold for a non-blocking socket too, where the kernel
        // would return at once.
        if (ms > 0) {
            int r = PollReadable(s, ms);
            if (r < 0)
                return r;
            if (r == 0)
                return KS_SOCK_TIMEOUT;
        }
        break;
    }
    case 2: {
        int ms = RecvTimeoutMs(s);
        // KSWaitReadable counts bytes, so an empty datagram or a pending error looks like nothing
        // to it; the zero-time poll catches these before a time-out is reported. Its shutdown
        // answer is not returned from here: the receive below delivers the end of stream or the
        // error.
        if (ms > 0 && KSWaitReadable(s, 1, ms) == KS_SOCK_TIMEOUT && PollReadable(s, 0) != 1)
            return KS_SOCK_TIMEOUT;
        break;
    }
    default:
        break;
    }
    return DoRecv(s, buf, size, flags, from, len);
}

int KSRecv(int s, void* buf, int size, int flags) {
    return KSRecvFrom(s, buf, size, flags, nullptr, nullptr);
}

int KSRecvBounded(int s, void* buf, int size, int flags) {
    // A negative size also goes to KSRecv, which holds the check for it. Modes 0 and 1 take the
    // direct call.
    if (size < 0 || KSGetRecvTimeoutMode() > 1)
        return KSRecv(s, buf, size, flags);
    return DoRecv(s, buf, size, flags, nullptr, nullptr);
}

int KSCloseSocket(int s) {
    // Called once even when interrupted: Linux has released the descriptor by then, and a second
    // close could hit one that another thread has just opened.
    return KSMapSocketError(close(s));
}

int KSShutdownSocket(int s, int how) {
    return KSMapSocketError(shutdown(s, how));
}

int KSSelect(int /*count*/, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, timeval* timeout) {
    // The count is the number of sockets in the classic call; select here needs
    // the highest descriptor plus one, so it is worked out from the sets.
    int nfds = 0;
    // All three sets are scanned to the end so that the highest member wins: with descriptors 4
    // and 9 set, nfds becomes 10. With no set at all it stays 0 and select merely waits.
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if ((readSet && FD_ISSET(fd, readSet)) || (writeSet && FD_ISSET(fd, writeSet)) ||
            (errorSet && FD_ISSET(fd, errorSet)))
            nfds = fd + 1;
    }
    // On Linux, select writes the remaining time back into timeout, so callers must fill it again
    // before each call.
    return KSMapSocketError(select(nfds, readSet, writeSet, errorSet, timeout));
}

int KSSetSockOpt(int s, int level, int option, const void* value, int len) {
    // The length tells the two forms apart: an int is taken as milliseconds, while a caller
    // passing a whole timeval reaches the plain call below.
    if (IsTimeOption(level, option) && value && len == static_cast<int>(sizeof(int))) {
        // Time-outs are given in milliseconds; the kernel takes a timeval.
        int ms;
        std::memcpy(&ms, value, sizeof ms);
        timeval tv;
        KSMsToTimeval(ms, &tv);
        return KSMapSocketError(setsockopt(s, level, option, &tv, sizeof tv));
    }
    return KSMapSocketError(setsockopt(s, level, option, value, static_cast<socklen_t>(len)));
}

int KSGetSockOpt(int s, int level, int option, void* value, int* len) {
    if (!len) {
        errno = EFAULT;
        return KSMapSocketError(-1);
    }
    // Mirrors KSSetSockOpt; *len already equals the size written, so it is left alone on this
    // path.
    if (IsTimeOption(level, option) && value && *len == static_cast<int>(sizeof(int))) {
        timeval tv{};
        socklen_t l = sizeof tv;
        if (getsockopt(s, level, option, &tv, &l) != 0)
            return KSMapSocketError(-1);
        int ms = KSTimevalToMs(&tv);
        std::memcpy(value, &ms, sizeof ms);
        return 0;
    }
    // On entry *len is the room in value, on success it becomes the size the kernel filled in.
    socklen_t l = static_cast<socklen_t>(*len);
    int r = getsockopt(s, level, option, value, &l);
    if (r == 0)
        *len = static_cast<int>(l);
    return KSMapSocketError(r);
}

namespace {

// One end's address of a socket through getpeername or getsockname.
int SocketAddress(int (*get)(int, sockaddr*, socklen_t*), int s, sockaddr* addr, int* len) {
    if (!len) {
        errno = EFAULT;
        return KSMapSocketError(-1);
    }
    socklen_t l = static_cast<socklen_t>(*len);
    int r = get(s, addr, &l);
    // The kernel reports the full address length, which can exceed the room given when the address
    // was cut short.
    if (r == 0)
        *len = static_cast<int>(l);
    return KSMapSocketError(r);
}

} // namespace

int KSGetPeerName(int s, sockaddr* addr, int* len) {
    return SocketAddress(getpeername, s, addr, len);
}

int KSGetSockName(int s, sockaddr* addr, int* len) {
    return SocketAddress(getsockname, s, addr, len);
}

int KSIoctl(int s, int command, void* result) {
    switch (command) {
    case static_cast<int>(FIONREAD):
    case static_cast<int>(FIONBIO): {
        // The ioctl works on a local int, so a null result is allowed: FIONBIO then passes 0,
        // which makes the socket blocking, and FIONREAD drops its count.
        int value = 0;
        if (command == static_cast<int>(FIONBIO) && result)
            std::memcpy(&value, result, sizeof value);
        int r = ioctl(s, static_cast<unsigned long>(command), &value);
        if (r == 0 && command == static_cast<int>(FIONREAD) && result)
            std::memcpy(result, &value, sizeof value);
        return KSMapSocketError(r);
    }
    case KS_IOCTL_SEND_QUEUED:
    case KS_IOCTL_SEND_ROOM: {
        uint32_t v = command == KS_IOCTL_SEND_QUEUED ? 0 : 4000;
        if (result)
            std::memcpy(result, &v, sizeof v);
        return 0;
    }
    case KS_IOCTL_IF_LIST:
    case KS_IOCTL_IF_ADDR:
    case KS_IOCTL_IF_NETMASK:
    case KS_IOCTL_IF_BROADCAST: {
        // All three words are filled together, and the command selects the one to hand out.
        // KS_IOCTL_IF_LIST writes nothing and only tells by its return value whether an interface
        // was found.
        uint32_t addr = 0, mask = 0, bcast = 0;
        if (!FirstInterface(&addr, &mask, &bcast))
            return -1;
        if (command != KS_IOCTL_IF_LIST && result) {
            uint32_t v = command == KS_IOCTL_IF_ADDR ? addr : command == KS_IOCTL_IF_NETMASK ? mask : bcast;
            // Only the four address bytes at offset 20 of KSIfReq change (16 for the name, 2 each
            // for family and port), already in network byte order.
            std::memcpy(static_cast<char*>(result) + offsetof(KSIfReq, addr), &v, sizeof v);
        }
        return 0;
    }
    default:
        return KS_SOCK_BADIOCTL;
    }
}

// Waits until at least n bytes are queued: 0 when they are, KS_SOCK_ESHUTDOWN when the connection
// ended short of n, KS_SOCK_TIMEOUT when ms ran out. A negative ms waits without limit.
int KSWaitReadable(int s, int n, int ms) {
    int32_t start = KSGetTicks();
    int avail = 0;
    for (;;) {
        int v = 0;
        // If the query fails, the count from the previous round stays in use.
        if (ioctl(s, FIONREAD, &v) == 0)
            avail = v;
        if (avail >= n)
            return 0;
        // A peer that has closed will never send the rest: waiting on would
        // only burn the time-out (or forever with a negative one).
        pollfd p{s, POLLIN | POLLRDHUP, 0};
        // A zero-time poll only looks at the state. POLLRDHUP has to be requested, whereas the
        // other three flags are reported unasked.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            // The last bytes may have arrived between the first count and the poll, so they are
            // counted again before the wait is given up.
            if (ioctl(s, FIONREAD, &v) == 0 && v >= n)
                return 0;
            return KS_SOCK_ESHUTDOWN;
        }
        // Sleeping replaces a blocking poll because poll would return immediately while some
        // bytes, but fewer than n, are queued. The time-out is therefore met in steps: 25 ms ends
        // after about 30, and even 0 sleeps once.
        KSSleep(10);
        if (ms >= 0 && KSGetTicks() - start >= ms)
            return KS_SOCK_TIMEOUT;
    }
}

int KSWaitWriteSpace(int, int, int) {
    return 0;
}

int KSWaitWriteDrain(int, int, int) {
    return 0;
}

namespace {

// Per-thread storage of the last host lookup, valid until the next one.
struct HostStorage {
    std::string name;
    // The pointers in addrPtrs aim at these elements, so this vector must not grow once they have
    // been taken.
    std::vector<in_addr> addrs;
    std::vector<char*> addrPtrs;
    char* aliases[1] = {nullptr};
};
// One per thread, so lookups running at the same time do not overwrite each other's results.
thread_local HostStorage t_host;

} // namespace

// Fills the caller's hostent with pointers into t_host and leaves buffer unused. The names and
// addresses must be copied if they are needed after this thread's next lookup.
hostent* KSGetHostByName(const char* name, hostent* host, char* /*buffer*/, int /*bufferLength*/,
                         int* error) {
    if (!name || !host) {
        if (error)
            *error = NO_RECOVERY;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address again for the other
    // types.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // Translates getaddrinfo's codes into the h_errno values that gethostbyname callers test;
        // only EAI_AGAIN is passed on as worth retrying.
        if (error)
            *error = rc == EAI_AGAIN ? TRY_AGAIN : rc == EAI_NONAME ? HOST_NOT_FOUND : NO_RECOVERY;
        if (res)
            freeaddrinfo(res);
        return nullptr;
    }
    HostStorage& st = t_host;
    // Copied into the storage because the canonical name belongs to res, which is freed below.
    st.name = res->ai_canonname ? res->ai_canonname : name;
    st.addrs.clear();
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr)
            continue;
        in_addr ia = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        // Repeated addresses are dropped while the resolver's order is kept.
        bool seen = false;
        for (const in_addr& x : st.addrs)
            seen = seen || x.s_addr == ia.s_addr;
        if (!seen)
            st.addrs.push_back(ia);
    }
    freeaddrinfo(res);
    st.addrPtrs.clear();
    for (in_addr& a : st.addrs)
        st.addrPtrs.push_back(reinterpret_cast<char*>(&a));
    // Readers of h_addr_list stop at this null entry.
    st.addrPtrs.push_back(nullptr);
    host->h_name = st.name.data();
    host->h_aliases = st.aliases;
    host->h_addrtype = AF_INET;
    host->h_length = 4;
    host->h_addr_list = st.addrPtrs.data();
    if (error)
        *error = 0;
    return host;
}

namespace {

// Direct comparison does not depend on the locale and accepts negative char values, which isspace
// does not.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Parses one to four dotted numbers, each decimal, octal after a leading 0 or hexadecimal after
// 0x. Returns 1 on success and 0 on bad text; addr may be null to test the text only.
int KSInetAton(const char* text, uint32_t* addr) {
    if (!text)
        return 0;
    uint32_t parts[4] = {};
    int count = 0;
    const char* p = text;
    for (;;) {
        // Each part must start with a digit, which rejects empty text, a leading dot and a dot at
        // the end.
        if (!IsDigit(*p))
            return 0;
        uint32_t val = 0;
        uint32_t base = 10;
        if (*p == '0') {
            ++p;
            if (*p == 'x' || *p == 'X') {
                base = 16;
                ++p;
            } else {
                // The 0 has already been consumed, so a lone 0 gives 0, and 017 gives 1 * 8 + 7 =
                // 15.
                base = 8;
            }
        }
        for (;;) {
            char c = *p;
            if (IsDigit(c)) {
                val = val * base + static_cast<uint32_t>(c - '0'); // 8 and 9 pass in octal too
            } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
                // Setting bit 0x20 folds upper case to lower, so B and b both give 11.
                val = val * 16 + static_cast<uint32_t>((c | 0x20) - 'a' + 10);
            } else {
                break;
            }
            ++p;
        }
        parts[count++] = val;
        if (*p != '.')
            break;
        // Stops at a fourth dot, before a fifth number could be written past the array.
        if (count == 4)
            return 0;
        ++p;
    }
    // Parsing may end at white space, and whatever follows it is ignored.
    if (*p != '\0' && !IsSpace(*p))
        return 0;
    uint32_t v = 0;
    // The last number fills all the bytes that remain, so its limit depends on the count: 1 and 2
    // alone give 0x01000002, while 1, 2 and 3 give 0x01020003.
    switch (count) {
    case 1:
        v = parts[0];
        break;
    case 2:
        if (parts[1] > 0xFFFFFFu)
            return 0;
        v = parts[0] << 24 | parts[1];
        break;
    case 3:
        if (parts[2] > 0xFFFFu)
            return 0;
        v = parts[0] << 24 | parts[1] << 16 | parts[2];
        break;
    default:
        if (parts[3] > 0xFFu)
            return 0;
        v = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
        break;
    }
    if (addr)
        *addr = htonl(v);
    return 1;
}

char* KSInetNtoa(uint32_t addr, char* buffer, int length) {
    if (!buffer)
        return nullptr;
    uint32_t h = ntohl(addr);
    // Four three-digit numbers, three dots and the terminator take exactly 16 bytes.
    char text[16];
    int n =
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    // Even the shortest text needs 8 bytes with its terminator. The length is checked before
    // copying, so the buffer gets the whole text or stays untouched.
    if (length < 8 || length < n + 1)
        return nullptr;
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return buffer;
}

// Cuts the text in place and moves the cursor past the delimiter. Neighbouring delimiters yield
// empty tokens: "a,,b" split at commas gives "a", "" and "b", after which the cursor is null and
// the next call returns null.
char* SplitNextToken(char** cursor, const char* delimiters) {
    if (!cursor || !*cursor)
        return nullptr;
    char* token = *cursor;
    char* p = token;
    // The end of the text is tested first because strchr also finds the terminator. With null
    // delimiters the whole rest is one token.
    while (*p && !(delimiters && std::strchr(delimiters, *p)))
        ++p;
    if (*p) {
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

void KSServeConnections(int listener, bool (*keepRunning)(), int (*session)(void* connection),
                        uint32_t stackSize, int32_t priority) {
    while (keepRunning() && !KSIsShuttingDown()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        // Set anew each round, as are the descriptor set above it, because select overwrites both.
        // The one-second limit is what lets an idle loop notice a stop request.
        timeval wait{1, 0};
        const int r = KSSelect(listener + 1, &readable, nullptr, nullptr, &wait);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        const int connection = KSAccept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        // The descriptor travels inside the pointer value itself, so nothing has to be allocated
        // or freed. Once the thread has started, this loop no longer touches the connection, and
        // closing it is left to the session.
        if (KSCreateThread(session, reinterpret_cast<void*>(static_cast<intptr_t>(connection)), stackSize,
                           priority) < 0)
            KSCloseSocket(connection);
    }
}

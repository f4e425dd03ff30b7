// KS socket layer: thin BSD-socket calls that report failures as the fixed set
// of negative codes every network module tests, and apply a socket's receive
// time-out uniformly before each receive.
#pragma once

#include <cstdint>
#include <sys/select.h>

struct sockaddr;
struct hostent;

// Result codes of the socket layer.
enum : int {
    KS_SOCK_EMSGSIZE = -402,
    KS_SOCK_ENOBUFS = -403,
    KS_SOCK_EADDRINUSE = -405,
    KS_SOCK_BADIOCTL = -406,
    KS_SOCK_ENOTCONN = -407,
    KS_SOCK_EISCONN = -408,
    KS_SOCK_EALREADY = -409,
    KS_SOCK_EOPNOTSUPP = -410,
    KS_SOCK_ECONNREFUSED = -411,
    KS_SOCK_TIMEOUT = -412,
    KS_SOCK_ECONNRESET = -413,
    KS_SOCK_ECONNABORTED = -415,
    KS_SOCK_ESHUTDOWN = -416,
    KS_SOCK_EHOSTUNREACH = -418,
    KS_SOCK_ENETUNREACH = -419,
    KS_SOCK_ENOPROTOOPT = -421,
    KS_SOCK_ENOTSOCK = -422,
    KS_SOCK_EFAULT = -423,
    KS_SOCK_OTHER = -500,
};

// KSIoctl commands beside FIONREAD and FIONBIO.
enum : int {
    KS_IOCTL_SEND_QUEUED = 3,
    KS_IOCTL_SEND_ROOM = 4,
    KS_IOCTL_IF_LIST = 5,
    KS_IOCTL_IF_ADDR = 6,
    KS_IOCTL_IF_NETMASK = 7,
    KS_IOCTL_IF_BROADCAST = 8,
};

// One entry of a gathered send: length first, then the bytes.
struct KSBuffer {
    uint32_t len;
    const void* buf;
};

// Message header of KSSendGather; only the buffer list and count are used.
struct KSMsgHdr {
    const void* name;
    int nameLen;
    KSBuffer* buffers;
    uint32_t bufferCount;
};

// Interface request of KSIoctl 6..8: a name and an IPv4 socket address of
// which only the address word is written.
struct KSIfReq {
    char name[16];
    uint16_t family;
    uint16_t port;
    uint32_t addr; // network byte order
    uint8_t zero[8];
};

int KSMapSocketError(int result);
void KSSetRecvTimeoutMode(uint8_t mode);
uint8_t KSGetRecvTimeoutMode();

int KSSocket(int family, int type);
int KSBind(int s, const sockaddr* addr, int len);
int KSListen(int s, int backlog);
int KSAccept(int s, sockaddr* addr, int* len);
int KSConnect(int s, const sockaddr* addr, int len);
int KSSend(int s, const void* data, int count, int flags);
int KSSendTo(int s, const void* data, int count, int flags, const sockaddr* to, int len);
int KSSendGather(int s, const KSMsgHdr* msg, int flags);
int KSSendVector(int s, KSBuffer* buffers, int count);
int KSRecvFrom(int s, void* buf, int size, int flags, sockaddr* from, int* len);
int KSRecv(int s, void* buf, int size, int flags);
// KSRecv for a blocking socket whose own receive time-out bounds the wait: one system call, as
// the kernel applies the time-out itself (the emulated wait mode still takes the KSRecv road).
int KSRecvBounded(int s, void* buf, int size, int flags);
int KSCloseSocket(int s);
int KSShutdownSocket(int s, int how);
int KSSelect(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, timeval* timeout);
int KSSetSockOpt(int s, int level, int option, const void* value, int len);
int KSGetSockOpt(int s, int level, int option, void* value, int* len);
int KSGetPeerName(int s, sockaddr* addr, int* len);
int KSGetSockName(int s, sockaddr* addr, int* len);
int KSIoctl(int s, int command, void* result);

int KSWaitReadable(int s, int n, int ms);
int KSWaitWriteSpace(int s, int n, int ms);
int KSWaitWriteDrain(int s, int n, int ms);

hostent* KSGetHostByName(const char* name, hostent* host, char* buffer, int bufferLength, int* error);
int KSInetAton(const char* text, uint32_t* addr);
char* KSInetNtoa(uint32_t addr, char* buffer, int length);
char* SplitNextToken(char** cursor, const char* delimiters);

// Milliseconds to and from a timeval the way the socket time-out options use
// them: ms <= 0 means no time-out.
void KSMsToTimeval(int ms, timeval* tv);
int KSTimevalToMs(const timeval* tv);

// Accepts connections on a listening socket until keepRunning answers false or the system shuts
// down (looked at once a second), each connection handed to a thread of its own as its argument;
// a connection whose thread cannot start is closed. Returns when the wait fails or running ends.
void KSServeConnections(int listener, bool (*keepRunning)(), int (*session)(void* connection),
                        uint32_t stackSize, int32_t priority);

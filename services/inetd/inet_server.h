// The TCP service registry: a named service listens on a port and runs a
// handler thread per accepted connection, handing it the connected socket.
#pragma once

#include "foundation/thread/thread.h"

#include <atomic>
#include <cstdint>

using InetConnectionHandler = int (*)(void* socket);

class CInetServer : public CThread {
public:
    CInetServer(uint16_t port, InetConnectionHandler handler, int handlerPriority, int handlerStackSize,
                int socketType);
    ~CInetServer() override;

    int Run() override;
    void Dispose() override { delete this; }
    virtual bool IsStreamService() { return false; }
    virtual bool IsDatagramService() { return false; }

    int LastResult() const { return m_lastResult; }
    // 1 once the socket listens, -1 when it never will, 0 before either.
    int ListenState() const { return m_listenState; }

private:
    uint32_t m_port;
    InetConnectionHandler m_handler;
    int32_t m_handlerStackSize;
    int32_t m_handlerPriority;
    int32_t m_socketType;
    int32_t m_lastResult = 0;
    int m_socket = -1;
    std::atomic<int> m_listenState{0};
};

// 0 when the listener thread started; returns once it listens (or gave up),
// so that a service counts as up only when connections reach it. -1 when the
// thread could not start (nothing left running).
int RegisterInetService(const char* name, InetConnectionHandler handler, int port, int handlerPriority,
                        int handlerStackSize, int socketType);
int InitInetServer();
void NetworkTestStub(int32_t value);

// Makes the terminal start-up register its services with this registry.
void InstallInetServiceRegistry();

#include "services/soap/soap_memory_connection.h"

#include "services/soap/soap_server.h"

#include "soapH.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct MemoryPeer {
    const std::string* input = nullptr;
    size_t position = 0;
    std::string output;
};

// One memory connection per thread at a time; the context's user pointer holds its helper list.
thread_local MemoryPeer* t_peer = nullptr;

size_t Receive(soap*, char* buffer, size_t size) {
    if (!t_peer)
        return 0;
    const size_t n = std::min(size, t_peer->input->size() - t_peer->position);
    std::memcpy(buffer, t_peer->input->data() + t_peer->position, n);
    t_peer->position += n;
    return n;
}

int Send(soap*, const char* bytes, size_t size) {
    if (t_peer)
        t_peer->output.append(bytes, size);
    return SOAP_OK;
}

// The memory peer always takes an answer.
int Poll(soap*) {
    return SOAP_OK;
}

int Close(soap* context) {
    context->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}

} // namespace

std::string ServeSoapFromMemory(const std::string& input) {
    int error = 0;
    soap* context = NewSoapServiceContext(&error);
    if (!context)
        return std::string();
    MemoryPeer peer;
    peer.input = &input;
    t_peer = &peer;
    context->frecv = Receive;
    context->fsend = Send;
    context->fpoll = Poll;
    context->fclose = Close;
    // The runtime looks at the connection's socket before it writes a fault (writable, no input
    // pending): an idle socket pair stands in for it; the bytes go through the hooks above.
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        soap_free(context);
        t_peer = nullptr;
        return std::string();
    }
    context->socket = pair[0];
    ServeSoapConnection(context);
    soap_free(context);
    close(pair[0]);
    close(pair[1]);
    t_peer = nullptr;
    return peer.output;
}

#include "foundation/hooks/sntp_hooks.h"

#include <atomic>

namespace {
std::atomic<ISNTPClient*> g_client{nullptr};
} // namespace

void SetSNTPClient(ISNTPClient* client) {
    g_client.store(client);
}

ISNTPClient* GetSNTPClient() {
    return g_client.load();
}

/*
 * Holds the registered SNTP client in an atomic pointer; the getter answers null while none is
 * set.
 */
#include "foundation/hooks/sntp_hooks.h"
#include "foundation/hooks/program_links.h"

#include <atomic>

namespace {
std::atomic<ISNTPClient*> g_client{nullptr};
} // namespace

void SetSNTPClient(ISNTPClient* client) {
    g_client.store(client);
}

PROGRAM_LINK("SetSNTPClient", g_client.load());

ISNTPClient* GetSNTPClient() {
    return g_client.load();
}

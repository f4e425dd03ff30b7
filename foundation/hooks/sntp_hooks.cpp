#include "foundation/hooks/sntp_hooks.h"
#include "foundation/hooks/program_links.h"

#include <atomic>

namespace {
std::atomic<ISNTPClient*> g_client{nullptr};
} // namespace

void SetSNTPClient(ISNTPClient* client) {
    g_client.store(client);
}

PROGRAM_LINK_AWAITING("SetSNTPClient", g_client.load(), "SNTP client");

ISNTPClient* GetSNTPClient() {
    return g_client.load();
}

/*
 * Collects link declarations in one mutex-guarded list and replays them in the order they were
 * added.
 */
#include "foundation/hooks/program_links.h"

#include <mutex>
#include <vector>

namespace {

// Declarations come from static initialisers of every layer: built on first use.
struct Links {
    std::mutex mutex;
    std::vector<ProgramLink> list;
};

Links& All() {
    static Links links;
    return links;
}

} // namespace

bool DeclareProgramLink(const ProgramLink& link) {
    Links& all = All();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.list.push_back(link);
    return true;
}

void ForEachProgramLink(void (*visit)(const ProgramLink& link, void* context), void* context) {
    Links& all = All();
    std::vector<ProgramLink> copy;
    {
        // The list is copied under the lock and visited after its release, so a visitor may
        // declare a link itself; the new one is not visited in this pass.
        std::lock_guard<std::mutex> guard(all.mutex);
        copy = all.list;
    }
    for (const ProgramLink& link : copy)
        visit(link, context);
}

// Puts result strings and result tables into the running system. Registered during static
// initialisation: the program links every layer whole.
#include "net/resultstr/result_links.h"

namespace {

struct DataLinkStartup {
    DataLinkStartup() { InstallResultStringLinks(); }
};
DataLinkStartup g_dataLinkStartup;

} // namespace
